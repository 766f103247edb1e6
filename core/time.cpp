/*
 * Converts between instants counted from the Unix epoch, RFC 3339 text and calendar time in a time
 * zone. An instant is cut toward zero, its seconds and nanoseconds sharing a sign, while calendar
 * work needs floored values, so the formatting and zone functions first pass through floor_parts.
 * Parsing, adding and local conversion end in instant_from_seconds, which restores the sign rule
 * and checks the range. Bad values come back as an error text, unknown zones as null, and a null
 * zone counts as UTC.
 */
#include "core/time.hpp"

#include <date/date.h>
#include <date/tz.h>

#include <cstdlib>
#include <sstream>

namespace qm::core {

namespace {

using sys_seconds = date::sys_time<std::chrono::seconds>;

// Both bounds belong to the range, as "..=" says.
std::string out_of_range(std::string_view what, std::int64_t value, std::int64_t lo, std::int64_t hi) {
  return "parameter '" + std::string(what) + "' with value " + std::to_string(value) +
         " is not in the required range of " + std::to_string(lo) + "..=" + std::to_string(hi);
}


}  // namespace

std::expected<Instant, std::string> instant_from_ms(std::int64_t ms) {
  if (ms < Instant::min_ms || ms > Instant::max_ms)
    return std::unexpected(out_of_range("Unix timestamp milliseconds", ms, Instant::min_ms, Instant::max_ms));
  // Division and remainder both cut toward zero, so the parts share a sign without further work:
  // -1500 ms gives -1 s and -500,000,000 ns.
  return Instant{ms / 1000, static_cast<std::int32_t>((ms % 1000) * 1'000'000)};
}

std::expected<Instant, std::string> instant_from_seconds(std::int64_t seconds, std::int32_t nanos) {
  // With less than a whole second here, a single carry below is enough to make the signs agree.
  if (nanos <= -1'000'000'000 || nanos >= 1'000'000'000)
    return std::unexpected(out_of_range("nanoseconds", nanos, -999'999'999, 999'999'999));
  // Seconds and nanoseconds share a sign, as an instant truncated toward zero has them.
  if (seconds > 0 && nanos < 0) {
    // 5 s and -200,000,000 ns become 4 s and 800,000,000 ns. The step goes toward zero, so it
    // cannot overflow.
    seconds -= 1;
    nanos += 1'000'000'000;
  } else if (seconds < 0 && nanos > 0) {
    // The mirror case: -5 s and 200,000,000 ns become -4 s and -800,000,000 ns.
    seconds += 1;
    nanos -= 1'000'000'000;
  }
  // Checked after the carry, since that can move the seconds. At either limit the nanoseconds
  // decide: anything beyond the exact second is outside.
  const bool below = seconds < Instant::min_seconds || (seconds == Instant::min_seconds && nanos < 0);
  const bool above = seconds > Instant::max_seconds || (seconds == Instant::max_seconds && nanos > 0);
  if (below || above)
    return std::unexpected(out_of_range("Unix timestamp seconds", seconds, Instant::min_seconds, Instant::max_seconds));
  return Instant{seconds, nanos};
}

std::expected<Instant, std::string> add_seconds(Instant at, std::int64_t seconds) {
  // Tested before adding, because signed overflow is undefined.
  if ((seconds > 0 && at.seconds > INT64_MAX - seconds) || (seconds < 0 && at.seconds < INT64_MIN - seconds))
    return std::unexpected(out_of_range("seconds", seconds, Instant::min_seconds, Instant::max_seconds));
  // The sum may differ in sign from the nanoseconds, which the callee mends: 1.5 s minus 3 s
  // arrives as -2 s and 500,000,000 ns and leaves as -1 s and -500,000,000 ns.
  return instant_from_seconds(at.seconds + seconds, at.nanos);
}

Instant now() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return Instant{ns / 1'000'000'000, static_cast<std::int32_t>(ns % 1'000'000'000)};
}

namespace {

// Floor division into whole seconds and a non-negative fraction, for calendar arithmetic.
std::pair<std::int64_t, std::int32_t> floor_parts(Instant at) {
  // -1 s and -500,000,000 ns become -2 s and 500,000,000 ns, the same moment counted forward from
  // the second before it.
  if (at.nanos < 0) return {at.seconds - 1, at.nanos + 1'000'000'000};
  return {at.seconds, at.nanos};
}

}  // namespace

// The output is in UTC, with a fraction only when there is one: 1.5 s before the epoch reads
// "1969-12-31T23:59:58.5Z".
std::string format_rfc3339(Instant at) {
  const auto [secs, frac] = floor_parts(at);
  const sys_seconds tp{std::chrono::seconds{secs}};
  const auto day = date::floor<date::days>(tp);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss<std::chrono::seconds> hms{tp - day};
  char buffer[64];
  const int year = static_cast<int>(ymd.year());
  // The sign is written apart from the digits because the width in "%04d" would count it: -5 would
  // give "-005" and not "-0005".
  int n = year < 0 ? std::snprintf(buffer, sizeof buffer, "-%04d", -year) : std::snprintf(buffer, sizeof buffer, "%04d", year);
  n += std::snprintf(buffer + n, sizeof buffer - static_cast<std::size_t>(n), "-%02u-%02uT%02d:%02d:%02d",
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                     static_cast<int>(hms.seconds().count()));
  std::string out(buffer, static_cast<std::size_t>(n));
  if (frac != 0) {
    // Nine digits keep the leading zeros: 5,000,000 ns is "005000000" and shortens to ".005". As
    // the fraction isn't zero, at least one digit survives.
    char digits[16];
    std::snprintf(digits, sizeof digits, "%09d", frac);
    std::string f(digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  out += 'Z';
  return out;
}

std::expected<Instant, std::string> parse_rfc3339(std::string_view text) {
  auto fail = [&] { return std::unexpected("invalid RFC 3339 time: \"" + std::string(text) + "\""); };
  // Reads exactly `count` ASCII digits, without sign or blank, and checks the length first, so a
  // short text fails instead of being read past its end.
  auto digits = [&](std::size_t pos, std::size_t count, int& value) {
    if (pos + count > text.size()) return false;
    value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      value = value * 10 + (text[i] - '0');
    }
    return true;
  };
  std::size_t pos = 0;
  bool negative_year = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative_year = text[0] == '-';
    pos = 1;
  }
  int year, month, day, hour, minute, second;
  // Date and time take 19 characters from the year on. Knowing they exist lets the separators
  // below be read without further length checks.
  if (!digits(pos, 4, year) || text.size() < pos + 19) return fail();
  pos += 4;
  if (text[pos] != '-' || !digits(pos + 1, 2, month) || text[pos + 3] != '-' || !digits(pos + 4, 2, day)) return fail();
  pos += 6;
  if ((text[pos] != 'T' && text[pos] != 't' && text[pos] != ' ') || !digits(pos + 1, 2, hour) || text[pos + 3] != ':' ||
      !digits(pos + 4, 2, minute) || text[pos + 6] != ':' || !digits(pos + 7, 2, second))
    return fail();
  pos += 9;
  std::int32_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t count = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits after the ninth are read but dropped, not rounded, which also keeps the value
      // within 32 bits.
      if (count < 9) nanos = nanos * 10 + (text[pos] - '0');
      ++count;
      ++pos;
    }
    if (count == 0) return fail();
    // Scales a short fraction to nanoseconds: ".5" is read as 5 and multiplied by ten eight times.
    for (std::size_t i = count; i < 9; ++i) nanos *= 10;
  }
  // An offset is required; a time without "Z" or "+hh:mm" is refused.
  if (pos >= text.size()) return fail();
  std::int64_t offset = 0;
  if (text[pos] == 'Z' || text[pos] == 'z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    int oh, om;
    if (!digits(pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' || !digits(pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return fail();
    // Positive east of Greenwich and subtracted below: "1970-01-01T02:00:00+02:00" is 7200 - 7200,
    // the epoch itself.
    offset = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return fail();
  }
  if (pos != text.size()) return fail();
  if (negative_year) year = -year;
  if (!is_valid_date(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) || hour > 23 || minute > 59 ||
      second > 60)
    return fail();
  if (second == 60) second = 59;  // a leap second reads as the last second of its minute
  // The date must have passed is_valid_date by now, as days_from_civil doesn't check it.
  const std::int64_t secs = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                            hour * 3600 + minute * 60 + second - offset;
  // A negative instant keeps seconds and nanoseconds of the same sign.
  if (secs < 0 && nanos > 0) return instant_from_seconds(secs + 1, nanos - 1'000'000'000);
  return instant_from_seconds(secs, nanos);
}

// Whole seconds only: the fraction is dropped after flooring, so half a second before the epoch
// shows as 23:59:59.
std::string format_utc(Instant at, const char* format) {
  const auto [secs, frac] = floor_parts(at);
  (void)frac;
  std::ostringstream out;
  out << date::format(format, sys_seconds{std::chrono::seconds{secs}});
  return out.str();
}

// Looked up once, and a failure is kept as null for the life of the process. Callers must allow
// for null.
const date::time_zone* utc_zone() {
  static const date::time_zone* zone = [] {
    try {
      return date::locate_zone("UTC");
    } catch (...) {
      return static_cast<const date::time_zone*>(nullptr);
    }
  }();
  return zone;
}

const date::time_zone* find_zone(std::string_view iana_name) {
  if (iana_name.empty()) return nullptr;
  try {
    // The library throws for a name it doesn't know. The zone found belongs to its database and
    // must not be deleted.
    return date::locate_zone(iana_name);
  } catch (...) {
    return nullptr;
  }
}

// Tries TZ, then the system's zone, then UTC. The answer is kept, so a later change of TZ has no
// effect.
const date::time_zone* local_zone() {
  static const date::time_zone* zone = []() -> const date::time_zone* {
    if (const char* tz = std::getenv("TZ"); tz && *tz) {
      std::string_view name(tz);
      // POSIX allows a colon before the name, as in ":Europe/Berlin"; the database knows only the
      // bare name.
      if (name.front() == ':') name.remove_prefix(1);
      if (const auto* z = find_zone(name)) return z;
    }
    try {
      if (const auto* z = date::current_zone()) return z;
    } catch (...) {
    }
    return utc_zone();
  }();
  return zone;
}

std::expected<Instant, std::string> local_to_instant(const date::time_zone* zone, const LocalDateTime& local) {
  if (!is_valid_date(local.year, local.month, local.day) || local.hour > 23 || local.minute > 59 || local.second > 59)
    return std::unexpected(std::string("invalid date or time"));
  const std::int64_t local_secs =
      days_from_civil(local.year, local.month, local.day) * 86400 + local.hour * 3600 + local.minute * 60 + local.second;
  if (!zone) zone = utc_zone();
  std::int64_t offset = 0;
  if (zone) {
    const date::local_seconds lt{std::chrono::seconds{local_secs}};
    // In Berlin 02:30 on 31 March 2024 doesn't exist. The earlier offset of one hour gives 01:30
    // UTC, which reads back as 03:30.
    const auto info = zone->get_info(lt);
    // unique: its offset; nonexistent (gap) and ambiguous (overlap): `first` is the period
    // before the transition, whose offset is the one in force before it.
    offset = info.first.offset.count();
  }
  return instant_from_seconds(local_secs - offset);
}

LocalDateTime instant_to_local(const date::time_zone* zone, Instant at) {
  const auto [secs, frac] = floor_parts(at);
  (void)frac;
  const std::int64_t local = secs + utc_offset_seconds(zone, at);
  // Rounds down for negative values too: -1 gives day -1 and leaves 86399, that is 23:59:59 of the
  // day before.
  const std::int64_t days = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
  const std::int64_t rem = local - days * 86400;
  const date::year_month_day ymd{date::sys_days{date::days{days}}};
  return LocalDateTime{static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                       static_cast<unsigned>(ymd.day()), static_cast<unsigned>(rem / 3600),
                       static_cast<unsigned>((rem % 3600) / 60), static_cast<unsigned>(rem % 60)};
}

std::int64_t utc_offset_seconds(const date::time_zone* zone, Instant at) {
  if (!zone) return 0;
  const auto [secs, frac] = floor_parts(at);
  (void)frac;
  return zone->get_info(sys_seconds{std::chrono::seconds{secs}}).offset.count();
}

// Days since 1970-01-01, negative before it. The date must be valid.
std::int64_t days_from_civil(int year, unsigned month, unsigned day) {
  return date::sys_days{date::year{year} / date::month{month} / date::day{day}}.time_since_epoch().count();
}

bool is_valid_date(int year, unsigned month, unsigned day) {
  // The limits of date::year, tested before one is built from the number.
  if (year < -32767 || year > 32767) return false;
  return (date::year{year} / date::month{month} / date::day{day}).ok();
}

}  // namespace qm::core
