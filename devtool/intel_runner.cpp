// qm-dev intel runner --data DIR [--ai-server URL] [--ai-model NAME] [--passes N] [--now RFC3339]:
// the background intelligence runner over a data folder, as the program runs it, printing every
// event the back end sends while it runs as one JSON object a line. With --passes it ends after
// that many passes (without the wait after the last); otherwise it runs until interrupted.
// --ai-server and --ai-model stand in for the stored model server and model (as the test
// build's "--dev-ai-server" does); --now fixes the wall-clock time the passes take as now.
// Keys live in memory only, so no cloud provider is reached.
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "api/api_core.hpp"
#include "api/intel/intel.hpp"
#include "api/intelligence/runner.hpp"
#include "core/test_mode.hpp"
#include "core/time.hpp"
#include "devtool/registry.hpp"
#include "runtime/runtime.hpp"
#include "sync/secret_store.hpp"

namespace qm::dev {
namespace {

constexpr std::string_view usage =
    "intel runner --data DIR [--ai-server URL] [--ai-model NAME] [--passes N] [--now RFC3339]   runs the background "
    "intelligence runner, one JSON line per event";

std::optional<std::string> env(std::string_view name) {
  if (const char* v = std::getenv(std::string(name).c_str())) return std::string(v);
  return std::nullopt;
}

int cmd_runner(std::span<const std::string> args) {
  const std::string data = option(args, "--data");
  if (data.empty()) return usage_error(usage);
  std::optional<std::uint64_t> passes;
  if (const std::string text = option(args, "--passes"); !text.empty()) {
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc{} || end != text.data() + text.size() || n == 0)
      return usage_error("--passes takes a whole number above 0");
    passes = n;
  }
  const auto ai_server = option(args, "--ai-server");
  const auto ai_model = option(args, "--ai-model");
  auto test_mode = core::make_test_only(env, api::app_id, !ai_server.empty() || !ai_model.empty(),
                                        std::filesystem::temp_directory_path(), ::getpid());
  api::OpenOptions options;
  // Keys stay in this process: the tool never reaches the system keyring.
  options.secrets = std::make_shared<sync::MemorySecrets>();
  runtime::Runtime rt(2);
  options.executor = rt.executor();
  const std::filesystem::path folder(data);
  auto core = api::ApiCore::open(std::move(test_mode), folder, folder / "Downloads", nullptr, api::SyncSettings{},
                                 std::move(options));
  if (!core) {
    std::cerr << "qm-dev: " << core.error() << "\n";
    return 3;
  }
  if (const std::string now_text = option(args, "--now"); !now_text.empty()) {
    auto now = core::parse_rfc3339(now_text);
    if (!now) return usage_error("--now: " + now.error());
    (*core)->opened->store->set_wall_clock([at = *now] { return at; });
  }
  if (!ai_server.empty()) (*core)->dev_overrides.values.ai_server = ai_server;
  if (!ai_model.empty()) (*core)->dev_overrides.values.ai_model = ai_model;

  auto intel = runtime::block_on(rt.executor(), (*core)->intel());
  if (!intel) {
    std::cout << api::to_json(intel.error()) << "\n";
    return 1;
  }
  // Printed as they come, from a receiver of its own.
  auto printed = std::make_shared<runtime::BroadcastReceiver<api::AppEvent>>((*core)->subscribe_events());
  runtime::TaskHandle printer = runtime::spawn(rt.executor(), [printed]() -> asio::awaitable<void> {
    for (;;) {
      auto got = co_await printed->receive();
      if (std::holds_alternative<runtime::Closed>(got)) co_return;
      if (const auto* e = std::get_if<api::AppEvent>(&got)) std::cout << api::to_json(*e) << "\n" << std::flush;
    }
  });
  api::RunnerParts parts;
  parts.events = std::make_shared<runtime::BroadcastReceiver<api::AppEvent>>((*core)->subscribe_events());
  parts.passes = passes;
  runtime::block_on(rt.executor(), api::run_intelligence_runner(*intel, std::move(parts)));
  (*intel)->flush();
  // Whatever the last pass sent and the printer hasn't taken yet is printed before the end.
  printer.cancel();
  printer.wait_finished(std::chrono::seconds(120));
  while (auto ready = printed->try_receive())
    if (const auto* e = std::get_if<api::AppEvent>(&*ready)) std::cout << api::to_json(*e) << "\n";
  std::cout.flush();
  return 0;
}

const Register runner{"intel runner", usage, cmd_runner};

}  // namespace
}  // namespace qm::dev
