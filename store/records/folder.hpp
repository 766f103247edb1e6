#pragma once
// A stored mailbox of an account (one row of `folder`) with its role and the sync state the
// sync worker resumes from, and the stored names of folder roles.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_record.hpp"
#include "core/time.hpp"
#include "store/db/sqlite.hpp"
#include "store/db/store.hpp"

namespace qm::store {

// What a folder is for. The IMAP client decides it; the store only keeps it, as the name
// (lower case), which the store's SQL also compares with literally.
enum class FolderRole : std::uint8_t { inbox, sent, drafts, archive, trash, junk, other };

inline constexpr std::array<std::string_view, 7> folder_role_names{"inbox", "sent", "drafts", "archive",
                                                                   "trash", "junk", "other"};

// The stored name of a role; every writer of `folder`.`role` stores exactly this.
std::string_view folder_role_name(FolderRole role);

// The role whose name equals `text` exactly; otherwise StoreError::Invalid "folder role "
// followed by the text ("Inbox" and "" fail).
StoreResult<FolderRole> parse_folder_role(std::string_view text);

struct Folder {
  std::string id;  // account id, "/", mailbox name
  std::string accountID;
  std::string name;  // the mailbox name as the server gives it
  FolderRole role = FolderRole::other;
  std::uint32_t uidValidity = 0;  // 0 until one is recorded
  std::uint32_t highestUID = 0;
  std::optional<core::Instant> lastSyncedAt;
  bool historyComplete = false;
  std::optional<std::uint32_t> backfillBelowUID;  // absent until fetching older mail began
  bool olderOnServer = true;
  // The name as the user sees it, as the server's last listing gave it (decoded, without the
  // personal namespace's prefix, "/" between levels); absent until the folder is next listed.
  std::optional<std::string> displayName;

  friend bool operator==(const Folder&, const Folder&) = default;
};

// Reads the current row of a query that selects all of `folder`'s columns, each found by
// name, in field order; the first failing column ends the read. The three UID counters take
// a stored value outside 0 to 4294967295 as 0, without an error.
StoreResult<Folder> read_folder_row(const Statement& st);

// One step of a folder listing: the next row's Folder, or nothing after the last row.
StoreResult<std::optional<Folder>> rows_next_folder(Statement& st);

// "SELECT * FROM folder WHERE accountID = ? ORDER BY name": the account's folders by name in
// byte order. One unreadable row fails the whole listing.
StoreResult<std::vector<Folder>> folders_of_account(Connection& c, std::string_view account_id);

// "SELECT * FROM folder WHERE id = ?"; nothing when there is no such folder.
StoreResult<std::optional<Folder>> folder_by_id(Connection& c, std::string_view folder_id);

}  // namespace qm::store

template <>
struct qm::core::json::Enum<qm::store::FolderRole> {
  static constexpr auto names = qm::store::folder_role_names;
};
