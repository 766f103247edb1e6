#pragma once
// Conversions that every row reader of the store shares: stored times, the lenient unsigned
// 32-bit rule, JSON columns, and a listing that reads row after row with one reader.
//
// Row readers are strict: a value that does not fit its field fails the row (and the query
// that reads it). Times are integer milliseconds since the epoch within the range of
// core::Instant; anything else fails with StoreError::Invalid "date <ms>: <reason>".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/address.hpp"
#include "core/json_record.hpp"
#include "core/time.hpp"
#include "store/db/sqlite.hpp"
#include "store/db/store.hpp"

namespace qm::store {

// The instant of stored milliseconds, or StoreError::Invalid "date <ms>: <reason>".
StoreResult<core::Instant> instant_from_stored_ms(std::int64_t ms);

// A stored 64-bit integer taken as an unsigned 32-bit value: 0 to 4294967295 as it is, any
// other value as 0 (no error). Used where a damaged counter must read as unset.
std::uint32_t narrow_u32(std::int64_t value);

// Strict readers of one column of the current row, each with StoreError::Sqlite for a
// missing column, a wrong storage class, NULL where a value is required, or text that is not
// UTF-8.
StoreResult<std::string> read_text(const Statement& st, int column);
StoreResult<std::optional<std::string>> read_optional_text(const Statement& st, int column);
StoreResult<std::int64_t> read_int64(const Statement& st, int column);
StoreResult<std::optional<std::int64_t>> read_optional_int64(const Statement& st, int column);
StoreResult<bool> read_bool(const Statement& st, int column);
StoreResult<std::optional<bool>> read_optional_bool(const Statement& st, int column);
StoreResult<core::Instant> read_instant(const Statement& st, int column);
StoreResult<std::optional<core::Instant>> read_optional_instant(const Statement& st, int column);
// A To or Cc column as its contacts; NULL or an unreadable list is empty (a damaged row is
// left out of counts rather than failing them).
std::vector<core::Contact> read_contact_list(const Statement& st, int column);

// Finds the column `name` (StoreError::Sqlite "Invalid column name: ..." when the result
// has none) and reads it with `read`, one of the readers above.
template <class Read>
auto read_named(const Statement& st, std::string_view name, Read&& read) -> decltype(read(st, 0)) {
  auto index = st.column_index(name);
  if (!index) return std::unexpected(StoreError(std::move(index.error())));
  return read(st, *index);
}

// StoreError::Sqlite "Invalid column name: ..." unless the result has a column `name`.
StoreResult<int> column_named(const Statement& st, std::string_view name);

// A JSON column read strictly as a T (StoreError::Json with the reader's text when it does
// not read); the whole text must be the one value.
template <class T>
StoreResult<T> read_json_column(const Statement& st, int column) {
  auto text = st.column_text(column);
  if (!text) return std::unexpected(StoreError(std::move(text.error())));
  auto value = core::json::read_json<T>(*text);
  if (!value) return std::unexpected(StoreError(std::move(value.error())));
  return std::move(*value);
}

// As above, NULL giving absent.
template <class T>
StoreResult<std::optional<T>> read_optional_json_column(const Statement& st, int column) {
  if (st.column_is_null(column)) return std::nullopt;
  auto value = read_json_column<T>(st, column);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<T>(std::move(*value));
}

// Runs a prepared and bound statement to the end, reading each row with `read`, which takes
// the statement and returns StoreResult<T>. The first failing step or row ends the listing
// with its error; no partial list is returned.
template <class Read>
auto collect_rows(Statement& st, Read&& read)
    -> StoreResult<std::vector<typename std::invoke_result_t<Read&, const Statement&>::value_type>> {
  using T = typename std::invoke_result_t<Read&, const Statement&>::value_type;
  std::vector<T> out;
  for (;;) {
    auto row = st.step();
    if (!row) return std::unexpected(StoreError(std::move(row.error())));
    if (!*row) return out;
    auto value = read(std::as_const(st));
    if (!value) return std::unexpected(std::move(value.error()));
    out.push_back(std::move(*value));
  }
}

// The first row read by `read`, or nothing when the statement gives no row; any further rows
// are left unread.
template <class Read>
auto first_row(Statement& st, Read&& read)
    -> StoreResult<std::optional<typename std::invoke_result_t<Read&, const Statement&>::value_type>> {
  auto row = st.step();
  if (!row) return std::unexpected(StoreError(std::move(row.error())));
  if (!*row) return std::nullopt;
  auto value = read(std::as_const(st));
  if (!value) return std::unexpected(std::move(value.error()));
  return std::move(*value);
}

}  // namespace qm::store
