// qm-dev smtp: write a draft as the message the outbox would send, send it to an SMTP server,
// or check an outgoing server and its sign-in as the account settings do.
//
// The draft is its stored JSON on standard input. Attachment bytes are not part of that JSON:
// with --files DIR each attachment's bytes are read from DIR/<attachment id>.
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "devtool/registry.hpp"
#include "devtool/tls_option.hpp"
#include "runtime/runtime.hpp"
#include "smtp/dialogue.hpp"
#include "smtp/outgoing_message.hpp"

namespace qm::dev {
namespace {

constexpr std::string_view write_usage = "smtp write [--from ADDRESS] [--name NAME] [--files DIR] < draft.json";
constexpr std::string_view send_usage =
    "smtp send --server HOST:PORT [--security tls|starttls|none] [--user NAME] [--ca FILE] --from ADDRESS "
    "[--name NAME] [--to A,B,...] [--files DIR] < draft.json   (password in QM_SMTP_PASSWORD)";
constexpr std::string_view check_usage =
    "smtp check --server HOST:PORT [--security tls|starttls|none] [--user NAME] [--ca FILE]   (password in "
    "QM_SMTP_PASSWORD)";

// The draft from standard input with its attachment bytes; nothing after printing why.
std::optional<core::Draft> read_draft(std::span<const std::string> args) {
  auto draft = core::Draft::deserialize(read_stdin());
  if (!draft) {
    std::cerr << "qm-dev: the draft can't be read: " << draft.error().message << "\n";
    return std::nullopt;
  }
  if (const std::string dir = option(args, "--files"); !dir.empty()) {
    for (auto& a : draft->attachments) {
      // Attachment ids are ours (UUIDs); one that could leave the folder is refused.
      if (a.id.empty() || a.id.find('/') != std::string::npos || a.id == "." || a.id == "..") {
        std::cerr << "qm-dev: attachment id \"" << a.id << "\" can't name a file\n";
        return std::nullopt;
      }
      std::ifstream in(dir + "/" + a.id, std::ios::binary);
      if (!in) {
        std::cerr << "qm-dev: no file " << dir << "/" << a.id << "\n";
        return std::nullopt;
      }
      std::ostringstream bytes;
      bytes << in.rdbuf();
      const std::string s = bytes.str();
      a.data.resize(s.size());
      if (!s.empty()) std::memcpy(a.data.data(), s.data(), s.size());  // an empty vector's data() may be null
    }
  }
  return std::move(*draft);
}

store::Identity identity_from(std::span<const std::string> args) {
  store::Identity i;
  i.id = "qm-dev";
  i.address = option(args, "--from", "me@localhost");
  i.name = option(args, "--name");
  return i;
}

// The server options shared by send and check; nothing after printing why.
std::optional<smtp::SmtpSenderRecord> record_from(std::span<const std::string> args, std::string_view usage) {
  const std::string server = option(args, "--server");
  const auto colon = server.rfind(':');
  if (server.empty() || colon == std::string::npos || colon + 1 == server.size()) {
    usage_error(usage);
    return std::nullopt;
  }
  const std::string port_text = server.substr(colon + 1);
  if (port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(port_text) == 0 || std::stoul(port_text) > 65535) {
    usage_error("--server HOST:PORT needs a port from 1 to 65535");
    return std::nullopt;
  }
  const std::string security = option(args, "--security", "starttls");
  smtp::SmtpSenderRecord r;
  r.server.host = server.substr(0, colon);
  r.server.port = static_cast<std::uint16_t>(std::stoul(port_text));
  if (security == "tls") r.server.security = core::Security::tls;
  else if (security == "starttls") r.server.security = core::Security::startTls;
  else if (security == "none") r.server.security = core::Security::none;
  else {
    usage_error("--security is tls, starttls or none");
    return std::nullopt;
  }
  r.username = option(args, "--user");
  // Never an argument: those are visible to every user of the machine.
  const char* password = std::getenv("QM_SMTP_PASSWORD");
  r.credential = {imap::MailCredential::Password{password ? password : ""}};
  if (!read_ca_option(args, r.transport.tls)) {
    return std::nullopt;
  }
  return r;
}

int report(const std::expected<void, core::SendFailure>& r) {
  if (r) return 0;
  static constexpr std::array<std::string_view, 3> kinds{"try again later", "refused", "outcome uncertain"};
  std::cerr << r.error().message << "\n(" << kinds[static_cast<std::size_t>(r.error().kind)] << ")\n";
  if (r.error().help) std::cerr << "help: " << *r.error().help << "\n";
  return 1;
}

int cmd_write(std::span<const std::string> args) {
  auto draft = read_draft(args);
  if (!draft) return 1;
  const auto message = smtp::compose_outgoing_message(*draft, identity_from(args), has_flag(args, "--server-copy"));
  std::cout << message.text;
  return 0;
}

int cmd_send(std::span<const std::string> args) {
  if (option(args, "--from").empty()) return usage_error(send_usage);
  auto record = record_from(args, send_usage);
  if (!record) return 2;
  auto draft = read_draft(args);
  if (!draft) return 1;
  const auto message = smtp::compose_outgoing_message(*draft, identity_from(args), false);
  std::vector<std::string> recipients = message.recipients;
  if (const std::string to = option(args, "--to"); !to.empty()) {
    recipients.clear();
    std::stringstream list(to);
    for (std::string one; std::getline(list, one, ',');) recipients.push_back(one);
  }
  runtime::Runtime rt(2);
  auto sent = runtime::block_on(rt.executor(), smtp::smtp_send(std::move(*record), message.text,
                                                               option(args, "--from"), recipients));
  if (sent) std::cout << "sent " << message.message_id << " (" << message.text.size() << " bytes)\n";
  return report(sent);
}

int cmd_check(std::span<const std::string> args) {
  auto record = record_from(args, check_usage);
  if (!record) return 2;
  runtime::Runtime rt(2);
  auto checked = runtime::block_on(rt.executor(), smtp::test_outgoing_server(std::move(*record)));
  if (checked) std::cout << "the outgoing server works\n";
  return report(checked);
}

const Register write_command("smtp write", write_usage, cmd_write);
const Register send_command("smtp send", send_usage, cmd_send);
const Register check_command("smtp check", check_usage, cmd_check);

}  // namespace
}  // namespace qm::dev
