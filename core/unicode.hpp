#pragma once
// Unicode helpers over UTF-8 text. Text is std::string / std::string_view holding UTF-8;
// offsets are byte offsets. Invalid sequences decode as U+FFFD, one per maximal invalid
// subpart (the Unicode "substitution of maximal subparts" practice), so any bytes are safe input.

#include <cstddef>
#include <string>
#include <string_view>

namespace qm::core {

inline constexpr char32_t replacement_char = U'\uFFFD';

// Decodes the character starting at `pos` and advances `pos` past it. At the end of the
// text returns U+FFFD without moving; callers check `pos < text.size()` first.
char32_t decode_utf8(std::string_view text, std::size_t& pos);

// Appends the UTF-8 form of `c` (a scalar value; surrogates and values above U+10FFFF
// append U+FFFD).
void append_utf8(std::string& out, char32_t c);

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);
bool is_valid_utf8(std::string_view text);

// Moves `pos` forward to the next character boundary when it falls inside a character
// (on a UTF-8 continuation byte); returns `text.size()` at most.
std::size_t next_char_boundary(std::string_view text, std::size_t pos);

// The length of the longest start of `text` that is at most `max_bytes` long and ends where a
// user-perceived character ends (an extended grapheme cluster boundary, so a cut there never
// parts a letter from its combining marks nor splits an emoji sequence); the whole text when
// it fits. A first character longer than `max_bytes` (a letter with hundreds of marks) gives
// the longest start that ends on a code point boundary instead, so that something is kept.
std::size_t grapheme_prefix_length(std::string_view text, std::size_t max_bytes);

// Number of characters (code points; invalid bytes count as U+FFFD each subpart).
std::size_t char_count(std::string_view text);

// Byte length of the first `n` characters (the whole text when it has fewer).
std::size_t byte_len_of_chars(std::string_view text, std::size_t n);

// Character properties.
bool is_white_space(char32_t c);   // Unicode White_Space
bool is_alphabetic(char32_t c);    // Unicode Alphabetic
bool is_numeric(char32_t c);       // general category Nd, Nl or No
// C0 and C1 control characters and DEL (general category Cc).
inline bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }
inline bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }

// Full Unicode case mapping (locale-independent, e.g. "ß" upper-cases to "SS", "İ" lower-cases
// to "i̇"). Invalid input bytes become U+FFFD.
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

// ASCII-only variants, for protocol words compared without regard to ASCII case.
std::string ascii_lower(std::string_view text);
bool iequals_ascii(std::string_view a, std::string_view b);
bool istarts_with_ascii(std::string_view text, std::string_view prefix);

// The text without the characters for which `drop(c)` is true at both ends; a slice of the
// argument. Invalid bytes are looked at as U+FFFD.
template <typename Pred>
std::string_view trim_if(std::string_view text, Pred drop) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t next = start;
    if (!drop(decode_utf8(text, next))) break;
    start = next;
  }
  std::size_t end = text.size();
  while (end > start) {
    std::size_t begin = end - 1;
    while (begin > start && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80 && end - begin < 4) --begin;
    std::size_t pos = begin;
    const char32_t c = decode_utf8(text, pos);
    if (pos != end || !drop(c)) break;
    end = begin;
  }
  return text.substr(start, end - start);
}

// Trimming of Unicode White_Space; the results are slices of the argument.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

bool contains_white_space(std::string_view text);

}  // namespace qm::core
