// Benchmarks of the Today view, the morning brief's preparation and the background runner's
// idle pass on a copy of the shared 100,000-message database (bench/big_store.hpp), with no
// model anywhere: the figures are the store and selection work alone.
//
// - BM_TodayGet: "today.get" through the dispatcher (sections, trips, the kept brief).
// - BM_BriefPreparation: listing the 250 conversations, the brief items and the selection, up
//   to the point where a model would be asked (none is set up, so nothing is sent).
// - BM_RunnerIdlePass/N: the insights and detection steps of a pass with nothing new, with N
//   ids already passed over (0, 10,000, 100,000), and the brief step after today's post.
// - BM_RunnerBacklog: the whole runner with its own insights job, on the real clock, against
//   the scripted model peer (tests/peers/model_server.py) answering every request after 1 s.
//   The 100 newest Inbox conversations of a second copy are made to await insights (unread,
//   primary, checked, no insights yet, their mail within the last day); the runner runs one minute and the
//   conversations it wrote insights for are counted (conversations_per_minute). The copy is
//   removed afterwards.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <thread>

#include "api/api_core.hpp"
#include "api/commands.hpp"
#include "api/intel/intel.hpp"
#include "api/intelligence/brief.hpp"
#include "api/intelligence/runner.hpp"
#include "bench/big_store.hpp"
#include "intel/ai/model_peer.hpp"
#include "intel/ai/settings.hpp"
#include "runtime/runtime.hpp"
#include "store/db/store.hpp"
#include "sync/secret_store.hpp"

namespace {

using namespace qm;

// One ApiCore over a copy of the database, its wall clock at the database's "now" plus
// `days`, the model engine switched off (no probe leaves the computer).
std::shared_ptr<api::ApiCore> open_copy(benchmark::State& state, runtime::Runtime& rt, int days) {
  static const std::filesystem::path copy = "/tmp/qm-bench-today-copy";
  static const bool made = bench::copy_big_store(copy);
  if (!made) {
    state.SkipWithError("could not copy the 100k database");
    return nullptr;
  }
  api::OpenOptions options;
  options.secrets = std::make_shared<sync::MemorySecrets>();
  options.executor = rt.executor();
  auto core = api::ApiCore::open(api::TestMode{}, copy, std::filesystem::temp_directory_path(), nullptr,
                                 api::SyncSettings{}, std::move(options));
  if (!core) {
    state.SkipWithError(core.error().c_str());
    return nullptr;
  }
  const core::Instant now = *core::add_seconds(bench::big_store_now(), days * 86'400LL);
  (*core)->opened->store->set_wall_clock([now] { return now; });
  auto intel = runtime::block_on(rt.executor(), (*core)->intel());
  if (!intel) {
    state.SkipWithError(intel.error().message.c_str());
    return nullptr;
  }
  (*intel)->update([](api::IntelSettings& s) { s.local.engine = intel::ai::EngineChoice::off; });
  return *core;
}

std::shared_ptr<api::Intel> intel_of(runtime::Runtime& rt, const std::shared_ptr<api::ApiCore>& core) {
  return *runtime::block_on(rt.executor(), core->intel());
}

void BM_TodayGet(benchmark::State& state) {
  runtime::Runtime rt(2);
  auto core = open_copy(state, rt, 0);
  if (!core) return;
  for (auto _ : state) {
    auto answer = runtime::block_on(rt.executor(), api::dispatch_command_text(core, "today.get", "{}"));
    if (!answer) state.SkipWithError(answer.error().message.c_str());
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_TodayGet)->Unit(benchmark::kMillisecond);

void BM_BriefPreparation(benchmark::State& state) {
  runtime::Runtime rt(2);
  auto core = open_copy(state, rt, 0);
  if (!core) return;
  auto intel = intel_of(rt, core);
  const core::Instant now = intel->now();
  for (auto _ : state) {
    // Without an engine the procedure ends right where the model would be asked.
    auto written = runtime::block_on(rt.executor(), api::write_morning_brief(intel, now));
    benchmark::DoNotOptimize(written);
  }
}
BENCHMARK(BM_BriefPreparation)->Unit(benchmark::kMillisecond);

void BM_RunnerIdlePass(benchmark::State& state) {
  runtime::Runtime rt(2);
  // A day after the newest mail: nothing awaits insights or a model.
  auto core = open_copy(state, rt, 1);
  if (!core) return;
  auto intel = intel_of(rt, core);
  // Both steps on (the model server taken as answering), the brief already posted today.
  intel->update([&](api::IntelSettings& s) {
    s.local.engine = intel::ai::EngineChoice::localServer;
    s.server_answered = true;
    s.last_probe = intel->clock().now();
    s.brief_enabled = true;
    s.briefPosted = intel::ai::tally_day_key(intel->now(), intel->zone());
  });
  api::RunnerState runner;
  for (std::int64_t i = 0; i < state.range(0); ++i) runner.passed_over.insert("passed-" + std::to_string(i));
  api::RunnerParts parts;
  parts.refresh = [](std::shared_ptr<api::Intel>, std::string) -> asio::awaitable<api::InsightsOutcome> {
    co_return api::InsightsOutcome::settled;
  };
  for (auto _ : state) {
    runtime::block_on(rt.executor(), api::runner_insights_step(intel, runner, parts));
    runtime::block_on(rt.executor(), api::runner_detection_step(intel, runner));
    runtime::block_on(rt.executor(), api::runner_brief_step(intel));
  }
  state.counters["passed_over"] = static_cast<double>(runner.passed_over.size());
}
BENCHMARK(BM_RunnerIdlePass)->Arg(0)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// The peer's answer to one insights request: a chat completion, its body held back 1 s.
std::string slow_insights_reply() {
  const std::string content =
      R"({"oneLine":"Lunch moves to Friday.","bullets":["Lunch moved"],"askOfMe":"","replies":["Fine.","Monday?"]})";
  std::string inner;
  core::json::append_string(inner, content);
  const std::string body =
      R"({"choices":[{"message":{"role":"assistant","content":)" + inner + R"(},"finish_reason":"stop"}]})";
  std::string reply = intel::ai::testing::ModelPeer::reply(200, body);
  reply.insert(reply.size() - 1, R"(,"silence":1)");
  return reply;
}

void BM_RunnerBacklog(benchmark::State& state) {
  static const std::filesystem::path copy = "/tmp/qm-bench-runner-copy";
  if (!bench::copy_big_store(copy)) return state.SkipWithError("could not copy the 100k database");
  struct Remove {
    ~Remove() {
      std::error_code ec;
      std::filesystem::remove_all(copy, ec);
    }
  } remove;
  runtime::Runtime rt(2);
  api::OpenOptions options;
  options.secrets = std::make_shared<sync::MemorySecrets>();
  options.executor = rt.executor();
  auto opened = api::ApiCore::open(api::TestMode{}, copy, std::filesystem::temp_directory_path(), nullptr,
                                   api::SyncSettings{}, std::move(options));
  if (!opened) return state.SkipWithError(opened.error().c_str());
  auto core = *opened;
  store::Store& db = *core->opened->store;
  // The present: an hour after the newest mail.
  auto newest = db.read([](store::Connection& c) -> store::StoreResult<std::int64_t> {
    auto st = c.prepare("SELECT max(date) FROM message");
    if (!st) return std::unexpected(store::StoreError(st.error()));
    if (auto row = st->step(); !row || !*row) return std::int64_t{0};
    auto v = st->column_int64(0);
    return v ? *v : 0;
  });
  if (!newest || *newest == 0) return state.SkipWithError("no mail in the copy");
  const core::Instant now = *core::instant_from_ms(*newest + 3'600'000);
  db.set_wall_clock([now] { return now; });
  // The 100 newest Inbox conversations with bodies, their mail moved into the last 17 hours.
  auto picked = db.read([](store::Connection& c) -> store::StoreResult<std::string> {
    auto st = c.prepare(
        "SELECT group_concat(quote(threadID)) FROM (SELECT message.threadID FROM message JOIN folder ON folder.id = "
        "message.folderID WHERE folder.role = 'inbox' AND message.isBodyLoaded = 1 GROUP BY message.threadID ORDER BY "
        "MAX(message.date) DESC LIMIT 100)");
    if (!st) return std::unexpected(store::StoreError(st.error()));
    if (auto row = st->step(); !row || !*row) return std::string("''");
    auto text = st->column_text(0);
    return text ? std::string(*text) : std::string("''");
  });
  if (!picked) return state.SkipWithError("could not pick the conversations");
  const std::string chosen = "SELECT DISTINCT threadID FROM message WHERE threadID IN (" + *picked + ")";
  auto prepared = db.write([&](store::Connection& c) -> store::StoreResult<void> {
    for (const std::string& sql :
         {"UPDATE message SET isSeen = 0, isBulk = 0, phishingReasons = '[]', isPhishing = 0, categoryID = 'primary', "
          "pendingAction = NULL, date = " + std::to_string(*newest) + " - (seq % 1000) * 60000 WHERE threadID IN (" +
          chosen + ")",
          "DELETE FROM threadInsights WHERE threadID IN (" + chosen + ")",
          std::string("UPDATE detection SET needsModel = 0")})
      if (auto done = c.execute(sql); !done) return std::unexpected(store::StoreError(done.error()));
    return {};
  });
  if (!prepared) return state.SkipWithError("could not prepare the conversations");
  auto count = [&](const std::string& sql) {
    auto n = db.read([&](store::Connection& c) -> store::StoreResult<std::int64_t> {
      auto st = c.prepare(sql);
      if (!st) return std::unexpected(store::StoreError(st.error()));
      if (auto row = st->step(); !row || !*row) return std::int64_t{0};
      auto v = st->column_int64(0);
      return v ? *v : 0;
    });
    return n ? *n : 0;
  };
  const std::int64_t awaiting = count("SELECT count(*) FROM (" + chosen + ")");

  intel::ai::testing::ModelPeer peer;
  std::string replies = "[";
  for (int i = 0; i < 200; ++i) replies += (i ? "," : "") + slow_insights_reply();
  peer.script(replies + "]");
  auto intel = intel_of(rt, core);
  intel->update([&](api::IntelSettings& s) {
    s.local.engine = intel::ai::EngineChoice::localServer;
    s.local.serverAddress = peer.base("/v1");
    s.local.model = "llama3.2";
    s.server_answered = true;
    s.last_probe = intel->clock().now();
    s.brief_enabled = false;
  });
  std::int64_t written = 0;
  double seconds = 0;
  for (auto _ : state) {
    api::RunnerParts parts;
    parts.events = std::make_shared<runtime::BroadcastReceiver<api::AppEvent>>(core->subscribe_events());
    parts.stop = std::make_shared<runtime::Event>();
    const auto start = std::chrono::steady_clock::now();
    auto task = runtime::spawn(rt.executor(), [intel, parts]() { return api::run_intelligence_runner(intel, parts); });
    std::this_thread::sleep_for(std::chrono::minutes(1));
    parts.stop->set();
    task.wait_finished(std::chrono::minutes(2));
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    written = count("SELECT count(*) FROM threadInsights WHERE threadID IN (" + chosen + ")");
  }
  state.counters["awaiting"] = static_cast<double>(awaiting);
  state.counters["written"] = static_cast<double>(written);
  state.counters["model_requests"] = static_cast<double>(peer.requests().items.size());
  state.counters["conversations_per_minute"] = static_cast<double>(written) * 60.0 / seconds;
}
BENCHMARK(BM_RunnerBacklog)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
