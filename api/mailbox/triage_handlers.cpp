/*
 * Writes the user's actions on conversations into the store as marks that the account workers then
 * carry out on the server. The flag, move and delete handlers commit their marks in one
 * transaction before they start the worker job and announce the change, so the job finds the marks
 * in place. Pins and snoozes live in `threadState` and start no job. A move that queued something
 * also leaves a record through `remember_move`; undo looks that record up by the token's row ids,
 * lets the store take the move back, and then forgets it.
 */
#include "api/mailbox/triage_handlers.hpp"

#include <algorithm>

#include "api/command_helpers.hpp"
#include "api/queued_job.hpp"
#include "api/view_helpers.hpp"
#include "api/mailbox/move_records.hpp"
#include "api/mailbox/view_rows.hpp"
#include "core/unicode.hpp"
#include "runtime/blocking.hpp"
#include "store/changes/pending_actions.hpp"
#include "store/db/statement_steps.hpp"
#include "store/mail/folder_queries.hpp"
#include "sync/jobs.hpp"

namespace qm::api {

namespace {

namespace steps = store::steps;
using store::Connection;
using store::StoreResult;

constexpr std::string_view too_late_to_undo =
    "It's too late to undo this: those messages can no longer be brought back.";

template <class T>
std::expected<T, ApiError> as_api(StoreResult<T>&& result) {
  if (!result) return std::unexpected(store_error_to_api_error(result.error()));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*result);
}

// The conversation ids in runs of at most 500, for the statements with an "IN" list.
template <class F>
StoreResult<void> each_run(std::span<const std::string> ids, F&& f) {
  // 1,200 ids make runs of 500, 500 and 200. An empty list makes no run at all, so `f` never has
  // to build an empty "IN ()". The first failing run ends the loop, and its error is returned to
  // the surrounding transaction.
  for (std::size_t at = 0; at < ids.size(); at += steps::max_ids_per_statement) {
    const auto run = ids.subspan(at, std::min(steps::max_ids_per_statement, ids.size() - at));
    if (auto r = f(run); !r) return r;
  }
  return {};
}

// Reads the store's own clock, the same one `handle_triage_undo` uses, so queue times and undo
// times can be compared.
std::int64_t now_ms(const OpenedCore& opened) { return opened.store->wall_now().to_ms(); }

// setSeen with seen false: the newest message from someone else becomes unseen; when every
// message is the user's own, the newest one.
StoreResult<void> mark_one_unseen(Connection& c, const std::string& thread_id, const std::set<std::string>& own) {
  std::optional<std::string> newest;
  std::optional<std::string> chosen;
  {
    // Newest first, so the first row read is the fallback and the loop can stop at the first
    // sender who isn't the user.
    auto st = steps::cached(c, "SELECT id, fromAddress FROM message WHERE threadID = ? ORDER BY date DESC", thread_id);
    if (!st) return std::unexpected(std::move(st.error()));
    for (;;) {
      auto more = steps::step(*st);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      auto id = st->column_text(0);
      if (!id) return steps::fail(std::move(id.error()));
      auto from = st->column_optional_text(1);
      if (!from) return steps::fail(std::move(from.error()));
      if (!newest) newest = *id;
      // Addresses are compared in lower case, so `own` has to hold lower-case ones. A message
      // without a sender address is compared as an empty text.
      if (!own.contains(core::to_lower(from->value_or("")))) {
        chosen = std::move(*id);
        break;
      }
    }
  }  // the read ends (and its statement is reset) before the write
  // Newest first, a conversation of own, other, own picks the second message; own, own picks the
  // first.
  if (!chosen) chosen = std::move(newest);
  if (!chosen) return {};  // a conversation without messages
  // One message changes, whatever the length of the conversation. `hasPendingFlags` marks the row
  // as differing from the server, for the flag push that follows the commit.
  return steps::run_cached(c, "UPDATE message SET isSeen = 0, hasPendingFlags = 1 WHERE id = ?", *chosen);
}

// What a move's destination stands for.
struct MoveTarget {
  // What gets written into `pendingAction` of the moved messages, as its text form.
  store::PendingAction action;
  std::optional<std::string_view> role;  // none: compared by folder id
  // The name the undo token and the move record carry; it has to be one that `undo_description`
  // knows.
  std::string_view kind;
};

MoveTarget move_target(const records::Destination& to) {
  using K = records::Destination::Kind;
  using A = store::PendingAction::Kind;
  switch (to.kind) {
    case K::archive: return {store::PendingAction::of(A::archive), "archive", "archive"};
    case K::trash: return {store::PendingAction::of(A::trash), "trash", "trash"};
    case K::inbox: return {store::PendingAction::of(A::inbox), "inbox", "inbox"};
    case K::junk: return {store::PendingAction::of(A::junk), "junk", "junk"};
    case K::folder: break;
  }
  // Reached for a plain folder alone. The action carries the folder's id, and `role` stays empty
  // because such a folder is told apart by its id.
  return {store::PendingAction::to_folder(to.id), std::nullopt, "folder"};
}

// These three are spliced into the SQL of `queue_moves` as they stand, so they must remain fixed
// text and rely on the join there naming the table `folder`.
constexpr std::string_view sent_filter = "folder.role = 'sent'";
constexpr std::string_view drafts_filter = "folder.role = 'drafts'";
constexpr std::string_view other_filter = "folder.role NOT IN ('sent', 'drafts')";

// Which of a conversation's messages a move from `from` takes.
std::expected<std::string_view, ApiError> source_filter(const OpenedCore& opened,
                                                        const std::optional<records::Mailbox>& from) {
  using K = records::Mailbox::Kind;
  // Moves that don't start from Sent or Drafts leave the user's sent copies and drafts where they
  // are: archiving from the inbox doesn't pull the replies out of Sent.
  if (!from) return other_filter;
  if (from->kind == K::sent) return sent_filter;
  if (from->kind == K::drafts) return drafts_filter;
  if (from->kind != K::folder) return other_filter;
  // A folder id says nothing about its role, so the stored row is consulted: opening Sent as a
  // plain folder gives the same filter as the Sent mailbox. An id that isn't stored falls through
  // to the general filter.
  auto folder = store::folder(*opened.store, from->id);
  if (!folder) return std::unexpected(store_error_to_api_error(folder.error()));
  if (*folder && (*folder)->role == store::FolderRole::sent) return sent_filter;
  if (*folder && (*folder)->role == store::FolderRole::drafts) return drafts_filter;
  return other_filter;
}

// Marks the matching messages of the conversations and returns their ids in the order they were
// marked. That order becomes the token's, and `recorded_move` compares it position by position, so
// it must not be rearranged later.
StoreResult<std::vector<std::string>> queue_moves(Connection& c, std::span<const std::string> thread_ids,
                                                  const MoveTarget& target, const records::Destination& to,
                                                  std::string_view filter, std::int64_t now) {
  std::vector<std::string> row_ids;
  const std::string action = target.action.text();
  auto queued = each_run(thread_ids, [&](std::span<const std::string> run) -> StoreResult<void> {
    // Messages that already have a pending action are left out, so an earlier queued change isn't
    // overwritten. This also covers a conversation listed in two runs: the first run marks its
    // messages and the second no longer finds them.
    const std::string sql =
        "SELECT message.id, message.folderID, folder.role FROM message\n"
        "JOIN folder ON folder.id = message.folderID\n"
        "WHERE message.threadID IN (" +
        steps::placeholders(run.size()) + ") AND message.pendingAction IS NULL AND " + std::string(filter) +
        "\nORDER BY message.date, message.seq";
    // The number of placeholders varies with the size of the run, so this statement is prepared
    // anew, while the fixed update below comes from the cache.
    auto st = steps::fresh(c, sql);
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto bound = steps::bind_texts(*st, run); !bound) return bound;
    // The ids are gathered to the end before anything is updated, because the update changes
    // `pendingAction`, the very column this query selects by.
    std::vector<std::string> to_move;
    for (;;) {
      auto more = steps::step(*st);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      auto id = st->column_text(0);
      auto folder_id = st->column_text(1);
      auto role = st->column_optional_text(2);
      if (!id) return steps::fail(std::move(id.error()));
      if (!folder_id) return steps::fail(std::move(folder_id.error()));
      if (!role) return steps::fail(std::move(role.error()));
      // Skips messages that are already at the destination. Archiving a conversation with one
      // message in the inbox and one in the archive queues the first alone. Standard destinations
      // compare roles, so any folder with that role counts as arrived; a plain folder compares
      // ids.
      const bool already_there = target.role ? (*role && **role == *target.role) : *folder_id == to.id;
      if (!already_there) to_move.push_back(std::move(*id));
    }
    for (auto& id : to_move) {
      // All rows get the same action text and the same time, which the caller also stores in the
      // move record.
      if (auto r = steps::run_cached(c, "UPDATE message SET pendingAction = ?, pendingSince = ? WHERE id = ?", action,
                                     now, id);
          !r)
        return r;
      row_ids.push_back(std::move(id));
    }
    return {};
  });
  if (!queued) return std::unexpected(std::move(queued.error()));
  return row_ids;
}

// Marks messages for final deletion and returns the accounts that own them, so that a worker job
// is started just for accounts with something to purge.
StoreResult<std::set<std::string>> queue_purges(Connection& c, std::span<const std::string> thread_ids,
                                                std::int64_t now) {
  std::set<std::string> accounts;
  auto queued = each_run(thread_ids, [&](std::span<const std::string> run) -> StoreResult<void> {
    // Restricted to messages in Trash without a pending action: other messages of the same
    // conversation, in the inbox for instance, stay, and so does one whose move out of Trash is
    // still queued.
    const std::string sql =
        "SELECT message.id, message.accountID FROM message JOIN folder ON folder.id = message.folderID\n"
        "WHERE message.threadID IN (" +
        steps::placeholders(run.size()) + ") AND folder.role = 'trash' AND message.pendingAction IS NULL";
    auto st = steps::fresh(c, sql);
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto bound = steps::bind_texts(*st, run); !bound) return bound;
    std::vector<std::string> to_purge;
    for (;;) {
      auto more = steps::step(*st);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      auto id = st->column_text(0);
      auto account = st->column_text(1);
      if (!id) return steps::fail(std::move(id.error()));
      if (!account) return steps::fail(std::move(account.error()));
      to_purge.push_back(std::move(*id));
      accounts.insert(std::move(*account));
    }
    // Runs after the read has finished, for the same reason as in `queue_moves`. The action text
    // is written into the statement because it doesn't vary.
    for (const auto& id : to_purge)
      if (auto r = steps::run_cached(c, "UPDATE message SET pendingAction = 'purge', pendingSince = ? WHERE id = ?",
                                     now, id);
          !r)
        return r;
    return {};
  });
  if (!queued) return std::unexpected(std::move(queued.error()));
  return accounts;
}

}  // namespace

// "archive" with 1 gives "Archived 1 conversation", with 3 "Archived 3 conversations"; 0 takes the
// plural form too. A kind that isn't in the table gives an empty text.
std::string undo_description(std::string_view kind, std::uint32_t count) {
  struct Wording {
    std::string_view kind, one, before, after;
  };
  // The kinds must match those set by `move_target` and `handle_triage_delete_forever`; a new
  // destination needs a row here or its token has no description.
  static constexpr Wording wordings[] = {
      {"archive", "Archived 1 conversation", "Archived ", " conversations"},
      {"trash", "Moved 1 conversation to Trash", "Moved ", " conversations to Trash"},
      {"inbox", "Moved 1 conversation to Inbox", "Moved ", " conversations to Inbox"},
      {"junk", "Moved 1 conversation to Junk", "Moved ", " conversations to Junk"},
      {"folder", "Moved 1 conversation", "Moved ", " conversations"},
      {"deleteForever", "Deleted 1 conversation forever", "Deleted ", " conversations forever"},
  };
  for (const auto& w : wordings) {
    if (w.kind != kind) continue;
    if (count == 1) return std::string(w.one);
    return std::string(w.before) + std::to_string(count) + std::string(w.after);
  }
  return {};
}

// One flag change per conversation in one write transaction; after the commit the accounts
// concerned push their flags and their mailboxes are announced.
template <class PerThread>
asio::awaitable<std::expected<void, ApiError>> change_flags(std::shared_ptr<ApiCore> core, const OpenedCore& opened,
                                                            const std::vector<std::string>& threads,
                                                            PerThread per_thread) {
  // Looked up before the write, so a failure here ends the call with no flag changed.
  auto accounts = co_await in_store([&] { return thread_account_ids(*core, threads); });
  if (!accounts) co_return std::unexpected(std::move(accounts.error()));
  auto written = co_await in_store([&] {
    return opened.store->write([&](Connection& c) -> StoreResult<void> {
      // The first conversation that fails ends the loop, and its error goes to the transaction as
      // the result of the whole change.
      for (const auto& thread : threads)
        if (auto r = per_thread(c, thread); !r) return r;
      return {};
    });
  });
  if (!written) co_return std::unexpected(store_error_to_api_error(written.error()));
  sync::start_flag_push(opened.engine, std::move(*accounts));
  announce_mailbox_changed_all(*core);
  co_return std::expected<void, ApiError>{};
}

HandlerResult<void> handle_messages_set_seen(std::shared_ptr<ApiCore> core, records::SeenArgs args) {
  auto opened = require_opened(*core);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  // Read ahead of the write, since `mark_one_unseen` needs the complete set to tell the user's own
  // messages from others.
  auto own = co_await in_store([&] { return own_address_set(*core); });
  if (!own) co_return std::unexpected(std::move(own.error()));
  // The callback refers to `args` and `own` in this handler's frame. That is sound because the
  // handler awaits `change_flags` and so keeps both until the write is over.
  co_return co_await change_flags(core, **opened, args.threadIds, [&](Connection& c, const std::string& thread) {
    // Marking as read covers the whole conversation but touches only unseen rows, so messages
    // already read aren't given a pending flag for nothing. Marking as unread goes to a single
    // message.
    return args.seen ? steps::run_cached(c,
                                         "UPDATE message SET isSeen = 1, hasPendingFlags = 1 "
                                         "WHERE threadID = ? AND isSeen = 0",
                                         thread)
                     : mark_one_unseen(c, thread, *own);
  });
}

HandlerResult<void> handle_messages_set_flagged(std::shared_ptr<ApiCore> core, records::FlagArgs args) {
  auto opened = require_opened(*core);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return co_await change_flags(core, **opened, args.threadIds, [&](Connection& c, const std::string& thread) {
    // The two directions differ on purpose: flagging marks the newest message, unflagging clears
    // every flagged one. In a conversation of five, flagging changes one row, and unflagging
    // leaves none of the five flagged.
    return args.flagged ? steps::run_cached(c,
                                            "UPDATE message SET isFlagged = 1, hasPendingFlags = 1\n"
                                            "WHERE id = (SELECT id FROM message WHERE threadID = ? ORDER BY date DESC LIMIT 1)",
                                            thread)
                        : steps::run_cached(c,
                                            "UPDATE message SET isFlagged = 0, hasPendingFlags = 1 "
                                            "WHERE threadID = ? AND isFlagged = 1",
                                            thread);
  });
}

HandlerResult<void> handle_messages_set_pinned(std::shared_ptr<ApiCore> core, records::PinArgs args) {
  auto opened = require_opened(*core);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  // Empty when unpinning, which binds NULL, so one statement serves both directions. It is taken
  // once, so conversations pinned together share the same time.
  const std::optional<std::int64_t> pinned_at =
      args.pinned ? std::optional(now_ms(**opened)) : std::nullopt;
  auto written = co_await in_store([&] {
    return (*opened)->store->write([&](Connection& c) -> StoreResult<void> {
      // The conflict branch sets `pinnedAt` alone, so a snooze kept in the same row survives
      // pinning and unpinning.
      for (const auto& thread : args.threadIds)
        if (auto r = steps::run_cached(c,
                                       "INSERT INTO threadState (threadID, pinnedAt) VALUES (?, ?)\n"
                                       "ON CONFLICT(threadID) DO UPDATE SET pinnedAt = excluded.pinnedAt",
                                       thread, pinned_at);
            !r)
          return r;
      return {};
    });
  });
  if (!written) co_return std::unexpected(store_error_to_api_error(written.error()));
  announce_mailbox_changed_all(*core);
  co_return std::expected<void, ApiError>{};
}

HandlerResult<void> handle_triage_snooze(std::shared_ptr<ApiCore> core, records::SnoozeArgs args) {
  auto opened = require_opened(*core);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  // Both ends of the range are accepted. The check asks whether the value is a representable time,
  // not whether it lies in the future.
  if (args.untilMs && (*args.untilMs < core::Instant::min_ms || *args.untilMs > core::Instant::max_ms))
    co_return std::unexpected(ApiError::plain("That isn't a time to snooze until."));
  auto written = co_await in_store([&] {
    return (*opened)->store->write([&](Connection& c) -> StoreResult<void> {
      // Ending a snooze updates existing rows and adds none: a conversation without a
      // `threadState` row has no snooze to clear. An empty list runs no statement and succeeds.
      if (!args.untilMs) {
        return each_run(args.threadIds, [&](std::span<const std::string> run) -> StoreResult<void> {
          auto st = steps::fresh(
              c, "UPDATE threadState SET snoozedUntil = NULL WHERE threadID IN (" + steps::placeholders(run.size()) + ")");
          if (!st) return std::unexpected(std::move(st.error()));
          if (auto bound = steps::bind_texts(*st, run); !bound) return bound;
          return steps::run(std::move(st));
        });
      }
      // Inserts a row for a conversation that has none yet; for an existing one just
      // `snoozedUntil` is replaced and its pin is kept.
      for (const auto& thread : args.threadIds)
        if (auto r = steps::run_cached(c,
                                       "INSERT INTO threadState (threadID, snoozedUntil) VALUES (?, ?)\n"
                                       "ON CONFLICT(threadID) DO UPDATE SET snoozedUntil = excluded.snoozedUntil",
                                       thread, *args.untilMs);
            !r)
          return r;
      return {};
    });
  });
  if (!written) co_return std::unexpected(store_error_to_api_error(written.error()));
  announce_mailbox_changed_all(*core);
  co_return std::expected<void, ApiError>{};
}

HandlerResult<records::UndoToken> handle_triage_move(std::shared_ptr<ApiCore> core, records::MoveArgs args) {
  auto opened = require_opened(*core);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  // Read before anything is queued: were this to fail after the commit, the moves would be waiting
  // with no job started for them.
  auto accounts = co_await in_store([&] { return thread_account_ids(*core, args.threadIds); });
  if (!accounts) co_return std::unexpected(std::move(accounts.error()));
  const MoveTarget target = move_target(args.to);
  // Worked out once for the whole call, so all the conversations are filtered by the same source
  // mailbox.
  auto filter = co_await in_store([&] { return source_filter(**opened, args.from); });
  if (!filter) co_return std::unexpected(std::move(filter.error()));

  std::vector<std::string> row_ids;
  if (!args.threadIds.empty()) {
    // One reading goes both into `pendingSince` of the rows and into the record, so the record
    // matches exactly what this move queued. Reading the clock twice could make them differ.
    const std::int64_t now = now_ms(**opened);
    auto queued = co_await in_store([&] {
      return (*opened)->store->write(
          [&](Connection& c) { return queue_moves(c, args.threadIds, target, args.to, *filter, now); });
    });
    if (!queued) co_return std::unexpected(store_error_to_api_error(queued.error()));
    row_ids = std::move(*queued);
    // A move that found nothing to queue leaves no record, and its token then has no row ids.
    // Otherwise the record gets a copy of the ids, as the token below still needs them.
    if (!row_ids.empty())
      remember_move(core, MoveRecord{row_ids, std::string(target.kind), store::QueuedMove{target.action.text(), now}});
  }
  // Moves start their job with the delay taken from the sync settings, unlike deletion and undo,
  // which pass none.
  start_queued_worker_job(*core, move_job_delay((*opened)->sync_settings), std::move(*accounts));
  announce_mailbox_changed_all(*core);

  records::UndoToken token;
  token.rowIds = std::move(row_ids);
  // Counts the conversations asked for, not the messages queued: two conversations of three
  // messages each give a count of 2 beside up to six row ids.
  token.count = count_to_u32(args.threadIds.size());
  token.kind = std::string(target.kind);
  token.description = undo_description(target.kind, token.count);
  if (args.to.kind == records::Destination::Kind::folder) {
    // The move is committed and queued by now, so the token must reach the interface (it is
    // the only way to take the move back): a name that can't be read leaves folderName null.
    auto folder = co_await in_store([&] { return store::folder(*(*opened)->store, args.to.id); });
    if (folder && *folder) token.folderName = folder_display_name(**folder);
  }
  co_return token;
}

HandlerResult<records::UndoToken> handle_triage_delete_forever(std::shared_ptr<ApiCore> core,
                                                               records::ThreadsArgs args) {
  auto opened = require_opened(*core);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  std::set<std::string> accounts;
  // With no conversations the write is skipped and `accounts` stays empty; the token then reports
  // a count of 0.
  if (!args.threadIds.empty()) {
    const std::int64_t now = now_ms(**opened);
    auto queued = co_await in_store([&] {
      return (*opened)->store->write([&](Connection& c) { return queue_purges(c, args.threadIds, now); });
    });
    if (!queued) co_return std::unexpected(store_error_to_api_error(queued.error()));
    // These accounts come from the purged rows themselves, whereas a move looks them up from its
    // conversations beforehand.
    accounts = std::move(*queued);
  }
  start_queued_worker_job(*core, std::nullopt, std::move(accounts));
  announce_mailbox_changed_all(*core);

  records::UndoToken token;
  // The token carries a count and a description for display but no row ids, and
  // `handle_triage_undo` refuses its kind, so it can't be used to take the deletion back.
  token.count = count_to_u32(args.threadIds.size());
  token.kind = "deleteForever";
  token.description = undo_description(token.kind, token.count);
  co_return token;
}

HandlerResult<void> handle_triage_undo(std::shared_ptr<ApiCore> core, records::UndoToken token) {
  auto opened = require_opened(*core);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  const core::Instant now = (*opened)->store->wall_now();
  const auto too_late = [] { return std::unexpected(ApiError::plain(std::string(too_late_to_undo))); };
  // A deletion for good can't be taken back: saying it was would leave the user believing the
  // messages are safe while their deletion goes ahead.
  if (token.kind == "deleteForever") co_return too_late();
  // A token undoes the move that answered it, once: one this back end didn't answer (made up,
  // or from before it started), or whose undo was used or whose messages a newer move took,
  // would otherwise cancel whatever is queued on the messages it names now.
  std::optional<store::QueuedMove> own;
  // A token without row ids comes from a move that queued nothing, so there is no record to look
  // for and `own` stays empty.
  if (!token.rowIds.empty()) {
    // The ids must match in number and order, and the kind too unless the token leaves it empty.
    // If a token lists A and B, then B and A finds nothing.
    auto record = recorded_move(core, token.rowIds, token.kind);
    if (!record) co_return too_late();
    // What the move queued is taken from the record and not from the token, which comes back from
    // the caller.
    own = std::move(record->queued);
  }
  // A move is taken back whole or not at all. The trace of a move the server has carried out is
  // kept for an hour, then deleted; a token already used has nothing left to take back. Either
  // way that is said, rather than answered as if it had been undone while some or all of the
  // messages stay where they went (and a second undo would cancel the first one's restore).
  auto undone = co_await in_store([&] { return store::undo_whole_move(*(*opened)->store, token.rowIds, now, own); });
  // After a store error the record is still there, so the same undo can be tried again.
  if (!undone) co_return std::unexpected(store_error_to_api_error(undone.error()));
  // Dropped for both answers the store can give: an undo that worked is used up, and one that came
  // too late won't work later. It therefore stands before the check of the answer.
  forget_move(core, token.rowIds);
  if (!*undone) co_return too_late();
  // A message id starts with its folder's id, which starts with its account's id and "/".
  std::set<std::string> accounts;
  // An id that starts with "a1/" gives "a1". The set keeps one entry for each account, however
  // many of its messages were moved.
  for (const auto& id : token.rowIds) accounts.emplace(text_before_slash(id));
  // Started without a delay, once the store has taken the move back, so the workers see the
  // changed queue.
  start_queued_worker_job(*core, std::nullopt, std::move(accounts));
  announce_mailbox_changed_all(*core);
  co_return std::expected<void, ApiError>{};
}

}  // namespace qm::api
