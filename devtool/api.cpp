// qm-dev call NAME ['<json>'] [--data DIR] [--events] [--secrets memory]: one interface command
// through the same dispatcher the window uses. Prints the answer as one line of JSON (exit 0),
// or the error as {"message":...,"help":...} (exit 1); with --events, every event the call
// sent follows, one JSON object a line. Without --data the mail store lives in memory.
// With --lines, NAME and the JSON come from standard input instead, one call a line ("NAME
// JSON", JSON null when absent), each answered on one line of its own, all on one ApiCore.
// In test-only mode only, --microsoft-client-id ID, --microsoft-authority URL and
// --microsoft-imap HOST:PORT (TLS) point the Microsoft sign-in at a local authority and server.
// --ca FILE checks the servers' certificates against the authorities in FILE too (the IMAP
// connections, the outbox's SMTP sends, the account editor's outgoing-server test, pictures and
// unsubscribe requests).
// --now RFC3339 fixes the time the commands take as now (a send's undo delay, a reminder's new
// due time).
// --services (with --lines) starts the back end's outbox sender and detection housekeeping job
// on the ApiCore, as the desktop shell does, so an answered invitation goes out and its reply
// status follows the outbox while the calls go on.
// --ai-server URL and --ai-model NAME put the model server's address and model in place of the
// stored ones, and --cloud-server URL (test-only mode only) sends every cloud provider's
// requests to a local stand-in such as tests/peers/model_server.py: the developer overrides
// that a test build's "--dev-ai-server", "--dev-ai-model" and "--dev-cloud-server" set. With
// --ca, model requests trust that authority too.
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <variant>

#include "api/api_core.hpp"
#include "api/commands.hpp"
#include "api/detection/detection_jobs.hpp"
#include "core/test_mode.hpp"
#include "core/time.hpp"
#include "devtool/registry.hpp"
#include "devtool/tls_option.hpp"
#include "imap/provider.hpp"
#include "runtime/runtime.hpp"
#include "runtime/tls.hpp"
#include "sync/engine_outbox.hpp"

namespace qm::dev {
namespace {

std::optional<std::string> env(std::string_view name) {
  if (const char* v = std::getenv(std::string(name).c_str())) return std::string(v);
  return std::nullopt;
}

// The words that are not options or option values.
std::vector<std::string> positional(std::span<const std::string> args) {
  std::vector<std::string> words;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--data" || args[i] == "--secrets" || args[i] == "--ca" || args[i] == "--now" ||
        args[i] == "--ai-server" || args[i] == "--ai-model" || args[i] == "--cloud-server" ||
        args[i].starts_with("--microsoft-")) {
      ++i;
      continue;
    }
    if (args[i] == "--events" || args[i] == "--lines" || args[i] == "--services") continue;
    words.push_back(args[i]);
  }
  return words;
}

// A test-only call's throw-away folder (where saved and opened attachments go) is removed when
// the call ends, and at its start those of earlier calls whose process is gone (killed), as the
// desktop shell does with its own. Made before the back end, so it goes after it.
class ThrowAwayFolder {
 public:
  explicit ThrowAwayFolder(const core::TestOnly& mode) {
    if (!mode.active) return;
    core::remove_abandoned_test_folders(mode.temp_dir, core::process_running);
    folder_ = mode.scratch;
  }
  ~ThrowAwayFolder() {
    if (!folder_.empty()) core::remove_test_folder(folder_);
  }
  ThrowAwayFolder(const ThrowAwayFolder&) = delete;
  ThrowAwayFolder& operator=(const ThrowAwayFolder&) = delete;

 private:
  std::filesystem::path folder_;
};

int cmd_call(std::span<const std::string> args) {
  const auto words = positional(args);
  const bool lines = has_flag(args, "--lines");
  if (lines ? !words.empty() : (words.empty() || words.size() > 2))
    return usage_error("usage: qm-dev call NAME ['<json>'] [--data DIR] [--events] [--secrets memory] [--ca FILE] [--ai-server URL] [--ai-model NAME] [--cloud-server URL] | qm-dev call --lines [--data DIR] [--services]");
  const std::string name = lines ? std::string() : words[0];
  const std::string json = words.size() == 2 ? words[1] : "null";
  const std::string data = option(args, "--data");

  const auto ai_server = option(args, "--ai-server");
  const auto ai_model = option(args, "--ai-model");
  const auto cloud_server = option(args, "--cloud-server");
  // This tool is a test build's: its model overrides count as the shell's "--dev-" options.
  const bool dev_options = !ai_server.empty() || !ai_model.empty() || !cloud_server.empty();
  auto test_mode =
      core::make_test_only(env, api::app_id, dev_options, std::filesystem::temp_directory_path(), ::getpid());
  const ThrowAwayFolder throw_away(test_mode);
  api::OpenOptions options;
  // Passwords stay in this process when asked, and always in test-only mode.
  if (option(args, "--secrets") == "memory" || test_mode.active) options.secrets = std::make_shared<sync::MemorySecrets>();

  runtime::Runtime rt(2);
  options.executor = rt.executor();
  imap::ImapClientEnvironment imap_env;
  if (!read_ca_option(args, imap_env.tls)) {
    return 1;
  }
  // The outbox's sends (--services) and the outgoing-server test trust the same authority.
  options.smtp_transport.tls = imap_env.tls;
  auto imap = std::make_unique<imap::ImapClientFactory>(rt.executor(), test_mode.active, test_mode.emulator_host,
                                                        std::nullopt, std::move(imap_env));
  std::optional<std::filesystem::path> folder;
  if (!data.empty()) folder = std::filesystem::path(data);
  const auto downloads = folder ? *folder / "Downloads" : std::filesystem::temp_directory_path();
  auto core = api::ApiCore::open(std::move(test_mode), folder, downloads, std::move(imap), api::SyncSettings{},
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
  // Pictures, unsubscribe requests and model requests trust the same authority.
  if (auto ca = option(args, "--ca"); !ca.empty()) {
    (*core)->web_client.extra_ca_file = ca;
    intel::ai::CurlTransportSettings model_tls;
    model_tls.extra_ca_file = ca;
    (*core)->model_transport.transport = std::make_shared<intel::ai::CurlHttpTransport>(model_tls);
  }
  {
    auto& overrides = (*core)->dev_overrides.values;
    if (!ai_server.empty()) overrides.ai_server = ai_server;
    if (!ai_model.empty()) overrides.ai_model = ai_model;
    if (!cloud_server.empty()) {
      if (!(*core)->test_mode.active) return usage_error("--cloud-server works only in test-only mode (QUILLMARCH_TEST_ONLY=1)");
      overrides.cloud_server = cloud_server;
    }
  }
  if ((*core)->test_mode.active) {
    if (auto id = option(args, "--microsoft-client-id"); !id.empty()) (*core)->microsoft.client_id = id;
    if (auto authority = option(args, "--microsoft-authority"); !authority.empty())
      (*core)->microsoft.authority = authority;
    if (auto server = option(args, "--microsoft-imap"); !server.empty()) {
      const auto colon = server.rfind(':');
      std::uint16_t port = 0;
      if (colon == std::string::npos ||
          std::from_chars(server.data() + colon + 1, server.data() + server.size(), port).ec != std::errc{})
        return usage_error("--microsoft-imap takes HOST:PORT");
      (*core)->microsoft.imap = {server.substr(0, colon), port, core::Security::tls};
    }
  }
  auto events = (*core)->subscribe_events();
  if (lines) {
    std::vector<runtime::TaskHandle> services;
    if (has_flag(args, "--services")) {
      services.push_back(sync::start_engine_outbox((*core)->opened->engine,
                                                   sync::stored_account_lookup((*core)->opened->store)));
      services.push_back(api::start_detection_housekeeping(*core));
    }
    for (std::string line; std::getline(std::cin, line);) {
      const auto cut = line.find(' ');
      const std::string line_name = line.substr(0, cut);
      const std::string line_json = cut == std::string::npos ? "null" : line.substr(cut + 1);
      const auto answer = runtime::block_on(rt.executor(), api::dispatch_command_text(*core, line_name, line_json));
      // Answered at once: a caller may choose its next line by this answer.
      std::cout << (answer ? *answer : api::to_json(answer.error())) << "\n" << std::flush;
    }
    // The services hold the store: they end before the ApiCore and the runtime go.
    for (auto& service : services) {
      service.cancel();
      (void)service.wait_finished(std::chrono::seconds(120));
    }
    std::cout.flush();
    return 0;
  }
  const auto answer = runtime::block_on(rt.executor(), api::dispatch_command_text(*core, name, json));
  if (answer)
    std::cout << *answer << "\n";
  else
    std::cout << api::to_json(answer.error()) << "\n";
  if (has_flag(args, "--events")) {
    for (const auto& event : api::take_ready_events(events)) std::cout << api::to_json(event) << "\n";
  }
  std::cout.flush();
  return answer ? 0 : 1;
}

const Register call{"call", "NAME ['<json>'] [--data DIR] [--events] [--secrets memory] [--ca FILE] [--now RFC3339] [--ai-server URL] [--ai-model NAME] [--cloud-server URL]   runs one interface command",
                    cmd_call};

}  // namespace
}  // namespace qm::dev
