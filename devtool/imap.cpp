// qm-dev imap: sign in to an IMAP server and show what the client sees.
#include <cstdlib>
#include <iostream>

#include "devtool/registry.hpp"
#include "imap/client.hpp"
#include "runtime/runtime.hpp"

namespace qm::dev {
namespace {

using namespace qm::imap;

// The password comes from QM_IMAP_PASSWORD or the first line of standard input, never from an
// argument (arguments are visible to every user of the machine).
std::string read_password() {
  if (const char* env = std::getenv("QM_IMAP_PASSWORD"); env && *env) return env;
  std::string line;
  std::getline(std::cin, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

int run_login(std::span<const std::string> args, bool log_only) {
  const std::string host = option(args, "--host", "127.0.0.1");
  const std::string port_text = option(args, "--port");
  const std::string user = option(args, "--user");
  if (port_text.empty() || user.empty()) return usage_error("--port and --user are required");
  core::Security security = core::Security::tls;
  if (has_flag(args, "--starttls")) security = core::Security::startTls;
  if (has_flag(args, "--plain")) security = core::Security::none;
  int port = 0;
  try {
    port = std::stoi(port_text);
  } catch (...) {
  }
  if (port <= 0 || port > 65535) return usage_error("--port must be 1 to 65535");

  ImapClientSettings settings;
  settings.endpoint = {host, static_cast<std::uint16_t>(port), security};
  settings.username = user;
  settings.address = user;
  settings.credential = {MailCredential::Password{read_password()}};
  ImapClientEnvironment env;
  if (const std::string ca = option(args, "--ca"); !ca.empty()) {
    auto ctx = runtime::make_tls_client_context(ca);
    if (!ctx) {
      std::cerr << "qm-dev: " << ctx.error() << "\n";
      return 1;
    }
    env.tls = *ctx;
  }

  runtime::Runtime rt(2);
  auto client = ImapClient::create(rt.executor(), settings, env);
  int status = 0;
  auto caps = runtime::block_on(rt.executor(), client->capabilities_for_tool());
  if (!caps) {
    std::cerr << imap_error_display(caps.error()) << "\n";
    status = 1;
  } else if (!log_only) {
    std::cout << "capabilities:";
    for (const auto& c : *caps) std::cout << " " << c;
    std::cout << "\nfolders:\n";
    auto list = runtime::block_on(rt.executor(), client->command_for_tool("LIST", "LIST \"\" \"*\""));
    if (!list) {
      std::cerr << imap_error_display(list.error()) << "\n";
      status = 1;
    } else {
      for (const auto& r : *list) {
        auto entry = decode_list(r);
        if (!entry) continue;
        const auto f = listed_folder_from_entry(*entry);
        std::cout << "  " << f.name << "  role=" << folder_role_name(folder_role_from_list(f.name, f.delimiter, f.attributes))
                  << (is_selectable(f.attributes) ? "" : "  (not selectable)") << "\n";
      }
    }
  }
  runtime::block_on(rt.executor(), client->logout());
  if (log_only || has_flag(args, "--log")) std::cout << "protocol log: " << client->protocol_log() << "\n";
  return status;
}

int cmd_login(std::span<const std::string> args) { return run_login(args, false); }
int cmd_log(std::span<const std::string> args) { return run_login(args, true); }

const Register login{"imap login",
                     "--host H --port N --user U [--tls|--starttls|--plain] [--ca FILE] [--log]\n"
                     "      signs in (password from QM_IMAP_PASSWORD or standard input), prints capabilities and folders",
                     cmd_login};
const Register log{"imap log", "(the options of imap login)  signs in and prints the protocol log", cmd_log};

}  // namespace
}  // namespace qm::dev
