// Selecting folders: SELECT and the bookkeeping of which folder is open.
#include "imap/client.hpp"
#include "imap/folder_name.hpp"

namespace qm::imap {

asio::awaitable<std::expected<FolderStatus, SessionFailure>> ImapClient::select_mailbox(ImapSession& session,
                                                                                        std::string name) {
  // No folder counts as open while a SELECT is under way, nor after one that failed.
  session.selected_folder.reset();
  // The connection decides how the name is written (modified UTF-7 or UTF-8).
  auto connected = co_await ensure_session_connected(session);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  // With CONDSTORE asked for, the answer carries the folder's HIGHESTMODSEQ: what tells, after a
  // connection was lost, whether anything in the folder changed meanwhile.
  const std::string_view condstore = connected->has_condstore ? " (CONDSTORE)" : "";
  std::optional<std::string> command;
  if (auto quoted = quoted_exact(folder_wire_name(name, utf8_names(session))))
    command = "SELECT " + *quoted + std::string(condstore);
  auto r = co_await run_command(session, "SELECT", std::move(command));
  if (!r) {
    if (r.error().kind == SessionFailure::Kind::Refused) session.current_folder.reset();
    co_return std::unexpected(std::move(r.error()));
  }
  FolderStatus status;
  auto take_code = [&](const Response& resp) {
    if (!resp.code || resp.code->args.empty()) return;
    // A server with CONDSTORE gives the folder's highest mod-sequence (RFC 7162), a 63-bit number.
    if (resp.code->name == "HIGHESTMODSEQ") {
      if (const auto m = resp.code->args[0].number64()) status.highest_modseq = *m;
      return;
    }
    const auto n = resp.code->args[0].number();
    if (!n) return;
    if (resp.code->name == "UIDVALIDITY") status.uid_validity = *n;
    else if (resp.code->name == "UIDNEXT") status.uid_next = *n;
  };
  for (const auto& resp : r->untagged) {
    if (resp.is_data("EXISTS") && resp.number) status.exists = *resp.number;
    if (resp.status == Status::ok) take_code(resp);
  }
  take_code(r->done);
  session.selected_folder = name;
  session.current_folder = std::move(name);
  co_return status;
}

asio::awaitable<std::expected<void, SessionFailure>> ImapClient::select_if_needed(ImapSession& session,
                                                                                 std::string name) {
  if (session.connection && session.selected_folder == name) co_return std::expected<void, SessionFailure>{};
  auto r = co_await select_mailbox(session, std::move(name));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return std::expected<void, SessionFailure>{};
}

asio::awaitable<std::expected<void, SessionFailure>> ImapClient::ensure_folder_selected(ImapSession& session) {
  if (!session.current_folder)
    co_return std::unexpected(SessionFailure::of({ImapError::Failed{std::string(kNoFolderOpenText), std::nullopt}}));
  co_return co_await select_if_needed(session, *session.current_folder);
}

// Some servers leave UIDNEXT out of their SELECT answer (RFC 3501 allows it). Without it the
// sync step would never see new mail, so it is found another way: one more than the highest UID
// ("UID FETCH * (UID)", answered by every server), or, in an empty folder or when that finds
// nothing, STATUS (UIDNEXT). A refused STATUS leaves 0 and the folder open.
asio::awaitable<std::expected<void, SessionFailure>> ImapClient::find_uid_next(ImapSession& session,
                                                                            const std::string& name,
                                                                            FolderStatus& status) {
  if (status.exists > 0) {
    auto last = co_await last_message(session);
    if (!last) co_return std::unexpected(std::move(last.error()));
    if (*last) {
      const std::uint32_t highest = (*last)->uid;
      status.uid_next = highest == 0xffffffffu ? highest : highest + 1;
      co_return std::expected<void, SessionFailure>{};
    }
  }
  std::optional<std::string> command;
  if (auto quoted = quoted_exact(folder_wire_name(name, utf8_names(session)))) command = "STATUS " + *quoted + " (UIDNEXT)";
  std::optional<std::uint32_t> uid_next;
  ProtocolSession::OnUntagged take = [&](Response& r) {
    if (r.is_data("STATUS") && r.args.size() >= 2 && r.args.back().is_list()) {
      const auto& items = r.args.back().items;
      for (std::size_t i = 0; i + 1 < items.size(); i += 2)
        if (items[i].is_atom("UIDNEXT")) uid_next = items[i + 1].number();
    }
    return ProtocolSession::Untagged::taken;
  };
  ProtocolSession::OnContinuation none;
  auto r = co_await run_command(session, "STATUS", std::move(command), std::move(none), std::move(take));
  if (!r && r.error().kind != SessionFailure::Kind::Refused) co_return std::unexpected(std::move(r.error()));
  if (r && uid_next) status.uid_next = *uid_next;
  co_return std::expected<void, SessionFailure>{};
}

asio::awaitable<std::expected<FolderStatus, ImapError>> ImapClient::select_folder(std::string name) {
  // The body is a named local: g++ 12 destroys some temporaries of a co_await expression twice.
  Body<FolderStatus> body = [this, name](ImapSession& s) -> asio::awaitable<std::expected<FolderStatus, SessionFailure>> {
    auto status = co_await select_mailbox(s, name);
    if (!status || status->uid_next != 0) co_return status;
    if (auto found = co_await find_uid_next(s, name, *status); !found) co_return std::unexpected(std::move(found.error()));
    co_return status;
  };
  auto result = co_await run_operation<FolderStatus>(RetryRule::read, false, std::move(body));
  co_return result;
}

}  // namespace qm::imap
