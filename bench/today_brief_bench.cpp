// Benchmarks of the Today view, the morning brief's preparation and the background runner's
// idle pass on a copy of the shared 100,000-message database (bench/big_store.hpp), with no
// model anywhere: the figures are the store and selection work alone.
//
// - BM_TodayGet: "today.get" through the dispatcher (sections, trips, the kept brief).
// - BM_BriefPreparation: listing the 250 conversations, the brief items and the selection, up
//   to the point where a model would be asked (none is set up, so nothing is sent).
// - BM_RunnerIdlePass/N: the insights and detection steps of a pass with nothing new, with N
//   ids already passed over (0, 10,000, 100,000), and the brief step after today's post.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "api/api_core.hpp"
#include "api/commands.hpp"
#include "api/intel/intel.hpp"
#include "api/intelligence/brief.hpp"
#include "api/intelligence/runner.hpp"
#include "bench/big_store.hpp"
#include "intel/ai/settings.hpp"
#include "runtime/runtime.hpp"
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

}  // namespace

BENCHMARK_MAIN();
