/*
 * Decodes, repairs, measures, cuts, case-maps and trims UTF-8 text, with ICU supplying the Unicode
 * rules. Decoding one character at a byte offset is the base that validation, repair, counting and
 * the white space search build on. Case mapping repairs its input first and then goes through
 * UTF-16, while pure ASCII text takes a shorter path without ICU. The functions keep no state
 * between calls.
 */
#include "core/unicode.hpp"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace qm::core {

char32_t decode_utf8(std::string_view text, std::size_t& pos) {
  if (pos >= text.size()) return replacement_char;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
  auto i = static_cast<int32_t>(pos);
  UChar32 c;
  // U8_NEXT consumes exactly one maximal invalid subpart and yields a negative value for it.
  U8_NEXT(s, i, length, c);
  pos = static_cast<std::size_t>(i);
  // An invalid subpart still moves pos by at least one byte, and the loops built on this function
  // rely on that to end.
  return c < 0 ? replacement_char : static_cast<char32_t>(c);
}

// The branches pick one to four bytes by the size of c. U+20AC takes the third: 0x20AC >> 12 is 2,
// giving E2; the middle six bits are 2, giving 82; the low six are 0x2C, giving AC.
void append_utf8(std::string& out, char32_t c) {
  // Surrogates would fit the three-byte form, but the result would not be valid UTF-8, so they are
  // swapped before the length is chosen.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = replacement_char;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Whole words of ASCII at a time: every text of a message body passes through here on its
    // way into the database, and nearly all of it is ASCII.
    while (text.size() - pos >= sizeof(std::uint64_t)) {
      std::uint64_t word;
      // Copying avoids an unaligned read, as pos can be any offset once a multi-byte character has
      // been passed.
      std::memcpy(&word, text.data() + pos, sizeof word);
      // The mask holds the top bit of each of the eight bytes, so byte order doesn't matter. On a
      // hit pos stays at the start of the word, and the code below steps over its ASCII bytes
      // singly until it meets the other one.
      if (word & 0x8080808080808080ULL) break;
      pos += sizeof word;
    }
    // The word loop can end exactly at the end of the text, for example after 16 ASCII bytes, and
    // text[pos] would then lie outside it.
    if (pos >= text.size()) break;
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      ++pos;
      continue;
    }
    const std::size_t start = pos;
    const char32_t c = decode_utf8(text, pos);
    // U+FFFD may also be written in the text itself. Only the bytes consumed tell the two apart: a
    // real one is EF BF BD, anything else decoded to it was invalid.
    if (c == replacement_char && text.substr(start, pos - start) != "\xEF\xBF\xBD") return false;
  }
  return true;
}

std::string to_valid_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  // Repair can lengthen the text, since a single bad byte becomes three: "a\xFF" grows from two
  // bytes to four. The extra room is only a head start, and the string still grows as needed.
  out.reserve(text.size() + 8);
  std::size_t pos = 0;
  while (pos < text.size()) append_utf8(out, decode_utf8(text, pos));
  return out;
}

// An offset on an ASCII or lead byte comes back unchanged. One inside a run of continuation bytes
// moves to the first byte after the run, however long it is: ten 0x80 bytes from offset 0 give 10.
std::size_t next_char_boundary(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return text.size();
  // At most three continuation bytes follow a lead byte; stop there even in invalid text.
  for (int steps = 0; steps < 3 && pos < text.size(); ++steps) {
    if ((static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80) return pos;
    ++pos;
  }
  while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
  return pos;
}

std::size_t grapheme_prefix_length(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text.size();
  // Whether a boundary lies at a position depends on the characters before it and the one
  // that starts there: the text up to one whole character past the limit decides them all.
  const std::string_view window = text.substr(0, std::min(text.size(), max_bytes + 4));
  // Reading text[max_bytes] is in range because the text is longer than that here. For "a", a
  // three-byte character and "b" with a limit of 3, offsets 3 and 2 are continuation bytes, so the
  // cut falls back to 1.
  std::size_t code_point_cut = max_bytes;
  while (code_point_cut > 0 && (static_cast<unsigned char>(text[code_point_cut]) & 0xC0) == 0x80) --code_point_cut;
  // The break iterator counts in int32_t offsets, so a larger limit settles for the code point
  // cut.
  if (max_bytes > INT32_MAX - 8) return code_point_cut;
  UErrorCode status = U_ZERO_ERROR;
  UText* utext = utext_openUTF8(nullptr, window.data(), static_cast<int64_t>(window.size()), &status);
  UBreakIterator* breaks = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
  if (U_SUCCESS(status)) ubrk_setUText(breaks, utext, &status);
  // The last boundary at or before the code point cut. (Asking for the one before max_bytes + 1
  // would lose a whole character when max_bytes + 1 falls inside one: the iterator first moves
  // the offset back to that character's start, then steps to the boundary before it.)
  std::int32_t cut = UBRK_DONE;
  if (U_SUCCESS(status)) {
    const auto at = static_cast<std::int32_t>(code_point_cut);
    // ubrk_preceding looks strictly before the offset, so a cut that is already a boundary has to
    // be tested first. For "a", "e" and a combining mark with a limit of 2, offset 2 parts the
    // letter from its mark, and the boundary before it is 1.
    cut = ubrk_isBoundary(breaks, at) ? at : ubrk_preceding(breaks, at);
  }
  if (breaks) ubrk_close(breaks);
  if (utext) utext_close(utext);
  // A boundary of 0 means the first cluster alone exceeds the limit, and an ICU failure ends here
  // too. The result can still be 0, when even the first code point doesn't fit, so a caller that
  // cuts in a loop must allow for no progress.
  if (cut == UBRK_DONE || cut <= 0) return code_point_cut;
  return static_cast<std::size_t>(cut);
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); ++n) decode_utf8(text, pos);
  return n;
}

std::size_t byte_len_of_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < text.size(); ++i) decode_utf8(text, pos);
  return pos;
}

bool is_white_space(char32_t c) {
  // ASCII is answered without ICU: the space and the controls from tab to carriage return.
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool is_alphabetic(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_numeric(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  // The mask has a single bit set, the one of c's general category, so one AND tests all three
  // number categories.
  const auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
  return (mask & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) != 0;
}

namespace {

// True for empty text, so to_lower and to_upper don't pass an empty string to map_case.
bool is_ascii(std::string_view text) {
  for (char ch : text)
    if (static_cast<unsigned char>(ch) >= 0x80) return false;
  return true;
}

// Case-maps through UTF-16, the form ICU's full (context-sensitive, length-changing)
// mappings work on. The empty locale is the root locale: no Turkish or Lithuanian rules.
template <typename MapFn>
std::string map_case(std::string_view text, MapFn map) {
  const std::string valid = to_valid_utf8(text);
  UErrorCode status = U_ZERO_ERROR;
  int32_t len16 = 0;
  u_strFromUTF8(nullptr, 0, &len16, valid.data(), static_cast<int32_t>(valid.size()), &status);
  // The sizing call reports a buffer overflow by design. ICU functions return at once when handed
  // a failed status, so it must be cleared before the real conversion.
  status = U_ZERO_ERROR;
  std::vector<UChar> src(static_cast<std::size_t>(len16) + 1);
  u_strFromUTF8(src.data(), len16 + 1, nullptr, valid.data(), static_cast<int32_t>(valid.size()), &status);
  if (U_FAILURE(status)) return valid;

  // A mapping may lengthen the text, as "ß" becomes "SS". The 16 spare units cover small growth,
  // and beyond that ICU returns the length it needs and the mapping runs a second time.
  std::vector<UChar> dst(static_cast<std::size_t>(len16) + 16);
  status = U_ZERO_ERROR;
  int32_t out_len = map(dst.data(), static_cast<int32_t>(dst.size()), src.data(), len16, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    dst.resize(static_cast<std::size_t>(out_len) + 1);
    status = U_ZERO_ERROR;
    out_len = map(dst.data(), static_cast<int32_t>(dst.size()), src.data(), len16, &status);
  }
  if (U_FAILURE(status)) return valid;

  std::string out;
  int32_t len8 = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &len8, dst.data(), out_len, &status);
  out.resize(static_cast<std::size_t>(len8));
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), len8, nullptr, dst.data(), out_len, &status);
  // The string has exactly len8 bytes, leaving no room for the terminating NUL that ICU would add;
  // it reports this as a warning, not as a failure.
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return valid;
  return out;
}

}  // namespace

std::string to_lower(std::string_view text) {
  if (is_ascii(text)) return ascii_lower(text);
  return map_case(text, [](UChar* d, int32_t dn, const UChar* s, int32_t sn, UErrorCode* e) {
    return u_strToLower(d, dn, s, sn, "", e);
  });
}

std::string to_upper(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& ch : out)
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    return out;
  }
  return map_case(text, [](UChar* d, int32_t dn, const UChar* s, int32_t sn, UErrorCode* e) {
    return u_strToUpper(d, dn, s, sn, "", e);
  });
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

// Only A to Z are folded; bytes of non-ASCII characters must match exactly, so "É" and "é" differ.
bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool istarts_with_ascii(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals_ascii(text.substr(0, prefix.size()), prefix);
}

// Both ends are trimmed, but only the start of the result is used: for "  x " it lies at offset 2,
// and the slice from there keeps the trailing space.
std::string_view trim_start(std::string_view text) {
  const auto rest = trim_if(text, is_white_space);
  return text.substr(static_cast<std::size_t>(rest.data() - text.data()));
}

std::string_view trim_end(std::string_view text) {
  const auto rest = trim_if(text, is_white_space);
  return text.substr(0, static_cast<std::size_t>(rest.data() - text.data()) + rest.size());
}

std::string_view trim(std::string_view text) { return trim_if(text, is_white_space); }

bool contains_white_space(std::string_view text) {
  // The loop has no step of its own because decode_utf8 advances pos.
  for (std::size_t pos = 0; pos < text.size();)
    if (is_white_space(decode_utf8(text, pos))) return true;
  return false;
}

}  // namespace qm::core
