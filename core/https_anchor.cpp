#include "core/https_anchor.hpp"

#include <unicode/uchar.h>

#include <algorithm>

#include "core/html_attribute.hpp"
#include "core/unicode.hpp"

namespace qm::core {

namespace {

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_folded(std::string_view text, std::size_t at, std::string_view lower_needle) {
  if (at + lower_needle.size() > text.size()) return false;
  for (std::size_t i = 0; i < lower_needle.size(); ++i)
    if (lower_ascii(text[at + i]) != lower_needle[i]) return false;
  return true;
}

// The engine's Unicode \w: letters, numbers and the underscore.
bool is_pattern_word(char32_t c) {
  if (c == '_') return true;
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

}  // namespace

HttpsAnchorScanner::HttpsAnchorScanner(std::string_view html) : html_(html), marks_(html) {
  for (std::size_t i = 0; i < html.size();) {
    const char c = html[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      const std::size_t at = i;
      const char32_t decoded = decode_utf8(html, i);
      if (decoded == replacement_char && html.substr(at, i - at) != "\xEF\xBF\xBD") invalid_.push_back(at);
      continue;
    }
    if (c == '>') gts_.push_back(i);
    if (c == '<' && starts_with_folded(html, i, "</a>")) closes_.push_back(i);
    if (lower_ascii(c) == 'h' && starts_with_folded(html, i, "href")) hrefs_.push_back(i);
    ++i;
  }
}

std::optional<std::size_t> HttpsAnchorScanner::first_at_or_after(const std::vector<std::size_t>& sorted,
                                                                 std::size_t from) {
  const auto it = std::lower_bound(sorted.begin(), sorted.end(), from);
  if (it == sorted.end()) return std::nullopt;
  return *it;
}

bool HttpsAnchorScanner::has_invalid(std::size_t from, std::size_t to) const {
  const auto at = first_at_or_after(invalid_, from);
  return at && *at < to;
}

// What follows one "href": \s*=\s*"(https://[^"]+)"[^>]*>([\s\S]*?)</a>. The value is read by
// the one attribute reader of mail HTML; a sign-in link counts only in double quotes. Each step
// has a single way to match (the quote ends the value, the first ">" ends the tag, the first
// "</a>" ends the label), so no backtracking is needed.
std::optional<HttpsAnchorScanner::Value> HttpsAnchorScanner::value_after_href(std::size_t href_at) const {
  const auto value = read_attribute_value(html_, href_at + 4, &marks_);
  if (!value || value->quote != '"') return std::nullopt;
  std::size_t i = value->start;
  if (!starts_with_folded(html_, i, "http")) return std::nullopt;
  i += 4;
  // Caseless "s" also matches U+017F LATIN SMALL LETTER LONG S.
  if (i < value->end && lower_ascii(html_[i]) == 's') {
    i += 1;
  } else if (html_.substr(i, 2) == "\xC5\xBF") {
    i += 2;
  } else {
    return std::nullopt;
  }
  if (i + 3 > value->end || html_.substr(i, 3) != "://") return std::nullopt;
  i += 3;

  const std::size_t quote = value->end;
  if (quote == i || has_invalid(i, quote)) return std::nullopt;
  const auto gt = first_at_or_after(gts_, quote + 1);
  if (!gt || has_invalid(quote + 1, *gt)) return std::nullopt;
  const auto close = first_at_or_after(closes_, *gt + 1);
  if (!close || has_invalid(*gt + 1, *close)) return std::nullopt;
  return Value{value->start, quote, *gt + 1, *close};
}

std::optional<HttpsAnchor> HttpsAnchorScanner::next() {
  const std::size_t n = html_.size();
  while (pos_ < n) {
    const std::size_t lt = html_.find('<', pos_);
    if (lt == std::string_view::npos || lt + 1 >= n) break;
    if (lower_ascii(html_[lt + 1]) != 'a') {
      pos_ = lt + 1;
      continue;
    }
    // \b after the "a": the next character must not be a word character.
    if (lt + 2 < n) {
      std::size_t next = lt + 2;
      const std::size_t at = next;
      const char32_t c = decode_utf8(html_, next);
      const bool invalid = c == replacement_char && html_.substr(at, next - at) != "\xEF\xBF\xBD";
      if (!invalid && is_pattern_word(c)) {
        pos_ = lt + 1;
        continue;
      }
    }
    // [^>]* between "<a" and "href" crosses neither ">" nor invalid UTF-8.
    const auto gt = first_at_or_after(gts_, lt + 2);
    if (!gt) break;  // no ">" further on: no anchor can end
    std::size_t limit = *gt;
    if (const auto bad = first_at_or_after(invalid_, lt + 2); bad && *bad < limit) limit = *bad;
    // A later start inside the same tag sees a subset of the same "href"s: all failed.
    if (failed_limit_ == limit) {
      pos_ = lt + 1;
      continue;
    }
    const auto first = std::lower_bound(hrefs_.begin(), hrefs_.end(), lt + 2);
    const auto last = std::lower_bound(first, hrefs_.end(), limit);
    // The greedy [^>]* tries the last "href" first. No "href" is ever tried twice: a later
    // start in the same tag is skipped above, and one past it sees only later "href"s.
    for (auto it = last; it != first;) {
      --it;
      if (const auto v = value_after_href(*it)) {
        pos_ = v->label_end + 4;
        return HttpsAnchor{lt, v->label_end + 4, html_.substr(v->href_start, v->href_end - v->href_start),
                           html_.substr(v->label_start, v->label_end - v->label_start)};
      }
    }
    failed_limit_ = limit;
    pos_ = lt + 1;
  }
  pos_ = n;
  return std::nullopt;
}

}  // namespace qm::core
