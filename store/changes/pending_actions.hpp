#pragma once
// Local changes waiting for the server, and the sync worker's side of them.
//
// A move or deletion waits in its message row as a pending action (`message.pendingAction`,
// queued at `pendingSince`); a seen or flagged change waits as `hasPendingFlags` = 1. The
// worker reads what is due, carries it out on the server and settles it here. Every
// settling statement re-tests the row when it runs, so a local change made while the server
// was busy (an undo, a newer move, another flag change) always wins over the recording of
// older work.
//
// Life of `pendingAction` on one row:
//   NULL             --user moves/deletes, a rule acts, silencing-->  action, pendingSince
//   action           --undo-->                                        NULL
//   action           --record_moves with that same action-->          "moved" (a trace)
//   NULL             --record_moves (undone while under way)-->       "restore", pendingSince 0
//   a newer action   --record_moves-->                                kept; movedTo* recorded
//   "moved"          --undo-->                                        "restore", pendingSince now
//   "moved"          --purge period passed-->                         row deleted
//
// Each operation is one transaction of its own on the store and fails with the StoreError
// of the first failing statement; a failed write leaves nothing behind.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/time.hpp"
#include "store/mail/folder_queries.hpp"
#include "store/records/message.hpp"
#include "store/db/store.hpp"

namespace qm::store {

// A move or removal the server is to carry out, in its stored text form.
struct PendingAction {
  enum class Kind : std::uint8_t { archive, trash, inbox, junk, folder, purge, restore };

  Kind kind = Kind::archive;
  std::string folder_id;  // only for `folder`; may be empty

  static PendingAction of(Kind kind) { return {kind, {}}; }
  static PendingAction to_folder(std::string_view id) { return {Kind::folder, std::string(id)}; }

  // "archive", "trash", "inbox", "junk", "folder:" + id, "purge", "restore".
  std::string text() const;
  // The whole text compared byte for byte: the six fixed texts, or "folder:" and the rest as
  // the id (an empty id included). Anything else, the marker "moved" among them, is no
  // action and gives nothing.
  static std::optional<PendingAction> parse(std::string_view text);

  friend bool operator==(const PendingAction&, const PendingAction&) = default;
};

// Marks a move already carried out on the server; not an action.
inline constexpr std::string_view moved_marker = "moved";

// The sync engine's record of one stored message.
struct SyncMessage {
  std::string id;
  std::string accountID;
  std::string folderID;
  std::optional<std::string> messageID;
  std::optional<std::string> pendingAction;  // as stored
  std::optional<std::string> movedToFolder;
  std::optional<std::uint32_t> movedToUID;
  std::int64_t uid = 0;
  bool isSeen = false;
  bool isFlagged = false;
  bool isBodyLoaded = false;

  friend bool operator==(const SyncMessage&, const SyncMessage&) = default;
};

// Moves the fields above out of `message`; a stored movedToUID outside 0 to 4294967295 is
// left empty.
SyncMessage message_into_sync_record(Message&& message);

// Messages of the account whose seen or flagged change has not reached the server, as
// (folder name, record), by folder id and then UID; local copies (uid < 1) never appear.
// Only id, accountID, folderID, uid, isSeen and isFlagged are filled.
StoreResult<std::vector<std::pair<std::string, SyncMessage>>> pending_flag_changes(Store& store,
                                                                                   std::string_view account_id);

// Clears the mark of each message whose flags still equal those in its record (the values
// written to the server); one changed again meanwhile keeps its mark. No transaction for an
// empty list.
StoreResult<void> clear_pending_flags(Store& store, std::span<const SyncMessage> written);

// The account's server messages whose action is due: "purge" and "restore" at once, others
// once queued at or before `cut_off`; never "moved". Oldest first, ties in queue order.
StoreResult<std::vector<SyncMessage>> due_pending_actions(Store& store, std::string_view account_id,
                                                          core::Instant cut_off);

// Deletes the account's "moved" traces recorded before `cut_off`; no other row.
StoreResult<void> purge_settled_actions(Store& store, std::string_view account_id, core::Instant cut_off);

// Takes back actions the server could not carry out: `undo_pending_actions` at the current
// time, its result dropped. No transaction for an empty list.
StoreResult<void> revert_pending_actions(Store& store, std::span<const std::string> message_ids);

// Records that the server moved the messages of `carried_out` (as `due_pending_actions`
// handed them over) to `destination_folder_id`; `new_uids` holds the UIDs the server
// reported there; the message's note of a handed-over move goes. Per message, by what its row
// holds now:
//   - the action that was carried out: becomes the trace "moved" (pendingSince now, movedTo*);
//   - NULL (undone meanwhile): "restore" at once (pendingSince 0, movedTo*);
//   - another action queued meanwhile: the newer intent stays, with movedTo* saying where
//     the server now holds the message, so that it is carried out from there;
//   - no row: skipped.
// Returns how many rows now wait for a restore.
StoreResult<std::int64_t> record_moves(Store& store, std::span<const SyncMessage> carried_out,
                                       std::string_view destination_folder_id,
                                       const std::map<std::string, std::uint32_t>& new_uids);

// Notes that the moves of these messages to `target_folder_id` are being handed to the server
// (at `now`), replacing an earlier note; record_moves takes a message's note away again, and
// deleting the message does too. Ids without a row are skipped. No transaction for an empty
// list.
StoreResult<void> note_moves_handed_over(Store& store, std::span<const std::string> message_ids,
                                         std::string_view target_folder_id, core::Instant now);

// A move handed to the server and not recorded since: where it goes and, once a server without
// MOVE has made the copy there, the copy's UID under the target's UIDVALIDITY of that moment.
struct HandedOverMove {
  std::string target_folder_id;
  std::optional<std::uint32_t> copy_uid;
  std::uint32_t copy_uid_validity = 0;
  friend bool operator==(const HandedOverMove&, const HandedOverMove&) = default;
};

// The hand-over of every listed message whose move was handed to the server and not recorded
// since; messages without such a note are absent.
StoreResult<std::map<std::string, HandedOverMove>> moves_handed_over(Store& store,
                                                                     std::span<const std::string> message_ids);

// Notes on the hand-over rows the copies a move made in its target before its originals go:
// message id to the copy's UID, all under the target's `uid_validity`. Messages without a
// hand-over row are skipped (their move was recorded meanwhile). No transaction for none.
StoreResult<void> note_move_copies(Store& store, const std::map<std::string, std::uint32_t>& copies,
                                   std::uint32_t uid_validity);

// Server UIDs of the folder with any pending action, "moved" included.
StoreResult<UidSet> uids_with_pending_actions(Store& store, std::string_view folder_id);

// Takes back queued moves: an action not yet on the server is cleared (the message is back
// where it was and nothing reaches the server); a move already done ("moved") becomes
// "restore" at `now`; a row without action is left alone; unknown ids are skipped. Asked 500
// ids at a time, all rows of a batch read before any changes. Returns the accounts whose
// messages now wait for a restore, ascending. No transaction for an empty list.
StoreResult<std::set<std::string>> undo_pending_actions(Store& store, std::span<const std::string> message_ids,
                                                        core::Instant now);

// What one move wrote on each of its messages: its action's text and the time it was queued at.
struct QueuedMove {
  std::string action;
  std::int64_t since_ms = 0;
};

// The undo of one move as a whole, in one transaction: when every id names a message whose
// action can still be taken back (queued, or carried out and its trace kept), each is taken back
// as `undo_pending_actions` does and the accounts waiting for a restore are answered; when any
// id names no message (its trace is gone), or one without an action or with a restore already
// asked for (the undo was used), nothing changes and the answer is empty. With `own`, a queued
// action must also be that move's own (its text and time): a newer move or deletion queued on
// the messages after this one was taken back is not this undo's to cancel. An empty list
// changes nothing and answers no accounts.
StoreResult<std::optional<std::set<std::string>>> undo_whole_move(Store& store, std::span<const std::string> message_ids,
                                                                  core::Instant now,
                                                                  const std::optional<QueuedMove>& own = std::nullopt);

}  // namespace qm::store
