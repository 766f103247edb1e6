#pragma once
// A thin RAII layer over the SQLite C API: connections, prepared statements with bound
// parameters only, and a per-connection cache of prepared statements.
//
// SQL text given to this layer is always a constant of the program; every value goes in as a
// bound parameter. A Connection is used by one thread at a time (the store's locks see to
// that; connections are opened without SQLite's own mutex).

#include <sqlite3.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/time.hpp"

namespace qm::store {

// A failing SQLite call: its result code, extended result code and SQLite's own text.
struct SqliteError {
  int code = SQLITE_ERROR;
  int extended_code = SQLITE_ERROR;
  std::string message;

  friend bool operator==(const SqliteError&, const SqliteError&) = default;
};

template <class T>
using SqlResult = std::expected<T, SqliteError>;

class Connection;

// A prepared statement. One taken from the connection's cache goes back to it (reset, its
// bindings cleared) when this object is destroyed; an uncached one is finalized. Must not
// outlive its connection.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1.
  template <std::integral I>
  SqlResult<void> bind(int index, I value) {
    return bind_int64(index, static_cast<std::int64_t>(value));
  }
  SqlResult<void> bind_int64(int index, std::int64_t value);
  // Text is stored as valid UTF-8 whatever it holds: each invalid sequence becomes U+FFFD,
  // so no writer can store a text that the strict column readers below would refuse.
  SqlResult<void> bind(int index, std::string_view text);
  SqlResult<void> bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  SqlResult<void> bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  SqlResult<void> bind(int index, std::nullopt_t);
  SqlResult<void> bind_blob(int index, std::span<const std::byte> bytes);
  // A time as integer milliseconds since the epoch (an Instant is always within the range
  // the time columns' readers accept).
  SqlResult<void> bind(int index, core::Instant at) { return bind_int64(index, at.to_ms()); }
  template <class T>
  SqlResult<void> bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind(index, std::nullopt);
  }
  // Binds the arguments to parameters 1, 2, ... in order.
  template <class... Args>
  SqlResult<void> bind_all(const Args&... args) {
    int index = 0;
    SqlResult<void> result;
    ((result = result ? bind(++index, args) : result), ...);
    return result;
  }

  // Advances: true when a row is ready, false when the statement has finished.
  SqlResult<bool> step();
  // Steps to the end, ignoring rows (for INSERT, UPDATE, DELETE and pragmas).
  SqlResult<void> run();
  void reset();

  // Column readers of the current row (columns numbered from 0). The strict ones fail on
  // NULL, on another storage class, and on text that is not UTF-8.
  int column_count() const;
  int column_type(int column) const;
  // True when `column` is one of the result's columns and holds NULL.
  bool column_is_null(int column) const;
  std::string_view column_name(int column) const;
  // The first result column whose name equals `name` without regard to ASCII case; fails
  // with "Invalid column name: " and the name when there is none. Valid once prepared.
  SqlResult<int> column_index(std::string_view name) const;
  SqlResult<std::int64_t> column_int64(int column) const;
  SqlResult<std::optional<std::int64_t>> column_optional_int64(int column) const;
  SqlResult<std::string> column_text(int column) const;
  SqlResult<std::optional<std::string>> column_optional_text(int column) const;
  std::span<const std::byte> column_blob(int column) const;
  // A boolean column: 0 false, any other integer true; NULL fails, or is absent in the
  // optional form.
  SqlResult<bool> column_bool(int column) const;
  SqlResult<std::optional<bool>> column_optional_bool(int column) const;
  // An INTEGER from 0 to 4294967295; any other integer fails with the out-of-range error.
  SqlResult<std::uint32_t> column_u32(int column) const;
  // A BLOB as owned bytes (an empty BLOB gives an empty list); NULL gives absent, any other
  // storage class fails.
  SqlResult<std::optional<std::vector<std::byte>>> column_optional_blob(int column) const;
  // A REAL; no other storage class is converted.
  SqlResult<double> column_double(int column) const;

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, Connection* cache_owner, std::string cache_key);
  SqliteError error(int rc) const;
  SqliteError column_type_error(int column) const;
  // Fails with the column-index error unless `column` is one of the result's columns.
  SqlResult<void> check_index(int column) const;

  sqlite3_stmt* stmt_ = nullptr;
  Connection* cache_owner_ = nullptr;  // set when the statement goes back to the cache
  std::string cache_key_;
};

class Connection {
 public:
  // Opens `filename` with SQLite's `flags` (SQLITE_OPEN_*). On failure nothing stays open.
  static SqlResult<std::unique_ptr<Connection>> open(const std::string& filename, int flags);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs one or more statements without parameters, ignoring their rows.
  SqlResult<void> execute(std::string_view sql);
  // An uncached statement (for SQL run once).
  SqlResult<Statement> prepare(std::string_view sql);
  // A statement from the cache, prepared on first use. Two uses of the same SQL at once get
  // two statements.
  SqlResult<Statement> prepare_cached(std::string_view sql);
  void set_cache_capacity(std::size_t capacity);
  std::size_t cached_statement_count() const { return lru_.size(); }

  // The single value of a one-row query ("PRAGMA user_version").
  SqlResult<std::int64_t> query_int64(std::string_view sql);
  SqlResult<std::string> query_text(std::string_view sql);

  // True while a transaction is open (SQLite is not in autocommit mode).
  bool in_transaction() const;
  // Resets every statement of this connection that is still running, so that COMMIT and
  // ROLLBACK are not refused (or left half done) because of them.
  void reset_running_statements();

  // The rowid of the row the last INSERT on this connection made.
  std::int64_t last_insert_rowid() const;
  // Writes `bytes` over the start of a stored BLOB (`table`.`column` of row `rowid`) in
  // place, without building the value in memory; the BLOB must be at least as long.
  SqlResult<void> write_blob(const char* table, const char* column, std::int64_t rowid,
                             std::span<const std::byte> bytes);
  // As write_blob for `size` bytes that `fill` supplies in order, a piece of at most 1 MiB
  // at a time into the span it is given: the bytes are never held whole.
  SqlResult<void> write_blob_from(const char* table, const char* column, std::int64_t rowid, std::size_t size,
                                  const std::function<void(std::span<std::byte>)>& fill);

  void set_busy_timeout(int milliseconds);
  SqliteError last_error(int rc) const;
  sqlite3* handle() const { return db_; }
  // A number no other connection of this process has or had, even one opened later at the same
  // address.
  std::uint64_t serial() const { return serial_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  static std::uint64_t next_serial();
  friend class Statement;
  void give_back(sqlite3_stmt* stmt, std::string key);

  using Entry = std::pair<std::string, sqlite3_stmt*>;
  sqlite3* db_ = nullptr;
  std::uint64_t serial_ = next_serial();
  std::size_t capacity_ = 16;
  std::list<Entry> lru_;  // most recently returned first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
};

}  // namespace qm::store
