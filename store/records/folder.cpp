/*
 * Turns rows of `folder` into Folder values and maps roles to and from their stored names. Both
 * queries end in rows_next_folder, which steps the statement and hands the current row to
 * read_folder_row. An error passes up unchanged from the first column that fails, so a caller gets
 * a whole Folder or none. The functions work on the caller's connection and open no transaction
 * themselves.
 */
#include "store/records/folder.hpp"

#include "store/db/row_values.hpp"

namespace qm::store {

// The role's value is the index, so the enumerators and folder_role_names must keep the same
// order: trash is 4 and gives "trash". The index isn't checked, so the role must be one of the
// enumerators.
std::string_view folder_role_name(FolderRole role) { return folder_role_names[static_cast<std::size_t>(role)]; }

StoreResult<FolderRole> parse_folder_role(std::string_view text) {
  // The index of the matching name is cast back to the role, so "drafts" at 2 gives
  // FolderRole::drafts.
  for (std::size_t i = 0; i < folder_role_names.size(); ++i)
    if (folder_role_names[i] == text) return static_cast<FolderRole>(i);
  return std::unexpected(StoreError::invalid("folder role " + std::string(text)));
}

namespace {

// Only the range is lenient: 4294967296 becomes 0, but a value that isn't an integer, such as 1.5,
// still fails in read_int64.
StoreResult<std::uint32_t> read_lenient_u32(const Statement& st, int column) {
  auto n = read_int64(st, column);
  if (!n) return std::unexpected(std::move(n.error()));
  return narrow_u32(*n);
}

// NULL stays absent, while a number out of range becomes a present 0, so NULL and -5 give
// different results.
StoreResult<std::optional<std::uint32_t>> read_optional_lenient_u32(const Statement& st, int column) {
  auto n = read_optional_int64(st, column);
  if (!n) return std::unexpected(std::move(n.error()));
  if (!*n) return std::nullopt;
  return std::optional<std::uint32_t>(narrow_u32(**n));
}

}  // namespace

StoreResult<Folder> read_folder_row(const Statement& st) {
  auto id = read_named(st, "id", read_text);
  if (!id) return std::unexpected(std::move(id.error()));
  auto account = read_named(st, "accountID", read_text);
  if (!account) return std::unexpected(std::move(account.error()));
  auto name = read_named(st, "name", read_text);
  if (!name) return std::unexpected(std::move(name.error()));
  auto role_text = read_named(st, "role", read_text);
  if (!role_text) return std::unexpected(std::move(role_text.error()));
  // An unknown role name fails the whole row here; it is not mapped to FolderRole::other.
  auto role = parse_folder_role(*role_text);
  if (!role) return std::unexpected(std::move(role.error()));
  auto uid_validity = read_named(st, "uidValidity", read_lenient_u32);
  if (!uid_validity) return std::unexpected(std::move(uid_validity.error()));
  auto highest_uid = read_named(st, "highestUID", read_lenient_u32);
  if (!highest_uid) return std::unexpected(std::move(highest_uid.error()));
  auto last_synced = read_named(st, "lastSyncedAt", read_optional_instant);
  if (!last_synced) return std::unexpected(std::move(last_synced.error()));
  auto history_complete = read_named(st, "historyComplete", read_bool);
  if (!history_complete) return std::unexpected(std::move(history_complete.error()));
  auto backfill_below = read_named(st, "backfillBelowUID", read_optional_lenient_u32);
  if (!backfill_below) return std::unexpected(std::move(backfill_below.error()));
  auto older_on_server = read_named(st, "olderOnServer", read_bool);
  if (!older_on_server) return std::unexpected(std::move(older_on_server.error()));
  auto display_name = read_named(st, "displayName", read_optional_text);
  if (!display_name) return std::unexpected(std::move(display_name.error()));
  // The values are matched to fields by position, so they must follow the order of declaration in
  // Folder. Swapping the two counters, or the two flags, would still compile.
  return Folder{std::move(*id),  std::move(*account), std::move(*name), *role,
                *uid_validity,   *highest_uid,        *last_synced,     *history_complete,
                *backfill_below, *older_on_server,    std::move(*display_name)};
}

// The outer result tells of failure and the inner optional of the end of the rows, so callers must
// test both before using the Folder.
StoreResult<std::optional<Folder>> rows_next_folder(Statement& st) {
  auto row = st.step();
  if (!row) return std::unexpected(StoreError(std::move(row.error())));
  if (!*row) return std::nullopt;
  auto folder = read_folder_row(st);
  if (!folder) return std::unexpected(std::move(folder.error()));
  return std::optional<Folder>(std::move(*folder));
}

StoreResult<std::vector<Folder>> folders_of_account(Connection& c, std::string_view account_id) {
  auto st = c.prepare_cached("SELECT * FROM folder WHERE accountID = ? ORDER BY name");
  if (!st) return std::unexpected(StoreError(std::move(st.error())));
  if (auto bound = st->bind(1, account_id); !bound) return std::unexpected(StoreError(std::move(bound.error())));
  std::vector<Folder> out;
  // Left only by a return: after the last row with the list, or at the first failure, which drops
  // the folders gathered so far.
  for (;;) {
    auto next = rows_next_folder(*st);
    if (!next) return std::unexpected(std::move(next.error()));
    if (!*next) return out;
    out.push_back(std::move(**next));
  }
}

StoreResult<std::optional<Folder>> folder_by_id(Connection& c, std::string_view folder_id) {
  auto st = c.prepare_cached("SELECT * FROM folder WHERE id = ?");
  if (!st) return std::unexpected(StoreError(std::move(st.error())));
  if (auto bound = st->bind(1, folder_id); !bound) return std::unexpected(StoreError(std::move(bound.error())));
  return rows_next_folder(*st);
}

}  // namespace qm::store
