#pragma once
// Small text scans shared by the detection modules: ASCII case-insensitive searches, the
// horizontal trim of a line, bounded character counts and Unicode digit values.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qm::intel {

// `needle` is lower-case ASCII. Where a rule lower-cases a whole text (full Unicode) and then
// looks for an ASCII phrase, an ASCII case-insensitive search gives the same answer without
// the copy for the phrases used here: the only characters outside ASCII that lower-case to an
// ASCII letter are the Kelvin sign (to "k") and the dotted capital I (to "i" and a combining
// dot, which then never matches), and none of these phrases holds a "k".
bool contains_ascii_ci(std::string_view text, std::string_view needle);
bool starts_with_ascii_ci(std::string_view text, std::string_view needle);
std::size_t find_ascii_ci(std::string_view text, std::string_view needle, std::size_t from = 0);

// A line break as the patterns' "\R"-like sets read it: CR, LF, VT, FF, U+0085, U+2028, U+2029.
bool is_line_break(char32_t c);
// What a regular expression's \s is here (PCRE2 with Unicode properties): White_Space
// without U+0085.
bool is_regex_space(char32_t c);
// Unicode white space that is not a line break.
bool is_horizontal_space(char32_t c);
// The line without horizontal white space at both ends (a slice of the argument).
std::string_view trim_horizontal_space(std::string_view line);

// Whether the text has fewer than `limit` characters; reads at most `limit` of them.
bool has_fewer_chars_than(std::string_view text, std::size_t limit);

// The value of a decimal digit of any script (general category Nd), else nothing.
std::optional<int> decimal_digit_value(char32_t c);
// A character of a Unicode numeric category (Nd, Nl, No).
bool is_numeric_char(char32_t c);

// Full Unicode lower case, without ICU for the common all-ASCII text.
std::string lower(std::string_view text);

// Joins the pieces with `separator`.
template <typename Range>
std::string join(const Range& pieces, std::string_view separator) {
  std::string out;
  bool first = true;
  for (const auto& piece : pieces) {
    if (!first) out += separator;
    out += piece;
    first = false;
  }
  return out;
}

}  // namespace qm::intel
