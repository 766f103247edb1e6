// Deleting messages for good on a server that may lack UID EXPUNGE.
//
// Without UIDPLUS the only way to remove a message is EXPUNGE, which removes every message of
// the folder that carries \Deleted: one another client marked and means to keep until it
// expunges (or undoes the mark) would go too. So the folder is expunged only while nothing but
// these messages is marked: looked at before they are marked (nothing is changed when another
// one is), and again after (their marks are taken back when another one appeared meanwhile).
// What remains is the moment between the last look and the EXPUNGE.
#include "imap/client.hpp"

namespace qm::imap {
namespace {

using Done = std::expected<void, SessionFailure>;

SessionFailure move_unsafe() { return SessionFailure::of({ImapError::MoveUnsafe{}}); }

}  // namespace

asio::awaitable<std::expected<void, SessionFailure>> ImapClient::expunge_uids_alone(
    ImapSession& session, const std::vector<std::uint32_t>& uids, std::string folder) {
  auto caps = co_await ensure_session_connected(session);
  if (!caps) co_return std::unexpected(std::move(caps.error()));
  if (caps->has_uidplus) co_return co_await expunge_uids(session, uids, std::move(folder));

  if (auto sel = co_await select_mailbox(session, folder); !sel) co_return std::unexpected(std::move(sel.error()));
  const std::string set = uid_set_text(uids);
  // One UID answered is enough to know: the server's list is not kept.
  auto others_marked = [&]() -> asio::awaitable<std::expected<bool, SessionFailure>> {
    auto found = co_await uid_search(session, "DELETED NOT UID " + set, 1);
    if (!found) co_return std::unexpected(std::move(found.error()));
    co_return !found->empty();
  };
  auto before = co_await others_marked();
  if (!before) co_return std::unexpected(std::move(before.error()));
  if (*before) co_return std::unexpected(move_unsafe());

  std::optional<std::string> mark = "UID STORE " + set + " +FLAGS.SILENT (\\Deleted)";
  if (auto r = co_await run_command(session, "UID STORE", std::move(mark)); !r)
    co_return std::unexpected(std::move(r.error()));
  auto after = co_await others_marked();
  if (!after) co_return std::unexpected(std::move(after.error()));
  if (*after) {
    std::optional<std::string> unmark = "UID STORE " + set + " -FLAGS.SILENT (\\Deleted)";
    if (auto r = co_await run_command(session, "UID STORE", std::move(unmark)); !r)
      co_return std::unexpected(std::move(r.error()));
    co_return std::unexpected(move_unsafe());
  }
  std::optional<std::string> expunge = "EXPUNGE";
  if (auto r = co_await run_command(session, "EXPUNGE", std::move(expunge)); !r)
    co_return std::unexpected(std::move(r.error()));
  co_return Done{};
}

asio::awaitable<std::expected<void, ImapError>> ImapClient::delete_messages_alone(std::vector<std::uint32_t> uids,
                                                                                  std::string folder) {
  if (uids.empty()) co_return std::expected<void, ImapError>{};
  Body<void> body = [this, uids, folder](ImapSession& s) { return expunge_uids_alone(s, uids, folder); };
  auto result = co_await run_operation<void>(RetryRule::write, true, std::move(body));
  co_return result;
}

}  // namespace qm::imap
