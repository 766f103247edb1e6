#include "core/calendar_zone.hpp"

#include <unicode/ucal.h>

#include <algorithm>
#include <charconv>

#include "core/strings.hpp"
#include "core/unicode.hpp"

namespace qm::core {

namespace {

// A field of ASCII digits alone: no sign, no spaces (a "-1" hour is malformed, not an hour).
std::optional<int> number(std::string_view text) {
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  int value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// "19701025T030000" (a trailing "Z" accepted; the caller asks for it where it matters).
std::optional<LocalDateTime> local_date_time(std::string_view value) {
  value = trim(value);
  if (value.ends_with('Z')) value.remove_suffix(1);
  if (value.size() != 15 || value[8] != 'T') return std::nullopt;
  const auto year = number(value.substr(0, 4)), month = number(value.substr(4, 2)), day = number(value.substr(6, 2)),
             hour = number(value.substr(9, 2)), minute = number(value.substr(11, 2)),
             second = number(value.substr(13, 2));
  if (!year || !month || !day || !hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 59 ||
      !is_valid_date(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)))
    return std::nullopt;
  return LocalDateTime{*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day), static_cast<unsigned>(*hour),
                       static_cast<unsigned>(*minute), static_cast<unsigned>(*second)};
}

// The widest offsets any place keeps from UTC: 12 hours west, 14 hours east.
constexpr std::int64_t westmost_offset = -12 * 3600;
constexpr std::int64_t eastmost_offset = 14 * 3600;

// "+0130", "-0800", "+013015": seconds east of UTC, from 12 hours west to 14 hours east.
std::optional<std::int64_t> utc_offset(std::string_view value) {
  value = trim(value);
  if ((value.size() != 5 && value.size() != 7) || (value[0] != '+' && value[0] != '-')) return std::nullopt;
  const auto hours = number(value.substr(1, 2)), minutes = number(value.substr(3, 2));
  const auto seconds = value.size() == 7 ? number(value.substr(5, 2)) : std::optional<int>(0);
  if (!hours || !minutes || !seconds || *hours > 23 || *minutes > 59 || *seconds > 59) return std::nullopt;
  const std::int64_t total = *hours * 3600 + *minutes * 60 + *seconds;
  const std::int64_t offset = value[0] == '-' ? -total : total;
  if (offset < westmost_offset || offset > eastmost_offset) return std::nullopt;
  return offset;
}

// A local time as seconds on a naive scale (as if it were UTC), for comparing local times.
std::int64_t naive_seconds(const LocalDateTime& t) {
  return days_from_civil(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
}

unsigned days_in_month(int year, unsigned month) {
  for (unsigned day = 31; day > 28; --day) {
    if (is_valid_date(year, month, day)) return day;
  }
  return 28;
}

unsigned weekday_of(int year, unsigned month, unsigned day) {
  const std::int64_t days = days_from_civil(year, month, day);  // 1970-01-01 was a Thursday
  return static_cast<unsigned>(((days + 4) % 7 + 7) % 7);
}

constexpr std::string_view weekday_names[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

const date::time_zone* find_windows_zone(std::string_view windows_name) {
  if (windows_name.empty() || windows_name.size() > 128) return nullptr;
  std::u16string id;
  for (const char c : windows_name) {
    if (static_cast<unsigned char>(c) >= 0x80) return nullptr;  // Windows zone names are ASCII
    id.push_back(static_cast<char16_t>(c));
  }
  UChar result[128];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t length = ucal_getTimeZoneIDForWindowsID(reinterpret_cast<const UChar*>(id.data()),
                                                        static_cast<int32_t>(id.size()), nullptr, result, 128, &status);
  if (U_FAILURE(status) || length <= 0 || length >= 128) return nullptr;
  std::string iana;
  for (int32_t i = 0; i < length; ++i) iana.push_back(static_cast<char>(result[i]));
  return find_zone(iana);
}

void CalendarZones::read_rule(Observance& observance, std::string_view rule) {
  std::size_t start = 0;
  while (start <= rule.size()) {
    const std::size_t end = std::min(rule.find(';', start), rule.size());
    const std::string_view part = rule.substr(start, end - start);
    start = end + 1;
    const std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string key = upper(part.substr(0, eq));
    const std::string value = upper(trim(part.substr(eq + 1)));
    if (key == "FREQ") {
      observance.yearly = value == "YEARLY";
    } else if (key == "BYMONTH") {
      if (const auto month = number(value); month && *month >= 1 && *month <= 12) observance.month = *month;
    } else if (key == "BYDAY" && value.size() >= 2) {
      // "2SU", "-1SU", "SU" (with BYMONTHDAY, not read: taken as the first)
      const std::string_view day = std::string_view(value).substr(value.size() - 2);
      const auto found = std::find(std::begin(weekday_names), std::end(weekday_names), day);
      if (found == std::end(weekday_names)) continue;
      observance.weekday = static_cast<unsigned>(found - std::begin(weekday_names));
      const std::string_view count = std::string_view(value).substr(0, value.size() - 2);
      const bool negative = count.starts_with('-');
      const auto magnitude = count.empty() ? std::optional<int>(1)
                                           : number(count.starts_with('+') || negative ? count.substr(1) : count);
      const auto n = magnitude ? std::optional<int>(negative ? -*magnitude : *magnitude) : std::nullopt;
      if (n && *n != 0 && *n >= -5 && *n <= 5) observance.week = *n;
    } else if (key == "BYMONTHDAY") {
      // "8,9,10,11,12,13,14" with BYDAY=SU: the first Sunday on or after the 8th.
      unsigned smallest = 0;
      for (std::string_view rest = value; !rest.empty();) {
        const std::size_t comma = std::min(rest.find(','), rest.size());
        if (const auto day = number(rest.substr(0, comma)); day && *day >= 1 && *day <= 31) {
          if (smallest == 0 || static_cast<unsigned>(*day) < smallest) smallest = static_cast<unsigned>(*day);
        }
        rest.remove_prefix(std::min(comma + 1, rest.size()));
      }
      observance.month_day = smallest;
    } else if (key == "UNTIL") {
      // A date alone (not allowed with a DATE-TIME start, but some calendars write it) ends
      // the rule with that day: read as if it were 23:59:59 that day, not dropped, which would
      // let the rule run on for ever. Local like the onsets, or in UTC when a "Z" follows the
      // date ("20091231Z", a date-time that lost its time).
      const std::string_view until = trim(value);
      const std::string_view date = until.ends_with('Z') ? until.substr(0, until.size() - 1) : until;
      const bool date_only =
          date.size() == 8 && std::all_of(date.begin(), date.end(), [](char c) { return c >= '0' && c <= '9'; });
      observance.until = local_date_time(date_only ? std::string(date) + "T235959" : std::string(until));
      observance.until_utc = until.ends_with('Z');
    }
  }
}

// "19701025T030000", a list of them, a date alone (midnight), or periods ("start/end", the
// start counts).
void CalendarZones::read_dates(Observance& observance, std::string_view value) {
  for (std::string_view rest = value; !rest.empty();) {
    const std::size_t comma = std::min(rest.find(','), rest.size());
    std::string_view item = trim(rest.substr(0, comma));
    rest.remove_prefix(std::min(comma + 1, rest.size()));
    item = item.substr(0, item.find('/'));
    if (item.size() == 8) {
      if (auto at = local_date_time(std::string(item) + "T000000")) observance.dates.push_back(*at);
    } else if (auto at = local_date_time(item)) {
      observance.dates.push_back(*at);
    }
  }
}

void CalendarZones::line(std::string_view line) {
  if (iequals_ascii(line, "BEGIN:VTIMEZONE")) {
    in_zone_ = true;
    zones_.emplace_back();
    in_observance_ = false;
    return;
  }
  if (!in_zone_) return;
  if (iequals_ascii(line, "END:VTIMEZONE")) {
    in_zone_ = in_observance_ = false;
    return;
  }
  Zone& zone = zones_.back();
  if (iequals_ascii(line, "BEGIN:STANDARD") || iequals_ascii(line, "BEGIN:DAYLIGHT")) {
    in_observance_ = true;
    zone.observances.emplace_back();
    return;
  }
  if (iequals_ascii(line, "END:STANDARD") || iequals_ascii(line, "END:DAYLIGHT")) {
    in_observance_ = false;
    return;
  }
  auto property = parse_ics_content_line(line);
  if (!property) return;
  if (!in_observance_) {
    if (property->name == "TZID" && zone.tzid.empty()) zone.tzid = std::string(trim(property->value));
    return;
  }
  Observance& observance = zone.observances.back();
  if (property->name == "DTSTART") {
    observance.start = local_date_time(property->value);
  } else if (property->name == "TZOFFSETFROM") {
    observance.offset_from = utc_offset(property->value);
  } else if (property->name == "TZOFFSETTO") {
    observance.offset_to = utc_offset(property->value);
  } else if (property->name == "RRULE") {
    read_rule(observance, property->value);
  } else if (property->name == "RDATE") {
    read_dates(observance, property->value);
  }
}

// The observance in force at a local time is the one whose latest onset (a local time, as
// the definitions write it) is not after it; before every onset, the earliest observance's
// offset before its onset.
std::optional<Instant> CalendarZones::to_instant(std::string_view tzid, const LocalDateTime& local) const {
  const auto zone = std::find_if(zones_.begin(), zones_.end(), [&](const Zone& z) { return z.tzid == tzid; });
  if (zone == zones_.end()) return std::nullopt;
  const std::int64_t at = naive_seconds(local);
  struct Onset {
    std::int64_t at;
    std::int64_t from, to;
  };
  std::optional<Onset> latest, earliest;
  auto consider = [&](const Onset& onset) {
    if (onset.at <= at && (!latest || onset.at > latest->at)) latest = onset;
    if (!earliest || onset.at < earliest->at) earliest = onset;
  };
  for (const Observance& o : zone->observances) {
    if (!o.start || !o.offset_from || !o.offset_to) continue;
    const std::int64_t first = naive_seconds(*o.start);
    consider({first, *o.offset_from, *o.offset_to});  // the first onset is the start itself
    for (const LocalDateTime& date : o.dates) consider({naive_seconds(date), *o.offset_from, *o.offset_to});
    if (!o.yearly || o.month == 0 || o.week == 0) continue;
    // The onsets of the year examined and the one before; a rule that ended before them
    // still made its last change, in the year of its UNTIL or the one before.
    std::vector<int> years{local.year - 1, local.year};
    if (o.until && o.until->year < local.year - 1) years.insert(years.begin(), {o.until->year - 1, o.until->year});
    for (int year : years) {
      if (year < o.start->year) continue;
      const unsigned length = days_in_month(year, o.month);
      unsigned day = 0;
      if (o.month_day > 0 && o.week == 1) {
        const unsigned from_weekday = weekday_of(year, o.month, o.month_day);
        day = o.month_day + (o.weekday + 7 - from_weekday) % 7;
      } else if (o.week > 0) {
        const unsigned first_weekday = weekday_of(year, o.month, 1);
        day = 1 + (o.weekday + 7 - first_weekday) % 7 + 7 * static_cast<unsigned>(o.week - 1);
      } else {
        const unsigned last_weekday = weekday_of(year, o.month, length);
        const unsigned back = (last_weekday + 7 - o.weekday) % 7 + 7 * static_cast<unsigned>(-o.week - 1);
        day = back < length ? length - back : 0;
      }
      if (day < 1 || day > length) continue;
      const LocalDateTime onset{year, o.month, day, o.start->hour, o.start->minute, o.start->second};
      const std::int64_t onset_at = naive_seconds(onset);
      // An UNTIL in UTC is compared with the onset in UTC: the local onset less the offset
      // in force before it.
      const std::int64_t until_at = o.until ? naive_seconds(*o.until) + (o.until_utc ? *o.offset_from : 0) : 0;
      if (onset_at < first || (o.until && onset_at > until_at)) continue;
      consider({onset_at, *o.offset_from, *o.offset_to});
    }
  }
  std::int64_t offset = 0;
  if (latest) {
    // A local time skipped by the change (spring forward) keeps the offset before it.
    const bool in_gap = latest->to > latest->from && at < latest->at + (latest->to - latest->from);
    offset = in_gap ? latest->from : latest->to;
  } else if (earliest) {
    offset = earliest->from;
  } else {
    return std::nullopt;
  }
  return Instant{at - offset, 0};
}

}  // namespace qm::core
