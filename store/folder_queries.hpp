#pragma once
// The per-folder UID bookkeeping the sync worker decides its fetches by, and the saved
// attachment files that folder and account removal delete. Each takes a connection and runs
// inside its caller's transaction. Queries about the server's messages keep to uid > 0.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "store/folder.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"

namespace qm::store {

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

}  // namespace qm::store
