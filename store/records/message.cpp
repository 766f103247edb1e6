/*
 * Produces the SELECT list for `message` rows and turns the rows of such a query back into Message
 * values, both driven by for_each_message_field so that list and reader stay in step. A statement
 * first goes through MessageColumns::resolve, which maps table order to result positions;
 * read_message_row then fills one field after another, with read_field choosing the reader from
 * the field's C++ type at compile time. The name array and both select lists are function-local
 * statics, built once and not changed afterwards.
 */
#include "store/records/message.hpp"

#include <tuple>
#include <type_traits>
#include <utility>

#include "core/unicode.hpp"
#include "store/db/row_values.hpp"

namespace qm::store {

namespace {

// A stored JSON value kept unparsed: NULL absent, any JSON present (a stored "null" too).
StoreResult<std::optional<core::json::Value>> read_json_value(const Statement& st, int column) {
  auto text = st.column_optional_text(column);
  if (!text) return std::unexpected(StoreError(std::move(text.error())));
  if (!*text) return std::nullopt;
  auto value = core::json::parse(**text);
  if (!value) return std::unexpected(StoreError(std::move(value.error())));
  return std::optional<core::json::Value>(std::move(*value));
}

// The branch order matters: the exact optional types come before the is_optional_v branch, which
// would otherwise read plain text, numbers and times as JSON. What falls through is a JSON column,
// so `authentication` takes the optional JSON reader and `to` the required one.
template <class M>
StoreResult<M> read_field(const Statement& st, int column) {
  if constexpr (std::is_same_v<M, std::string>) {
    return read_text(st, column);
  } else if constexpr (std::is_same_v<M, std::optional<std::string>>) {
    return read_optional_text(st, column);
  } else if constexpr (std::is_same_v<M, std::int64_t>) {
    return read_int64(st, column);
  } else if constexpr (std::is_same_v<M, std::optional<std::int64_t>>) {
    return read_optional_int64(st, column);
  } else if constexpr (std::is_same_v<M, bool>) {
    return read_bool(st, column);
  } else if constexpr (std::is_same_v<M, std::optional<bool>>) {
    return read_optional_bool(st, column);
  } else if constexpr (std::is_same_v<M, core::Instant>) {
    return read_instant(st, column);
  } else if constexpr (std::is_same_v<M, std::optional<core::Instant>>) {
    return read_optional_instant(st, column);
  } else if constexpr (std::is_same_v<M, std::optional<core::json::Value>>) {
    return read_json_value(st, column);
  } else if constexpr (core::json::is_optional_v<M>) {
    return read_optional_json_column<typename M::value_type>(st, column);
  } else {
    return read_json_column<M>(st, column);
  }
}

std::string build_select_columns(bool full) {
  std::string out;
  for_each_message_field([&](const auto& c, std::size_t i) {
    if (i > 0) out += ", ";
    // The alias keeps the column's name and place, so the light form still has 64 columns and
    // resolves to the same indexes as the full one.
    if (!full && (c.name == "bodyText" || c.name == "bodyHTML")) {
      out += "NULL AS ";
      out += c.name;
    } else {
      // The quotes are needed because `to` is an SQL keyword.
      out += "message.\"";
      out += c.name;
      out += '"';
    }
    return true;
  });
  return out;
}

}  // namespace

const std::array<std::string_view, message_column_count>& message_column_names() {
  static const auto names = [] {
    std::array<std::string_view, message_column_count> out{};
    for_each_message_field([&](const auto& c, std::size_t i) {
      out[i] = c.name;
      return true;
    });
    return out;
  }();
  return names;
}

const std::string& message_select_columns(bool full) {
  static const std::string full_form = build_select_columns(true);
  static const std::string light_form = build_select_columns(false);
  return full ? full_form : light_form;
}

StoreResult<MessageColumns> MessageColumns::resolve(const Statement& st) {
  const auto& names = message_column_names();
  MessageColumns out;
  const int count = st.column_count();
  // A query built on the shared list has the 64 columns first and in order; while that
  // holds no earlier column can carry the wanted name, so the first match is that one.
  std::size_t i = 0;
  for (; i < names.size() && static_cast<int>(i) < count; ++i) {
    if (!core::iequals_ascii(st.column_name(static_cast<int>(i)), names[i])) break;
    out.index[i] = static_cast<int>(i);
  }
  // Reached at the first column out of place or past the result's end. With only the first ten
  // columns selected, i is 10 here and the lookup of "fromName" fails the call.
  for (; i < names.size(); ++i) {
    auto found = st.column_index(names[i]);
    if (!found) return std::unexpected(StoreError(std::move(found.error())));
    out.index[i] = *found;
  }
  return out;
}

StoreResult<Message> read_message_row(const Statement& st, const MessageColumns& columns) {
  Message message;
  std::optional<StoreError> failure;
  for_each_message_field([&](const auto& c, std::size_t i) {
    using M = std::remove_cvref_t<decltype(message.*(c.member))>;
    auto value = read_field<M>(st, columns.index[i]);
    if (!value) {
      // The callback can only return a bool, so the error leaves through `failure`; returning
      // false ends the walk and the partly filled message is discarded.
      failure = std::move(value.error());
      return false;
    }
    message.*(c.member) = std::move(*value);
    return true;
  });
  if (failure) return std::unexpected(std::move(*failure));
  return message;
}

StoreResult<Message> read_message_row(const Statement& st) {
  auto columns = MessageColumns::resolve(st);
  if (!columns) return std::unexpected(std::move(columns.error()));
  return read_message_row(st, *columns);
}

// Resolving before the first step means a missing column is an error even when the query has no
// rows.
StoreResult<std::vector<Message>> collect_message_rows(Statement& st) {
  auto columns = MessageColumns::resolve(st);
  if (!columns) return std::unexpected(std::move(columns.error()));
  return collect_rows(st, [&](const Statement& row) { return read_message_row(row, *columns); });
}

}  // namespace qm::store
