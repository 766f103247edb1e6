/*
 * Lower-cases text inside SQL by passing a value's bytes to core::to_lower, once the callback has
 * been registered on the connection whose statements name it.
 */
#include "store/db/unicode_lower.hpp"

#include <string>

#include "core/unicode.hpp"

namespace qm::store {

namespace {

void unicode_lower(sqlite3_context* context, int, sqlite3_value** values) {
  if (sqlite3_value_type(values[0]) == SQLITE_NULL) return sqlite3_result_null(context);
  const auto* text = sqlite3_value_text(values[0]);
  if (!text) return sqlite3_result_error_nomem(context);
  // The byte count is read after sqlite3_value_text, because that call may convert the value: the
  // integer 12 becomes the text "12", and the length must describe that text.
  const auto length = static_cast<std::size_t>(sqlite3_value_bytes(values[0]));
  const std::string lowered = core::to_lower(std::string_view(reinterpret_cast<const char*>(text), length));
  // SQLITE_TRANSIENT makes SQLite take its own copy, which is needed because lowered is destroyed
  // when this function returns.
  sqlite3_result_text64(context, lowered.data(), lowered.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

}  // namespace

SqlResult<void> register_unicode_lower(Connection& connection) {
  // Innocuous: it reads nothing but its argument, so schema objects may use it whatever the
  // connection's trust settings.
  const int rc = sqlite3_create_function_v2(connection.handle(), std::string(unicode_lower_function).c_str(), 1,
                                            SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                            unicode_lower, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK)
    return std::unexpected(SqliteError{rc, sqlite3_extended_errcode(connection.handle()), sqlite3_errmsg(connection.handle())});
  return {};
}

}  // namespace qm::store
