// qm-dev mcp [ARGS...]: the "--mcp" bridge on standard input and output, as the program runs it
// for an outside assistant (ARGS as after "--mcp", such as --test-app-pid PID).
//
// qm-dev assistants serve --data DIR [--on] [--frozen-clock] [--read-ms N] [--write-ms N]: the
// assistant server headless, as a test copy (test-only mode) over the mail store in DIR. Prints
// the socket's path (or the start problem) as one line, serves until standard input ends, then
// removes the socket. --on switches outside assistants on first; --frozen-clock stops the back
// end's clock (the call window's minute never passes); --read-ms and --write-ms shorten the
// connection deadlines (5 seconds each).
//
// qm-dev assistants call TOOL ['<json>'] --data DIR [--client NAME]: one tool call through the
// executor (window, tally, argument checks, results), the ToolOutput printed as one line.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

#include "api/api_core.hpp"
#include "devtool/registry.hpp"
#include "mcp/server.hpp"
#include "mcp/shim.hpp"
#include "mcp/tools.hpp"
#include "runtime/runtime.hpp"

namespace qm::dev {
namespace {

int cmd_mcp(std::span<const std::string> args) {
  std::vector<std::string> argv{"qm-dev", "--mcp"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::cout.flush();
  // The bridge's answers in flight are abandoned at the end, as in the program.
  std::_Exit(mcp::run_mcp_stdio("dev", std::string(api::app_id), argv));
}

std::shared_ptr<api::ApiCore> open_core(const std::string& data, runtime::Runtime& rt, bool test_only,
                                        bool frozen_clock = false) {
  api::OpenOptions options;
  if (frozen_clock) options.clock = std::make_shared<runtime::ManualClock>();
  options.secrets = std::make_shared<sync::MemorySecrets>();
  options.executor = rt.executor();
  api::TestMode mode;
  mode.active = test_only;
  auto core = api::ApiCore::open(mode, std::filesystem::path(data), std::filesystem::path(data) / "Downloads", nullptr,
                                 api::SyncSettings{}, std::move(options));
  if (!core) {
    std::cerr << "qm-dev: " << core.error() << "\n";
    return nullptr;
  }
  return *core;
}

std::vector<std::string> words_of(std::span<const std::string> args) {
  std::vector<std::string> words;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--data" || args[i] == "--client" || args[i] == "--read-ms" || args[i] == "--write-ms") {
      ++i;
      continue;
    }
    if (args[i] == "--on" || args[i] == "--frozen-clock") continue;
    words.push_back(args[i]);
  }
  return words;
}

int cmd_serve(std::span<const std::string> args) {
  const std::string data = option(args, "--data");
  if (data.empty() || !words_of(args).empty())
    return usage_error("usage: qm-dev assistants serve --data DIR [--on] [--frozen-clock] [--read-ms N] [--write-ms N]");
  mcp::ServerLimits limits;
  // A day at most: a deadline is a wait, and a longer one overflows the clock's arithmetic.
  constexpr long long day_ms = 24LL * 60 * 60 * 1000;
  const auto read_ms = number_option(args, "--read-ms", limits.read_deadline.count(), 1, day_ms);
  const auto write_ms = number_option(args, "--write-ms", limits.write_deadline.count(), 1, day_ms);
  if (!read_ms || !write_ms) return usage_error("--read-ms and --write-ms take milliseconds, from 1 to 86400000");
  limits.read_deadline = std::chrono::milliseconds(*read_ms);
  limits.write_deadline = std::chrono::milliseconds(*write_ms);
  runtime::Runtime rt(2);
  auto core = open_core(data, rt, true, has_flag(args, "--frozen-clock"));
  if (!core) return 3;
  if (has_flag(args, "--on")) {
    std::lock_guard lock(core->assistants.mu);
    core->assistants.record.settings.isOn = true;
    api::records::save_assistants_locked(core->assistants);
  }
  api::set_self_ref(*core, core);
  mcp::install_assistant_server(*core, rt.executor(), limits);
  core->assistant_server_control(*core);
  // A reader of the output gone before the path is printed shows as a failed write below, so
  // the server stops and takes its socket and lock with it instead of dying on SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  {
    std::lock_guard lock(core->assistant_server.mu);
    if (core->assistant_server.handle) {
      std::cout << core->assistant_server.handle->socket_path.string() << std::endl;
    } else {
      std::lock_guard problem(core->assistant_start_problem.mu);
      std::cout << core->assistant_start_problem.text.value_or("not started: outside assistants are off") << std::endl;
    }
  }
  // Calls still running end with the process, as in the program.
  if (!std::cout) {
    // Whoever started it can't learn where it listens: serving would be in vain.
    mcp::stop_assistant_server(*core);
    std::_Exit(with_output_written(0));
  }
  // Serves until standard input ends.
  char byte;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  mcp::stop_assistant_server(*core);
  std::_Exit(with_output_written(0));
}

int cmd_call(std::span<const std::string> args) {
  const auto words = words_of(args);
  const std::string data = option(args, "--data");
  if (words.empty() || words.size() > 2 || data.empty())
    return usage_error("usage: qm-dev assistants call TOOL ['<json>'] --data DIR [--client NAME]");
  auto parsed = core::json::parse(words.size() == 2 ? words[1] : "{}");
  if (!parsed) return usage_error("the arguments are not JSON");
  runtime::Runtime rt(2);
  auto core = open_core(data, rt, false);
  if (!core) return 3;
  mcp::WireRequest request;
  request.client = option(args, "--client");
  request.tool = words[0];
  request.arguments = std::move(*parsed);
  std::weak_ptr<api::ApiCore> weak = core;
  const auto output = runtime::block_on(rt.executor(), mcp::call_tool(weak, std::move(request)));
  std::cout << mcp::write_output_line(output);
  return output.isError ? 1 : 0;
}

const Register mcp_command{"mcp", "[--test-app-pid PID]   the \"--mcp\" bridge on standard input and output", cmd_mcp};
const Register serve_command{"assistants serve",
                             "--data DIR [--on] [--frozen-clock] [--read-ms N] [--write-ms N]   the assistant server, headless, as a test copy",
                             cmd_serve};
const Register call_command{"assistants call", "TOOL ['<json>'] --data DIR [--client NAME]   one tool call through the executor",
                            cmd_call};

}  // namespace
}  // namespace qm::dev
