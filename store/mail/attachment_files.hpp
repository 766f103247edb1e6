#pragma once
// Reading one attachment, recording where a copy was saved, and clearing the copies the
// program keeps in its own attachments folder.

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "store/records/attachment.hpp"
#include "store/db/store.hpp"

namespace qm::store {

// One attachment row, or nothing.
StoreResult<std::optional<Attachment>> attachment(Store& store, std::string_view attachment_id);

// Records the file a copy of the attachment was last saved to (no row: no change).
StoreResult<void> set_attachment_local_path(Store& store, std::string_view attachment_id, std::string_view path);

// Removes, for each saved copy, the folder holding it when that folder lies strictly inside
// the attachments folder once both are resolved (links followed); a copy directly in the
// attachments folder or anywhere else stays. Never fails; does nothing in memory.
void remove_attachment_files(const Store& store, std::span<const std::filesystem::path> paths);

}  // namespace qm::store
