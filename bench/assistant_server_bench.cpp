// The assistant server's own costs: one call through the socket and the bridge's relay (a
// server in this process answering at once, so the figure is the wire's: connect, both peer
// checks, one line each way), the peer check when paths are equal and when they differ (a
// copy of this executable: hashed once per long-lived matcher, every time for the bridge's
// per-call matcher), the one write of "assistants.json" per call (atomic, with fsync) at 1,000
// and 40,000 draft marks and 1,000 client labels (a day keeps ten labels now; the case shows
// what the bound saves), and a request line of a million bytes of small values, read as the
// server reads it (refused at 10,000 values) and parsed without a bound as it was before
// (RequestLine/{bounded,unbounded}; "values" counts the values built).
//
// Tool/* is one whole call through the socket into the executor and the back end over a copy
// of the shared 100,000-message database (bench/big_store.hpp), without sync workers (no
// downloads): list_accounts, read_conversation of a 20-message conversation and search_mail
// with limit 20. The call window's clock moves a second per call, so it never refuses.
//
// BridgeStart/* is a bridge process from its start to its answer to "initialize": the program
// ("quillmarch --mcp", with the desktop libraries it loads) and the developer tool ("qm-dev
// mcp"), each from the folder of this benchmark.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "api/api_core.hpp"
#include "api/assistants/backend.hpp"
#include "records/settings_assistants.hpp"
#include "bench/big_store.hpp"
#include "mcp/server.hpp"
#include "mcp/shim.hpp"
#include "mcp/tools.hpp"
#include "runtime/runtime.hpp"
#include "store/db/store.hpp"

extern char** environ;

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
    // lastConnected and the tally: one whole write per call.
    file.tally.lastConnected = core::now();
    ++file.tally.days["2025-03-05"]["Claude"].lookups;
    (void)api::records::replace_file(path, api::records::write_assistants_file(file));
  }
  fs::remove_all(folder);
}
BENCHMARK(BM_AssistantsFileWrites)->Args({1000, 1})->Args({40000, 1})->Args({1000, 1000})->Unit(benchmark::kMillisecond);

void BM_RequestLine(benchmark::State& state) {
  const bool bounded = state.range(0) == 1;
  std::string line = R"({"wire":1,"testOnly":true,"client":"c","tool":"search_mail","arguments":{"query":"x","pad":[0)";
  while (line.size() < mcp::max_request_line - 3) line += ",0";
  line += "]}}";
  core::json::ParseStats stats;
  for (auto _ : state) {
    if (bounded) {
      benchmark::DoNotOptimize(mcp::read_request(line, &stats));
    } else {
      benchmark::DoNotOptimize(core::json::parse(line, {}, nullptr, &stats));
    }
  }
  state.counters["values"] = static_cast<double>(stats.values_built);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_RequestLine)->ArgName("bounded")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// The server over a copy of the 100k database, its calls run by the real executor.
struct ToolRig {
  runtime::Runtime rt{2};
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  std::shared_ptr<api::ApiCore> core;
  std::shared_ptr<mcp::AssistantServerHandle> server;
  fs::path folder;
  std::string thread_of_20;
  ToolRig() {
    if (!bench::copy_big_store(copy)) return;
    api::OpenOptions options;
    options.secrets = std::make_shared<sync::MemorySecrets>();
    options.executor = rt.executor();
    options.clock = clock;
    api::TestMode test;
    test.active = true;
    auto opened = api::ApiCore::open(test, copy, fs::temp_directory_path(), nullptr, api::SyncSettings{},
                                     std::move(options));
    if (!opened) return;
    core = *opened;
    core->opened->store->set_wall_clock(bench::big_store_now);
    {
      std::lock_guard lock(core->assistants.mu);
      core->assistants.record.settings.isOn = true;
    }
    // The first 20-message conversation an assistant may read.
    auto ids = core->opened->store->read([](store::Connection& c) -> store::StoreResult<std::vector<std::string>> {
      auto st = c.prepare("SELECT threadID FROM message GROUP BY threadID HAVING COUNT(*) = 20 LIMIT 50");
      if (!st) return std::unexpected(store::StoreError(st.error()));
      std::vector<std::string> out;
      while (true) {
        auto more = st->step();
        if (!more) return std::unexpected(store::StoreError(more.error()));
        if (!*more) return out;
        auto text = st->column_text(0);
        if (!text) return std::unexpected(store::StoreError(text.error()));
        out.push_back(std::move(*text));
      }
    });
    for (const auto& id : ids ? *ids : std::vector<std::string>{})
      if (runtime::block_on(rt.executor(), api::assistants::read_conversation(core, id))) {
        thread_of_20 = id;
        break;
      }
    folder = temp_folder();
    mcp::ServerOptions server_options;
    server_options.folder = folder;
    server_options.name = mcp::test_socket_name(1);
    server_options.test_only = true;
    server_options.matcher = std::make_shared<mcp::PeerMatcher>(std::vector<fs::path>{});
    std::weak_ptr<api::ApiCore> weak = core;
    server_options.handler = [weak](mcp::WireRequest request) { return mcp::call_tool(weak, std::move(request)); };
    auto opened_server = mcp::open_assistant_server(rt.executor(), std::move(server_options));
    if (opened_server) server = *opened_server;
  }
  ~ToolRig() {
    server.reset();
    if (!folder.empty()) fs::remove_all(folder);
    std::error_code ignored;
    fs::remove_all(copy, ignored);
  }
  const fs::path copy = "/tmp/qm-bench-assistant-server-copy";
};

ToolRig& tool_rig() {
  static ToolRig r;
  return r;
}

void BM_ToolThroughSocket(benchmark::State& state) {
  auto& r = tool_rig();
  if (!r.core || !r.server) return state.SkipWithError("no benchmark database");
  mcp::json args = mcp::json::object();
  std::string tool = "list_accounts";
  if (state.range(0) == 1) {
    if (r.thread_of_20.empty()) return state.SkipWithError("no readable 20-message conversation");
    tool = "read_conversation";
    args = {{"thread_id", r.thread_of_20}};
  } else if (state.range(0) == 2) {
    tool = "search_mail";
    args = {{"query", "budget"}, {"limit", 20}};
  }
  mcp::RelaySettings settings;
  settings.coding_agent = true;
  settings.test_pid = 1;
  settings.folder = r.folder;
  std::size_t bytes = 0;
  for (auto _ : state) {
    r.clock->advance(std::chrono::seconds(1));  // a call a second: the window never fills
    mcp::Relay call{tool, args, 1, "bench", true};
    auto out = runtime::block_on(r.rt.executor(), mcp::relay_tool_call(std::move(call), settings));
    if (out.isError) return state.SkipWithError(out.text.c_str());
    bytes = out.text.size();
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ToolThroughSocket)->Arg(0)->Name("Tool/list_accounts")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToolThroughSocket)->Arg(1)->Name("Tool/read_conversation_20")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToolThroughSocket)->Arg(2)->Name("Tool/search_mail_20")->Unit(benchmark::kMillisecond);

// Starts `argv` with pipes on its standard input and output.
struct Child {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
};
Child spawn_bridge(const std::vector<std::string>& args) {
  int to_child[2], from_child[2];
  if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, to_child[1]);
  posix_spawn_file_actions_addclose(&actions, from_child[0]);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Child child;
  if (::posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) child.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(from_child[1]);
  child.in = to_child[1];
  child.out = from_child[0];
  return child;
}

void BM_BridgeStart(benchmark::State& state) {
  const fs::path here = fs::read_symlink("/proc/self/exe").parent_path();
  std::vector<std::string> args = state.range(0) == 0 ? std::vector<std::string>{(here / "quillmarch").string(), "--mcp"}
                                                      : std::vector<std::string>{(here / "qm-dev").string(), "mcp"};
  if (!fs::exists(args[0])) return state.SkipWithError(("no " + args[0]).c_str());
  const std::string initialize =
      "{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2025-11-25\"}}\n";
  for (auto _ : state) {
    Child child = spawn_bridge(args);
    if (child.pid < 0) return state.SkipWithError("the bridge didn't start");
    (void)::write(child.in, initialize.data(), initialize.size());
    std::string answer;
    char piece[4096];
    while (answer.find('\n') == std::string::npos) {
      const ssize_t n = ::read(child.out, piece, sizeof piece);
      if (n <= 0) break;
      answer.append(piece, static_cast<std::size_t>(n));
    }
    state.PauseTiming();
    ::close(child.in);  // the bridge ends with its input
    ::close(child.out);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    if (answer.find("\"protocolVersion\":\"2025-11-25\"") == std::string::npos)
      return state.SkipWithError("no answer to initialize");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_BridgeStart)->Arg(0)->Name("BridgeStart/quillmarch")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BridgeStart)->Arg(1)->Name("BridgeStart/qm-dev")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
