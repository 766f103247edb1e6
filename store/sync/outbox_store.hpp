#pragma once
// OutboxStore: the store as the outbox sender, the draft-upload jobs and compose.discard see
// it. The sender runs no SQL of its own.
//
// Contract for every operation: a plain blocking call (asynchronous code runs it on the
// blocking pool, runtime/blocking.hpp), one store transaction ("read" or "write" as
// noted), answering its result or the failure's display text; a failed write leaves nothing
// behind. The one exception is `record_sent_copy`, which commits the copy's row before it
// saves the body in a second write. The object keeps no state and may be shared by tasks.
//
// The life of a draft (its stored `state`); every move that could race another runs inside
// one write transaction under a guard on the stored state:
//
//   (no row)        -> any        save_draft
//   editing         -> editing    set_server_draft_uid (records the server copy)
//   queued          -> sending    claim_due_drafts (sendAt not after now; sets claimedBy/At)
//   sending         -> sent, queued, failed
//                                 save_draft_if_state(expected sending), or mark_sent for
//                                 "sent": the claimer records the outcome
//   sending         -> failed     fail_interrupted_sends: not this run's claim, and no claim
//                                 of another run younger than 20 minutes, handed to the
//                                 server (or claimed by a build that didn't say)
//   sending         -> queued     fail_interrupted_sends: the same, never handed to the server
//   sent            -> (deleted)  delete_draft, also by a later pass that finds it left over
//   queued          -> queued     pull_forward_queued (only drafts waiting for a retry)
//   any but sending -> (deleted)  delete_sent_draft
//   any             -> (deleted)  delete_draft (the sender, after its successful send)
//
// The compose commands move editing -> queued and queued/failed -> editing (undo) with
// guarded saves of their own. Because the claim switches a draft only while it is still
// "queued", an undo committed before the claim wins (the draft is not sent) and one after it
// finds "sending" and changes nothing: a draft being sent can't be edited or discarded.
//
// The hand-over: a claim writes "handedOverAt": null into the payload, and note_handed_over
// replaces the null with the time just before the message goes to the server (before DATA),
// with the message's Message-ID beside it ("handedOverMessageId"), by which a later run looks
// for it in Sent. An interrupted send is safe to send again only while the null is there; a
// payload without the key (claimed by an older build) counts as handed over. Saves that replace
// the payload drop both keys, which matters only while the draft is "sending".
//
// Server copies: a draft's copy on a server is identified by account, folder, the folder's
// UIDVALIDITY and UID (`ServerDraftCopy`), so that removing "the draft's copy" can never hit
// another message after the folder was renumbered. A copy recorded without its folder (by an
// older build) comes back with an empty `folderID`; callers find such copies by Message-ID
// (`own_server_drafts`) instead of deleting by UID.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/draft.hpp"
#include "core/time.hpp"
#include "mime/header.hpp"
#include "mime/parts.hpp"
#include "store/accounts/draft_store.hpp"
#include "store/records/identity.hpp"
#include "store/sync/folder_sync_store.hpp"

namespace qm::store {

// What `delete_sent_draft` did: `deleted` is false only for a draft in "sending" (the outbox
// owns it); `copy` is the server copy the deleted draft had.
struct DeletedDraft {
  bool deleted = false;
  std::optional<ServerDraftCopy> copy;
  friend bool operator==(const DeletedDraft&, const DeletedDraft&) = default;
};

// What `set_server_draft_uid` did: `stored` is false when the draft is gone or not being
// edited, or when the copy recorded already is a later one of the same folder (a higher UID
// under the same UIDVALIDITY): then nothing changed. `previous` is the copy recorded before,
// now outdated.
// A draft left in "sent" (the program ended while filing it), the server copy recorded for it,
// and the Message-ID and Date of the message the server took (absent for a draft a build
// that didn't record them left).
struct LeftSentDraft {
  core::Draft draft;
  std::optional<ServerDraftCopy> copy;
  std::optional<std::string> sent_message_id;
  std::optional<core::Instant> sent_at;
  friend bool operator==(const LeftSentDraft&, const LeftSentDraft&) = default;
};

// A draft that fail_interrupted_sends would fail now: handed to the server by a run that
// ended before the server confirmed it, with the Message-ID and time of that hand-over
// (absent for a draft an older build handed over).
struct InterruptedHandOver {
  core::Draft draft;
  std::optional<std::string> message_id;
  std::optional<core::Instant> handed_over_at;
  friend bool operator==(const InterruptedHandOver&, const InterruptedHandOver&) = default;
};

struct RecordedDraftCopy {
  bool stored = false;
  std::optional<ServerDraftCopy> previous;
  friend bool operator==(const RecordedDraftCopy&, const RecordedDraftCopy&) = default;
};

class OutboxStore {
 public:
  virtual ~OutboxStore() = default;

  // The operations in their fixed order.

  // Write. Claims every queued draft whose sendAt is not after `now`, by sendAt then id:
  // state "sending", claimedBy `claimer`, claimedAt `now` (nothing else of it changes), and
  // answers them with their attachment bytes. A draft another caller switched first is not
  // returned; one whose payload doesn't read stays "sending" and is not returned. A failure
  // claims nothing.
  virtual SyncStoreResult<std::vector<core::Draft>> claim_due_drafts(core::Instant now, std::uint32_t claimer) = 0;
  // Write. Settles every draft left in "sending" that is neither this run's (`claimer`) nor
  // claimed by another run less than 1200 s before `now` (a claim time in the future counts as
  // recent). One never handed to the server goes back to "queued" with its claim cleared (its
  // sendAt and sendAttempts stay, so it is claimed again at once); any other becomes "failed"
  // with lastError `messages`' text for its id, else `message`, claim cleared, sendAt and
  // sendAttempts kept. Answers those failed, without attachment bytes.
  virtual SyncStoreResult<std::vector<core::Draft>> fail_interrupted_sends(
      core::Instant now, std::uint32_t claimer, std::string_view message,
      const std::map<std::string, std::string, std::less<>>& messages = {}) = 0;
  // Read. The earliest sendAt of a queued draft, or nothing.
  virtual SyncStoreResult<std::optional<core::Instant>> next_send_time() = 0;
  // Write. Queued drafts waiting for a retry (sendAttempts above 0) whose sendAt is later
  // than `to` get sendAt `to`; never-tried ones keep theirs. Answers how many moved.
  virtual SyncStoreResult<std::uint64_t> pull_forward_queued(core::Instant to) = 0;
  // Write, no guard. Inserts or replaces the draft (stamped with the save time) and brings
  // its attachment rows in line; a server copy already recorded is kept.
  virtual SyncStoreResult<void> save_draft(const core::Draft& draft) = 0;
  // Write. As save_draft, only while the stored state is `expected`; false (nothing
  // written) otherwise or when there is no such draft.
  virtual SyncStoreResult<bool> save_draft_if_state(const core::Draft& draft, core::DraftState expected) = 0;
  // Read. The draft with its attachment bytes; nothing when absent or unreadable.
  virtual SyncStoreResult<std::optional<core::Draft>> load_draft(std::string_view draft_id) = 0;
  // Write, no guard. Deletes the draft (and its attachment rows); answers its server copy.
  virtual SyncStoreResult<std::optional<ServerDraftCopy>> delete_draft(std::string_view draft_id) = 0;
  // Write. As delete_draft unless the draft is in "sending": then nothing changes and the
  // answer is {false, none}. A missing draft answers {true, none}.
  virtual SyncStoreResult<DeletedDraft> delete_sent_draft(std::string_view draft_id) = 0;
  // Write. Only while the draft is in "editing": records `copy` as its server copy and
  // answers the copy it replaces. Refused (an error, nothing written) when `copy.folderID`
  // is not a stored folder of `copy.accountID`, or `copy.uid` or `copy.uidValidity` is not
  // above 0.
  virtual SyncStoreResult<RecordedDraftCopy> set_server_draft_uid(const ServerDraftCopy& copy,
                                                                  std::string_view draft_id) = 0;
  // Read. Every stored copy of the draft in a Drafts folder of any account (positive UID,
  // Message-ID beginning "<" + the draft id lower-cased + "."), by account then UID, each with
  // its folder and that folder's UIDVALIDITY.
  virtual SyncStoreResult<std::vector<ServerDraftCopy>> own_server_drafts(std::string_view draft_id) = 0;
  // Write. Keeps the draft's old copies whose removal must wait (kept across restarts; one
  // kept already, or without its place, changes nothing).
  virtual SyncStoreResult<void> keep_draft_copy_removals(std::string_view draft_id,
                                                         const std::vector<ServerDraftCopy>& copies) = 0;
  // Write. The copies are no longer waiting (removed, or refused for good).
  virtual SyncStoreResult<void> forget_draft_copy_removals(const std::vector<ServerDraftCopy>& copies) = 0;
  // Read. The account's copies waiting, by draft id, in the order they were kept.
  virtual SyncStoreResult<std::vector<std::pair<std::string, ServerDraftCopy>>> draft_copy_removals(
      std::string_view account_id) = 0;
  // Read (a write when the account has no identity yet: its default one is created). The
  // account's identities, the default first.
  virtual SyncStoreResult<std::vector<Identity>> sending_identity(std::string_view account_id) = 0;
  // Write, then the body's own write. Files the sent message in the account's first Sent
  // folder (by name) under a placeholder UID below every other of that folder (-1 for the
  // first); the server's copy replaces it when fetched. No Sent folder: nothing stored, no
  // error. A failing body save is the answer; the row stays.
  virtual SyncStoreResult<void> record_sent_copy(std::string_view account_id, const mime::MessageHeader& header,
                                                 const mime::ParsedBody& body) = 0;
  // Write. Sets the answered flag of the conversation's newest message outside Sent and
  // Drafts; no such message is no error.
  virtual SyncStoreResult<void> mark_replied(std::string_view thread_id) = 0;
  // Write. Inserts or replaces the reminder for `message_id` (not fired, not automatic).
  virtual SyncStoreResult<void> add_reply_reminder(std::string_view message_id, std::string_view account_id,
                                                   std::string_view subject, core::Instant sent_at,
                                                   core::Instant due_at) = 0;
  // Write. Records that the draft is being handed to the server now as the message with
  // `message_id` (see the hand-over above); false (nothing written) when it is no longer
  // "sending".
  virtual SyncStoreResult<bool> note_handed_over(std::string_view draft_id, core::Instant now,
                                                 std::string_view message_id) = 0;
  // Read. The drafts left in "sent", by sendAt then id, each with its recorded server copy and
  // the sent message's Message-ID and Date; unreadable payloads are skipped.
  virtual SyncStoreResult<std::vector<LeftSentDraft>> left_sent_drafts() = 0;
  // Write. Only while the draft is "sending": saves it (as save_draft_if_state) in "sent"
  // together with the Message-ID and Date of the message the server took, kept in the draft's
  // row beside its payload (which stays the record as it serializes), so that a pass finding
  // the draft left over can tell whether Sent holds its copy. false (nothing written) otherwise.
  virtual SyncStoreResult<bool> mark_sent(const core::Draft& draft, std::string_view message_id,
                                          core::Instant sent_at) = 0;
  // Read. The drafts that fail_interrupted_sends (`now`, `claimer`) would fail, in its order,
  // each with what its hand-over recorded; unreadable payloads are skipped.
  virtual SyncStoreResult<std::vector<InterruptedHandOver>> interrupted_hand_overs(core::Instant now,
                                                                                  std::uint32_t claimer) = 0;
};

}  // namespace qm::store
