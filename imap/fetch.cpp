/*
 * Turns single values of a decoded FETCH answer into the client's own types, without any I/O or
 * shared state. Dates are parsed by hand: the text is cut at its separators, each field is
 * checked, and only then is the arithmetic done. Unreadable dates yield nothing, while odd
 * parameter values still yield text.
 */
#include "imap/fetch.hpp"

#include "core/codec.hpp"
#include "core/unicode.hpp"

namespace qm::imap {
namespace {

// A run of 1 to `most` decimal digits (a server's 40-digit year must not overflow).
std::optional<int> digits(std::string_view s, std::size_t most = 2) {
  if (s.empty() || s.size() > most) return std::nullopt;
  int n = 0;
  for (char c : s) {
    // Signs and blanks are refused too, so a field can't come out negative.
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

FetchFlags flags_of_fetch(const FetchAnswer& answer) {
  FetchFlags f;
  for (const auto& item : answer.items) {
    // Flags add up over the items and are never reset, so a later FLAGS item can't clear what an
    // earlier one set.
    if (item.name != "FLAGS" || !item.value.is_list()) continue;
    for (const auto& flag : item.value.items) {
      if (flag.text == "\\Seen") f.seen = true;
      else if (flag.text == "\\Flagged") f.flagged = true;
      else if (flag.text == "\\Answered") f.answered = true;
    }
  }
  return f;
}

std::optional<core::Instant> internal_date_of_fetch(const FetchAnswer& answer) {
  const auto* item = answer.find("INTERNALDATE");
  if (!item || !item->value.is_text()) return std::nullopt;
  // "%d-%b-%Y %H:%M:%S %z"; the day may carry a leading blank ("date-day-fixed").
  std::string_view t = item->value.text;
  while (t.starts_with(' ')) t.remove_prefix(1);
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto d1 = t.find('-');
  const auto d2 = t.find('-', d1 == std::string_view::npos ? 0 : d1 + 1);
  const auto sp = t.find(' ', d2 == std::string_view::npos ? 0 : d2 + 1);
  // Must come before the cuts below, which rely on all three positions. "17-Jul-1996 02:44:25
  // -0700" gives 2, 6 and 11.
  if (d1 == std::string_view::npos || d2 == std::string_view::npos || sp == std::string_view::npos) return std::nullopt;
  const auto day = digits(t.substr(0, d1));
  const auto month_text = t.substr(d1 + 1, d2 - d1 - 1);
  const auto year = digits(t.substr(d2 + 1, sp - d2 - 1), 4);
  std::string_view rest = t.substr(sp + 1);
  // The rest has a fixed layout, "02:44:25 -0700", so checking its 14 characters first makes the
  // indexes below valid.
  if (!day || !year || rest.size() != 14 || rest[2] != ':' || rest[5] != ':' || rest[8] != ' ') return std::nullopt;
  // Zero means no name matched; month names count only in this exact letter case.
  unsigned month = 0;
  for (unsigned i = 0; i < 12; ++i)
    if (month_text == months[i]) month = i + 1;
  const auto hh = digits(rest.substr(0, 2)), mm = digits(rest.substr(3, 2)), ss = digits(rest.substr(6, 2));
  const char sign = rest[9];
  const auto zh = digits(rest.substr(10, 2)), zm = digits(rest.substr(12, 2));
  if (!month || !hh || !mm || !ss || !zh || !zm || (sign != '+' && sign != '-')) return std::nullopt;
  // Second 60 is let through for leap seconds and runs on into the next minute.
  if (*hh > 23 || *mm > 59 || *ss > 60 || *zm > 59 || !core::is_valid_date(*year, month, static_cast<unsigned>(*day)))
    return std::nullopt;
  // Local time is ahead of UTC by the offset, so it is subtracted: -0700 is -25200 seconds, and
  // 02:44:25 becomes 09:44:25 UTC.
  const std::int64_t offset = (sign == '-' ? -1 : 1) * (*zh * 3600 + *zm * 60);
  const std::int64_t seconds = core::days_from_civil(*year, month, static_cast<unsigned>(*day)) * 86400 + *hh * 3600 +
                               *mm * 60 + *ss - offset;
  auto instant = core::instant_from_seconds(seconds);
  if (!instant) return std::nullopt;
  return *instant;
}

std::string decode_rfc2231_value(std::string_view value) {
  std::string_view encoded = value;
  if (const auto a = value.find('\''); a != std::string_view::npos) {
    // Only the first two apostrophes separate: "utf-8'en'a'b%20c" leaves "a'b%20c". With just one,
    // the whole value is kept.
    if (const auto b = value.find('\'', a + 1); b != std::string_view::npos) encoded = value.substr(b + 1);
  }
  // Decoding comes before the UTF-8 check because one character may span several escapes, as
  // %C3%AF does.
  const std::string bytes = core::percent_decode_bytes(encoded);
  return core::to_valid_utf8(bytes);
}

}  // namespace qm::imap
