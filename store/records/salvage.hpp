#pragma once
// Start-up's way past a "mail.sqlite" that SQLite cannot read as a database: the file is
// set aside under a new name (never deleted, never opened again by the program), a fresh
// database takes its place, and what the servers can't give back (accounts, identities,
// drafts with their attachment bytes, templates, rules and the user's other settings) is
// copied across. Mail itself is fetched again by sync.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.hpp"
#include "store/db/store.hpp"

namespace qm::store {

// The tables copied, in copying order (a table comes after those its rows refer to).
const std::vector<std::string_view>& salvaged_tables();

// Store::open; when it fails because the file is corrupt or not a database, the salvage
// below, whose store is then the result. A newer, locked or otherwise failing database is
// never touched.
StoreResult<std::shared_ptr<Store>> open_or_salvage(const std::filesystem::path& data_folder);

// Sets "mail.sqlite" (with its "-wal" and "-shm" files) aside as
// "mail-unopened-YYYYMMDDTHHMMSS[-N].sqlite" (local time of `now`), opens a fresh store and
// copies the settings tables into it. `failure` is the error of the first open, which the
// caller has checked with is_unreadable_database; it is not used further.
StoreResult<std::shared_ptr<Store>> salvage_database(const std::filesystem::path& data_folder,
                                                     const StoreError& failure, core::Instant now = core::now());

// The column names of `table` in declared order; empty when there is no such table.
// `table` is one of the program's own table names.
SqlResult<std::vector<std::string>> table_columns(Connection& connection, std::string_view table);
// The names of `names` that also occur (exactly) in `others`, in the order of `names`.
std::vector<std::string> retain_matching_columns(const std::vector<std::string>& names,
                                                 const std::vector<std::string>& others);
// Each name inside double quotes.
std::vector<std::string> quote_column_names(const std::vector<std::string>& names);

}  // namespace qm::store
