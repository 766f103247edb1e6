/*
 * Replaces an unreadable database with a fresh one and carries over the rows that can still be
 * read. The old files must be renamed before Store::open runs again, or it would meet the same
 * broken file. From then on the work is best effort: a table or row that fails is left out, and
 * the caller still gets the new store. Rows travel as name and value pairs and are matched by
 * column name, so the old and new tables may differ in their columns.
 */
#include "store/records/salvage.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "store/db/statement_steps.hpp"
#include "store/records/row_records.hpp"

namespace qm::store {

namespace {

constexpr std::string_view database_name = "mail.sqlite";
// The empty suffix stands for the database file itself, so one loop covers all three files.
constexpr std::string_view companion_suffixes[] = {"", "-wal", "-shm"};
// Far more set-aside files than any folder will hold; the search for a free name ends.
constexpr int max_counter = 10000;

// For example 5 March 2024, 07:08:09 local time gives "20240305T070809". The zero padding makes
// the names sort by time.
std::string stamp_of(core::Instant now) {
  const auto local = core::instant_to_local(core::local_zone(), now);
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02u%02uT%02u%02u%02u", local.year, local.month, local.day, local.hour,
                local.minute, local.second);
  return text;
}

// Counter 1 adds nothing and counter 2 gives "mail-unopened-20240305T070809-2.sqlite", so a second
// salvage in the same second gets its own name.
std::string set_aside_name(const std::string& stamp, int counter) {
  std::string name = "mail-unopened-" + stamp;
  if (counter > 1) name += "-" + std::to_string(counter);
  return name + ".sqlite";
}

bool path_exists(const std::filesystem::path& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as existing and its name as
  // taken.
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

// No file of the set (database, "-wal", "-shm") exists under the name.
bool name_is_free(const std::filesystem::path& folder, const std::string& name) {
  for (auto suffix : companion_suffixes)
    if (path_exists(folder / (name + std::string(suffix)))) return false;
  return true;
}

// Renames without ever replacing a file that appeared in the meantime.
std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // With RENAME_NOREPLACE the kernel checks and renames in one step, and an existing target gives
  // EEXIST. A separate check could not rule out a file created in between.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  return std::error_code(errno, std::generic_category());
}

// Moves the database and its companions aside; the chosen name.
StoreResult<std::string> move_aside(const std::filesystem::path& folder, core::Instant now) {
  const std::string stamp = stamp_of(now);
  const auto database = folder / database_name;
  for (int counter = 1; counter <= max_counter; ++counter) {
    const std::string name = set_aside_name(stamp, counter);
    if (!name_is_free(folder, name)) continue;
    // The database may be absent while a "-wal" or "-shm" file remains; those are still moved, so
    // the fresh database does not start beside them.
    if (path_exists(database)) {
      auto ec = rename_no_replace(database, folder / name);
      if (ec == std::errc::file_exists) continue;  // taken between the check and the move
      if (ec) return std::unexpected(StoreError(IoError::from(ec)));
    }
    // The suffix goes after ".sqlite" because SQLite looks for the log under the database's full
    // name plus "-wal". Keeping that pairing lets the set-aside file be read together with its
    // log.
    for (auto suffix : {std::string_view("-wal"), std::string_view("-shm")}) {
      const auto from = folder / (std::string(database_name) + std::string(suffix));
      if (!path_exists(from)) continue;
      if (auto ec = rename_no_replace(from, folder / (name + std::string(suffix))); ec)
        return std::unexpected(StoreError(IoError::from(ec)));
    }
    return name;
  }
  return std::unexpected(StoreError(IoError::from(std::make_error_code(std::errc::file_exists))));
}

// Every row of `table` that can be read. A row with a value that can't be read is left
// behind alone; a damaged page ends the reading, and the rows before it are kept.
std::vector<SalvagedRow> read_rows(Connection& old, std::string_view table) {
  std::vector<SalvagedRow> rows;
  auto statement = old.prepare("SELECT * FROM \"" + std::string(table) + "\"");
  if (!statement) return rows;
  std::vector<std::string> names;
  // The names are collected once, before stepping, and serve every row.
  for (int i = 0; i < statement->column_count(); ++i) names.emplace_back(statement->column_name(i));
  for (;;) {
    auto more = statement->step();
    // A failed step and the normal end both stop the loop, and the rows gathered so far are
    // returned either way.
    if (!more || !*more) break;
    if (auto row = read_salvaged_row(*statement, names)) rows.push_back(std::move(*row));
  }
  return rows;
}

// Tries each type the variant can hold; what falls through to the last line is std::monostate,
// bound as NULL.
SqlResult<void> bind_value(Statement& statement, int index, const SalvagedValue& value) {
  if (auto n = std::get_if<std::int64_t>(&value)) return statement.bind_int64(index, *n);
  if (auto x = std::get_if<double>(&value)) {
    const int rc = sqlite3_bind_double(statement.handle(), index, *x);
    if (rc != SQLITE_OK) return std::unexpected(SqliteError{rc, rc, sqlite3_errstr(rc)});
    return {};
  }
  if (auto text = std::get_if<std::string>(&value)) return statement.bind(index, std::string_view(*text));
  if (auto bytes = std::get_if<std::vector<std::byte>>(&value)) return statement.bind_blob(index, *bytes);
  return statement.bind(index, std::nullopt);
}

const SalvagedValue* value_of(const SalvagedRow& row, const std::string& column) {
  for (const auto& [name, value] : row.values)
    if (name == column) return &value;
  return nullptr;
}

// Copies one table in one write transaction; rows that fail are skipped.
void copy_table(Connection& old, Store& store, std::string_view table) {
  auto old_columns = table_columns(old, table);
  // Leaves before any writing when the old file shows no such table, so the starter templates
  // survive in that case.
  if (!old_columns || old_columns->empty()) return;
  const auto rows = read_rows(old, table);
  (void)store.write([&](Connection& writer) -> StoreResult<void> {
    // The user's own templates (even none at all) replace the starter ones.
    if (table == "mailTemplate") {
      if (auto cleared = writer.execute("DELETE FROM mailTemplate"); !cleared)
        return std::unexpected(StoreError(cleared.error()));
    }
    auto new_columns = table_columns(writer, table);
    if (!new_columns) return std::unexpected(StoreError(new_columns.error()));
    // Only columns known to both databases are inserted. A column new to this schema is left out
    // of the statement and takes its default.
    const auto kept = retain_matching_columns(*new_columns, *old_columns);
    if (kept.empty()) return {};
    // OR IGNORE skips a row that breaks a uniqueness or NOT NULL rule instead of failing, so rows
    // already in the new table win over old ones with the same key.
    auto insert = writer.prepare("INSERT OR IGNORE INTO \"" + std::string(table) + "\" (" +
                                 fmt::format("{}", fmt::join(quote_column_names(kept), ", ")) + ") VALUES (" +
                                 steps::placeholders(kept.size()) +
                                 ")");
    if (!insert) return std::unexpected(StoreError(insert.error()));
    for (const auto& row : rows) {
      // SQLite refuses new bindings on a statement that has been stepped and not reset. Reset
      // keeps the old bindings, so the loop below binds every column again, with NULL for a
      // missing value.
      insert->reset();
      bool bound = true;
      for (std::size_t i = 0; i < kept.size() && bound; ++i) {
        const SalvagedValue* value = value_of(row, kept[i]);
        bound = bind_value(*insert, static_cast<int>(i) + 1, value ? *value : SalvagedValue{}).has_value();
      }
      // The result is dropped on purpose: one bad row must not stop the rows after it.
      if (bound) (void)insert->run();
    }
    return {};
  });
}

}  // namespace

const std::vector<std::string_view>& salvaged_tables() {
  static const std::vector<std::string_view> tables = {
      "account",         "identity",      "draft",          "draftAttachment",   "mailTemplate", "mailRule",
      "userCategory",    "blockedSender", "senderOverride", "subscriptionState", "correction",   "replyReminder"};
  return tables;
}

SqlResult<std::vector<std::string>> table_columns(Connection& connection, std::string_view table) {
  auto statement = connection.prepare("SELECT name FROM pragma_table_info('" + std::string(table) + "')");
  if (!statement) return std::unexpected(statement.error());
  std::vector<std::string> names;
  for (;;) {
    auto more = statement->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto name = statement->column_text(0);
    if (!name) return std::unexpected(name.error());
    names.push_back(std::move(*name));
  }
  return names;
}

// For example {"id", "name", "size"} against {"name", "id"} gives {"id", "name"}. The comparison
// is case-sensitive.
std::vector<std::string> retain_matching_columns(const std::vector<std::string>& names,
                                                 const std::vector<std::string>& others) {
  std::vector<std::string> kept;
  for (const auto& name : names)
    if (std::find(others.begin(), others.end(), name) != others.end()) kept.push_back(name);
  return kept;
}


std::vector<std::string> quote_column_names(const std::vector<std::string>& names) {
  std::vector<std::string> quoted;
  quoted.reserve(names.size());
  for (const auto& name : names) quoted.push_back("\"" + name + "\"");
  return quoted;
}

StoreResult<std::shared_ptr<Store>> salvage_database(const std::filesystem::path& data_folder,
                                                     const StoreError& /*failure*/, core::Instant now) {
  auto moved = move_aside(data_folder, now);
  if (!moved) return std::unexpected(std::move(moved.error()));
  auto store = Store::open(data_folder);
  if (!store) return store;
  std::error_code ec;
  const auto set_aside = std::filesystem::absolute(data_folder, ec) / *moved;
  auto old = Connection::open(set_aside.string(), SQLITE_OPEN_READONLY);
  // The fresh store is already usable, so an old file that won't open costs only the copied
  // settings.
  if (!old) return store;
  // Each table has its own write, so a failure in one does not undo those copied before it.
  for (auto table : salvaged_tables()) copy_table(**old, **store, table);
  return store;
}

StoreResult<std::shared_ptr<Store>> open_or_salvage(const std::filesystem::path& data_folder) {
  auto opened = Store::open(data_folder);
  // Errors other than an unreadable file are handed back as they are, with nothing renamed.
  if (opened || !is_unreadable_database(opened.error())) return opened;
  return salvage_database(data_folder, opened.error());
}

}  // namespace qm::store
