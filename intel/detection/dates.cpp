#include "intel/detection/dates.hpp"

#include <algorithm>
#include <array>

#include <date/date.h>

#include "core/regex.hpp"
#include "core/unicode.hpp"
#include "intel/text_scan.hpp"

namespace qm::intel::detection {
namespace {

using core::Regex;

// Capture groups of the date pattern, in the order the alternatives open them.
enum Group : std::size_t {
  ad = 1, am, ay,   // day before month
  bm, bd, by,       // month before day
  iy, im, id,       // ISO
  pd, pm, py,       // dotted
  hd, hm, hy,       // hyphen
  sd, sm, sy,       // slash
  rel, wf, wa,
};

const Regex& date_pattern() {
  static const Regex re([] {
    const std::string ord = "(?:st|nd|rd|th)?";
    const std::string year = "(?:19|20)\\d{2}";
    const std::string weekdays =
        "monday|tuesday|wednesday|thursday|friday|saturday|sunday|mon|tues|tue|wed|thurs|thur|thu|fri|sat|sun";
    const std::string months =
        "january|february|march|april|(?-i:May)|june|july|august|september|october|november|december|jan|feb|mar|"
        "apr|jun|jul|aug|sept|sep|oct|nov|dec";
    const std::array<std::string, 9> alternatives{
        "(?:(?:" + weekdays + ")\\.?,?\\s+(?:the\\s+)?)?(?P<ad>\\d{1,2})" + ord + "\\s+(?:of\\s+)?(?P<am>" +
            months + ")\\.?(?:,?\\s+(?P<ay>" + year + "))?\\b",
        "(?:(?:" + weekdays + ")\\.?,?\\s+)?(?P<bm>" + months + ")\\.?\\s+(?P<bd>\\d{1,2})" + ord +
            "(?:,?\\s+(?P<by>" + year + "))?\\b",
        "(?P<iy>" + year + ")-(?P<im>\\d{1,2})-(?P<id>\\d{1,2})\\b",
        "(?P<pd>\\d{1,2})\\.(?P<pm>\\d{1,2})\\.(?P<py>" + year + "|\\d{2})\\b",
        "(?P<hd>\\d{1,2})-(?P<hm>\\d{1,2})-(?P<hy>" + year + "|\\d{2})\\b",
        "(?P<sd>\\d{1,2})/(?P<sm>\\d{1,2})(?:/(?P<sy>" + year + "|\\d{2}))?\\b",
        "(?P<rel>today|tonight|tomorrow)\\b",
        "(?P<wf>monday|tuesday|wednesday|thursday|friday|saturday|sunday)\\b",
        "(?P<wa>(?-i:Mon|Tues|Tue|Wed|Thurs|Thur|Thu|Fri|Sat|Sun))\\b",
    };
    // Every alternative starts at a word boundary: tested once for all of them, not once per
    // alternative at every position of the text (which doubled the cost of a scan).
    std::string pattern = "(?i)\\b(?:";
    for (std::size_t i = 0; i < alternatives.size(); ++i) {
      if (i) pattern += '|';
      pattern += alternatives[i];
    }
    pattern += ')';
    return pattern;
  }());
  return re;
}

const Regex& transaction_date_pattern() {
  static const Regex re(
      "(?i)\\b(?:(?:transaction|txn|statement|order|invoice|purchase|receipt|issue|posting|booking|request)\\s+date|"
      "(?:dated|paid on|debited on|credited on|issued on|sent on|posted on|placed on|ordered on|purchased on|"
      "received on|booked on|made on|done on))\\s*[:\\-]?\\s*(?:on\\s+)?$");
  return re;
}

const Regex& due_pattern() {
  static const Regex re("(?i)\\bdue\\b:?\\s*(?:by\\b\\s*)?");
  return re;
}

// A run of decimal digits of any script as a number no larger than `max`.
std::optional<unsigned> read_number(std::string_view digits, unsigned max) {
  if (digits.empty()) return std::nullopt;
  unsigned value = 0;
  std::size_t pos = 0;
  while (pos < digits.size()) {
    const auto d = decimal_digit_value(core::decode_utf8(digits, pos));
    if (!d) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(*d);
    if (value > max) return std::nullopt;
  }
  return value;
}

// The character just before `pos` (nothing at the start).
std::optional<char32_t> char_before(std::string_view text, std::size_t pos) {
  if (pos == 0) return std::nullopt;
  std::size_t begin = pos - 1;
  while (begin > 0 && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80 && pos - begin < 4) --begin;
  std::size_t p = begin;
  return core::decode_utf8(text, p);
}

bool is_numeric_separator(char32_t c) { return c == U'-' || c == U'.' || c == U'/' || c == U':'; }

unsigned weekday_number(std::string_view word) {
  static constexpr std::array<std::string_view, 7> names{"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
  const std::string lowered = lower(word);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (lowered.starts_with(names[i])) return static_cast<unsigned>(i + 1);
  }
  return 0;
}

// 0 = Sunday.
unsigned weekday_of(std::int64_t days_since_epoch) {
  const std::int64_t w = (days_since_epoch + 4) % 7;
  return static_cast<unsigned>(w < 0 ? w + 7 : w);
}

std::optional<DateCandidate> numeric_candidate(const core::RegexMatch& m, std::size_t d, std::size_t mo,
                                               std::size_t y) {
  const std::string_view text = m.subject;
  if (const auto before = char_before(text, m.start()); before && is_numeric_separator(*before)) return std::nullopt;
  if (m.end() < text.size()) {
    std::size_t pos = m.end();
    const char32_t after = core::decode_utf8(text, pos);
    if (is_numeric_separator(after) && pos < text.size()) {
      if (decimal_digit_value(core::decode_utf8(text, pos))) return std::nullopt;
    }
  }
  const auto first = read_number(m.group(d), 255);
  const auto second = read_number(m.group(mo), 255);
  if (!first || !second) return std::nullopt;
  unsigned day = *first;
  unsigned month = *second;
  if (month < 1 || month > 12 || day < 1 || day > 31) {
    std::swap(day, month);
    if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  }
  DateCandidate c;
  c.day = static_cast<std::uint8_t>(day);
  c.month = static_cast<std::uint8_t>(month);
  if (m.has_group(y)) {
    const auto year = read_number(m.group(y), 9999);
    if (!year) return std::nullopt;
    c.year = static_cast<std::int16_t>(*year);
  }
  return c;
}

std::optional<DateCandidate> word_candidate(const core::RegexMatch& m, std::size_t d, std::size_t mo,
                                            std::size_t y) {
  const auto month = month_from_name(m.group(mo));
  const auto day = read_number(m.group(d), 255);
  if (!month || !day) return std::nullopt;
  DateCandidate c;
  c.month = static_cast<std::uint8_t>(*month);
  c.day = static_cast<std::uint8_t>(*day);
  if (m.has_group(y)) {
    const auto year = read_number(m.group(y), 9999);
    if (!year) return std::nullopt;
    c.year = static_cast<std::int16_t>(*year);
  }
  return c;
}

// Whether a match of the date pattern writes its year: a four-digit year ("2026", in any
// of the forms), or the two-digit year of a slashed date ("23/10/26"); the two-digit year
// of a dotted or hyphenated date ("23.10.26") does not count. Read from the groups: a year
// group is the only run of four digits a match can hold, and it always stands between word
// boundaries.
bool year_written(const core::RegexMatch& m) {
  const auto four_digits = [&](std::size_t g) {
    const std::string_view y = m.group(g);
    return y.size() > 2 && (y.starts_with("19") || y.starts_with("20"));
  };
  return m.has_group(ay) || m.has_group(by) || m.has_group(iy) || m.has_group(sy) ||
         (m.has_group(py) && four_digits(py)) || (m.has_group(hy) && four_digits(hy));
}

std::optional<DateCandidate> candidate_of(const core::RegexMatch& m) {
  std::optional<DateCandidate> c;
  if (m.has_group(am)) {
    c = word_candidate(m, ad, am, ay);
  } else if (m.has_group(bm)) {
    if (m.end() < m.subject.size() && m.subject[m.end()] == ':') return std::nullopt;
    c = word_candidate(m, bd, bm, by);
  } else if (m.has_group(iy)) {
    const auto year = read_number(m.group(iy), 9999);
    const auto month = read_number(m.group(im), 255);
    const auto day = read_number(m.group(id), 255);
    if (!year || !month || !day) return std::nullopt;
    c = DateCandidate{};
    c->year = static_cast<std::int16_t>(*year);
    c->month = static_cast<std::uint8_t>(*month);
    c->day = static_cast<std::uint8_t>(*day);
  } else if (m.has_group(pd)) {
    c = numeric_candidate(m, pd, pm, py);
  } else if (m.has_group(hd)) {
    c = numeric_candidate(m, hd, hm, hy);
  } else if (m.has_group(sd)) {
    c = numeric_candidate(m, sd, sm, sy);
  } else if (m.has_group(rel)) {
    c = DateCandidate{};
    c->kind = DateKind::relative;
    c->dayOffset = starts_with_ascii_ci(m.group(rel), "tomorrow") ? 1 : 0;
  } else if (m.has_group(wf) || m.has_group(wa)) {
    const unsigned weekday = weekday_number(m.has_group(wf) ? m.group(wf) : m.group(wa));
    if (weekday == 0) return std::nullopt;
    c = DateCandidate{};
    c->kind = DateKind::weekday;
    c->month = static_cast<std::uint8_t>(weekday);
  }
  if (!c) return std::nullopt;
  c->start = m.start();
  c->end = m.end();
  c->yearWritten = year_written(m);
  return c;
}

// A character the transaction-date pattern's \s may match. A superset is safe (it only
// widens the search below); White_Space plus the characters older Unicode tables or the
// pattern library's own sets also count as spaces.
bool may_be_regex_space(char32_t c) {
  return core::is_white_space(c) || c == U'\u0085' || c == U'\u180E' || c == U'\u200B' || c == U'\uFEFF';
}

// A character the phrase's words may match caselessly: an ASCII letter, the Kelvin sign
// (k), the long s (s) or the dotted and dotless I.
bool may_be_phrase_letter(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || c == U'\u212A' || c == U'\u017F' ||
         c == U'\u0130' || c == U'\u0131';
}

// The most characters other than white space that a match of the transaction-date pattern
// holds: "transaction" and "date" (15), then ":" or "-" and "on".
constexpr std::size_t transaction_phrase_max_marks = 18;

// The earliest place a match of the transaction-date pattern ending at `end` can start, no
// earlier than `line_start`. Such a match holds only white space, letters, ":" and "-", and
// at most `transaction_phrase_max_marks` characters other than white space, so the search
// may start after the last character before `end` it cannot hold. A long line of dates thus
// costs each date a search over its own phrase, not over the whole window before it.
std::size_t earliest_transaction_phrase_start(std::string_view text, std::size_t line_start, std::size_t end) {
  std::size_t marks = 0;
  std::size_t tail = end;
  while (tail > line_start) {
    std::size_t begin = tail - 1;
    while (begin > line_start && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80 && tail - begin < 4) --begin;
    std::size_t pos = begin;
    const char32_t c = core::decode_utf8(text, pos);
    // Bytes that are no whole character are matched by nothing.
    if (pos != tail) break;
    if (!may_be_regex_space(c)) {
      if (!may_be_phrase_letter(c) && c != U':' && c != U'-') break;
      if (++marks > transaction_phrase_max_marks) break;
    }
    tail = begin;
  }
  return tail;
}

// Whether the line ending at `end` ends with a transaction-date phrase ("Order date:",
// "paid on"). Only the last stretch of the line is searched, so a long line of dates costs
// each date a bounded look back: the phrase, with the white space and ":" or "-" around it,
// must lie within `transaction_phrase_window` bytes before the date (white space right
// before the date not counted). The characters before the stretch still count for "\b".
constexpr std::size_t transaction_phrase_window = 256;

bool follows_transaction_phrase(std::string_view text, std::size_t line_start, std::size_t end) {
  std::size_t tail = end;
  while (tail > line_start) {
    std::size_t begin = tail - 1;
    while (begin > line_start && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80 && tail - begin < 4) --begin;
    std::size_t pos = begin;
    if (!is_regex_space(core::decode_utf8(text, pos)) || pos != tail) break;
    tail = begin;
  }
  std::size_t from = tail > line_start + transaction_phrase_window ? tail - transaction_phrase_window : line_start;
  from = std::max(from, earliest_transaction_phrase_start(text, line_start, end));
  while (from < tail && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
  const std::string_view line_so_far = text.substr(0, end);
  // The search starts at `from` but may look at the characters before it for "\b"; a line
  // break before `line_start` is no word character, just as the start of a line is not.
  return transaction_date_pattern().find(line_so_far, from).has_value();
}

// Whether the text ends with the word "last" (any ASCII case) and one space.
bool follows_word_last(std::string_view text_before) {
  if (text_before.size() < 5 || !starts_with_ascii_ci(text_before.substr(text_before.size() - 5), "last ")) return false;
  const auto before = char_before(text_before, text_before.size() - 5);
  return !before || !core::is_alphanumeric(*before);
}

}  // namespace

std::optional<ZonedDateTime> timestamp_to_civil(core::Instant at, const date::time_zone* zone) {
  if (!zone) zone = core::utc_zone();
  // Keep clear of the date library's edges: a local year must stay within -9999..9999.
  if (at.seconds < core::Instant::min_seconds || at.seconds > core::Instant::max_seconds) return std::nullopt;
  const core::LocalDateTime local = core::instant_to_local(zone, at);
  if (local.year < -9999 || local.year > 9999) return std::nullopt;
  return ZonedDateTime{at, local, zone};
}

std::optional<core::Instant> add_calendar_days(const ZonedDateTime& from, std::int64_t days) {
  if (days == 0) return from.instant;
  if (days > 800'000 || days < -800'000) return std::nullopt;
  const std::int64_t day_number = core::days_from_civil(from.local.year, from.local.month, from.local.day) + days;
  const date::year_month_day ymd{date::sys_days{date::days{day_number}}};
  const int year = static_cast<int>(ymd.year());
  if (year < -9999 || year > 9999) return std::nullopt;
  core::LocalDateTime local = from.local;
  local.year = year;
  local.month = static_cast<unsigned>(ymd.month());
  local.day = static_cast<unsigned>(ymd.day());
  auto at = core::local_to_instant(from.zone, local);
  if (!at) return std::nullopt;
  at->nanos = from.instant.nanos;
  return *at;
}

std::optional<unsigned> month_from_name(std::string_view word) {
  static constexpr std::array<std::string_view, 12> names{"jan", "feb", "mar", "apr", "may", "jun",
                                                          "jul", "aug", "sep", "oct", "nov", "dec"};
  const std::string lowered = lower(word);
  const std::string_view head = std::string_view(lowered).substr(0, core::byte_len_of_chars(lowered, 3));
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (head == names[i]) return static_cast<unsigned>(i + 1);
  }
  return std::nullopt;
}

std::string date_regex_captures(std::string_view text) {
  std::string out(text);
  due_pattern().for_each(text, [&](const core::RegexMatch& m) {
    for (std::size_t i = m.start(); i < m.end(); ++i) out[i] = ' ';
    return true;
  });
  // U+00B7 is C2 B7, U+2013 is E2 80 93: blank them byte for byte.
  for (std::size_t i = 0; i + 1 < out.size(); ++i) {
    if (out[i] == '\xC2' && out[i + 1] == '\xB7') {
      out[i] = out[i + 1] = ' ';
    } else if (i + 2 < out.size() && out[i] == '\xE2' && out[i + 1] == '\x80' && out[i + 2] == '\x93') {
      out[i] = out[i + 1] = out[i + 2] = ' ';
    }
  }
  return out;
}

std::vector<DateCandidate> find_dates(std::string_view text) {
  std::vector<DateCandidate> out;
  date_pattern().for_each(text, [&](const core::RegexMatch& m) {
    if (auto c = candidate_of(m)) out.push_back(*c);
    return true;
  });
  return out;
}

std::optional<std::pair<core::Instant, bool>> resolve_weekday(const DateCandidate& candidate,
                                                              const ZonedDateTime& reference,
                                                              std::string_view text_before) {
  switch (candidate.kind) {
    case DateKind::relative: {
      const auto at = add_calendar_days(reference, candidate.dayOffset);
      if (!at) return std::nullopt;
      return std::pair{*at, false};
    }
    case DateKind::weekday: {
      const unsigned ref_weekday =
          weekday_of(core::days_from_civil(reference.local.year, reference.local.month, reference.local.day)) + 1;
      std::int64_t n = (static_cast<int>(candidate.month) - static_cast<int>(ref_weekday) + 7) % 7;
      if (text_before.size() >= 5 && starts_with_ascii_ci(text_before.substr(text_before.size() - 5), "next ")) n += 7;
      // "last Friday" is the Friday before the message date (a week back on a Friday).
      if (follows_word_last(text_before)) n -= 7;
      const auto at = add_calendar_days(reference, n);
      if (!at) return std::nullopt;
      return std::pair{*at, false};
    }
    case DateKind::date:
      break;
  }
  const unsigned month = candidate.month;
  const unsigned day = candidate.day;
  std::optional<int> year;
  if (candidate.yearWritten && candidate.year) {
    year = *candidate.year;
    // A two-digit year (23/10/26) means this century; left as 26 the date would be dropped.
    if (*year < 100) *year += 2000;
    if (!core::is_valid_date(*year, month, day)) return std::nullopt;
  } else {
    const std::int64_t ref_days =
        core::days_from_civil(reference.local.year, reference.local.month, reference.local.day);
    for (const int offset : {0, 1, -1}) {
      const int y = reference.local.year + offset;
      if (!core::is_valid_date(y, month, day)) continue;
      const std::int64_t diff = core::days_from_civil(y, month, day) - ref_days;
      if (diff >= -60 && diff <= 305) {
        year = y;
        break;
      }
    }
    if (!year) return std::nullopt;
  }
  if (*year < -9999 || *year > 9999) return std::nullopt;
  const auto at = core::local_to_instant(reference.zone, core::LocalDateTime{*year, month, day, 0, 0, 0});
  if (!at) return std::nullopt;
  return std::pair{*at, true};
}

std::vector<FoundDate> find_dates_in_list(const std::vector<DateCandidate>& candidates, std::string_view text,
                                          const ZonedDateTime& reference) {
  std::vector<FoundDate> out;
  // Candidates come in text order: the scan for line starts goes forward once.
  std::size_t scanned = 0;
  std::size_t line_start = 0;
  for (const DateCandidate& c : candidates) {
    if (c.start < scanned) {
      scanned = 0;
      line_start = 0;
    }
    while (scanned < c.start) {
      const char32_t ch = core::decode_utf8(text, scanned);
      if (is_line_break(ch)) line_start = scanned;
    }
    if (line_start > c.start) line_start = c.start;
    if (follows_transaction_phrase(text, line_start, c.start)) continue;
    const auto placed = resolve_weekday(c, reference, text.substr(0, c.start));
    if (!placed) continue;
    out.push_back(FoundDate{placed->first, c.start, c.end, placed->second});
  }
  return out;
}

std::vector<FoundDate> parse_model_date(std::string_view text, core::Instant reference,
                                        const date::time_zone* zone) {
  if (text.empty()) return {};
  const auto ref = timestamp_to_civil(reference, zone);
  if (!ref) return {};
  const std::string blanked = date_regex_captures(text);
  return find_dates_in_list(find_dates(blanked), blanked, *ref);
}

}  // namespace qm::intel::detection
