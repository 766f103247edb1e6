/*
 * Turns columns of the current row into store values, passing database errors on as StoreError.
 * Most readers hand the column straight to the statement and convert only the error, while the
 * time readers send their number through one shared conversion, so an out-of-range date fails the
 * same way in each. Contact lists are the exception: they drop the error and come back empty.
 */
#include "store/db/row_values.hpp"

namespace qm::store {

namespace {

template <class T>
StoreResult<T> from_sql(SqlResult<T> value) {
  if (!value) return std::unexpected(StoreError(std::move(value.error())));
  return std::move(*value);
}

}  // namespace

StoreResult<core::Instant> instant_from_stored_ms(std::int64_t ms) {
  auto at = core::instant_from_ms(ms);
  if (!at) return std::unexpected(StoreError::invalid("date " + std::to_string(ms) + ": " + at.error()));
  return *at;
}

// Out-of-range values become 0 instead of wrapping: a plain cast would turn 4294967297 into 1 and
// -1 into 4294967295, and both give 0 here.
std::uint32_t narrow_u32(std::int64_t value) {
  return value >= 0 && value <= 0xFFFF'FFFF ? static_cast<std::uint32_t>(value) : 0;
}

StoreResult<int> column_named(const Statement& st, std::string_view name) { return from_sql(st.column_index(name)); }

StoreResult<std::string> read_text(const Statement& st, int column) { return from_sql(st.column_text(column)); }

StoreResult<std::optional<std::string>> read_optional_text(const Statement& st, int column) {
  return from_sql(st.column_optional_text(column));
}

StoreResult<std::int64_t> read_int64(const Statement& st, int column) { return from_sql(st.column_int64(column)); }

StoreResult<std::optional<std::int64_t>> read_optional_int64(const Statement& st, int column) {
  return from_sql(st.column_optional_int64(column));
}

StoreResult<bool> read_bool(const Statement& st, int column) { return from_sql(st.column_bool(column)); }

StoreResult<std::optional<bool>> read_optional_bool(const Statement& st, int column) {
  return from_sql(st.column_optional_bool(column));
}

StoreResult<core::Instant> read_instant(const Statement& st, int column) {
  auto ms = st.column_int64(column);
  if (!ms) return std::unexpected(StoreError(std::move(ms.error())));
  return instant_from_stored_ms(*ms);
}

StoreResult<std::optional<core::Instant>> read_optional_instant(const Statement& st, int column) {
  auto ms = st.column_optional_int64(column);
  if (!ms) return std::unexpected(StoreError(std::move(ms.error())));
  // This tests for NULL, not for zero: a stored 0 is a time and goes on to the conversion.
  if (!*ms) return std::nullopt;
  auto at = instant_from_stored_ms(**ms);
  if (!at) return std::unexpected(std::move(at.error()));
  return std::optional<core::Instant>(*at);
}

std::vector<core::Contact> read_contact_list(const Statement& st, int column) {
  auto text = st.column_optional_text(column);
  // A failed column read ends here just like NULL, so a caller cannot tell a wrong column index
  // from an empty list.
  if (!text || !*text) return {};
  auto list = core::json::read_json<std::vector<core::Contact>>(**text);
  return list ? std::move(*list) : std::vector<core::Contact>{};
}

}  // namespace qm::store
