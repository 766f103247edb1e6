/*
 * Turns queued local changes to stored messages into work for the mail server and writes the
 * outcome back to the same rows. Flag changes are read by pending_flag_changes and settled by
 * clear_pending_flags; moves and deletions go from due_pending_actions through the hand-over notes
 * to record_moves, which leaves a "moved" trace until purge_settled_actions deletes it. The
 * `message` and `moveHandover` tables are the shared state, so the settling updates test a row's
 * present content instead of trusting what was read earlier. Both undos run through take_back,
 * which clears a queued action or turns a trace into a "restore" for the next round.
 */
#include "store/changes/pending_actions.hpp"

#include <algorithm>
#include <array>
#include <iterator>

#include "store/records/row_records.hpp"
#include "store/db/row_values.hpp"
#include "store/db/statement_steps.hpp"

namespace qm::store {

namespace {

// Read in both directions by text() and parse(), so one entry keeps writing and reading in step.
// Kind::folder is absent because its text carries an id and can't be a fixed string.
constexpr std::array<std::pair<PendingAction::Kind, std::string_view>, 6> fixed_texts{{
    {PendingAction::Kind::archive, "archive"},
    {PendingAction::Kind::trash, "trash"},
    {PendingAction::Kind::inbox, "inbox"},
    {PendingAction::Kind::junk, "junk"},
    {PendingAction::Kind::purge, "purge"},
    {PendingAction::Kind::restore, "restore"},
}};
constexpr std::string_view folder_prefix = "folder:";

}  // namespace

// A folder action with id "abc" gives "folder:abc", and with an empty id just "folder:"; both come
// back unchanged through parse().
std::string PendingAction::text() const {
  if (kind == Kind::folder) return std::string(folder_prefix) + folder_id;
  for (const auto& [k, text] : fixed_texts)
    if (k == kind) return std::string(text);
  // Reached only by a value that is neither `folder` nor in the table, which none of the declared
  // kinds is. A kind added to the enum without a table entry would end here and be stored as an
  // empty text.
  return {};
}

// "folder:trash" is a move to the folder with id "trash", not the trash action, because a fixed
// text must match in full. "folder" without the colon matches neither test and gives nothing.
std::optional<PendingAction> PendingAction::parse(std::string_view text) {
  for (const auto& [kind, fixed] : fixed_texts)
    if (text == fixed) return PendingAction::of(kind);
  if (text.starts_with(folder_prefix)) return PendingAction::to_folder(text.substr(folder_prefix.size()));
  return std::nullopt;
}

// Takes the message as an rvalue and empties its strings into the record, so the caller must not
// read those strings afterwards. The UID and the flags are plain copies.
SyncMessage message_into_sync_record(Message&& m) {
  std::optional<std::uint32_t> moved_uid;
  // The range is tested before the cast because a 64-bit value outside it would wrap into a
  // different, plausible UID: 4294967296 would become 0, and -1 would become 4294967295.
  if (m.movedToUID && *m.movedToUID >= 0 && *m.movedToUID <= 4294967295)
    moved_uid = static_cast<std::uint32_t>(*m.movedToUID);
  return SyncMessage{std::move(m.id),
                     std::move(m.accountID),
                     std::move(m.folderID),
                     std::move(m.messageID),
                     std::move(m.pendingAction),
                     std::move(m.movedToFolder),
                     moved_uid,
                     m.uid,
                     m.isSeen,
                     m.isFlagged,
                     m.isBodyLoaded};
}

// The inner join supplies the folder's name and leaves out a message whose folderID has no folder
// row. Since rows come ordered by folder, a caller can treat a run of equal folder names as one
// group.
StoreResult<std::vector<std::pair<std::string, SyncMessage>>> pending_flag_changes(Store& store,
                                                                                   std::string_view account_id) {
  return store.read([&](Connection& c) -> StoreResult<std::vector<std::pair<std::string, SyncMessage>>> {
    auto st = steps::cached(c,
                               "SELECT message.id, message.folderID, folder.name, message.uid, message.isSeen, "
                               "message.isFlagged FROM message JOIN folder ON folder.id = message.folderID WHERE "
                               "message.accountID = ? AND message.hasPendingFlags = 1 AND message.uid > 0 ORDER BY "
                               "message.folderID, message.uid",
                               account_id);
    if (!st) return std::unexpected(std::move(st.error()));
    auto rows = collect_rows(*st, read_pending_flag_change_row);
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::vector<std::pair<std::string, SyncMessage>> out;
    out.reserve(rows->size());
    for (auto& row : *rows) {
      // Fields not set below keep their defaults. An empty pendingAction here therefore says
      // nothing about the row, which may well have an action queued; such a record is meant for
      // clear_pending_flags, which reads the id and the two flags.
      SyncMessage m;
      m.id = std::move(row.id);
      m.accountID = account_id;
      m.folderID = std::move(row.folderID);
      m.uid = row.uid;
      m.isSeen = row.isSeen;
      m.isFlagged = row.isFlagged;
      out.emplace_back(std::move(row.folderName), std::move(m));
    }
    return out;
  });
}

// With a record written as seen and not flagged, a row the user has flagged since no longer
// matches and stays marked. A flag switched off and on again does match, and the mark goes,
// because the server already holds that state.
StoreResult<void> clear_pending_flags(Store& store, std::span<const SyncMessage> written) {
  if (written.empty()) return {};
  return store.write([&](Connection& c) -> StoreResult<void> {
    for (const auto& m : written) {
      // The flags in the condition are the ones the server now has: a newer local change
      // keeps the mark and goes out with the next push.
      if (auto r = steps::run_cached(c, "UPDATE message SET hasPendingFlags = 0 WHERE id = ? AND isSeen = ? AND isFlagged = ?",
                              m.id, m.isSeen, m.isFlagged);
          !r)
        return r;
    }
    return {};
  });
}

StoreResult<std::vector<SyncMessage>> due_pending_actions(Store& store, std::string_view account_id,
                                                          core::Instant cut_off) {
  // Built once, on the first call, and shared by later ones. The column list must stay the one
  // collect_message_rows expects. An "archive" queued exactly at the cut-off is due and one queued
  // a moment later waits, while "purge" and "restore" skip the time test. Sorting by pendingSince
  // puts the restores that record_moves stamps with 0 ahead of the others.
  static const std::string sql = "SELECT " + message_select_columns(false) +
                                 " FROM message WHERE accountID = ? AND uid > 0 AND pendingAction IS NOT NULL AND "
                                 "pendingAction != ? AND (pendingAction IN ('purge', 'restore') OR pendingSince <= ?) "
                                 "ORDER BY pendingSince, seq";
  return store.read([&](Connection& c) -> StoreResult<std::vector<SyncMessage>> {
    auto st = steps::cached(c, sql, account_id, moved_marker, cut_off);
    if (!st) return std::unexpected(std::move(st.error()));
    auto messages = collect_message_rows(*st);
    if (!messages) return std::unexpected(std::move(messages.error()));
    std::vector<SyncMessage> out;
    out.reserve(messages->size());
    for (auto& m : *messages) out.push_back(message_into_sync_record(std::move(m)));
    return out;
  });
}

// The comparison is strict, so a trace stamped exactly at the cut-off stays. Once a trace is
// deleted, undo_whole_move finds no row for that id and refuses the whole move.
StoreResult<void> purge_settled_actions(Store& store, std::string_view account_id, core::Instant cut_off) {
  return store.write([&](Connection& c) {
    return steps::run_cached(c, "DELETE FROM message WHERE accountID = ? AND pendingAction = ? AND pendingSince < ?",
                      account_id, moved_marker, cut_off);
  });
}

// What happens to a row depends on its present state, not on what the caller tried: a queued
// action is cleared, but a row that has become "moved" turns into a "restore".
StoreResult<void> revert_pending_actions(Store& store, std::span<const std::string> message_ids) {
  auto undone = undo_pending_actions(store, message_ids, store.wall_now());
  if (!undone) return std::unexpected(std::move(undone.error()));
  return {};
}

// The three updates match different states of the row and run in an order that lets at most one of
// them take effect: "moved" and "restore", which the first two write, are excluded from the last.
// If "archive" was carried out and the row now says "trash", the first two miss it, the last
// writes only the new location, and "trash" stays queued.
StoreResult<std::int64_t> record_moves(Store& store, std::span<const SyncMessage> carried_out,
                                       std::string_view destination_folder_id,
                                       const std::map<std::string, std::uint32_t>& new_uids) {
  // Read once, so the traces written by one call share the same pendingSince and reach the purge
  // cut-off together.
  const std::int64_t now_ms = store.wall_now().to_ms();
  return store.write([&](Connection& c) -> StoreResult<std::int64_t> {
    std::int64_t restores = 0;
    for (const auto& m : carried_out) {
      // Stays empty when the server reported no UID for this message. The updates still run, so
      // the destination folder is recorded even then.
      std::optional<std::int64_t> uid;
      if (auto found = new_uids.find(m.id); found != new_uids.end()) uid = found->second;
      // Only the action that went to the server becomes the trace: a row whose action changed
      // while the move was under way holds the user's newer intent, which a trace would
      // silently drop.
      if (m.pendingAction) {
        if (auto r = steps::run_cached(c,
                                "UPDATE message SET pendingAction = ?, pendingSince = ?, movedToFolder = ?, "
                                "movedToUID = ? WHERE id = ? AND pendingAction = ?",
                                moved_marker, now_ms, destination_folder_id, uid, m.id, *m.pendingAction);
            !r)
          return std::unexpected(std::move(r.error()));
      }
      // Runs whatever the row's action is now: the server has finished this move, so the note must
      // not make it look unfinished. A message without a note simply deletes nothing.
      if (auto r = steps::run_cached(c, "DELETE FROM moveHandover WHERE messageRowID = ?", m.id); !r)
        return std::unexpected(std::move(r.error()));
      // The action was undone while the server was moving the message, so the move has to be
      // reversed. The NULL test can't catch the row turned into a trace above, as that one now
      // holds "moved".
      auto restored = steps::run_cached(c,
                                 "UPDATE message SET pendingAction = 'restore', pendingSince = 0, movedToFolder = ?, "
                                 "movedToUID = ? WHERE id = ? AND pendingAction IS NULL",
                                 destination_folder_id, uid, m.id);
      if (!restored) return std::unexpected(std::move(restored.error()));
      // SQLite reports the rows changed by the latest completed write on the connection, so this
      // has to be read before the next update runs.
      restores += sqlite3_changes(c.handle());
      // Whatever else the row now holds is a newer action; it stays, but from now on the
      // message is to be found where the server put it.
      if (auto r = steps::run_cached(c,
                              "UPDATE message SET movedToFolder = ?, movedToUID = ? WHERE id = ? AND pendingAction "
                              "NOT IN (?, 'restore')",
                              destination_folder_id, uid, m.id, moved_marker);
          !r)
        return std::unexpected(std::move(r.error()));
    }
    return restores;
  });
}

// Selecting from `message` means an unknown id inserts nothing. REPLACE removes the old note as a
// whole, so a copy UID noted for an earlier hand-over, perhaps to another folder, is not carried
// into the new one.
StoreResult<void> note_moves_handed_over(Store& store, std::span<const std::string> message_ids,
                                         std::string_view target_folder_id, core::Instant now) {
  if (message_ids.empty()) return {};
  const std::int64_t now_ms = now.to_ms();
  return store.write([&](Connection& c) -> StoreResult<void> {
    for (const auto& id : message_ids)
      if (auto r = steps::run_cached(c,
                                     "INSERT OR REPLACE INTO moveHandover (messageRowID, targetFolderID, handedAt) "
                                     "SELECT id, ?, ? FROM message WHERE id = ?",
                                     target_folder_id, now_ms, id);
          !r)
        return r;
    return {};
  });
}

StoreResult<std::map<std::string, HandedOverMove>> moves_handed_over(Store& store,
                                                                     std::span<const std::string> message_ids) {
  std::map<std::string, HandedOverMove> out;
  if (message_ids.empty()) return out;
  return store.read([&](Connection& c) -> StoreResult<std::map<std::string, HandedOverMove>> {
    // SQLite limits the number of bound parameters in a statement, so the ids go in slices. With a
    // limit of 500, 1200 ids make slices of 500, 500 and 200; std::min keeps the last one within
    // the span.
    for (std::size_t start = 0; start < message_ids.size(); start += steps::max_ids_per_statement) {
      const auto batch =
          message_ids.subspan(start, std::min(steps::max_ids_per_statement, message_ids.size() - start));
      auto st = c.prepare("SELECT messageRowID, targetFolderID, copyUID, copyUidValidity FROM moveHandover WHERE "
                          "messageRowID IN (" +
                          steps::placeholders(batch.size()) + ")");
      if (!st) return std::unexpected(StoreError(st.error()));
      if (auto bound = steps::bind_texts(*st, batch); !bound) return std::unexpected(std::move(bound.error()));
      // Each step has three outcomes: an error ends the whole read, false means this batch has no
      // more rows, and true means a row is ready.
      for (;;) {
        auto more = steps::step(*st);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        auto id = st->column_text(0);
        if (!id) return steps::fail(std::move(id.error()));
        auto target = st->column_text(1);
        if (!target) return steps::fail(std::move(target.error()));
        // Two layers: the outer result reports a failed read, the inner optional is empty when the
        // column is NULL, as it is before a copy has been noted.
        auto copy_uid = st->column_optional_int64(2);
        if (!copy_uid) return steps::fail(std::move(copy_uid.error()));
        auto copy_validity = st->column_optional_int64(3);
        if (!copy_validity) return steps::fail(std::move(copy_validity.error()));
        HandedOverMove move{std::move(*target), std::nullopt, 0};
        // A copy is known only with both numbers in range; anything else counts as none.
        const auto in_range = [](std::int64_t v) { return v > 0 && v <= 0xFFFFFFFFLL; };
        // The first two tests look inside the optionals and must come before the double
        // dereference. Both numbers are set together or not at all, since a UID means something
        // only under its UIDVALIDITY; a stored pair of 7 and 0 leaves copy_uid empty.
        if (*copy_uid && *copy_validity && in_range(**copy_uid) && in_range(**copy_validity)) {
          move.copy_uid = static_cast<std::uint32_t>(**copy_uid);
          move.copy_uid_validity = static_cast<std::uint32_t>(**copy_validity);
        }
        // An id listed twice in different batches only writes the same entry again.
        out[std::move(*id)] = std::move(move);
      }
    }
    return out;
  });
}

// Updates existing notes and creates none, so note_moves_handed_over has to run first; calling
// that again afterwards would drop the copies noted here.
StoreResult<void> note_move_copies(Store& store, const std::map<std::string, std::uint32_t>& copies,
                                   std::uint32_t uid_validity) {
  if (copies.empty()) return {};
  return store.write([&](Connection& c) -> StoreResult<void> {
    for (const auto& [id, uid] : copies)
      if (auto r = steps::run_cached(c,
                                     "UPDATE moveHandover SET copyUID = ?, copyUidValidity = ? WHERE messageRowID = ?",
                                     static_cast<std::int64_t>(uid), static_cast<std::int64_t>(uid_validity), id);
          !r)
        return r;
    return {};
  });
}

// The set is a snapshot of one read: an action queued or settled afterwards is not reflected in
// it.
StoreResult<UidSet> uids_with_pending_actions(Store& store, std::string_view folder_id) {
  return store.read([&](Connection& c) { return folder_pending_uids(c, folder_id); });
}

namespace {

// How many of `ids` carry the marker of a move carried out, or `own`'s action queued at its time.
StoreResult<std::size_t> count_own_actions(Connection& c, std::span<const std::string> ids, const QueuedMove& own) {
  // The caller compares this with ids.size(), which works only for ids without repeats: IN counts
  // a row once however often its id is listed.
  std::size_t count = 0;
  for (std::size_t start = 0; start < ids.size(); start += steps::max_ids_per_statement) {
    const auto batch = ids.subspan(start, std::min(steps::max_ids_per_statement, ids.size() - start));
    auto st = c.prepare("SELECT COUNT(*) FROM message WHERE id IN (" + steps::placeholders(batch.size()) +
                        ") AND (pendingAction = ? OR (pendingAction = ? AND pendingSince = ?))");
    if (!st) return std::unexpected(StoreError(st.error()));
    if (auto bound = steps::bind_texts(*st, batch); !bound) return std::unexpected(std::move(bound.error()));
    // Parameters are numbered from 1 and the ids come first. For a batch of 3 the ids take 1 to 3,
    // the marker 4, the action 5 and the time 6.
    const int at = static_cast<int>(batch.size());
    auto bound = st->bind(at + 1, std::string(moved_marker));
    // Each bind runs only if the one before succeeded, so the error checked below is the first
    // that occurred.
    if (bound) bound = st->bind(at + 2, own.action);
    if (bound) bound = st->bind(at + 3, own.since_ms);
    if (!bound) return std::unexpected(StoreError(bound.error()));
    // COUNT(*) yields one row even when nothing matches, so the step is checked for failure only.
    auto row = st->step();
    if (!row) return std::unexpected(StoreError(row.error()));
    auto n = read_int64(*st, 0);
    if (!n) return std::unexpected(std::move(n.error()));
    count += static_cast<std::size_t>(*n);
  }
  return count;
}

// The shared work of the two undos: reads the rows of `message_ids` (repeats dropped) 500 at a
// time, then takes back each one's action. With `whole`, every id must name a row whose action
// can still be taken back (not none, not a restore already asked for, and with `own` that move's
// own action); otherwise nothing changes and the answer is empty.
StoreResult<std::optional<std::set<std::string>>> take_back(Store& store, std::span<const std::string> message_ids,
                                                            core::Instant now, bool whole,
                                                            const std::optional<QueuedMove>& own = std::nullopt) {
  const std::int64_t now_ms = now.to_ms();
  // An id listed again in a later batch would see its own undo and take that back too.
  std::vector<std::string> ids;
  // The views point into `message_ids`, which stays unchanged during the call. Views into `ids`
  // would not do, because its strings move when the vector grows.
  std::set<std::string_view> seen;
  for (const auto& id : message_ids)
    if (seen.insert(id).second) ids.push_back(id);
  // Checks and updates share one write transaction, so what the checks found still holds when the
  // rows are changed.
  return store.write([&](Connection& c) -> StoreResult<std::optional<std::set<std::string>>> {
    // Filled completely before the first update, so that the checks of a whole undo see every row
    // in its untouched state.
    std::vector<PendingActionRow> found;
    for (std::size_t start = 0; start < ids.size(); start += steps::max_ids_per_statement) {
      const auto batch = std::span(ids).subspan(start, std::min(steps::max_ids_per_statement, ids.size() - start));
      // The IN list's length varies, so the statement is not worth a cache slot.
      auto st = c.prepare("SELECT id, accountID, pendingAction FROM message WHERE id IN (" +
                          steps::placeholders(batch.size()) + ")");
      if (!st) return std::unexpected(StoreError(st.error()));
      if (auto bound = steps::bind_texts(*st, batch); !bound) return std::unexpected(std::move(bound.error()));
      auto rows = collect_rows(*st, read_pending_action_row);
      if (!rows) return std::unexpected(std::move(rows.error()));
      std::move(rows->begin(), rows->end(), std::back_inserter(found));
    }
    if (whole) {
      // Since `ids` has no repeats, fewer rows than ids means that some id names no message.
      // "moved" passes this test, as a trace can be taken back.
      const bool all_undoable = found.size() == ids.size() && std::ranges::all_of(found, [](const PendingActionRow& row) {
        return row.pendingAction && *row.pendingAction != "restore";
      });
      // An empty optional is a refusal, not an error, and differs from an empty set, which means
      // the undo worked and no account needs a restore. Nothing has been written at this point.
      if (!all_undoable) return std::optional<std::set<std::string>>{};
      if (own) {
        auto owned = count_own_actions(c, ids, *own);
        if (!owned) return std::unexpected(std::move(owned.error()));
        // One message that carries a different queued action is enough to refuse the whole undo.
        if (*owned != ids.size()) return std::optional<std::set<std::string>>{};
      }
      // A move the server carried out is taken back from its copy; a copy moved on since (to
      // Trash, to a folder, deleted for good), or with such a move queued, can't be: a restore
      // would quietly find nothing, or bring back what the user has since put elsewhere.
      for (std::size_t start = 0; start < ids.size(); start += steps::max_ids_per_statement) {
        const auto batch = std::span(ids).subspan(start, std::min(steps::max_ids_per_statement, ids.size() - start));
        // Joins the message table to itself: a trace saying folder F, UID 42 is paired with the
        // row now stored at F, 42, and counts if that row has any action, a "moved" trace
        // included. A trace without a UID, or whose copy has no row yet, pairs with nothing and
        // doesn't block the undo. The marker is written into the text so that the ids remain the
        // only parameters to bind.
        auto st = c.prepare(
            "SELECT COUNT(*) FROM message AS moved JOIN message AS copy ON copy.folderID = moved.movedToFolder "
            "AND copy.uid = moved.movedToUID WHERE moved.id IN (" +
            steps::placeholders(batch.size()) + ") AND moved.pendingAction = '" + std::string(moved_marker) +
            "' AND copy.pendingAction IS NOT NULL");
        if (!st) return std::unexpected(StoreError(st.error()));
        if (auto bound = steps::bind_texts(*st, batch); !bound) return std::unexpected(std::move(bound.error()));
        auto row = st->step();
        if (!row) return std::unexpected(StoreError(row.error()));
        auto purged = read_int64(*st, 0);
        if (!purged) return std::unexpected(std::move(purged.error()));
        if (*purged > 0) return std::optional<std::set<std::string>>{};
      }
    }
    // Gathers accounts only from traces turned into restores; a cleared action needs nothing from
    // the server. As a set, it names an account once however many of its messages are affected.
    std::set<std::string> restoring;
    for (const auto& row : found) {
      // Matters only without `whole`, as the check above has already refused rows without an
      // action.
      if (!row.pendingAction) continue;
      // Neither update touches movedToFolder or movedToUID, so a restore still knows where the
      // server put the message. Without `whole`, a "restore" already waiting takes the second
      // branch and is cleared like any other queued action.
      if (*row.pendingAction == moved_marker) {
        if (auto r = steps::run_cached(c, "UPDATE message SET pendingAction = 'restore', pendingSince = ? WHERE id = ?",
                                       now_ms, row.id);
            !r)
          return std::unexpected(std::move(r.error()));
        restoring.insert(row.accountID);
      } else if (auto r = steps::run_cached(c, "UPDATE message SET pendingAction = NULL, pendingSince = NULL WHERE id = ?",
                                            row.id);
                 !r) {
        return std::unexpected(std::move(r.error()));
      }
    }
    return std::optional(std::move(restoring));
  });
}

}  // namespace

// The undo that takes what it can get: ids without a row or without an action don't stop the
// others.
StoreResult<std::set<std::string>> undo_pending_actions(Store& store, std::span<const std::string> message_ids,
                                                        core::Instant now) {
  if (message_ids.empty()) return std::set<std::string>{};
  auto taken = take_back(store, message_ids, now, false);
  if (!taken) return std::unexpected(std::move(taken.error()));
  // The outer dereference opens the result, the inner one the optional. The optional always holds
  // a set here, because take_back refuses only when `whole` is true.
  return std::move(**taken);
}

StoreResult<std::optional<std::set<std::string>>> undo_whole_move(Store& store, std::span<const std::string> message_ids,
                                                                  core::Instant now,
                                                                  const std::optional<QueuedMove>& own) {
  // Answers with a set that is present but empty, so an empty list reads as a successful undo and
  // not as a refused one.
  if (message_ids.empty()) return std::optional(std::set<std::string>{});
  return take_back(store, message_ids, now, true, own);
}

}  // namespace qm::store
