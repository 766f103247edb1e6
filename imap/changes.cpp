// Changing messages on the server: flags, moves, and deleting for good.
#include <algorithm>

#include "imap/client.hpp"
#include "imap/folder_name.hpp"

namespace qm::imap {
namespace {

using Done = std::expected<void, SessionFailure>;
// Bounds the length of one UID STORE command, since UIDs with gaps between them don't shrink to
// ranges. 1200 UIDs go out as 500, 500 and 200.
constexpr std::size_t kStoreBatch = 500;

// The refusal shared by moving and deleting. It is returned before a folder is selected or a
// message changed.
SessionFailure move_unsafe() { return SessionFailure::of({ImapError::MoveUnsafe{}}); }

}  // namespace

// Sends one series of UID STORE commands for each flag that has a value, \Seen before \Flagged.
// The first failure ends it, and batches that went through before stay changed on the server; that
// is acceptable because repeating the whole call gives the same end state.
asio::awaitable<std::expected<void, SessionFailure>> ImapClient::store_flags(ImapSession& session,
                                                                            std::optional<bool> seen,
                                                                            std::optional<bool> flagged,
                                                                            const std::vector<std::uint32_t>& uids,
                                                                            std::string folder) {
  if (auto sel = co_await select_if_needed(session, std::move(folder)); !sel)
    co_return std::unexpected(std::move(sel.error()));
  // Three states for each flag: true adds it, false removes it, and no value leaves it as it is on
  // the server.
  const std::pair<std::string_view, std::optional<bool>> changes[] = {{"\\Seen", seen}, {"\\Flagged", flagged}};
  for (const auto& [flag, value] : changes) {
    if (!value) continue;
    // The batches are cut in the caller's order, and uid_set_text sorts within a batch. For 1200
    // down to 1 the first command therefore names 701:1200. The std::min below keeps the last,
    // shorter batch within the vector.
    for (std::size_t i = 0; i < uids.size(); i += kStoreBatch) {
      const std::vector<std::uint32_t> batch(uids.begin() + static_cast<std::ptrdiff_t>(i),
                                             uids.begin() + static_cast<std::ptrdiff_t>(std::min(uids.size(), i + kStoreBatch)));
      // .SILENT asks the server not to send the new flags back for every message.
      std::optional<std::string> command = "UID STORE " + uid_set_text(batch) + " " + (*value ? "+" : "-") +
                                           "FLAGS.SILENT (" + std::string(flag) + ")";
      auto r = co_await run_command(session, "UID STORE", std::move(command));
      if (!r) co_return std::unexpected(std::move(r.error()));
    }
  }
  co_return Done{};
}

asio::awaitable<std::expected<void, ImapError>> ImapClient::set_flags(std::optional<bool> seen,
                                                                      std::optional<bool> flagged,
                                                                      std::vector<std::uint32_t> uids,
                                                                      std::string folder) {
  // Nothing to change is a success, decided before run_operation so that no connection is made for
  // it.
  if (uids.empty() || (!seen && !flagged)) co_return std::expected<void, ImapError>{};
  // The body holds its own copies and hands them on without moving them out, because it may run
  // again after a lost connection.
  Body<void> body = [this, seen, flagged, uids, folder](ImapSession& s) {
    return store_flags(s, seen, flagged, uids, folder);
  };
  // Adding or removing a flag twice does no harm, so a change cut short may be repeated under the
  // rule for reads.
  auto result = co_await run_operation<void>(RetryRule::read, true, std::move(body));
  co_return result;
}

// Uses UID MOVE where the server has it, otherwise UID COPY, then \Deleted, then UID EXPUNGE for
// exactly these UIDs. Returns a map from old to new UIDs, which is empty when the server reports
// no COPYUID; an empty map is thus no sign of failure.
asio::awaitable<std::expected<UidMap, SessionFailure>> ImapClient::copy_or_move_uids(
    ImapSession& session, const std::vector<std::uint32_t>& uids, std::string source, std::string target,
    const OnCopied& on_copied) {
  auto caps = co_await ensure_session_connected(session);
  if (!caps) co_return std::unexpected(std::move(caps.error()));
  // Without MOVE and UIDPLUS the copies could only be expunged together with every other
  // message of the folder that carries \Deleted.
  if (!caps->has_move && !caps->has_uidplus) co_return std::unexpected(move_unsafe());
  const bool move = caps->has_move;
  if (auto sel = co_await select_mailbox(session, std::move(source)); !sel)
    co_return std::unexpected(std::move(sel.error()));
  const std::string set = uid_set_text(uids);
  UidMap map;
  std::optional<std::uint32_t> target_validity;
  // COPYUID may come in an untagged OK, usual for MOVE, or in the tagged completion, usual for
  // COPY. Both go through this function: "COPYUID 7 3:5 10:12" adds 3>10, 4>11 and 5>12 and gives
  // 7 as the target's UIDVALIDITY.
  auto take = [&](const Response& r) {
    collect_copyuid(r, map);
    if (auto v = copyuid_validity(r)) target_validity = v;
  };
  ProtocolSession::OnUntagged collect = [&](Response& r) {
    take(r);
    return ProtocolSession::Untagged::taken;
  };
  std::optional<std::string> transfer = std::string(move ? "UID MOVE " : "UID COPY ") + set + " " + imap_quote(folder_wire_name(target, utf8_names(session)));
  ProtocolSession::OnContinuation none;
  auto moved = co_await run_command(session, move ? "UID MOVE" : "UID COPY", std::move(transfer), std::move(none),
                                    std::move(collect));
  if (!moved) co_return std::unexpected(std::move(moved.error()));
  take(moved->done);
  // MOVE has removed the originals itself, so marking and expunging are left out, and on_copied is
  // not called.
  if (move) co_return map;
  // The copies exist and the originals are untouched: what the caller notes now tells a later
  // attempt, should this one be cut short, where the copies are.
  if (on_copied && target_validity && !map.empty()) {
    // Named, so that it outlives the suspension of the awaited call.
    const MoveCopies copies{*target_validity, map};
    // Awaited before the first STORE: the note about the copies has to exist before the originals
    // start to disappear.
    co_await on_copied(copies);
  }

  // Reached only after the copy has succeeded. If this or the expunge fails, the copies stay in
  // the target and the originals are still in the source, possibly marked.
  std::optional<std::string> store = "UID STORE " + set + " +FLAGS.SILENT (\\Deleted)";
  if (auto r = co_await run_command(session, "UID STORE", std::move(store)); !r)
    co_return std::unexpected(std::move(r.error()));
  std::optional<std::string> expunge = "UID EXPUNGE " + set;
  if (auto r = co_await run_command(session, "UID EXPUNGE", std::move(expunge)); !r)
    co_return std::unexpected(std::move(r.error()));
  co_return map;
}

asio::awaitable<std::expected<UidMap, ImapError>> ImapClient::move_messages(std::vector<std::uint32_t> uids,
                                                                            std::string source, std::string target,
                                                                            OnCopied on_copied) {
  if (uids.empty()) co_return UidMap{};
  Body<UidMap> body = [this, uids, source, target, on_copied](ImapSession& s) {
    return copy_or_move_uids(s, uids, source, target, on_copied);
  };
  // Under the rule for writes a connection lost during the transfer is reported, not retried: the
  // server may have done the work already, and a second COPY would make duplicates.
  auto result = co_await run_operation<UidMap>(RetryRule::write, true, std::move(body));
  co_return result;
}

// Deletes for good, either in place or, on a server with X-GM-EXT-1, by way of the trash. UIDPLUS
// is required even where MOVE exists, since both ways end in a UID EXPUNGE.
asio::awaitable<std::expected<void, SessionFailure>> ImapClient::expunge_uids(ImapSession& session,
                                                                             const std::vector<std::uint32_t>& uids,
                                                                             std::string folder) {
  auto caps = co_await ensure_session_connected(session);
  if (!caps) co_return std::unexpected(std::move(caps.error()));
  if (!caps->has_uidplus) co_return std::unexpected(move_unsafe());
  const bool gmail_like = caps->has_x_gm_ext_1;
  std::optional<std::string> trash, drafts;
  // Both lookups come before the SELECT. A role that no folder has is no failure: without a trash
  // the messages are deleted in place, and without drafts just the trash is compared.
  if (gmail_like) {
    auto t = co_await find_folder_by_role(session, FolderRole::trash);
    if (!t) co_return std::unexpected(std::move(t.error()));
    auto d = co_await find_folder_by_role(session, FolderRole::drafts);
    if (!d) co_return std::unexpected(std::move(d.error()));
    trash = std::move(*t);
    drafts = std::move(*d);
  }
  // Such a server only archives a message that leaves a label: it is deleted from the trash.
  const bool through_trash = gmail_like && trash && folder != *trash && (!drafts || folder != *drafts);

  // Works on whichever folder is selected when it runs. The set is taken by value so that the
  // coroutine owns it while suspended.
  auto store_and_expunge = [&](std::string set) -> asio::awaitable<Done> {
    std::optional<std::string> store = "UID STORE " + set + " +FLAGS.SILENT (\\Deleted)";
    if (auto r = co_await run_command(session, "UID STORE", std::move(store)); !r)
      co_return std::unexpected(std::move(r.error()));
    std::optional<std::string> expunge = "UID EXPUNGE " + set;
    if (auto r = co_await run_command(session, "UID EXPUNGE", std::move(expunge)); !r)
      co_return std::unexpected(std::move(r.error()));
    co_return Done{};
  };

  if (auto sel = co_await select_mailbox(session, folder); !sel) co_return std::unexpected(std::move(sel.error()));
  const std::string set = uid_set_text(uids);
  if (!through_trash) co_return co_await store_and_expunge(set);

  UidMap map;
  ProtocolSession::OnUntagged collect = [&](Response& r) {
    collect_copyuid(r, map);
    return ProtocolSession::Untagged::taken;
  };
  std::optional<std::string> move = "UID MOVE " + set + " " + imap_quote(folder_wire_name(*trash, utf8_names(session)));
  ProtocolSession::OnContinuation none;
  auto moved = co_await run_command(session, "UID MOVE", std::move(move), std::move(none), std::move(collect));
  if (!moved) co_return std::unexpected(std::move(moved.error()));
  collect_copyuid(moved->done, map);
  // Without COPYUID the UIDs in the trash are unknown. The messages stay there and the call still
  // succeeds; expunging by guesswork could hit others.
  if (map.empty()) co_return Done{};
  std::vector<std::uint32_t> in_trash;
  // UIDs belong to one folder, so the old ones mean nothing in the trash. Just the reported new
  // ones are expunged, after the trash has been selected below.
  for (const auto& [from, to] : map) in_trash.push_back(to);
  if (auto sel = co_await select_mailbox(session, *trash); !sel) co_return std::unexpected(std::move(sel.error()));
  std::string trash_set = uid_set_text(std::move(in_trash));
  co_return co_await store_and_expunge(std::move(trash_set));
}

asio::awaitable<std::expected<void, ImapError>> ImapClient::delete_messages(std::vector<std::uint32_t> uids,
                                                                            std::string folder) {
  if (uids.empty()) co_return std::expected<void, ImapError>{};
  Body<void> body = [this, uids, folder](ImapSession& s) { return expunge_uids(s, uids, folder); };
  // Not repeated once a change may have reached the server, as for moves.
  auto result = co_await run_operation<void>(RetryRule::write, true, std::move(body));
  co_return result;
}

}  // namespace qm::imap
