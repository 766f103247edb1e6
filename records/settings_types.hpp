#pragma once
// The value types that settings files hold beyond those of the command records: calendar
// dates ("YYYY-MM-DD"), sets of texts and maps keyed by text or by date.
//
// JSON forms:
//   CalendarDate                 a string "YYYY-MM-DD" naming a real date (no 30 February)
//   std::set<std::string>        an array of strings; kept sorted by byte value, repeats merged
//   std::map<std::string, V>     an object; a key given twice keeps the last value; written in
//   std::map<CalendarDate, V>    ascending order of the keys (byte order, date order)

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/json_record.hpp"

namespace qm::api::records {

struct CalendarDate {
  int year = 1970;
  unsigned month = 1;
  unsigned day = 1;
  friend auto operator<=>(const CalendarDate&, const CalendarDate&) = default;
};

// "YYYY-MM-DD" (four-digit year 0000-9999); none for any other text or an impossible date.
std::optional<CalendarDate> parse_calendar_date(std::string_view text);
std::string format_calendar_date(CalendarDate date);
// The date `days` days later (earlier when negative); none outside years 0000-9999.
std::optional<CalendarDate> add_days(CalendarDate date, std::int64_t days);
// Today's date in the computer's time zone, at the instant given in milliseconds.
CalendarDate local_date_at(std::int64_t ms);

using TextSet = std::set<std::string>;

}  // namespace qm::api::records

namespace qm::core::json {

template <>
struct Codec<api::records::CalendarDate> {
  static Status read(api::records::CalendarDate& out, const Value& v, const ReadContext& ctx);
  static void write(Writer& w, const api::records::CalendarDate& date);
};

template <>
struct Codec<std::set<std::string>> {
  static Status read(std::set<std::string>& out, const Value& v, const ReadContext& ctx);
  static void write(Writer& w, const std::set<std::string>& set);
};

namespace detail {
inline Status read_map_key(std::string& out, const std::string& key, const Value&, const ReadContext&) {
  out = key;
  return {};
}
Status read_map_key(api::records::CalendarDate& out, const std::string& key, const Value& object,
                    const ReadContext& ctx);
inline void write_map_key(Writer& w, const std::string& key) { w.key(key); }
void write_map_key(Writer& w, const api::records::CalendarDate& key);
}  // namespace detail

template <class K, class V>
  requires(std::is_same_v<K, std::string> || std::is_same_v<K, api::records::CalendarDate>)
struct Codec<std::map<K, V>> {
  static Status read(std::map<K, V>& out, const Value& v, const ReadContext& ctx) {
    if (v.kind != Kind::object) return std::unexpected(ctx.invalid_type(v, "a map"));
    std::map<K, V> map;
    for (std::size_t m = 0; m < v.items.size(); ++m) {
      K key{};
      if (auto s = detail::read_map_key(key, v.keys[m], v, ctx); !s) return s;
      V value{};
      if (auto s = read_value(value, v.items[m], ctx); !s) return s;
      map.insert_or_assign(std::move(key), std::move(value));  // a repeated key: the last wins
    }
    out = std::move(map);
    return {};
  }
  static void write(Writer& w, const std::map<K, V>& map) {
    w.begin_object();
    for (const auto& [key, value] : map) {
      detail::write_map_key(w, key);
      write_value(w, value);
    }
    w.end_object();
  }
};

}  // namespace qm::core::json
