// Benchmarks of the intelligence core on a copy of the shared 100,000-message database
// (bench/big_store.hpp), through the real store, Intel and handlers:
//
//   ThreadVerdicts/250          the screening state of the 250 newest conversations
//   ScreenThread/30             the phishing check of a 30-message conversation with none of its
//                               messages checked (reset between runs), verdicts stored; and the
//                               written-to domains it reads first, alone: as kept from the call
//                               before, and read again after the sent mail changed
//   Insights/stored             "ai.insights" through the dispatcher, a record stored
//   RefreshInsights/<messages>  refresh_thread_insights (forced) of a 30-message conversation and
//                               of the 200-message one, around a model that answers at once: an
//                               in-process transport that hands back a fixed reply, so the
//                               figure is the refresh's own work (reads, prompt, reading the
//                               answer, the stored record)
//   IntelligenceView            build_intelligence_view with a connected provider
//   Receipt/build, Receipt/command  the usage receipt from a tally with every provider and
//                               feature counted on each of the seven days
//   FirstIntel                  the first ApiCore::intel of a new ApiCore: "intelligence.json"
//                               (a connected provider, the full tally) and the memory password
//                               store read; the ApiCore is opened outside the timing
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "api/api_core.hpp"
#include "api/commands.hpp"
#include "api/intel/intel.hpp"
#include "api/intelligence/engine_choice.hpp"
#include "api/intelligence/insights.hpp"
#include "api/intelligence/intelligence_handlers.hpp"
#include "api/intelligence/intelligence_view.hpp"
#include "bench/big_store.hpp"
#include "core/json_writer.hpp"
#include "core/time.hpp"
#include "intel/ai/http.hpp"
#include "intel/ai/settings.hpp"
#include "runtime/runtime.hpp"
#include "store/db/statement_steps.hpp"
#include "store/db/store.hpp"
#include "store/insights/phishing.hpp"
#include "sync/secret_store.hpp"

namespace {

using namespace qm;
namespace ai = intel::ai;
namespace steps = store::steps;

const std::filesystem::path copy_folder = "/tmp/qm-bench-intelligence-core-copy";

std::string json_text(std::string_view s) {
  std::string out;
  core::json::append_string(out, s);
  return out;
}

// A model that answers every request at once with the same insights, whole or streamed.
class InstantModel final : public ai::HttpTransport {
 public:
  InstantModel() {
    const std::string content =
        R"({"oneLine":"The launch moves to Friday.","bullets":["Launch moved to Friday","Budget approved"],)"
        R"("askOfMe":"Confirm the venue","replies":["Friday works.","Can we do Monday?"]})";
    whole_ = R"({"choices":[{"message":{"role":"assistant","content":)" + json_text(content) +
             R"(},"finish_reason":"stop"}]})";
    streamed_ = "data: {\"choices\":[{\"delta\":{\"content\":" + json_text(content) + "}}]}";
  }
  std::string fmt() const override { return "InstantModel"; }
  asio::awaitable<ai::TransportResult> send(ai::HttpRequest) override {
    ai::HttpResponse r;
    r.status = 200;
    r.headers = {{"content-type", "application/json"}};
    r.body = whole_;
    co_return r;
  }
  asio::awaitable<ai::TransportResult> send_lines(ai::HttpRequest, ai::LineHandler handler) override {
    ai::HttpResponse r;
    r.status = 200;
    r.headers = {{"content-type", "text/event-stream"}};
    for (std::string_view line : {std::string_view(streamed_), std::string_view(), std::string_view("data: [DONE]")})
      if (handler(line) == ai::LineStep::stop) break;
    co_return r;
  }

 private:
  std::string whole_;
  std::string streamed_;
};

std::vector<std::string> texts(store::Store& s, std::string_view sql, const std::string& arg = {}) {
  auto got = s.read([&](store::Connection& c) -> store::StoreResult<std::vector<std::string>> {
    auto st = arg.empty() ? steps::cached(c, sql) : steps::cached(c, sql, arg);
    if (!st) return std::unexpected(std::move(st.error()));
    std::vector<std::string> out;
    for (;;) {
      auto more = steps::step(*st);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      auto text = st->column_text(0);
      if (text) out.push_back(std::move(*text));
    }
    return out;
  });
  return got ? std::move(*got) : std::vector<std::string>{};
}

// Every provider and feature counted on each of the seven days the receipt shows.
ai::CloudTally full_tally(core::Instant now) {
  ai::CloudTally tally;
  const ai::CloudProvider providers[] = {ai::CloudProvider::anthropic, ai::CloudProvider::openAI,
                                         ai::CloudProvider::gemini,    ai::CloudProvider::mistral,
                                         ai::CloudProvider::deepSeek,  ai::CloudProvider::custom};
  const ai::AiFeature features[] = {ai::AiFeature::summarize, ai::AiFeature::draft,     ai::AiFeature::rewrite,
                                    ai::AiFeature::ask,       ai::AiFeature::writeRule, ai::AiFeature::summaries,
                                    ai::AiFeature::detection, ai::AiFeature::waitingOn, ai::AiFeature::morningBrief};
  for (int day = 6; day >= 0; --day) {
    const core::Instant at = *core::add_seconds(now, -day * 86'400LL);
    for (auto provider : providers)
      for (auto feature : features)
        for (int use = 0; use < 3; ++use) ai::count_tally_use(tally, provider, feature, at, core::utc_zone());
  }
  return tally;
}

std::shared_ptr<api::ApiCore> open_core(runtime::Runtime& rt, const std::shared_ptr<sync::SecretStore>& secrets,
                                        std::string& error) {
  api::OpenOptions options;
  options.secrets = secrets;
  options.executor = rt.executor();
  auto opened = api::ApiCore::open(api::TestMode{}, copy_folder, std::filesystem::temp_directory_path(), nullptr,
                                   api::SyncSettings{}, std::move(options));
  if (!opened) {
    error = opened.error();
    return nullptr;
  }
  (*opened)->opened->store->set_wall_clock(bench::big_store_now);
  {
    std::lock_guard lock((*opened)->model_transport.mu);
    (*opened)->model_transport.transport = std::make_shared<InstantModel>();
  }
  return *opened;
}

struct Rig {
  runtime::Runtime rt{2};
  std::shared_ptr<sync::MemorySecrets> secrets = std::make_shared<sync::MemorySecrets>();
  std::shared_ptr<api::ApiCore> core;
  std::shared_ptr<api::Intel> intel;
  std::vector<std::string> newest;  // the 250 newest conversations
  std::string thread30;             // a conversation of 30 messages
  std::string error;

  Rig() {
    if (!bench::copy_big_store(copy_folder)) {
      error = "could not copy the 100k database";
      return;
    }
    std::error_code ec;
    std::filesystem::remove(copy_folder / "intelligence.json", ec);
    (void)secrets->set(api::provider_key_entry(ai::CloudProvider::openAI), "sk-bench");
    core = open_core(rt, secrets, error);
    if (!core) return;
    auto got = runtime::block_on(rt.executor(), core->intel());
    if (!got) {
      error = got.error().message;
      return;
    }
    intel = *got;
    // The model server counts as answering (no probe is sent); OpenAI is connected for the
    // summaries and the background features since a year ago, with a full week's tally.
    const auto probed = intel->clock().now();
    intel->update([&](api::IntelSettings& s) {
      s.local.engine = ai::EngineChoice::localServer;
      s.local.serverAddress = "http://127.0.0.1:11434/v1";
      s.local.model = "m";
      s.server_answered = true;
      s.last_probe = probed;
      s.cloud.provider = ai::CloudProvider::openAI;
      s.cloud_connected = true;
      s.key_present = true;
      s.tally = full_tally(bench::big_store_now());
    });
    intel->save();
    intel->flush();
    store::Store& db = *core->opened->store;
    newest = texts(db, "SELECT threadID FROM message GROUP BY threadID ORDER BY max(date) DESC LIMIT 250");
    auto thirty = texts(db,
                        "SELECT threadID FROM message WHERE threadID <> ? GROUP BY threadID "
                        "ORDER BY abs(count(*) - 30), threadID LIMIT 1",
                        bench::long_thread_id());
    if (newest.size() != 250 || thirty.empty()) {
      error = "the conversations weren't found";
      return;
    }
    thread30 = thirty.front();
  }
  std::size_t message_count(const std::string& thread) {
    return texts(*core->opened->store, "SELECT id FROM message WHERE threadID = ?", thread).size();
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

#define REQUIRE_RIG(r)            \
  auto& r = rig();                \
  if (!r.error.empty()) return state.SkipWithError(r.error.c_str())

void BM_ThreadVerdicts(benchmark::State& state) {
  REQUIRE_RIG(r);
  std::size_t answered = 0;
  for (auto _ : state) {
    auto verdicts = api::thread_verdicts(*r.intel, r.newest);
    answered = verdicts.size();
    benchmark::DoNotOptimize(verdicts);
  }
  state.counters["conversations"] = static_cast<double>(answered);
}
BENCHMARK(BM_ThreadVerdicts)->Name("ThreadVerdicts/250")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ScreenThread(benchmark::State& state) {
  REQUIRE_RIG(r);
  store::Store& db = *r.core->opened->store;
  // Every message unchecked again before each run: the check covers only those.
  const auto forget = [&] {
    return db
        .write([&](store::Connection& c) -> store::StoreResult<void> {
          return steps::run_cached(c, "UPDATE message SET phishingReasons = NULL WHERE threadID = ?", r.thread30);
        })
        .has_value();
  };
  const std::string pending_sql =
      "SELECT message.id FROM message JOIN folder ON folder.id = message.folderID WHERE message.threadID = ? AND "
      "message.isBodyLoaded = 1 AND folder.role IN ('inbox', 'archive', 'other')";
  for (auto _ : state) {
    state.PauseTiming();
    if (!forget()) return state.SkipWithError("could not reset the verdicts");
    state.ResumeTiming();
    if (!api::screen_thread_for_phishing(*r.intel, r.thread30)) return state.SkipWithError("nothing was checked");
  }
  state.counters["messages"] = static_cast<double>(r.message_count(r.thread30));
  state.counters["checked"] = static_cast<double>(texts(db, pending_sql, r.thread30).size());
}
BENCHMARK(BM_ScreenThread)->Name("ScreenThread/30")->Unit(benchmark::kMillisecond)->UseRealTime();

// What every phishing check reads first: the domains the user has written to, as kept from the
// call before (changed:0) and read again after a change of the sent mail (changed:1).
void BM_WrittenToDomains(benchmark::State& state) {
  REQUIRE_RIG(r);
  store::Store& db = *r.core->opened->store;
  const bool changed = state.range(0) == 1;
  std::size_t domains = 0;
  for (auto _ : state) {
    if (changed) {
      state.PauseTiming();
      const auto bumped = db.write([](store::Connection& c) -> store::StoreResult<void> {
        return steps::run_cached(c, "UPDATE sentMailChange SET counter = counter + 1");
      });
      if (!bumped) return state.SkipWithError("could not mark the sent mail changed");
      state.ResumeTiming();
    }
    auto got = store::written_to_domains(db);
    if (!got) return state.SkipWithError(got.error().text().c_str());
    domains = got->size();
  }
  state.counters["domains"] = static_cast<double>(domains);
}
BENCHMARK(BM_WrittenToDomains)
    ->Name("ScreenThread/written-to-domains")
    ->ArgName("changed")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_InsightsStored(benchmark::State& state) {
  REQUIRE_RIG(r);
  // A record written by the refresh itself.
  if (runtime::block_on(r.rt.executor(), api::refresh_thread_insights(r.intel, r.thread30, true, false)) !=
      api::InsightsOutcome::written)
    return state.SkipWithError("no insights were written");
  const std::string args = R"({"id":")" + r.thread30 + R"("})";
  for (auto _ : state) {
    auto answer = runtime::block_on(r.rt.executor(), api::dispatch_command_text(r.core, "ai.insights", args));
    if (!answer || *answer == "null") return state.SkipWithError("no insights answered");
  }
}
BENCHMARK(BM_InsightsStored)->Name("Insights/stored")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RefreshInsights(benchmark::State& state) {
  REQUIRE_RIG(r);
  const std::string thread = state.range(0) == 200 ? bench::long_thread_id() : r.thread30;
  for (auto _ : state) {
    auto outcome = runtime::block_on(r.rt.executor(), api::refresh_thread_insights(r.intel, thread, true, false));
    if (outcome != api::InsightsOutcome::written) return state.SkipWithError("the refresh wrote nothing");
  }
  state.counters["messages"] = static_cast<double>(r.message_count(thread));
}
BENCHMARK(BM_RefreshInsights)
    ->Name("RefreshInsights")
    ->ArgName("messages")
    ->Arg(30)
    ->Arg(200)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_IntelligenceView(benchmark::State& state) {
  REQUIRE_RIG(r);
  for (auto _ : state) benchmark::DoNotOptimize(api::build_intelligence_view(*r.intel));
}
BENCHMARK(BM_IntelligenceView)->Name("IntelligenceView")->Unit(benchmark::kMicrosecond);

void BM_ReceiptBuild(benchmark::State& state) {
  REQUIRE_RIG(r);
  std::size_t rows = 0;
  for (auto _ : state) {
    auto receipt = api::build_receipt(r.intel->snapshot(), r.intel->now(), core::utc_zone());
    rows = receipt.rows.size();
    benchmark::DoNotOptimize(receipt);
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_ReceiptBuild)->Name("Receipt/build")->Unit(benchmark::kMicrosecond);

void BM_ReceiptCommand(benchmark::State& state) {
  REQUIRE_RIG(r);
  for (auto _ : state) {
    auto answer =
        runtime::block_on(r.rt.executor(), api::dispatch_command_text(r.core, "intelligence.receipt", "null"));
    if (!answer) return state.SkipWithError(answer.error().message.c_str());
  }
}
BENCHMARK(BM_ReceiptCommand)->Name("Receipt/command")->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_FirstIntel(benchmark::State& state) {
  REQUIRE_RIG(r);
  std::string error;
  for (auto _ : state) {
    state.PauseTiming();
    auto fresh = open_core(r.rt, r.secrets, error);
    if (!fresh) return state.SkipWithError(error.c_str());
    state.ResumeTiming();
    auto got = runtime::block_on(r.rt.executor(), fresh->intel());
    if (!got) return state.SkipWithError(got.error().message.c_str());
    state.PauseTiming();
    got->reset();
    fresh.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FirstIntel)->Name("FirstIntel")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
