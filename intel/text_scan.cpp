/*
 * Scans UTF-8 text, mostly without copying it. The ASCII searches work on bytes and fold only A to
 * Z; an ASCII needle can't match inside a multi-byte character, whose bytes are all 0x80 or above.
 * The character classes take decoded code points instead and are built from the core white-space
 * test and the line-break set.
 */
#include "intel/text_scan.hpp"

#include <unicode/uchar.h>

#include "core/unicode.hpp"

namespace qm::intel {
namespace {

char ascii_lower_char(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::size_t find_ascii_ci(std::string_view text, std::string_view needle, std::size_t from) {
  // An empty needle is found at `from` itself, the end of the text included.
  if (needle.empty()) return from <= text.size() ? from : std::string_view::npos;
  if (text.size() < needle.size()) return std::string_view::npos;
  const char first = needle[0];
  const char first_upper = (first >= 'a' && first <= 'z') ? static_cast<char>(first - 'a' + 'A') : first;
  for (std::size_t i = from; i + needle.size() <= text.size(); ++i) {
    if (text[i] != first && text[i] != first_upper) continue;
    // The first character has matched already. Only the text's side is folded, so a capital later
    // in the needle could never match.
    std::size_t j = 1;
    while (j < needle.size() && ascii_lower_char(text[i + j]) == needle[j]) ++j;
    if (j == needle.size()) return i;
  }
  return std::string_view::npos;
}

bool contains_ascii_ci(std::string_view text, std::string_view needle) {
  return find_ascii_ci(text, needle) != std::string_view::npos;
}

bool starts_with_ascii_ci(std::string_view text, std::string_view needle) {
  if (text.size() < needle.size()) return false;
  for (std::size_t i = 0; i < needle.size(); ++i) {
    if (ascii_lower_char(text[i]) != needle[i]) return false;
  }
  return true;
}

bool is_line_break(char32_t c) {
  return c == U'\n' || c == U'\r' || c == U'\v' || c == U'\f' || c == U'\u0085' || c == U'\u2028' ||
         c == U'\u2029';
}

bool is_regex_space(char32_t c) { return c != U'\u0085' && core::is_white_space(c); }

std::string lower(std::string_view text) {
  for (const char c : text) {
    // Without the cast, such bytes would be negative where char is signed and the test would miss
    // them.
    if (static_cast<unsigned char>(c) >= 0x80) return core::to_lower(text);
  }
  return core::ascii_lower(text);
}

bool is_horizontal_space(char32_t c) { return core::is_white_space(c) && !is_line_break(c); }

std::string_view trim_horizontal_space(std::string_view line) { return core::trim_if(line, is_horizontal_space); }

bool has_fewer_chars_than(std::string_view text, std::size_t limit) {
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Counts before decoding: with a limit of 3, the third character returns false and only two
    // have been decoded.
    if (++count >= limit) return false;
    core::decode_utf8(text, pos);
  }
  return true;
}

std::optional<int> decimal_digit_value(char32_t c) {
  if (c >= U'0' && c <= U'9') return static_cast<int>(c - U'0');
  // ASCII other than 0 to 9 stops here without asking ICU. U+0663, the Arabic-Indic three, passes
  // the category test and gives 3.
  if (c < 0x80 || u_charType(static_cast<UChar32>(c)) != U_DECIMAL_DIGIT_NUMBER) return std::nullopt;
  const int value = u_charDigitValue(static_cast<UChar32>(c));
  if (value < 0 || value > 9) return std::nullopt;
  return value;
}

bool is_numeric_char(char32_t c) { return core::is_numeric(c); }

}  // namespace qm::intel
