// The command entry's own cost and a read command's latency under a writing sync pass.
//
//   Dispatch/*: one call from argument text to answer text (parse, route, read, handler,
//     write) on the calling thread; "app.info" is the trivial command, the argument error and
//     the unknown name show the dispatcher's error paths.
//   ReadWhileWriting: "accounts.list" on a database file (20 accounts) while another thread
//     runs write transactions back to back, each inserting and deleting 500 rows as a sync
//     pass's header batch does; p50 and p99 of the read's latency as counters, in µs. The
//     store's readers use their own connections (WAL), so the writer must not starve them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "api/api_core.hpp"
#include "api/commands.hpp"
#include "store/db/test_support.hpp"

namespace {

using namespace qm;

std::shared_ptr<api::ApiCore> open_core(std::optional<std::filesystem::path> folder) {
  api::OpenOptions options;
  options.secrets = std::make_shared<sync::MemorySecrets>();
  auto core = api::ApiCore::open(api::TestMode{}, std::move(folder), std::filesystem::temp_directory_path(), nullptr,
                                 api::SyncSettings{}, std::move(options));
  return core ? *core : nullptr;
}

// Runs one dispatch to completion on this thread.
api::CommandAnswer call(asio::io_context& io, const std::shared_ptr<api::ApiCore>& core, std::string_view name,
                        std::string_view args) {
  api::CommandAnswer answer;
  asio::co_spawn(io, api::dispatch_command_text(core, name, args),
                 [&](std::exception_ptr, api::CommandAnswer a) { answer = std::move(a); });
  io.run();
  io.restart();
  return answer;
}

void Dispatch(benchmark::State& state, std::string_view name, std::string_view args) {
  auto core = open_core(std::nullopt);
  asio::io_context io;
  for (auto _ : state) benchmark::DoNotOptimize(call(io, core, name, args));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(Dispatch, app_info, "app.info", "null");
BENCHMARK_CAPTURE(Dispatch, argument_error, "accounts.remove", R"({"id":5})");
BENCHMARK_CAPTURE(Dispatch, unknown_name, "no.such", "null");

store::StoreResult<void> add_account(store::Connection& c, const std::string& id) {
  return store::testing::run_sql(c,
                                 "INSERT INTO account (id, name, address, colorIndex, configuration, createdAt) "
                                 "VALUES (?, 'Name', ?, 0, ?, 0)",
                                 id, id + "@example.test", store::AccountConfiguration{}.serialize());
}

void ReadWhileWriting(benchmark::State& state) {
  store::testing::TempFolder folder;
  auto core = open_core(folder.path());
  auto db = core->opened->store;
  (void)db->write([](store::Connection& c) -> store::StoreResult<void> {
    for (int i = 0; i < 20; ++i)
      if (auto r = add_account(c, "acct-" + std::to_string(i)); !r) return r;
    return {};
  });
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> passes{0};
  std::thread writer([&] {
    while (!stop) {
      (void)db->write([](store::Connection& c) -> store::StoreResult<void> {
        for (int i = 0; i < 500; ++i)
          if (auto r = add_account(c, "pass-" + std::to_string(i)); !r) return r;
        return store::testing::run_sql(c, "DELETE FROM account WHERE id LIKE 'pass-%'");
      });
      ++passes;
    }
  });
  asio::io_context io;
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto answer = call(io, core, "accounts.list", "null");
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (!answer) state.SkipWithError(answer.error().message.c_str());
  }
  stop = true;
  writer.join();
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["write_passes"] = static_cast<double>(passes);
}
BENCHMARK(ReadWhileWriting)->Iterations(3000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
