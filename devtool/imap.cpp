// qm-dev imap: sign in to an IMAP server and show what the client sees: capabilities, folders
// with their roles, the newest headers of a folder, one message, a server search.
#include <cstdlib>
#include <iostream>

#include "devtool/registry.hpp"
#include "devtool/tls_option.hpp"
#include "imap/client.hpp"
#include "runtime/runtime.hpp"

namespace qm::dev {
namespace {

using namespace qm::imap;

// The password comes from QM_IMAP_PASSWORD or the first line of standard input, never from an
// argument (arguments are visible to every user of the machine).
std::string read_password() {
  // An empty variable counts as unset, so the password is then read from standard input.
  if (const char* env = std::getenv("QM_IMAP_PASSWORD"); env && *env) return env;
  std::string line;
  std::getline(std::cin, line);
  // getline takes off the "\n" but leaves the "\r" of a CRLF line, which would otherwise become
  // part of the password. The emptiness test comes first because back() on an empty string is
  // undefined.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Takes plain decimal digits, so a sign, a space or a hex prefix gives nothing, as does empty
// text. The limit of 10 characters keeps stoull from throwing, since 9999999999 still fits 64
// bits. It counts leading zeros too: "0000000993" is 993, but one more zero is refused.
std::optional<std::uint32_t> number(const std::string& text) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const auto n = std::stoull(text);
  // Ten digits can exceed 32 bits, and the cast would wrap silently: 4294967295 passes, while
  // 4294967296 would become 0.
  if (n > 0xffffffffull) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

// A client from the connection options shared by every subcommand; nothing after printing why.
std::shared_ptr<ImapClient> make_client(std::span<const std::string> args, runtime::Runtime& rt, int& status) {
  const std::string host = option(args, "--host", "127.0.0.1");
  const std::string user = option(args, "--user");
  // A missing --port arrives as empty text, which number() refuses, so a missing and a malformed
  // port end in the same message.
  const auto port = number(option(args, "--port"));
  if (!port || user.empty()) {
    status = usage_error("--port and --user are required");
    return nullptr;
  }
  // Keeps the cast to 16 bits below exact; 65536 would turn into port 0.
  if (*port == 0 || *port > 65535) {
    status = usage_error("--port must be 1 to 65535");
    return nullptr;
  }
  core::Security security = core::Security::tls;
  // TLS is the default, so --tls needs no test here. The tests run in order and the last match
  // wins: with both --starttls and --plain the connection is plain.
  if (has_flag(args, "--starttls")) security = core::Security::startTls;
  if (has_flag(args, "--plain")) security = core::Security::none;

  ImapClientSettings settings;
  settings.endpoint = {host, static_cast<std::uint16_t>(*port), security};
  settings.username = user;
  settings.address = user;
  // The password is read after the option checks, so a usage mistake is reported without waiting
  // on standard input.
  settings.credential = {MailCredential::Password{read_password()}};
  ImapClientEnvironment env;
  // Sets status 1, unlike the checks above, which take 2 from usage_error. Each path that returns
  // no client sets status first, because the callers return it as their own result.
  if (!read_ca_option(args, env.tls)) {
    status = 1;
    return nullptr;
  }
  return ImapClient::create(rt.executor(), settings, env);
}

// Runs `body` on a signed-in client, then logs out and prints the protocol log when asked.
template <class Body>
int with_client(std::span<const std::string> args, Body body) {
  // Declared before the client, so it is destroyed after it: the client works on this runtime's
  // executor.
  runtime::Runtime rt(2);
  int status = 0;
  auto client = make_client(args, rt, status);
  if (!client) return status;
  // The body's result is kept while the logout runs, so a failed command still logs out and still
  // prints the log when asked.
  status = body(*client, rt);
  runtime::block_on(rt.executor(), client->logout());
  if (has_flag(args, "--log")) std::cout << "protocol log: " << client->protocol_log() << "\n";
  return status;
}

// Prints to standard error, which keeps standard output to the results. Callers must ask this
// before they dereference the result, since reading the value of an expected that holds an error
// is undefined.
template <class T>
bool failed(const std::expected<T, ImapError>& r) {
  if (r) return false;
  std::cerr << imap_error_display(r.error()) << "\n";
  return true;
}

// The capabilities are printed before the folders are requested, so they stay visible when the
// folder listing fails and the status is 1.
int cmd_login(std::span<const std::string> args) {
  return with_client(args, [&](ImapClient& client, runtime::Runtime& rt) {
    auto caps = runtime::block_on(rt.executor(), client.capabilities_for_tool());
    if (failed(caps)) return 1;
    std::cout << "capabilities:";
    for (const auto& c : *caps) std::cout << " " << c;
    std::cout << "\nfolders:\n";
    auto folders = runtime::block_on(rt.executor(), client.list_folders());
    if (failed(folders)) return 1;
    for (const auto& f : *folders)
      std::cout << "  " << f.name << "  role=" << folder_role_name(f.role)
                << (f.display_name != f.name ? "  shown=" + f.display_name : std::string()) << "\n";
    return 0;
  });
}

// Doesn't go through with_client, because here the log is the result: it is printed without --log,
// and after a failed sign-in as well.
int cmd_log(std::span<const std::string> args) {
  runtime::Runtime rt(2);
  int status = 0;
  auto client = make_client(args, rt, status);
  if (!client) return status;
  auto connected = runtime::block_on(rt.executor(), client->ensure_connected());
  // Notes the failure without returning, so that the logout and the log still follow.
  if (failed(connected)) status = 1;
  runtime::block_on(rt.executor(), client->logout());
  std::cout << "protocol log: " << client->protocol_log() << "\n";
  return status;
}

// Prints tab-separated columns for scripts. The third column is left out when the shown name
// equals the server's name, so a line has two or three fields.
int cmd_folders(std::span<const std::string> args) {
  return with_client(args, [&](ImapClient& client, runtime::Runtime& rt) {
    auto folders = runtime::block_on(rt.executor(), client.list_folders());
    if (failed(folders)) return 1;
    // The server's own name, the role, and the shown name when it differs.
    for (const auto& f : *folders)
      std::cout << f.name << "\t" << folder_role_name(f.role)
                << (f.display_name != f.name ? "\t" + f.display_name : std::string()) << "\n";
    return 0;
  });
}

// The letters keep the fixed order S, F, A: a message seen and answered gives "SA". A message with
// none of the three gives "-", so the column isn't empty.
std::string flag_letters(const mime::MessageHeader& h) {
  std::string out;
  if (h.is_seen) out += 'S';
  if (h.is_flagged) out += 'F';
  if (h.is_answered) out += 'A';
  return out.empty() ? "-" : out;
}

int cmd_headers(std::span<const std::string> args) {
  const std::string folder = option(args, "--folder");
  // The default goes through the same parser as a given value, so nothing here means that --count
  // was given and malformed.
  const auto count = number(option(args, "--count", "50"));
  // Checked before with_client, so a usage mistake costs neither a password prompt nor a
  // connection.
  if (folder.empty() || !count) return usage_error("--folder is required; --count is a number");
  return with_client(args, [&](ImapClient& client, runtime::Runtime& rt) {
    // The folder has to be selected first: its message count is an argument of the header fetch
    // below. This status is the folder's state, not the exit status.
    auto status = runtime::block_on(rt.executor(), client.select_folder(folder));
    if (failed(status)) return 1;
    std::cout << "exists " << status->exists << ", uidnext " << status->uid_next << ", uidvalidity "
              << status->uid_validity << "\n";
    auto headers = runtime::block_on(rt.executor(), client.fetch_newest_headers(*count, status->exists));
    if (failed(headers)) return 1;
    // A row holds the UID, date, flags, sender and subject, plus the attachment count when there
    // are any. The sender's address stands in when the name is empty.
    for (const auto& h : *headers)
      std::cout << h.uid << "\t" << core::format_rfc3339(h.date) << "\t" << flag_letters(h) << "\t"
                << (h.from.name.empty() ? h.from.address : h.from.name) << "\t" << h.subject
                << (h.attachment_names.empty() ? "" : "\t[" + std::to_string(h.attachment_names.size()) + " attached]")
                << "\n";
    return 0;
  });
}

int cmd_fetch(std::span<const std::string> args) {
  const std::string folder = option(args, "--folder");
  const auto uid = number(option(args, "--uid"));
  if (folder.empty() || !uid) return usage_error("--folder and --uid are required");
  // Empty means the whole message is wanted. The lambda below captures this and the other locals
  // by reference, which holds because with_client runs it before returning.
  const std::string section = option(args, "--section");
  return with_client(args, [&](ImapClient& client, runtime::Runtime& rt) {
    if (!section.empty()) {  // one part's decoded bytes, as they are
      auto bytes = runtime::block_on(rt.executor(), client.fetch_attachment(*uid, folder, section));
      if (failed(bytes)) return 1;
      // No newline is added, so the output can be redirected to a file without gaining a byte.
      std::cout << *bytes;
      return 0;
    }
    auto m = runtime::block_on(rt.executor(), client.fetch_message(*uid, folder));
    if (failed(m)) return 1;
    for (const auto& a : m->attachments)
      std::cout << "attachment " << a.section << "\t" << a.mime_type << "\t" << a.size << " bytes\t" << a.filename
                << (a.is_inline ? "\tinline" : "") << (a.data ? "\t(downloaded)" : "") << "\n";
    // The calendar and HTML parts are reported by size alone; the plain text is printed in full,
    // and last, since it can run over many lines.
    if (m->calendar) std::cout << "calendar: " << m->calendar->size() << " bytes\n";
    if (m->html) std::cout << "html: " << m->html->size() << " bytes\n";
    if (m->text) std::cout << "text:\n" << *m->text << "\n";
    return 0;
  });
}

int cmd_search(std::span<const std::string> args) {
  const std::string folder = option(args, "--folder");
  const auto limit = number(option(args, "--limit", "100"));
  // The search text is the last argument that is no option and no option's value.
  std::string text;
  // For "--folder INBOX --log hello", the first option skips INBOX, --log skips nothing, and hello
  // becomes the text. A later plain word replaces an earlier one, so a text of several words must
  // be quoted into one argument.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i].starts_with("--")) {
      // These are the options without a value; for the others the next argument is skipped too. A
      // new option without a value must be added here, or the search text after it would be
      // swallowed.
      if (args[i] != "--tls" && args[i] != "--starttls" && args[i] != "--plain" && args[i] != "--log") ++i;
      continue;
    }
    text = args[i];
  }
  if (folder.empty() || text.empty() || !limit) return usage_error("--folder and a search text are required");
  return with_client(args, [&](ImapClient& client, runtime::Runtime& rt) {
    // The UIDs are printed one to a line, and a search that finds nothing prints nothing and still
    // ends with status 0.
    auto uids = runtime::block_on(rt.executor(), client.search({.text = {text}}, folder, *limit));
    if (failed(uids)) return 1;
    for (const auto u : *uids) std::cout << u << "\n";
    return 0;
  });
}

// main matches the words of a command's path against the first arguments and passes on the rest,
// so cmd_login gets its arguments without "imap login". The help prints the usage straight after
// the path, hence the indent after the line break.
const Register login{"imap login",
                     "--host H --port N --user U [--tls|--starttls|--plain] [--ca FILE] [--log]\n"
                     "      signs in (password from QM_IMAP_PASSWORD or standard input), prints capabilities and folders",
                     cmd_login};
const Register log{"imap log", "(the options of imap login)  signs in and prints the protocol log", cmd_log};
const Register folders{"imap folders", "(the options of imap login)  lists the folders with their roles", cmd_folders};
const Register headers{"imap headers",
                       "--folder F [--count N] (and the options of imap login)  the newest N headers (50)",
                       cmd_headers};
const Register fetch{"imap fetch",
                     "--folder F --uid N [--section S] (and the options of imap login)  one message's texts and "
                     "attachments, or one part's bytes",
                     cmd_fetch};
const Register search{"imap search",
                      "--folder F [--limit N] TEXT (and the options of imap login)  UIDs of messages holding TEXT",
                      cmd_search};

}  // namespace
}  // namespace qm::dev
