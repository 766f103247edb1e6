#pragma once
// FolderSyncStore: the one road by which the sync workers (and the jobs commands start on
// them) read and write the mail store. The sync code runs no SQL of its own.
//
// Contract for every operation:
//   - It is a plain blocking call. Asynchronous code runs it on the blocking pool
//     (runtime/blocking.hpp), never on an I/O thread.
//   - It is one store transaction ("read": a deferred read on a pooled connection; "write": an
//     immediate write on the store's one writer), unless its comment says "chunked": then each
//     chunk is a write transaction of its own, chunks committed before a failure stay, and
//     other writers may commit between two chunks.
//   - It answers its result or the error's display text: the StoreError's sentence ("The
//     mail database failed: " followed by the database's text, ...) or, for input the store
//     refuses, a sentence saying what was wrong. A refused call has written nothing. Callers
//     put "The mail database couldn't be updated: " before it; they never see an error kind.
//   - Ids or UIDs that match no row are skipped without a word, except where a comment says
//     otherwise; `folder` and `message_for_sync` answer nothing for them.
//   - The object keeps no state between calls and may be used from several threads at once.
//
// Identifiers: a folder id is the account id, "/" and the folder's name as the server lists
// it; a message id is the folder id, "#" and the UID in decimal. A message with a UID below 1
// is a local copy of sent mail and is never reached by the UID-based operations.
//
// Times are the wall-clock instants the worker passes; the store keeps them as milliseconds
// (seconds × 1000 + nanoseconds ÷ 1,000,000).

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/time.hpp"
#include "mime/header.hpp"
#include "mime/parts.hpp"
#include "store/records/folder.hpp"
#include "store/changes/pending_actions.hpp"
#include "store/db/store.hpp"

namespace qm::store {

// An operation's result, or the sentence that says why it failed.
template <class T>
using SyncStoreResult = std::expected<T, std::string>;

// One folder as the server lists it: its name exactly as listed, the role decided for it, and
// the name the user sees (empty when the lister doesn't give one).
struct ListedFolder {
  std::string name;
  FolderRole role = FolderRole::other;
  std::string display_name;
  friend bool operator==(const ListedFolder&, const ListedFolder&) = default;
};

// A message's flags as the server holds them.
struct ServerFlags {
  bool seen = false;
  bool flagged = false;
  bool answered = false;
  friend bool operator==(const ServerFlags&, const ServerFlags&) = default;
};
// UID -> the server's flags for that message.
using ServerFlagMap = std::map<std::uint32_t, ServerFlags>;

// A message whose seen or flagged change still has to go to the server: the server name of
// its folder (to select it) and its record, which carries id, accountID, folderID, uid,
// isSeen and isFlagged (the values to write).
using PendingFlagPush = std::pair<std::string, SyncMessage>;

class FolderSyncStore {
 public:
  virtual ~FolderSyncStore() = default;

  // The operations in their fixed order.

  // Read. The account's folders by name (byte order).
  virtual SyncStoreResult<std::vector<Folder>> folders(std::string_view account_id) = 0;
  // Read. The folder, or nothing.
  virtual SyncStoreResult<std::optional<Folder>> folder(std::string_view folder_id) = 0;
  // Write. Inserts each listed folder under account id + "/" + name, or changes the role
  // of the stored one when it differs (nothing else of it: UID state and history stay), and
  // its displayName when the listing gives one (an empty one keeps what is stored).
  // Folders not listed are left alone. Answers the account's folders afterwards, as `folders`
  // does (also for an empty list). An account that is not stored is refused.
  virtual SyncStoreResult<std::vector<Folder>> upsert_folder(std::string_view account_id,
                                                             std::span<const ListedFolder> listed) = 0;
  // Write, then file removal. Deletes the folder with its messages (and what hangs on
  // them); after the commit, the files to which their attachments were saved. A failure
  // before the commit leaves rows and files.
  virtual SyncStoreResult<void> delete_folder(std::string_view folder_id) = 0;
  // Write. The server's UIDVALIDITY changed: every message of the folder goes (pending
  // actions included); uidValidity = the new value, highestUID 0, historyComplete 0,
  // backfillBelowUID none, olderOnServer 1.
  virtual SyncStoreResult<void> reset_folder(std::string_view folder_id, std::uint32_t uid_validity) = 0;
  // Chunked. Stores the folder's fetched headers oldest first (by date; equal dates keep
  // the given order), 100 per write transaction: a header already stored only refreshes its
  // three server flags (not while a local flag change is pending); a new one is threaded and
  // filed; a local copy of sent mail with the same Message-ID gives way to it. The last
  // chunk's transaction also raises the folder's highestUID to the highest UID given, stored
  // or new (never lowers it; not raised when a chunk failed, so the worker may hand the same
  // headers again). Answers the ids of the newly stored messages in the order
  // stored; the caller runs `apply_rules_to_new_messages` on them once.
  // Refused before anything is written: a UID of 0, the same UID twice in the list, and a
  // folder that is not stored or whose stored account is not `folder.accountID`. A folder
  // deleted between two chunks fails the later chunk the same way.
  virtual SyncStoreResult<std::vector<std::string>> save_fetched_headers(const Folder& folder,
                                                                         std::span<const mime::MessageHeader> headers) = 0;
  // Write. After the newest headers of a folder were stored: backfillBelowUID = the lowest
  // UID among them (none for an empty list); olderOnServer = 1 when fewer headers were given
  // than `server_count` (the EXISTS of the select), else 0.
  virtual SyncStoreResult<void> set_backfill_state(std::string_view folder_id,
                                                   std::span<const mime::MessageHeader> headers,
                                                   std::uint32_t server_count) = 0;
  // Write. After a batch of older mail: the mark moves down to the lowest UID given (a
  // folder without a mark gets it); when fewer headers came than were asked for,
  // olderOnServer 0 and historyComplete 1.
  virtual SyncStoreResult<void> lower_backfill_mark(std::string_view folder_id,
                                                    std::span<const mime::MessageHeader> headers,
                                                    std::uint32_t asked_for) = 0;
  // Write. historyComplete = 1.
  virtual SyncStoreResult<void> mark_history_complete(std::string_view folder_id) = 0;
  // Write. lastSyncedAt = `at`.
  virtual SyncStoreResult<void> set_last_synced(std::string_view folder_id, core::Instant at) = 0;
  // Read. The folder's rows (local copies included), at most 4294967295.
  virtual SyncStoreResult<std::uint32_t> message_count(std::string_view folder_id) = 0;
  // Read. The UIDs whose flags a refresh covers: lowest to highest stored server UID, but
  // starting at backfillBelowUID when that lies above the lowest and at most the highest.
  virtual SyncStoreResult<std::optional<UidRange>> flag_refresh_range(std::string_view folder_id) = 0;
  // Read. The span of the `limit` highest stored server UIDs.
  virtual SyncStoreResult<std::optional<UidRange>> newest_uid_range(std::string_view folder_id,
                                                                    std::uint32_t limit) = 0;
  // Read. Lowest and highest stored server UID.
  virtual SyncStoreResult<std::optional<UidRange>> uid_bounds(std::string_view folder_id) = 0;
  // Read. Stored server UIDs below backfillBelowUID, ascending; none without a mark.
  virtual SyncStoreResult<std::vector<std::uint32_t>> uids_below_backfill_mark(std::string_view folder_id) = 0;
  // Read; nothing touched for an empty list. Those of `uids` that the folder holds.
  virtual SyncStoreResult<UidSet> known_uids(std::string_view folder_id, std::span<const std::uint32_t> uids) = 0;
  // Chunked, 500 entries per write; nothing touched for an empty map. Sets each message's
  // seen, flagged and answered to the server's, except where a local flag change is pending;
  // an unchanged row is not written.
  virtual SyncStoreResult<void> apply_server_flags(std::string_view folder_id, const ServerFlagMap& flags) = 0;
  // Chunked, 100 deletions per write. Deletes the folder's messages in `range` whose UID
  // is not in `server_uids`, never one with a pending action. Answers how many went.
  virtual SyncStoreResult<std::int64_t> delete_vanished_in_range(std::string_view folder_id,
                                                                 const UidSet& server_uids, UidRange range) = 0;
  // As delete_vanished_in_range, for the listed UIDs instead of a range.
  virtual SyncStoreResult<std::int64_t> delete_vanished_among(std::string_view folder_id, const UidSet& server_uids,
                                                              std::span<const std::uint32_t> uids) = 0;
  // Read. The message as the sync engine sees it, or nothing.
  virtual SyncStoreResult<std::optional<SyncMessage>> message_for_sync(std::string_view message_id) = 0;
  // Read, then write. Stores a downloaded body with what is derived from it (plain text,
  // snippet, sign-in code and link, invitation, the incomplete mark for a body cut short)
  // and replaces the message's attachment rows. A message that is gone stores nothing.
  virtual SyncStoreResult<void> save_message_body(std::string_view message_id, const mime::ParsedBody& body) = 0;
  // Read; nothing touched for an empty role list. The account's messages without a body
  // in folders of these roles, dated `earliest` or later (any date without it), newest
  // first, at most `limit`.
  virtual SyncStoreResult<std::vector<SyncMessage>> messages_needing_bodies(std::string_view account_id,
                                                                            std::span<const FolderRole> roles,
                                                                            std::optional<core::Instant> earliest,
                                                                            std::uint32_t limit) = 0;
  // Read. The account's server messages with a local flag change not yet on the server,
  // by folder id, then UID.
  virtual SyncStoreResult<std::vector<PendingFlagPush>> pending_flag_changes(std::string_view account_id) = 0;
  // Write; nothing touched for an empty list. Clears the mark of each message whose seen
  // and flagged still equal the pushed values in its record; one changed again stays marked.
  virtual SyncStoreResult<void> clear_pending_flags(std::span<const SyncMessage> pushed) = 0;
  // Read. The account's server messages whose pending action is due: "purge" and
  // "restore" at once, others once queued at or before `cut_off`; never "moved". Oldest
  // first, ties in queue order.
  virtual SyncStoreResult<std::vector<SyncMessage>> due_pending_actions(std::string_view account_id,
                                                                        core::Instant cut_off) = 0;
  // Write. Deletes the account's "moved" traces recorded before `cut_off`.
  virtual SyncStoreResult<void> purge_settled_actions(std::string_view account_id, core::Instant cut_off) = 0;
  // Write; nothing touched for an empty list. Takes back actions the server refused: an
  // action not yet carried out is cleared, a "moved" one becomes "restore" (now), a message
  // without an action is left alone.
  virtual SyncStoreResult<void> revert_pending_actions(std::span<const std::string> message_ids) = 0;
  // Write (an empty list too). Deletes these messages, 500 ids per statement.
  virtual SyncStoreResult<void> delete_messages_by_id(std::span<const std::string> message_ids) = 0;
  // Write. Records that the server moved the messages of `carried_out` (the records
  // `due_pending_actions` gave) into `destination_folder_id`, `new_uids` holding the UIDs the
  // server reported there by message id. A row still holding the action carried out becomes
  // the trace "moved"; one whose action was undone meanwhile becomes "restore" (pendingSince
  // 0) so the next replay moves it back; a newer action stays, aimed at the new place.
  // Answers how many now wait for a restore.
  virtual SyncStoreResult<std::int64_t> record_moves(std::span<const SyncMessage> carried_out,
                                                     std::string_view destination_folder_id,
                                                     const std::map<std::string, std::uint32_t>& new_uids) = 0;
  // Read. The folder's server UIDs with any pending action ("moved" included).
  virtual SyncStoreResult<UidSet> uids_with_pending_actions(std::string_view folder_id) = 0;
  // Write. Notes that the moves of these messages to `target_folder_id` go to the server now
  // (before the first command of the move), so that an interrupted move can be told apart
  // from one never tried; `record_moves` takes the note away.
  virtual SyncStoreResult<void> note_moves_handed_over(std::span<const std::string> message_ids,
                                                       std::string_view target_folder_id) = 0;
  // Read. The note of each listed message that has one: its target folder id and the copy
  // recorded by `note_move_copies`, if any.
  virtual SyncStoreResult<std::map<std::string, HandedOverMove>> moves_handed_over(
      std::span<const std::string> message_ids) = 0;
  // Write. Records on the notes the copies a move made in its target before its originals are
  // removed (message id to copy UID, under the target's `uid_validity`); a message without a
  // note is skipped.
  virtual SyncStoreResult<void> note_move_copies(const std::map<std::string, std::uint32_t>& copies,
                                                 std::uint32_t uid_validity) = 0;
  // Write. Deletes the folder's messages with UID 1 to `uid` that have no pending action.
  virtual SyncStoreResult<void> delete_local_up_to_uid(std::string_view folder_id, std::uint32_t uid) = 0;
  // Write. Drops every stored hit (of any search text) found more than a day before
  // `at`, then records each message id as a hit of `search_text` (blanks collapsed) found at
  // `at`. Ids without a message add nothing.
  virtual SyncStoreResult<void> save_server_search_hits(std::string_view search_text,
                                                        std::span<const std::string> message_ids,
                                                        core::Instant at) = 0;
  // Write; false at once for an empty list. Runs new mail through the enabled mail rules,
  // then gives mail from a blocked sender the pending action "trash" and new mail of a muted
  // conversation "archive" (each only where no action is set yet, so a rule's action wins
  // and a blocked sender wins over a mute), all due at once. Call it once per batch of new
  // ids. Answers whether anything changed that has to go to the server.
  virtual SyncStoreResult<bool> apply_rules_to_new_messages(std::span<const std::string> message_ids,
                                                            core::Instant at) = 0;
  // Chunked. Stores headers fetched for server search hits exactly as
  // `save_fetched_headers` does, with the same refusals, but leaves the folder's highestUID
  // alone: a hit above it must not make the next sync skip the mail between the old mark and
  // the hit. Answers the ids of the newly stored messages.
  virtual SyncStoreResult<std::vector<std::string>> save_searched_headers(
      const Folder& folder, std::span<const mime::MessageHeader> headers) = 0;
};

}  // namespace qm::store
