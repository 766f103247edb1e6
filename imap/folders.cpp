// Listing folders with their roles, finding a folder by role, and creating, renaming and
// deleting folders.
#include <algorithm>

#include "core/unicode.hpp"
#include "imap/client.hpp"
#include "imap/folder_name.hpp"

namespace qm::imap {
namespace {

using Done = std::expected<void, SessionFailure>;

std::vector<ListedFolder> listed_folders(const std::vector<Response>& answers) {
  std::vector<ListedFolder> out;
  for (const auto& r : answers)
    if (r.is_data("LIST"))
      if (auto entry = decode_list(r)) out.push_back(listed_folder_from_entry(*entry));
  return out;
}

// A typed name as a quoted string of its encoded form; nothing when the typed text holds CR, LF
// or NUL (encoding would carry them, but no folder name may hold them).
std::optional<std::string> quoted_typed(std::string_view typed, const std::string& wire) {
  if (!quoted_exact(typed)) return std::nullopt;
  return quoted_exact(wire);
}

// A new folder's wire name placed under the personal namespace: a server that keeps every
// folder below "INBOX." refuses a CREATE at the root ("Invalid mailbox name"). The inbox itself
// and names already inside the prefix stay as they are.
// The personal namespace's prefix with its delimiter at the end ("INBOX" "." gives "INBOX.");
// empty without one.
std::string namespace_prefix(const std::optional<PersonalNamespace>& ns) {
  if (!ns || ns->prefix.empty()) return {};
  std::string prefix = ns->prefix;
  if (ns->delimiter && !ns->delimiter->empty() && !prefix.ends_with(*ns->delimiter)) prefix += *ns->delimiter;
  return prefix;
}

std::string inside_namespace(std::string wire, const std::optional<PersonalNamespace>& ns) {
  const std::string prefix = namespace_prefix(ns);
  if (prefix.empty()) return wire;
  if (core::iequals_ascii(wire, "INBOX")) return wire;
  if (wire.starts_with(prefix)) return wire;
  return prefix + wire;
}

std::optional<char> delimiter_char(const std::optional<std::string>& delimiter) {
  if (!delimiter || delimiter->empty()) return std::nullopt;
  return delimiter->front();
}

}  // namespace

asio::awaitable<std::expected<std::vector<RemoteFolder>, SessionFailure>> ImapClient::list_remote_folders(
    ImapSession& session) {
  auto caps = co_await ensure_session_connected(session);
  if (!caps) co_return std::unexpected(std::move(caps.error()));
  std::optional<std::string> list_all = "LIST \"\" *";
  auto plain = co_await run_command(session, "LIST", std::move(list_all));
  if (!plain) co_return std::unexpected(std::move(plain.error()));
  auto entries = listed_folders(plain->untagged);

  if (caps->has_special_use) {
    // A refused or broken special-use listing is not the listing's failure: the plain one stands.
    std::optional<std::string> list_special = "LIST (SPECIAL-USE) \"\" \"*\"";
    auto special = co_await run_command(session, "LIST", std::move(list_special));
    if (special) {
      for (auto& entry : listed_folders(special->untagged)) {
        std::erase_if(entries, [&](const ListedFolder& f) { return f.name == entry.name; });
        entries.push_back(std::move(entry));
      }
    }
  }

  std::vector<RemoteFolder> folders;
  for (const auto& f : entries) {
    if (!is_selectable(f.attributes)) continue;
    const auto delimiter = delimiter_char(f.delimiter);
    folders.push_back({f.name, delimiter, folder_role_from_list(f.name, f.delimiter, f.attributes),
                       folder_shown_path(f.name, delimiter, {}, utf8_names(session))});
  }
  std::stable_sort(folders.begin(), folders.end(),
                   [](const RemoteFolder& a, const RemoteFolder& b) { return a.name < b.name; });
  folders.erase(std::unique(folders.begin(), folders.end(),
                            [](const RemoteFolder& a, const RemoteFolder& b) { return a.name == b.name; }),
                folders.end());
  // The first folder of a role in name order wins, and a remembered one stays until forgotten.
  for (const auto& f : folders) session.role_folders.try_emplace(f.role, f.name);
  co_return folders;
}

asio::awaitable<std::expected<std::optional<std::string>, SessionFailure>> ImapClient::find_folder_by_role(
    ImapSession& session, FolderRole role) {
  if (auto it = session.role_folders.find(role); it != session.role_folders.end())
    co_return std::optional<std::string>(it->second);
  auto listed = co_await list_remote_folders(session);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  if (auto it = session.role_folders.find(role); it != session.role_folders.end())
    co_return std::optional<std::string>(it->second);
  co_return std::optional<std::string>();
}

asio::awaitable<std::expected<void, SessionFailure>> ImapClient::close_folder_if_selected(ImapSession& session,
                                                                                         std::string name) {
  if (session.selected_folder && *session.selected_folder == name) {
    auto caps = co_await ensure_session_connected(session);
    if (!caps) co_return std::unexpected(std::move(caps.error()));
    // The outcome of UNSELECT does not matter: the folder is closed either way for what follows.
    if (caps->has_unselect) {
      std::optional<std::string> unselect = "UNSELECT";
      (void)co_await run_command(session, "UNSELECT", std::move(unselect));
    }
  }
  session.selected_folder.reset();
  if (session.current_folder && *session.current_folder == name) session.current_folder.reset();
  co_return Done{};
}

asio::awaitable<std::expected<std::optional<PersonalNamespace>, SessionFailure>> ImapClient::personal_namespace(
    ImapSession& session) {
  auto caps = co_await ensure_session_connected(session);
  if (!caps) co_return std::unexpected(std::move(caps.error()));
  if (!session.connection) co_return std::unexpected(SessionFailure::connection_lost());
  if (session.connection->namespace_asked || !caps->has_namespace)
    co_return session.connection->personal_namespace;
  std::optional<PersonalNamespace> found;
  ProtocolSession::OnUntagged take = [&](Response& r) {
    if (auto ns = decode_personal_namespace(r); ns && !found) found = std::move(*ns);
    return ProtocolSession::Untagged::taken;
  };
  std::optional<std::string> command = "NAMESPACE";
  ProtocolSession::OnContinuation none;
  auto r = co_await run_command(session, "NAMESPACE", std::move(command), std::move(none), std::move(take));
  // A refusal leaves folders at the root, as without NAMESPACE; a lost connection is a failure.
  if (!r && r.error().kind != SessionFailure::Kind::Refused) co_return std::unexpected(std::move(r.error()));
  if (!session.connection) co_return std::unexpected(SessionFailure::connection_lost());
  session.connection->namespace_asked = true;
  if (r) session.connection->personal_namespace = std::move(found);
  co_return session.connection->personal_namespace;
}

asio::awaitable<std::expected<bool, SessionFailure>> ImapClient::folder_exists(ImapSession& session, std::string name) {
  // `name` as it goes on the wire.
  std::optional<std::string> command;
  if (auto quoted = quoted_exact(name)) command = "LIST \"\" " + *quoted;
  auto r = co_await run_command(session, "LIST", std::move(command));
  if (!r) co_return std::unexpected(std::move(r.error()));
  // The name is a pattern to the server ("*" and "%" match more): only the exact name counts.
  for (const auto& f : listed_folders(r->untagged))
    if (f.name == name &&
        std::find(f.attributes.begin(), f.attributes.end(), "\\nonexistent") == f.attributes.end())
      co_return true;
  co_return false;
}

asio::awaitable<std::expected<std::vector<RemoteFolder>, ImapError>> ImapClient::list_folders() {
  using Listed = std::expected<std::vector<RemoteFolder>, SessionFailure>;
  Body<std::vector<RemoteFolder>> body = [this](ImapSession& s) -> asio::awaitable<Listed> {
    auto folders = co_await list_remote_folders(s);
    if (!folders || !s.connection || !s.connection->capabilities.has_namespace) co_return folders;
    // The names the user sees go without the personal namespace's prefix, as on servers that
    // have none ("INBOX.Work" is "Work").
    auto ns = co_await personal_namespace(s);
    if (!ns) co_return std::unexpected(std::move(ns.error()));
    if (const std::string prefix = namespace_prefix(*ns); !prefix.empty())
      for (auto& f : *folders) f.display_name = folder_shown_path(f.name, f.delimiter, prefix, utf8_names(s));
    co_return folders;
  };
  auto result = co_await run_operation<std::vector<RemoteFolder>>(RetryRule::read, false, std::move(body));
  co_return result;
}

// A retried CREATE, RENAME or DELETE first looks at the server: when the first attempt was
// carried out and only its answer got lost, sending the command again would be refused and
// report a failure for a change that was made.

asio::awaitable<std::expected<std::string, ImapError>> ImapClient::create_folder(std::string name) {
  using Made = std::expected<std::string, SessionFailure>;
  int attempts = 0;
  Body<std::string> body = [this, name, &attempts](ImapSession& s) -> asio::awaitable<Made> {
    if (auto connected = co_await ensure_session_connected(s); !connected)
      co_return std::unexpected(std::move(connected.error()));
    auto ns = co_await personal_namespace(s);
    if (!ns) co_return std::unexpected(std::move(ns.error()));
    const std::string wire = inside_namespace(new_folder_wire_name(name, utf8_names(s)), *ns);
    // Made again while this session still has it selected (another client deleted it): the stale
    // selection goes first, or a server may refuse every later command on the folder (Dovecot:
    // "Mailbox was deleted under us", then the session ends).
    if (auto closed = co_await close_folder_if_selected(s, wire); !closed)
      co_return std::unexpected(std::move(closed.error()));
    if (attempts++ > 0) {
      auto exists = co_await folder_exists(s, wire);
      if (!exists) co_return std::unexpected(std::move(exists.error()));
      if (*exists) {
        s.role_folders.clear();
        co_return wire;
      }
    }
    std::optional<std::string> command;
    if (auto quoted = quoted_typed(name, wire)) command = "CREATE " + *quoted;
    auto r = co_await run_command(s, "CREATE", std::move(command));
    if (!r) co_return std::unexpected(std::move(r.error()));
    s.role_folders.clear();
    co_return wire;
  };
  auto result = co_await run_operation<std::string>(RetryRule::write, true, std::move(body));
  co_return result;
}

asio::awaitable<std::expected<void, ImapError>> ImapClient::rename_folder(std::string old_name, std::string new_name) {
  int attempts = 0;
  Body<void> body = [this, old_name, new_name, &attempts](ImapSession& s) -> asio::awaitable<Done> {
    if (auto closed = co_await close_folder_if_selected(s, old_name); !closed)
      co_return std::unexpected(std::move(closed.error()));
    if (auto connected = co_await ensure_session_connected(s); !connected)
      co_return std::unexpected(std::move(connected.error()));
    // The new name goes where a new folder would: under the personal namespace.
    auto ns = co_await personal_namespace(s);
    if (!ns) co_return std::unexpected(std::move(ns.error()));
    const std::string wire_old = folder_wire_name(old_name, utf8_names(s));
    const std::string wire_new = inside_namespace(new_folder_wire_name(new_name, utf8_names(s)), *ns);
    const auto quoted_old = quoted_exact(wire_old);
    const auto quoted_new = quoted_typed(new_name, wire_new);
    if (attempts++ > 0 && quoted_old && quoted_new) {
      auto old_there = co_await folder_exists(s, wire_old);
      if (!old_there) co_return std::unexpected(std::move(old_there.error()));
      auto new_there = co_await folder_exists(s, wire_new);
      if (!new_there) co_return std::unexpected(std::move(new_there.error()));
      if (!*old_there && *new_there) {
        s.role_folders.clear();
        co_return Done{};
      }
    }
    std::optional<std::string> command;
    if (quoted_old && quoted_new) command = "RENAME " + *quoted_old + " " + *quoted_new;
    auto r = co_await run_command(s, "RENAME", std::move(command));
    if (!r) co_return std::unexpected(std::move(r.error()));
    s.role_folders.clear();
    co_return Done{};
  };
  auto result = co_await run_operation<void>(RetryRule::write, true, std::move(body));
  co_return result;
}

asio::awaitable<std::expected<void, ImapError>> ImapClient::delete_folder(std::string name) {
  int attempts = 0;
  Body<void> body = [this, name, &attempts](ImapSession& s) -> asio::awaitable<Done> {
    if (auto closed = co_await close_folder_if_selected(s, name); !closed)
      co_return std::unexpected(std::move(closed.error()));
    if (auto connected = co_await ensure_session_connected(s); !connected)
      co_return std::unexpected(std::move(connected.error()));
    const std::string wire = folder_wire_name(name, utf8_names(s));
    const auto quoted = quoted_exact(wire);
    if (attempts++ > 0 && quoted) {
      auto exists = co_await folder_exists(s, wire);
      if (!exists) co_return std::unexpected(std::move(exists.error()));
      if (!*exists) {
        s.role_folders.clear();
        co_return Done{};
      }
    }
    std::optional<std::string> command;
    if (quoted) command = "DELETE " + *quoted;
    auto r = co_await run_command(s, "DELETE", std::move(command));
    if (!r) co_return std::unexpected(std::move(r.error()));
    s.role_folders.clear();
    co_return Done{};
  };
  auto result = co_await run_operation<void>(RetryRule::write, true, std::move(body));
  co_return result;
}

}  // namespace qm::imap
