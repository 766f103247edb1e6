/*
 * Turns the text of a search box into a SearchQuery, and that query into FTS5 MATCH strings.
 * Parsing repairs the UTF-8, cuts the text into tokens and sends each one to the exclusions, to
 * the free terms or, when it has a colon, to apply_field; a token refused there goes back whole to
 * the free terms. The time zone travels along as a function that is called for dates and ages
 * alone. Wanted and excluded phrases become two separate expressions, and both drop entries
 * without a searchable word.
 */
#include "core/search.hpp"

#include "core/text.hpp"

#include <date/date.h>
#include <unicode/uchar.h>

#include <array>
#include <utility>

#include "core/strings.hpp"
#include "core/unicode.hpp"

namespace qm::core {

namespace {

struct Token {
  std::string text;
  bool quoted = false;
};

// Cuts the text into tokens: white space outside double quotes separates them; the quotes
// themselves are dropped, and a token whose first character was a quote is marked quoted.
std::vector<Token> tokenize(std::string_view text) {
  std::vector<Token> tokens;
  std::string buffer;
  bool inside = false;
  bool quoted = false;
  const auto end_token = [&] {
    // Blanks at the edges can only come from inside quotes, since those outside already ended the
    // token. A token of nothing but quotes and blanks is dropped here.
    const auto t = trim(buffer);
    if (!t.empty()) tokens.push_back({std::string(t), quoted});
    buffer.clear();
    inside = false;
    quoted = false;
  };
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t at = pos;
    // decode_utf8 moves pos past the character; the loop has no other step, and at keeps where the
    // character began.
    const char32_t c = decode_utf8(text, pos);
    if (c == '"') {
      // Only a quote at the very start marks the token, so "from:ann" in quotes becomes free text
      // while from:"Ann Smith" remains a field term.
      if (!inside && buffer.empty()) quoted = true;
      inside = !inside;
    } else if (!inside && is_white_space(c)) {
      end_token();
    } else {
      buffer.append(text, at, pos - at);
    }
  }
  // The last token has no blank after it. An unclosed quote ends here too, with the rest of the
  // text as its token.
  end_token();
  return tokens;
}

// Expects a lower-case word. "spam" and "anywhere" are second names, so search_folder_name answers
// "junk" and "all" for them.
std::optional<SearchFolder> folder_of(std::string_view word) {
  static constexpr std::array<std::pair<std::string_view, SearchFolder>, 9> words{{
      {"inbox", SearchFolder::inbox},
      {"sent", SearchFolder::sent},
      {"archive", SearchFolder::archive},
      {"drafts", SearchFolder::drafts},
      {"trash", SearchFolder::trash},
      {"junk", SearchFolder::junk},
      {"spam", SearchFolder::junk},
      {"all", SearchFolder::all},
      {"anywhere", SearchFolder::all},
  }};
  for (const auto& [w, folder] : words)
    if (w == word) return folder;
  return std::nullopt;
}

// Local midnight of "year-month-day" (separators "-" and "/", mixed as one likes).
std::optional<Instant> calendar_date(std::string_view value, const date::time_zone* zone) {
  const auto parts = date_numbers(value);
  if (parts.size() != 3 || !parts[0] || !parts[1] || !parts[2]) return std::nullopt;
  const auto year = *parts[0], month = *parts[1], day = *parts[2];
  // The ranges come first so that the narrowing casts below lose nothing; is_valid_date then
  // refuses days such as 2023-02-29.
  if (year < 1000 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  if (!is_valid_date(static_cast<int>(year), static_cast<unsigned>(month), static_cast<unsigned>(day)))
    return std::nullopt;
  auto at = local_to_instant(zone, {static_cast<int>(year), static_cast<unsigned>(month), static_cast<unsigned>(day)});
  if (!at) return std::nullopt;
  return *at;
}

unsigned last_day_of(int year, unsigned month) {
  return static_cast<unsigned>(date::year_month_day_last{date::year{year} / date::month{month} / date::last}.day());
}

// `now` moved back by an age such as "3d", "2w", "6m" or "+1y", in local calendar terms.
std::optional<Instant> age_before(std::string_view lowered, Instant now, const date::time_zone* zone) {
  if (lowered.size() < 2) return std::nullopt;
  const char unit = lowered.back();
  if (unit != 'd' && unit != 'w' && unit != 'm' && unit != 'y') return std::nullopt;
  auto number = lowered.substr(0, lowered.size() - 1);
  if (number.starts_with('+')) number.remove_prefix(1);
  // Leading zeros count towards the five digits: "0003d" is three days, "000003d" is refused. The
  // bound also keeps n far from overflow.
  if (number.empty() || number.size() > 5) return std::nullopt;
  std::int64_t n = 0;
  for (const char c : number) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > 10000) return std::nullopt;

  auto local = instant_to_local(zone, now);
  if (unit == 'd' || unit == 'w') {
    // Counts calendar days instead of spans of 24 hours, so the clock time stays the same when the
    // offset changes in between.
    const auto days = days_from_civil(local.year, local.month, local.day) - (unit == 'w' ? 7 * n : n);
    const date::year_month_day ymd{date::sys_days{date::days{days}}};
    local.year = static_cast<int>(ymd.year());
    local.month = static_cast<unsigned>(ymd.month());
    local.day = static_cast<unsigned>(ymd.day());
  } else {
    // Months are counted from year 0. March 2024 is 2024 * 12 + 2 = 24290; less one month is
    // 24289, which gives year 2024 and month 2.
    const std::int64_t months = static_cast<std::int64_t>(local.year) * 12 + (local.month - 1) - (unit == 'm' ? n : 12 * n);
    // Rounds down for negative counts as well: -1 gives year -1 and month 12, where plain division
    // would give year 0 and month 0.
    const std::int64_t year = months >= 0 ? months / 12 : -((-months + 11) / 12);
    local.year = static_cast<int>(year);
    local.month = static_cast<unsigned>(months - year * 12 + 1);
    // A day the target month lacks becomes its last day: 31 March less one month is 29 February in
    // 2024.
    local.day = std::min(local.day, last_day_of(local.year, local.month));
  }
  const auto whole = local_to_instant(zone, local);
  if (!whole) return std::nullopt;
  // The time of day stays what it is now, fraction of a second included.
  const std::int32_t fraction = now.nanos >= 0 ? now.nanos : now.nanos + 1'000'000'000;
  auto at = instant_from_seconds(whole->seconds, fraction);
  if (!at) return std::nullopt;
  return *at;
}

// Applies one "key:value" term; false when the key or the value isn't accepted.
bool apply_field(SearchQuery& query, std::string_view key, std::string_view value, Instant now,
                 const std::function<const date::time_zone*()>& zone) {
  // The key must arrive in lower case. Text values are stored as typed; the other keys compare a
  // lower-case copy. Each refusal comes before any write, so the caller can reuse a refused token
  // as free text.
  if (key == "from") {
    query.from.emplace_back(value);
  } else if (key == "to" || key == "cc") {
    query.toOrCc.emplace_back(value);
  } else if (key == "subject") {
    query.subject.emplace_back(value);
  } else if (key == "file" || key == "filename") {
    query.fileNames.emplace_back(value);
  } else {
    const auto lowered = to_lower(value);
    if (key == "has") {
      if (lowered != "attachment" && lowered != "attachments") return false;
      query.hasAttachment = true;
    } else if (key == "is") {
      if (lowered == "unread") {
        query.seen = false;
      } else if (lowered == "read") {
        query.seen = true;
      } else if (lowered == "flagged" || lowered == "starred") {
        query.flagged = true;
      } else {
        return false;
      }
    } else if (key == "in") {
      const auto folder = folder_of(lowered);
      if (!folder) return false;
      query.folders.push_back(*folder);
    } else if (key == "after" || key == "before") {
      // The zone is asked for before the value is checked, so a malformed date costs the lookup
      // too.
      const auto at = calendar_date(value, zone());
      if (!at) return false;
      (key == "after" ? query.after : query.before) = at;
    } else if (key == "newer_than" || key == "older_than") {
      const auto at = age_before(lowered, now, zone());
      if (!at) return false;
      (key == "newer_than" ? query.after : query.before) = at;
    } else {
      return false;
    }
  }
  return true;
}


// An FTS5 prefix phrase: the text between double quotes, inner quotes doubled, then "*".
// Control characters separate words for the tokenizer just as a blank does, but a NUL would
// end the expression early and fail the whole query, so they all become blanks; invalid
// UTF-8 becomes U+FFFD.
void add_phrases(std::vector<std::string>& parts, const std::vector<std::string>& entries, std::string_view column) {
  for (const auto& entry : entries)
    if (has_fts_token(entry)) parts.push_back(std::string(column) + quote_fts_term(entry));
}

// Answers nothing instead of an empty string, so the caller can tell that there is no text to
// match and leave the filter out.
std::optional<std::string> join_or_nothing(const std::vector<std::string>& parts, std::string_view separator) {
  if (parts.empty()) return std::nullopt;
  std::string out = parts.front();
  for (std::size_t i = 1; i < parts.size(); ++i) out.append(separator).append(parts[i]);
  return out;
}

}  // namespace

SearchQuery parse_search_query(std::string_view text) { return parse_search_query(text, now(), local_zone()); }

SearchQuery parse_search_query(std::string_view text, Instant now, const date::time_zone* zone) {
  return parse_search_query(text, now, std::function<const date::time_zone*()>([zone] { return zone; }));
}

SearchQuery parse_search_query(std::string_view text, Instant now, const std::function<const date::time_zone*()>& zone) {
  SearchQuery query;
  // Tokens own their text, so none of them points into the repaired copy of the input.
  for (auto& token : tokenize(to_valid_utf8(text))) {
    const std::string_view t = token.text;
    const auto colon = t.find(':');
    // A lone "-" has nothing to exclude and becomes a term. With a colon, as in "-a:b", the token
    // is read as a field with the unknown key "-a" and ends up as free text.
    if (!token.quoted && t.starts_with('-') && char_count(t) >= 2 && colon == std::string_view::npos) {
      query.excluded.emplace_back(t.substr(1));
      continue;
    }
    if (token.quoted || colon == std::string_view::npos) {
      query.terms.push_back(std::move(token.text));
      continue;
    }
    const auto value = t.substr(colon + 1);
    // t and value are views into token.text, so the text may be moved away only after apply_field
    // has finished with them.
    if (value.empty() || !apply_field(query, to_lower(t.substr(0, colon)), value, now, zone))
      query.terms.push_back(std::move(token.text));
  }
  return query;
}

std::string_view search_folder_name(SearchFolder folder) {
  switch (folder) {
    case SearchFolder::inbox: return "inbox";
    case SearchFolder::sent: return "sent";
    case SearchFolder::archive: return "archive";
    case SearchFolder::drafts: return "drafts";
    case SearchFolder::trash: return "trash";
    case SearchFolder::junk: return "junk";
    case SearchFolder::all: return "all";
  }
  return "all";
}

bool has_fts_token(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = decode_utf8(text, pos);
    // Tests the general category: letters, numbers and private use count. A combining accent
    // alone, a currency sign or a blank doesn't.
    if (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_N_MASK | U_GC_CO_MASK)) return true;
  }
  return false;
}

std::optional<std::string> search_match_expression(const SearchQuery& query) {
  std::vector<std::string> parts;
  // Free terms carry no column prefix and so may match in any indexed column.
  add_phrases(parts, query.terms, "");
  add_phrases(parts, query.from, "senderText : ");
  add_phrases(parts, query.toOrCc, "recipientsText : ");
  add_phrases(parts, query.subject, "subject : ");
  add_phrases(parts, query.fileNames, "attachmentNames : ");
  return join_or_nothing(parts, " AND ");
}

std::optional<std::string> search_excluded_expression(const SearchQuery& query) {
  std::vector<std::string> parts;
  add_phrases(parts, query.excluded, "");
  // One excluded phrase is enough to rule a message out, hence OR here and AND for the wanted
  // ones.
  return join_or_nothing(parts, " OR ");
}

}  // namespace qm::core
