#pragma once
// Drafts and the outbox share `draft`: the whole record as JSON in `payload`, beside the
// columns the outbox queries on. Attachment bytes live in `draftAttachment`, written once.
// The connection-level steps run inside a transaction the caller owns.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/draft.hpp"
#include "store/db/store.hpp"

namespace qm::store {

// Where a copy of a draft lies on a server: the account, the folder, the folder's UIDVALIDITY
// when the copy was made, and the UID. A UID alone names a message only within one folder
// and one UIDVALIDITY, so a copy recorded without them (`folderID` empty, `uidValidity` 0:
// written by an older build) is not identified and must not be deleted by its UID.
struct ServerDraftCopy {
  std::string accountID;
  std::int64_t uid = 0;
  std::string folderID;
  std::uint32_t uidValidity = 0;
  bool identified() const { return !folderID.empty() && uidValidity != 0 && uid > 0; }
  friend bool operator==(const ServerDraftCopy&, const ServerDraftCopy&) = default;
};

// Saves the draft stamped with the time of the save and its attachments' byte counts (the
// caller's record is not changed).
StoreResult<void> save_draft(Store& store, const core::Draft& draft);
// As save_draft, only while the stored draft is in `expected`; false (nothing written) when
// it is in another state or there is no such draft.
StoreResult<bool> save_draft_if_state(Store& store, const core::Draft& draft, core::DraftState expected);
// The same for a record the caller gives up: it is stamped in place, so its attachment bytes
// are not copied.
StoreResult<bool> save_draft_if_state(Store& store, core::Draft&& draft, core::DraftState expected);
// As the one above, with `more` run after the rows are written, in the same transaction.
StoreResult<bool> save_draft_if_state_then(Store& store, core::Draft&& draft, core::DraftState expected,
                                           const std::function<StoreResult<void>(Connection&)>& more);
// A change of the draft as it is when written, so that nothing another writer stored since the
// caller's last read is written over. In one write transaction, while the row `id` exists with
// the state `expected`: `change` is given the stored draft (attachments listed, without bytes;
// absent when its payload doesn't read) and answers the draft to write, or nothing to write
// nothing; the answer gets the row's id, is stamped as save_draft stamps and written as
// write_draft_rows writes it, and `more`, when given, runs after it in the same transaction.
// True when written; false when there is no such row, it is in another state, or `change`
// answered nothing.
using DraftChange = std::function<std::optional<core::Draft>(std::optional<core::Draft> stored)>;
StoreResult<bool> change_draft_if_state(Store& store, std::string_view id, core::DraftState expected,
                                        const DraftChange& change,
                                        const std::function<StoreResult<void>(Connection&)>& more = {});
// One more attachment appended to the draft as it is when written (change_draft_if_state), its
// bytes written into its row piece by piece as `fill` supplies them (Connection::write_blob_from)
// so that a large file is never held whole. `attachment` is listed without bytes, with its size;
// an empty file gets no row, as one given with its bytes.
StoreResult<bool> add_draft_attachment_if_state(Store& store, std::string_view draft_id, core::DraftState expected,
                                                core::DraftAttachment attachment,
                                                const std::function<void(std::span<std::byte>)>& fill);
// The draft with its attachment bytes; absent when there is none or its payload doesn't read.
StoreResult<std::optional<core::Draft>> draft(Store& store, std::string_view id);
// The draft as its payload holds it: attachments listed with their byte counts, no bytes.
StoreResult<std::optional<core::Draft>> draft_without_bytes(Store& store, std::string_view id);
// Queued, sending and failed drafts by send time, then id; without attachment bytes.
StoreResult<std::vector<core::Draft>> outbox_drafts(Store& store);

// Writes the row and the attachment rows: attachments no longer listed lose their rows,
// new ones with bytes get one, and stored bytes are never rewritten. A server copy already
// recorded in the stored payload is kept (its account, folder, UIDVALIDITY and UID).
StoreResult<void> write_draft_rows(Connection& c, const core::Draft& draft, std::string_view payload);
StoreResult<std::optional<core::Draft>> load_draft(Connection& c, std::string_view id);
// Fills in the stored bytes of the attachments that have none; queries only when needed.
StoreResult<core::Draft> load_draft_attachment_data(Connection& c, core::Draft draft);
StoreResult<std::optional<ServerDraftCopy>> draft_server_copy(Connection& c, std::string_view id);
// Copies in drafts folders (positive UIDs) whose Message-ID starts with `prefix`
// (`length` in characters), by account and UID.
StoreResult<std::vector<ServerDraftCopy>> server_draft_uids(Connection& c, std::int64_t length,
                                                            std::string_view prefix);

// Old copies of drafts waiting to be removed from the server, kept across restarts. Keeping
// one already kept changes nothing; a copy without its place (folder, UIDVALIDITY, UID) is not
// kept, as it couldn't be told from another message.
StoreResult<void> keep_draft_copy_removals(Connection& c, std::string_view draft_id,
                                           std::span<const ServerDraftCopy> copies);
StoreResult<void> forget_draft_copy_removals(Connection& c, std::span<const ServerDraftCopy> copies);
// The account's copies waiting, by draft id, in the order they were kept.
StoreResult<std::vector<std::pair<std::string, ServerDraftCopy>>> draft_copy_removals(Connection& c,
                                                                                     std::string_view account_id);

}  // namespace qm::store
