#pragma once
// Date phrases in mail text: "Friday, 23rd of October", "Oct 23, 2026", "23.10.2026",
// "10/23", "tomorrow", "next Friday". Each phrase is found with its byte span and placed in
// time relative to a reference (the message's date) in the user's zone, never relative to
// the current time. Pure; the patterns are compiled once and shared.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.hpp"

namespace date {
class time_zone;
}

namespace qm::intel::detection {

// An instant with its civil date and time in a zone.
struct ZonedDateTime {
  core::Instant instant;
  core::LocalDateTime local;
  const date::time_zone* zone = nullptr;
};

enum class DateKind : std::uint8_t { date, weekday, relative };

// A date phrase found in a text, not yet placed in time.
struct DateCandidate {
  DateKind kind = DateKind::date;
  std::uint8_t month = 0;  // a date's month 1-12; a weekday's number 1 (Sunday) to 7 (Saturday)
  std::uint8_t day = 0;
  bool yearWritten = false;
  std::optional<std::int16_t> year;  // as written (two digits stay two digits here)
  int dayOffset = 0;                 // relative phrases: 1 for "tomorrow", else 0
  std::size_t start = 0;
  std::size_t end = 0;

  friend bool operator==(const DateCandidate&, const DateCandidate&) = default;
};

// A date placed in time, with the phrase's span in the searched text.
struct FoundDate {
  core::Instant at;
  std::size_t start = 0;
  std::size_t end = 0;
  bool dateOnly = false;  // a written calendar date, at midnight; else the reference's time of day

  friend bool operator==(const FoundDate&, const FoundDate&) = default;
};

// The civil date and time of `at` in `zone` (UTC when null); nothing when it falls outside
// the range of years -9999 to 9999.
std::optional<ZonedDateTime> timestamp_to_civil(core::Instant at, const date::time_zone* zone);

// The instant `days` calendar days after `from` in its zone at the same time of day (the
// offset in force before a transition for a time in a gap or fold); nothing out of range.
std::optional<core::Instant> add_calendar_days(const ZonedDateTime& from, std::int64_t days);

// 1-12 for a month word by its first three letters ("Sept" is 9), else nothing.
std::optional<unsigned> month_from_name(std::string_view word);

// The text of the same byte length with due-by phrases ("Due:", "due by") blanked and every
// middle dot and en dash replaced by as many spaces as it has bytes.
std::string date_regex_captures(std::string_view text);

// The date phrases of `text` in text order.
std::vector<DateCandidate> find_dates(std::string_view text);

// Places one candidate: relative days and weekdays at the reference's time of day (a
// weekday after "next " a week later), dates at midnight in the year written (a two-digit
// year written with slashes is 2000 + yy) or else the year around the reference that puts
// the date from 60 days before to 305 days after it. The second member is `dateOnly`.
std::optional<std::pair<core::Instant, bool>> resolve_weekday(const DateCandidate& candidate,
                                                              const ZonedDateTime& reference,
                                                              std::string_view text_before);

// The candidates placed one by one, skipping those that follow a transaction-date phrase
// ("Order date:", "paid on") on their line. `text` is the blanked text they were found in.
std::vector<FoundDate> find_dates_in_list(const std::vector<DateCandidate>& candidates, std::string_view text,
                                          const ZonedDateTime& reference);

// The dates of `text` relative to `reference` in `zone`, in text order; spans index `text`.
std::vector<FoundDate> parse_model_date(std::string_view text, core::Instant reference,
                                        const date::time_zone* zone);

}  // namespace qm::intel::detection
