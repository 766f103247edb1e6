// Selecting folders: SELECT and the bookkeeping of which folder is open.
#include "imap/client.hpp"

namespace qm::imap {

asio::awaitable<std::expected<FolderStatus, SessionFailure>> ImapClient::select_mailbox(ImapSession& session,
                                                                                        std::string name) {
  // No folder counts as open while a SELECT is under way, nor after one that failed.
  session.selected_folder.reset();
  std::optional<std::string> command;
  if (auto quoted = quoted_exact(name)) command = "SELECT " + *quoted;
  auto r = co_await run_command(session, "SELECT", std::move(command));
  if (!r) {
    if (r.error().kind == SessionFailure::Kind::Refused) session.current_folder.reset();
    co_return std::unexpected(std::move(r.error()));
  }
  FolderStatus status;
  auto take_code = [&](const Response& resp) {
    if (!resp.code || resp.code->args.empty()) return;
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

asio::awaitable<std::expected<FolderStatus, ImapError>> ImapClient::select_folder(std::string name) {
  // The body is a named local: g++ 12 destroys some temporaries of a co_await expression twice.
  Body<FolderStatus> body = [this, name](ImapSession& s) { return select_mailbox(s, name); };
  auto result = co_await run_operation<FolderStatus>(RetryRule::read, false, std::move(body));
  co_return result;
}

}  // namespace qm::imap
