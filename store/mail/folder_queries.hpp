#pragma once
// The per-folder UID bookkeeping the sync worker decides its fetches by, and the saved
// attachment files that folder and account removal delete. Each takes a connection and runs
// inside its caller's transaction. Queries about the server's messages keep to uid > 0.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <variant>
#include <string_view>
#include <vector>

#include "store/records/folder.hpp"
#include "store/db/sqlite.hpp"
#include "store/db/store.hpp"

namespace qm::store {

// An inclusive range of IMAP UIDs, first <= last.
struct UidRange {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  friend bool operator==(const UidRange&, const UidRange&) = default;
};
// The messages a vanished-message check covers: the stored ones in a range, or listed UIDs.
using UidSelection = std::variant<UidRange, std::vector<std::uint32_t>>;

using UidSet = std::set<std::uint32_t>;

// The given UIDs that are stored in the folder; asked 500 at a time, none for an empty list.
StoreResult<UidSet> folder_uids_in(Connection& c, std::string_view folder_id, std::span<const std::uint32_t> uids);
// {lowest, highest} server UID of the folder, or nothing.
StoreResult<std::optional<UidRange>> folder_uid_bounds(Connection& c, std::string_view folder_id);
// The span of the newest `limit` server UIDs, or nothing.
StoreResult<std::optional<UidRange>> newest_folder_uids(Connection& c, std::string_view folder_id,
                                                       std::uint32_t limit);
// {mark, highest} when the backfill mark lies above the lowest stored UID and at or below the
// highest; otherwise the whole stored range; nothing when the folder has no server UID.
StoreResult<std::optional<UidRange>> folder_backfill_below(Connection& c, std::string_view folder_id);
// Stored server UIDs below the backfill mark, ascending; empty without a mark.
StoreResult<std::vector<std::uint32_t>> uids_below_backfill(Connection& c, std::string_view folder_id);
// Server UIDs of the folder carrying a pending action (a damaged uid is skipped).
StoreResult<UidSet> folder_pending_uids(Connection& c, std::string_view folder_id);
// Stored UIDs of the range without a pending action.
StoreResult<std::vector<std::uint32_t>> folder_uids_in_range(Connection& c, std::string_view folder_id,
                                                             UidRange range);

enum class AttachmentPathScope : std::uint8_t { folder, account };
// The saved attachment copies of one folder's or one account's messages.
StoreResult<std::vector<std::filesystem::path>> attachment_local_paths(Connection& c, AttachmentPathScope scope,
                                                                       std::string_view id);


// The account's folders by name (byte order); empty when it has none.
StoreResult<std::vector<Folder>> folders(Store& store, std::string_view account_id);
// One folder, or nothing when there is no such row.
StoreResult<std::optional<Folder>> folder(Store& store, std::string_view folder_id);
// Every row of the folder, local copies of sent mail included.
StoreResult<std::int64_t> folder_message_count(Store& store, std::string_view folder_id);
// Deletes the selected messages the server no longer has (`server_uids`), 100 per write
// transaction, never one with a pending action. Batches committed before a failing one
// stay deleted. The number of rows deleted.
StoreResult<std::int64_t> remove_vanished_uids(Store& store, std::string_view folder_id, const UidSelection& selection,
                                               const std::set<std::uint32_t>& server_uids);

}  // namespace qm::store
