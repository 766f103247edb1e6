#pragma once
// Instants, time zones and their text forms, on Howard Hinnant's date/tz with the system
// time zone database.
//
// An Instant covers -9999-01-02T01:59:59Z to 9999-12-30T22:00:00Z, the range every stored
// time must lie in; making one outside that range fails with a sentence that names the value.

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace date {
class time_zone;
}

namespace qm::core {

struct Instant {
  std::int64_t seconds = 0;  // since the Unix epoch, may be negative
  std::int32_t nanos = 0;    // 0 to 999,999,999

  static constexpr std::int64_t min_ms = -377'705'023'201'000;
  static constexpr std::int64_t max_ms = 253'402'207'200'000;
  static constexpr std::int64_t min_seconds = min_ms / 1000;
  static constexpr std::int64_t max_seconds = max_ms / 1000;

  // Milliseconds since the epoch, truncated toward zero.
  std::int64_t to_ms() const { return seconds * 1000 + nanos / 1'000'000; }

  friend auto operator<=>(const Instant&, const Instant&) = default;
};

// The instant `ms` milliseconds after the epoch; the seconds are truncated toward zero and
// the remainder becomes the nanoseconds (so -1 ms is 0 s and -1,000,000 ns).
std::expected<Instant, std::string> instant_from_ms(std::int64_t ms);
std::expected<Instant, std::string> instant_from_seconds(std::int64_t seconds, std::int32_t nanos = 0);
std::expected<Instant, std::string> add_seconds(Instant at, std::int64_t seconds);

// The current time of the system clock.
Instant now();

// RFC 3339 in UTC: "YYYY-MM-DDTHH:MM:SS" plus ".fraction" (at most nine digits, trailing
// zeros dropped) only when there is one, then "Z".
std::string format_rfc3339(Instant at);
// Accepts "Z" or a numeric offset ("+02:00"); a bare local time or a date alone fails.
std::expected<Instant, std::string> parse_rfc3339(std::string_view text);

// strftime-style formatting of the instant in UTC ("%Y%m%dT%H%M%SZ", "%Y-%m-%d").
std::string format_utc(Instant at, const char* format);

// Time zones.
// The computer's zone: TZ when set (a leading ":" ignored; an unknown name falls back),
// otherwise /etc/localtime; UTC when neither can be determined. Never null.
const date::time_zone* local_zone();
const date::time_zone* utc_zone();
// The zone of an IANA name, or null when the database has no such zone.
const date::time_zone* find_zone(std::string_view iana_name);

struct LocalDateTime {
  int year = 1970;
  unsigned month = 1, day = 1;
  unsigned hour = 0, minute = 0, second = 0;
};

// The instant of a local date and time in `zone`. In a daylight-saving gap or overlap the
// offset in force before the transition applies (a time skipped in spring lands after the
// gap; a repeated autumn time is its first occurrence). Fails on an impossible date.
std::expected<Instant, std::string> local_to_instant(const date::time_zone* zone, const LocalDateTime& local);
// The local date and time of an instant in `zone`.
LocalDateTime instant_to_local(const date::time_zone* zone, Instant at);
// The offset from UTC in seconds that `zone` has at `at`.
std::int64_t utc_offset_seconds(const date::time_zone* zone, Instant at);

// Days from civil and back (proleptic Gregorian), used where whole dates are compared.
std::int64_t days_from_civil(int year, unsigned month, unsigned day);
bool is_valid_date(int year, unsigned month, unsigned day);

}  // namespace qm::core
