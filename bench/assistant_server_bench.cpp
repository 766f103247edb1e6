// The assistant server's own costs: one call through the socket and the bridge's relay (a
// server in this process answering at once, so the figure is the wire's: connect, both peer
// checks, one line each way), the peer check when paths are equal and when they differ (a
// copy of this executable: hashed once per long-lived matcher, every time for the bridge's
// per-call matcher), and the two writes of "assistants.json" per call (atomic, with fsync) at
// 1,000 and 40,000 draft marks and 1,000 client labels. The tool costs themselves over the
// 100k database are the back end's (bench/ api dispatch and search figures).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "api/records/settings_assistants.hpp"
#include "mcp/server.hpp"
#include "mcp/shim.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace qm;
namespace fs = std::filesystem;

fs::path temp_folder() {
  std::string pattern = (fs::temp_directory_path() / "qm-assistant-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) std::abort();
  return pattern;
}

void BM_CallThroughSocket(benchmark::State& state) {
  runtime::Runtime rt(2);
  const fs::path folder = temp_folder();
  mcp::ServerOptions options;
  options.folder = folder;
  options.name = mcp::test_socket_name(1);
  options.test_only = true;
  options.matcher = std::make_shared<mcp::PeerMatcher>(std::vector<fs::path>{});
  options.handler = [](mcp::WireRequest) -> asio::awaitable<mcp::ToolOutput> { co_return mcp::ToolOutput{"[]", false}; };
  auto server = mcp::open_assistant_server(rt.executor(), std::move(options));
  if (!server) std::abort();
  mcp::RelaySettings settings;
  settings.coding_agent = true;
  settings.test_pid = 1;
  settings.folder = folder;
  for (auto _ : state) {
    mcp::Relay call{"list_accounts", mcp::json::object(), 1, "bench", true};
    auto out = runtime::block_on(rt.executor(), mcp::relay_tool_call(std::move(call), settings));
    if (out.isError) state.SkipWithError(out.text.c_str());
  }
  server->reset();
  fs::remove_all(folder);
}
BENCHMARK(BM_CallThroughSocket)->Unit(benchmark::kMillisecond);

void BM_PeerCheck(benchmark::State& state) {
  const bool copy = state.range(0) != 0;
  const bool per_call = state.range(1) != 0;
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const fs::path folder = temp_folder();
  fs::path peer = self;
  if (copy) {
    peer = folder / "copy";
    fs::copy_file(self, peer);
  }
  auto shared = std::make_shared<mcp::PeerMatcher>(std::vector<fs::path>{});
  for (auto _ : state) {
    if (per_call) shared = std::make_shared<mcp::PeerMatcher>(std::vector<fs::path>{});
    benchmark::DoNotOptimize(shared->same_executable(peer));
  }
  state.counters["digests"] = static_cast<double>(shared->digests_computed());
  fs::remove_all(folder);
}
// {copy, new matcher per call}: equal paths; a copy against the server's matcher; a copy
// against the bridge's matcher made for each call.
BENCHMARK(BM_PeerCheck)->Args({0, 0})->Args({1, 0})->Args({1, 1})->Unit(benchmark::kMicrosecond);

void BM_AssistantsFileWrites(benchmark::State& state) {
  api::records::AssistantsFile file;
  for (std::int64_t i = 0; i < state.range(0); ++i)
    file.marks.marks["draft-" + std::to_string(i)] = {"Claude", {"someone" + std::to_string(i) + "@example.com"},
                                                      {1'700'000'000 + i, 0}};
  for (std::int64_t i = 0; i < state.range(1); ++i)
    file.tally.days["2025-03-05"]["client " + std::to_string(i)] = {1, 2, 3};
  const fs::path folder = temp_folder();
  const fs::path path = folder / "assistants.json";
  for (auto _ : state) {
    // lastConnected, then the tally: two whole writes per call.
    file.tally.lastConnected = core::now();
    (void)api::records::replace_file(path, api::records::write_assistants_file(file));
    ++file.tally.days["2025-03-05"]["Claude"].lookups;
    (void)api::records::replace_file(path, api::records::write_assistants_file(file));
  }
  fs::remove_all(folder);
}
BENCHMARK(BM_AssistantsFileWrites)->Args({1000, 1})->Args({40000, 1})->Args({1000, 1000})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
