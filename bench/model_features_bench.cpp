// The model-backed commands' own work on the shared 100,000-message database
// (bench/big_store.hpp), with no model answering (nothing is sent):
//
//   Ask/prepare/{local,cloud}   ai.ask from the question to the request's texts: keywords, the
//                               ranked search, (cloud) the allowed accounts and the screening
//                               of the found conversations, the numbered excerpts, the prompt
//   Rules/prepare/{local,cloud} rules.suggest up to the request: accounts, folders, categories,
//                               the engine and the two lists, the system and user texts
//   Insights/stored             ai.insights through the dispatcher for a conversation with a
//                               stored record (the record and the conversation read)
#include <benchmark/benchmark.h>

#include "api/api_core.hpp"
#include "api/commands.hpp"
#include "api/intel/intel.hpp"
#include "api/intelligence/questions.hpp"
#include "api/intelligence/rule_suggestions.hpp"
#include "bench/big_store.hpp"
#include "runtime/runtime.hpp"
#include "store/db/store.hpp"
#include "store/insights/thread_insights.hpp"

namespace {

using namespace qm;
namespace ai = intel::ai;

const std::filesystem::path copy_folder = "/tmp/qm-bench-model-features-copy";

struct Rig {
  runtime::Runtime rt{2};
  std::shared_ptr<sync::MemorySecrets> secrets = std::make_shared<sync::MemorySecrets>();
  std::shared_ptr<api::ApiCore> core;
  std::shared_ptr<api::Intel> intel;
  std::string thread;
  Rig() {
    if (!bench::copy_big_store(copy_folder)) return;
    api::OpenOptions options;
    options.secrets = secrets;
    options.executor = rt.executor();
    auto opened = api::ApiCore::open(api::TestMode{}, copy_folder, std::filesystem::temp_directory_path(), nullptr,
                                     api::SyncSettings{}, std::move(options));
    if (!opened) return;
    core = *opened;
    core->opened->store->set_wall_clock(bench::big_store_now);
    auto got = runtime::block_on(rt.executor(), core->intel());
    if (!got) return;
    intel = *got;
    // A model server that counts as answering, so no probe runs.
    intel->update([](api::IntelSettings& s) {
      s.local.engine = ai::EngineChoice::localServer;
      s.local.model = "m";
      s.server_answered = true;
    });
    auto ids = core->opened->store->read([](store::Connection& c) -> store::StoreResult<std::string> {
      auto st = c.prepare("SELECT threadID FROM message ORDER BY date DESC LIMIT 1");
      if (!st) return std::unexpected(store::StoreError(st.error()));
      auto more = st->step();
      if (!more || !*more) return std::string();
      auto text = st->column_text(0);
      return text ? *text : std::string();
    });
    if (ids) thread = *ids;
  }
  void cloud(bool on) {
    if (on) (void)secrets->set(api::provider_key_entry(ai::CloudProvider::openAI), "k");
    intel->update([on](api::IntelSettings& s) {
      s.cloud.provider = on ? std::optional(ai::CloudProvider::openAI) : std::nullopt;
      s.cloud_connected = on;
      s.key_present = on;
    });
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

#define REQUIRE_RIG(r)                                                  \
  auto& r = rig();                                                      \
  if (!r.intel) return state.SkipWithError("no benchmark database")

void BM_AskPrepare(benchmark::State& state) {
  REQUIRE_RIG(r);
  r.cloud(state.range(0) == 1);
  std::size_t numbered = 0;
  for (auto _ : state) {
    auto plan = api::plan_ask(r.intel, "what did the budget review say about the launch plan");
    const auto text = ai::ask_prompt_text("what did the budget review say", plan.emails, core::utc_zone(),
                                          ai::DateStyle::month_first_12h);
    benchmark::DoNotOptimize(text);
    numbered = plan.emails.size();
  }
  state.counters["numbered"] = static_cast<double>(numbered);
  r.cloud(false);
}
BENCHMARK(BM_AskPrepare)->Name("Ask/prepare")->ArgName("cloud")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_RulesPrepare(benchmark::State& state) {
  REQUIRE_RIG(r);
  r.cloud(state.range(0) == 1);
  for (auto _ : state) {
    auto plan = api::plan_rule(r.intel);
    if (!plan) return state.SkipWithError(plan.error().message.c_str());
    const auto system = ai::rule_system_text(plan->engine.context.language);
    const auto user = ai::rule_user_text(plan->folder_list, plan->category_list, "move receipts from uber to Receipts");
    benchmark::DoNotOptimize(system);
    benchmark::DoNotOptimize(user);
  }
  r.cloud(false);
}
BENCHMARK(BM_RulesPrepare)->Name("Rules/prepare")->ArgName("cloud")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_InsightsStored(benchmark::State& state) {
  REQUIRE_RIG(r);
  if (r.thread.empty()) return state.SkipWithError("no conversation");
  (void)store::save_thread_insights(*r.core->opened->store, r.thread, "basis",
                                    store::StoredInsights{"One line.", {"A", "B"}, {"Yes", "No"}, "en", "modelServer"},
                                    bench::big_store_now());
  const std::string args = R"({"id":")" + r.thread + R"("})";
  for (auto _ : state) {
    auto answer = runtime::block_on(r.rt.executor(), api::dispatch_command_text(r.core, "ai.insights", args));
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_InsightsStored)->Name("Insights/stored")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
