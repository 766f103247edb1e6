#pragma once
// Test helpers that write whole message records: every column of a Message, and a small
// sample message. Test code only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/json_record.hpp"
#include "store/db/test_support.hpp"
#include "store/records/message.hpp"

namespace qm::store::testing {

// An optional field kept as JSON text.
template <class M>
inline constexpr bool is_optional_json = false;
template <class T>
inline constexpr bool is_optional_json<std::optional<T>> =
    core::json::RecordType<T> || std::is_same_v<T, std::vector<std::string>>;

// Binds one field of a Message as its column stores it.
template <class M>
SqlResult<void> bind_message_field(Statement& st, int index, const M& value) {
  namespace json = core::json;
  if constexpr (std::is_same_v<M, std::optional<json::Value>>) {
    if (!value) return st.bind(index, std::nullopt);
    json::Writer w;
    json::write_tree(w, *value);
    return st.bind(index, w.text());
  } else if constexpr (std::is_same_v<M, std::vector<core::Contact>>) {
    return st.bind(index, json::write_json(value));
  } else if constexpr (is_optional_json<M>) {
    return value ? st.bind(index, json::write_json(*value)) : st.bind(index, std::nullopt);
  } else {
    return st.bind(index, value);
  }
}

// Inserts `m` with every one of its 64 columns (the JSON columns as their compact text); a
// `seq` of 0 lets the database number the row.
inline StoreResult<void> insert_message_record(Connection& c, const Message& m) {
  static const std::string sql = [] {
    std::string names;
    std::string marks;
    for (std::string_view name : message_column_names()) {
      names += (names.empty() ? "\"" : ", \"") + std::string(name) + "\"";
      marks += marks.empty() ? "?" : ", ?";
    }
    return "INSERT INTO message (" + names + ") VALUES (" + marks + ")";
  }();
  auto st = c.prepare_cached(sql);
  if (!st) return std::unexpected(StoreError(st.error()));
  SqlResult<void> bound;
  for_each_message_field([&](const auto& field, std::size_t i) {
    const int index = static_cast<int>(i) + 1;
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(field)>, MessageField<std::int64_t>>)
      if (field.member == &Message::seq && m.seq == 0) return (bound = st->bind(index, std::nullopt)).has_value();
    bound = bind_message_field(*st, index, m.*(field.member));
    return bound.has_value();
  });
  if (!bound) return std::unexpected(StoreError(bound.error()));
  if (auto ran = st->run(); !ran) return std::unexpected(StoreError(ran.error()));
  return {};
}

// A message of account A1 in folder A1/INBOX with the given id, thread and date, UID from
// the id's digits; every other field empty or false.
inline Message sample_message(std::string_view id, std::string_view thread, std::int64_t date_ms,
                              std::string_view folder = "A1/INBOX", std::int64_t uid = 0) {
  Message m;
  m.id = id;
  m.accountID = "A1";
  m.folderID = folder;
  m.uid = uid;
  m.threadID = thread;
  m.subject = "Subject " + std::string(id);
  m.fromName = "Ann";
  m.fromAddress = "ann@example.com";
  m.date = *core::instant_from_ms(date_ms);
  m.categoryID = "primary";
  return m;
}

}  // namespace qm::store::testing
