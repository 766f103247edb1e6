/*
 * Wraps SQLite's C interface in two owning types. Connection holds the database handle and a cache
 * of prepared statements, ordered by last use; Statement holds one prepared statement and, when
 * destroyed, finalizes it or gives it back to the connection that cached it. A cached Statement
 * keeps a plain pointer to its connection, so it must be gone before the connection is. Failures
 * are returned as SqliteError values, and most column readers refuse a value of another storage
 * class where SQLite would convert it.
 */
#include "store/db/sqlite.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

#include "core/unicode.hpp"

namespace qm::store {

namespace {

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

}  // namespace

// ---- Statement

Statement::Statement(sqlite3_stmt* stmt, Connection* cache_owner, std::string cache_key)
    : stmt_(stmt), cache_owner_(cache_owner), cache_key_(std::move(cache_key)) {}

// The source is left with a null statement, which its destructor takes as nothing to do, so the
// handle is released once only.
Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      cache_owner_(std::exchange(other.cache_owner_, nullptr)),
      cache_key_(std::move(other.cache_key_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // `old` takes over the statement held so far and releases it at the end of this block, by
    // finalizing it or giving it back to its cache.
    Statement old(std::move(*this));
    stmt_ = std::exchange(other.stmt_, nullptr);
    cache_owner_ = std::exchange(other.cache_owner_, nullptr);
    cache_key_ = std::move(other.cache_key_);
  }
  return *this;
}

Statement::~Statement() {
  if (!stmt_) return;
  if (cache_owner_) {
    cache_owner_->give_back(stmt_, std::move(cache_key_));
  } else {
    sqlite3_finalize(stmt_);
  }
}

// The low byte of an extended code is the primary code: 2067, a broken UNIQUE constraint, gives
// 2067 & 0xFF = 19, the general constraint error. Without a statement there is no database handle
// to ask, and the generic text for the code is used.
SqliteError Statement::error(int rc) const {
  sqlite3* db = sqlite3_db_handle(stmt_);
  // Extended result codes are on for every connection, so `rc` is already the extended code.
  return SqliteError{rc & 0xFF, rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)};
}

SqlResult<void> Statement::bind_int64(int index, std::int64_t value) {
  if (int rc = sqlite3_bind_int64(stmt_, index, value); rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

SqlResult<void> Statement::bind(int index, std::string_view text) {
  // Holds the repaired copy until the bind call is done; SQLITE_TRANSIENT makes SQLite take its
  // own copy, so neither this nor the caller's text has to live longer. Invalid UTF-8 is repaired
  // before storing because column_text refuses it when reading.
  std::string repaired;
  if (!core::is_valid_utf8(text)) {
    repaired = core::to_valid_utf8(text);
    text = repaired;
  }
  const int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

SqlResult<void> Statement::bind(int index, std::nullopt_t) {
  if (int rc = sqlite3_bind_null(stmt_, index); rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

SqlResult<void> Statement::bind_blob(int index, std::span<const std::byte> bytes) {
  // A null pointer would bind SQL NULL, so an empty span passes a non-null pointer and is stored
  // as a BLOB of length zero.
  const int rc = sqlite3_bind_blob64(stmt_, index, bytes.empty() ? "" : static_cast<const void*>(bytes.data()),
                                     bytes.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

SqlResult<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  SqliteError e = error(rc);
  // A failed step leaves the statement needing a reset before anything else may use it.
  sqlite3_reset(stmt_);
  return std::unexpected(std::move(e));
}

// Steps to the end and drops any rows on the way, so it also suits statements that return some.
SqlResult<void> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
  }
}

void Statement::reset() { sqlite3_reset(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
int Statement::column_type(int column) const { return sqlite3_column_type(stmt_, column); }

// False for an index out of range, so that the optional readers go on to the checked reader and
// return its error, not an empty value.
bool Statement::column_is_null(int column) const {
  return column >= 0 && column < column_count() && column_type(column) == SQLITE_NULL;
}

std::string_view Statement::column_name(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return name ? std::string_view(name) : std::string_view();
}

SqliteError Statement::column_type_error(int column) const {
  return SqliteError{SQLITE_MISMATCH, SQLITE_MISMATCH,
                     std::string("Invalid column type ") + storage_class_name(column_type(column)) +
                         " at index: " + std::to_string(column) + ", name: " + std::string(column_name(column))};
}

// Compares names without regard to ASCII case. If two columns share a name, the first one wins.
SqlResult<int> Statement::column_index(std::string_view name) const {
  const int count = column_count();
  for (int i = 0; i < count; ++i)
    if (core::iequals_ascii(column_name(i), name)) return i;
  return std::unexpected(SqliteError{SQLITE_ERROR, SQLITE_ERROR, "Invalid column name: " + std::string(name)});
}

SqlResult<void> Statement::check_index(int column) const {
  if (column < 0 || column >= column_count())
    return std::unexpected(SqliteError{SQLITE_RANGE, SQLITE_RANGE, "Invalid column index: " + std::to_string(column)});
  return {};
}

SqlResult<std::int64_t> Statement::column_int64(int column) const {
  if (auto checked = check_index(column); !checked) return std::unexpected(std::move(checked.error()));
  if (column_type(column) != SQLITE_INTEGER) return std::unexpected(column_type_error(column));
  return sqlite3_column_int64(stmt_, column);
}

SqlResult<std::optional<std::int64_t>> Statement::column_optional_int64(int column) const {
  if (column_is_null(column)) return std::nullopt;
  return column_int64(column);
}

SqlResult<std::string> Statement::column_text(int column) const {
  if (auto checked = check_index(column); !checked) return std::unexpected(std::move(checked.error()));
  if (column_type(column) != SQLITE_TEXT) return std::unexpected(column_type_error(column));
  // The text is fetched before its length, because sqlite3_column_bytes then counts the UTF-8
  // form. Using that length also keeps zero bytes inside the text.
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  std::string text(data ? data : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
  if (!core::is_valid_utf8(text))
    return std::unexpected(SqliteError{
        SQLITE_MISMATCH, SQLITE_MISMATCH,
        "Invalid UTF-8 text at index: " + std::to_string(column) + ", name: " + std::string(column_name(column))});
  return text;
}

SqlResult<std::optional<std::string>> Statement::column_optional_text(int column) const {
  if (column_is_null(column)) return std::nullopt;
  return column_text(column);
}

// The span points into SQLite's memory and is valid only until the statement is stepped, reset or
// finalized. NULL and a BLOB of length zero both give an empty span; column_optional_blob tells
// them apart and returns a copy.
std::span<const std::byte> Statement::column_blob(int column) const {
  const void* data = sqlite3_column_blob(stmt_, column);
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column));
  if (!data || size == 0) return {};
  return {static_cast<const std::byte*>(data), size};
}

SqlResult<bool> Statement::column_bool(int column) const {
  auto n = column_int64(column);
  if (!n) return std::unexpected(std::move(n.error()));
  return *n != 0;
}

SqlResult<std::optional<bool>> Statement::column_optional_bool(int column) const {
  auto n = column_optional_int64(column);
  if (!n) return std::unexpected(std::move(n.error()));
  if (!*n) return std::nullopt;
  return **n != 0;
}

SqlResult<std::uint32_t> Statement::column_u32(int column) const {
  auto n = column_int64(column);
  if (!n) return std::unexpected(std::move(n.error()));
  // Accepts 0 to 4294967295; -1 or 4294967296 is an error and isn't wrapped round by the cast.
  if (*n < 0 || *n > 0xFFFF'FFFF)
    return std::unexpected(
        SqliteError{SQLITE_RANGE, SQLITE_RANGE,
                    "Integral value out of range at index " + std::to_string(column) + ": " + std::to_string(*n)});
  return static_cast<std::uint32_t>(*n);
}

SqlResult<std::optional<std::vector<std::byte>>> Statement::column_optional_blob(int column) const {
  if (auto checked = check_index(column); !checked) return std::unexpected(std::move(checked.error()));
  const int type = column_type(column);
  if (type == SQLITE_NULL) return std::nullopt;
  if (type != SQLITE_BLOB) return std::unexpected(column_type_error(column));
  const auto bytes = column_blob(column);
  return std::vector<std::byte>(bytes.begin(), bytes.end());
}

SqlResult<double> Statement::column_double(int column) const {
  if (auto checked = check_index(column); !checked) return std::unexpected(std::move(checked.error()));
  // A value stored as an integer is refused here too, not converted.
  if (column_type(column) != SQLITE_FLOAT) return std::unexpected(column_type_error(column));
  return sqlite3_column_double(stmt_, column);
}

// ---- Connection

SqlResult<std::unique_ptr<Connection>> Connection::open(const std::string& filename, int flags) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(filename.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails, and the error text belongs to it,
    // so both are read before the close. Extended codes aren't switched on yet, hence the separate
    // call for the extended one.
    SqliteError e{rc & 0xFF, db ? sqlite3_extended_errcode(db) : rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)};
    sqlite3_close_v2(db);
    return std::unexpected(std::move(e));
  }
  sqlite3_extended_result_codes(db, 1);
  return std::unique_ptr<Connection>(new Connection(db));
}

std::uint64_t Connection::next_serial() {
  // Serials start at 1 and differ across threads. Relaxed order is enough, because only the number
  // itself has to be unique.
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

Connection::~Connection() {
  for (auto& entry : lru_) sqlite3_finalize(entry.second);
  // close_v2 defers the close until statements still held elsewhere are finalized.
  sqlite3_close_v2(db_);
}

SqliteError Connection::last_error(int rc) const { return SqliteError{rc & 0xFF, rc, sqlite3_errmsg(db_)}; }

SqlResult<void> Connection::execute(std::string_view sql) {
  const std::string text(sql);  // sqlite3_exec needs a terminated string
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

SqlResult<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  // Empty SQL or a mere comment compiles without an error but yields no statement.
  if (!stmt) return std::unexpected(SqliteError{SQLITE_MISUSE, SQLITE_MISUSE, "no SQL statement"});
  return Statement(stmt, nullptr, {});
}

SqlResult<Statement> Connection::prepare_cached(std::string_view sql) {
  // A hit is taken out of the cache while in use, so asking for the same SQL again meanwhile
  // compiles a second statement and doesn't disturb the first. The list position is copied first,
  // because erasing the index entry ends `found`.
  if (auto found = index_.find(sql); found != index_.end()) {
    auto it = found->second;
    index_.erase(found);
    Statement statement(it->second, this, std::move(it->first));
    lru_.erase(it);
    return statement;
  }
  sqlite3_stmt* stmt = nullptr;
  const int rc =
      sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  if (!stmt) return std::unexpected(SqliteError{SQLITE_MISUSE, SQLITE_MISUSE, "no SQL statement"});
  return Statement(stmt, this, std::string(sql));
}

void Connection::give_back(sqlite3_stmt* stmt, std::string key) {
  // The next user must find the statement at its start and with no values left from this one.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  // If the same SQL was in use twice, the first statement returned is kept and the second is
  // finalized here. A capacity of 0 switches caching off.
  if (capacity_ == 0 || index_.contains(key)) {
    sqlite3_finalize(stmt);
    return;
  }
  lru_.emplace_front(std::move(key), stmt);
  index_.emplace(lru_.front().first, lru_.begin());
  // The back of the list was returned longest ago. With a capacity of 2, returning A, B and C in
  // turn drops A.
  while (lru_.size() > capacity_) {
    index_.erase(lru_.back().first);
    sqlite3_finalize(lru_.back().second);
    lru_.pop_back();
  }
}

void Connection::set_cache_capacity(std::size_t capacity) {
  capacity_ = capacity;
  while (lru_.size() > capacity_) {
    index_.erase(lru_.back().first);
    sqlite3_finalize(lru_.back().second);
    lru_.pop_back();
  }
}

SqlResult<std::int64_t> Connection::query_int64(std::string_view sql) {
  auto statement = prepare(sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto row = statement->step();
  if (!row) return std::unexpected(std::move(row.error()));
  // No row is an error here, so callers need a query that gives at least one. Further rows are
  // ignored, and a NULL result fails as a type mismatch.
  if (!*row) return std::unexpected(SqliteError{SQLITE_DONE, SQLITE_DONE, "Query returned no rows"});
  return statement->column_int64(0);
}

SqlResult<std::string> Connection::query_text(std::string_view sql) {
  auto statement = prepare(sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto row = statement->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(SqliteError{SQLITE_DONE, SQLITE_DONE, "Query returned no rows"});
  return statement->column_text(0);
}

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

// Resets each statement on this connection that has begun but not finished, including those that
// Statement objects still hold. Stepping one of them afterwards starts again from its first row.
void Connection::reset_running_statements() {
  for (sqlite3_stmt* stmt = sqlite3_next_stmt(db_, nullptr); stmt; stmt = sqlite3_next_stmt(db_, stmt))
    if (sqlite3_stmt_busy(stmt)) sqlite3_reset(stmt);
}

void Connection::set_busy_timeout(int milliseconds) { sqlite3_busy_timeout(db_, milliseconds); }

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

namespace {

// Writes `size` bytes over the start of a stored BLOB, a piece of at most 1 MiB at a time:
// `piece(at, n)` gives the n bytes that belong at offset `at`. sqlite3_blob_write takes an int
// count and offset; a BLOB is never longer than an int counts.
template <class Piece>
SqlResult<void> write_blob_pieces(const Connection& c, const char* table, const char* column, std::int64_t rowid,
                                  std::size_t size, Piece&& piece) {
  sqlite3_blob* blob = nullptr;
  // Opened for writing. This interface can't change a BLOB's length, so the row must already hold
  // at least `size` bytes; otherwise the write fails.
  int rc = sqlite3_blob_open(c.handle(), "main", table, column, rowid, 1, &blob);
  constexpr std::size_t chunk = std::size_t{1} << 20;
  for (std::size_t at = 0; rc == SQLITE_OK && at < size; at += chunk) {
    // A size of 2.5 MiB is written as 1, 1 and 0.5 MiB. A size of 0 skips the loop and only opens
    // and closes the BLOB.
    const std::size_t n = std::min(chunk, size - at);
    rc = sqlite3_blob_write(blob, piece(at, n), static_cast<int>(n), static_cast<int>(at));
  }
  if (rc != SQLITE_OK) {
    // Read before the close, which could replace the connection's last error.
    SqliteError e = c.last_error(rc);
    sqlite3_blob_close(blob);
    return std::unexpected(std::move(e));
  }
  // Closing can fail as well, for instance when it has to commit, so success is reported only
  // after it.
  if (rc = sqlite3_blob_close(blob); rc != SQLITE_OK) return std::unexpected(c.last_error(rc));
  return {};
}

}  // namespace

SqlResult<void> Connection::write_blob(const char* table, const char* column, std::int64_t rowid,
                                       std::span<const std::byte> bytes) {
  return write_blob_pieces(*this, table, column, rowid, bytes.size(),
                           [&](std::size_t at, std::size_t) { return bytes.data() + at; });
}

SqlResult<void> Connection::write_blob_from(const char* table, const char* column, std::int64_t rowid,
                                            std::size_t size, const std::function<void(std::span<std::byte>)>& fill) {
  // One buffer of at most 1 MiB serves all pieces, so the whole content is never in memory at
  // once. `fill` is called in offset order and must fill its entire span, or bytes of the piece
  // before would be written again.
  std::vector<std::byte> piece(std::min(size, std::size_t{1} << 20));
  return write_blob_pieces(*this, table, column, rowid, size, [&](std::size_t, std::size_t n) {
    fill(std::span(piece).first(n));
    return piece.data();
  });
}

}  // namespace qm::store
