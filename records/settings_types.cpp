/*
 * Converts calendar dates to and from text and day counts, and reads and writes dates, date keys
 * and text sets as JSON. A date as a JSON value and a date as a map key share parse_calendar_date
 * and format_calendar_date, so both take and give the same form. The readers build their result in
 * a local and assign `out` last, so a failed read leaves the caller's value as it was.
 */
#include "records/settings_types.hpp"

#include <cstdio>

#include "core/time.hpp"

namespace qm::api::records {

namespace {

// Days from 1970-01-01 back to a civil date (proleptic Gregorian), the inverse of
// core::days_from_civil.
CalendarDate civil_from_days(std::int64_t z) {
  // Moves day 0 to 1 March of year 0, so a leap day is the last day of its year. Day 0
  // (1970-01-01) becomes 719468: era 4, doe 135080, yoe 369, doy 306, mp 10, which gives day 1,
  // month 1 and, from y = 1969, the year 1970.
  z += 719468;
  // Division truncates toward zero, so negative values are shifted first to round down: -1 gives
  // era -1 and doe 146096, never a negative day.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next civil one.
  return {static_cast<int>(m <= 2 ? y + 1 : y), m, d};
}

}  // namespace

std::optional<CalendarDate> parse_calendar_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  // Returns -1 at the first character that is not a digit, which no run of digits can give; signs
  // and blanks are refused too.
  auto number = [&](std::size_t pos, std::size_t count) -> int {
    int value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
      if (text[i] < '0' || text[i] > '9') return -1;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  const int year = number(0, 4), month = number(5, 2), day = number(8, 2);
  if (year < 0 || month < 0 || day < 0) return std::nullopt;
  const CalendarDate date{year, static_cast<unsigned>(month), static_cast<unsigned>(day)};
  if (!core::is_valid_date(date.year, date.month, date.day)) return std::nullopt;
  return date;
}

std::string format_calendar_date(CalendarDate date) {
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", date.year, date.month, date.day);
  return text;
}

std::optional<CalendarDate> add_days(CalendarDate date, std::int64_t days) {
  const CalendarDate out = civil_from_days(core::days_from_civil(date.year, date.month, date.day) + days);
  // Keeps the result within the four digits that format_calendar_date and parse_calendar_date
  // share.
  if (out.year < 0 || out.year > 9999) return std::nullopt;
  return out;
}

CalendarDate local_date_at(std::int64_t ms) {
  auto at = core::instant_from_ms(ms);
  // An instant that can't be made from `ms` is replaced by the default one, so a date always comes
  // back.
  const auto local = core::instant_to_local(core::local_zone(), at ? *at : core::Instant{});
  return {local.year, local.month, local.day};
}

}  // namespace qm::api::records

namespace qm::core::json {

Status Codec<api::records::CalendarDate>::read(api::records::CalendarDate& out, const Value& v,
                                               const ReadContext& ctx) {
  static constexpr std::string_view expecting = "a date in the form YYYY-MM-DD";
  if (v.kind != Kind::string) return std::unexpected(ctx.invalid_type(v, expecting));
  auto date = api::records::parse_calendar_date(v.string);
  if (!date) return std::unexpected(ctx.invalid_value(v, expecting));
  out = *date;
  return {};
}

void Codec<api::records::CalendarDate>::write(Writer& w, const api::records::CalendarDate& date) {
  w.string(api::records::format_calendar_date(date));
}

Status Codec<std::set<std::string>>::read(std::set<std::string>& out, const Value& v, const ReadContext& ctx) {
  if (v.kind != Kind::array) return std::unexpected(ctx.invalid_type(v, "a sequence"));
  std::set<std::string> set;
  for (const Value& item : v.items) {
    std::string text;
    if (auto s = read_string(text, item, ctx); !s) return s;
    // Repeats merge here: ["b","a","b"] is written back as ["a","b"].
    set.insert(std::move(text));
  }
  out = std::move(set);
  return {};
}

void Codec<std::set<std::string>>::write(Writer& w, const std::set<std::string>& set) {
  w.begin_array();
  for (const std::string& text : set) w.string(text);
  w.end_array();
}

namespace detail {

Status read_map_key(api::records::CalendarDate& out, const std::string& key, const Value& object,
                    const ReadContext& ctx) {
  auto date = api::records::parse_calendar_date(key);
  if (!date) {
    // The key arrives as bare text, so a string value is built around it for the error, with the
    // object's end as its position.
    Value found;
    found.kind = Kind::string;
    found.string = key;
    found.end = object.end;
    return std::unexpected(ctx.invalid_value(found, "a date in the form YYYY-MM-DD"));
  }
  out = *date;
  return {};
}

void write_map_key(Writer& w, const api::records::CalendarDate& key) {
  w.key(api::records::format_calendar_date(key));
}

}  // namespace detail

}  // namespace qm::core::json
