/*
 * Turns the raw text of an HTML attribute into the text it stands for, in one pass from left to
 * right. Plain runs are copied up to the next "&"; a "#" after it hands over to the numeric
 * reader, and other text is looked up in a fixed table of names. Decoded output is not read again,
 * so "&amp;lt;" gives "&lt;" and not "<". A reference that can't be decoded keeps its "&", and
 * what follows it is copied as ordinary text.
 */
#include "core/html_attribute.hpp"

#include <array>
#include <cstdint>

#include "core/unicode.hpp"

namespace qm::core {

namespace {

// Setting bit 0x20 maps 'A' (0x41) to 'a' (0x61), so one range test covers both cases. Bytes from
// 0x80 up fall outside whether char is signed or not.
bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }

struct NamedReference {
  std::string_view name;
  std::string_view text;
  bool legacy;  // also read without ";"
};

// Named references that can write a link's characters (case matters, as in HTML).
constexpr std::array<NamedReference, 44> named_references{{
    {"amp", "&", true},      {"AMP", "&", true},      {"lt", "<", true},      {"LT", "<", true},
    {"gt", ">", true},       {"GT", ">", true},       {"quot", "\"", true},   {"QUOT", "\"", true},
    {"nbsp", "\u00A0", true}, {"apos", "'", false},   {"Tab", "\t", false},   {"NewLine", "\n", false},
    {"excl", "!", false},    {"num", "#", false},     {"dollar", "$", false}, {"percnt", "%", false},
    {"lpar", "(", false},    {"rpar", ")", false},    {"ast", "*", false},    {"midast", "*", false},
    {"plus", "+", false},    {"comma", ",", false},   {"period", ".", false}, {"sol", "/", false},
    {"colon", ":", false},   {"semi", ";", false},    {"equals", "=", false}, {"quest", "?", false},
    {"commat", "@", false},  {"lsqb", "[", false},    {"lbrack", "[", false}, {"bsol", "\\", false},
    {"rsqb", "]", false},    {"rbrack", "]", false},  {"Hat", "^", false},    {"lowbar", "_", false},
    {"UnderBar", "_", false}, {"grave", "`", false},  {"DiacriticalGrave", "`", false},
    {"lcub", "{", false},    {"lbrace", "{", false},  {"verbar", "|", false}, {"vert", "|", false},
    {"rcub", "}", false},
}};

// How the numbers 0x80 to 0x9F of a numeric reference are read (windows-1252; 0 keeps the value).
constexpr std::array<char16_t, 32> c1_replacements{
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') return (c | 0x20) - 'a' + 10;
  return -1;
}

// A numeric reference at `amp` ("&#..."): appends its character and answers where the text
// goes on, or answers `amp` when there are no digits.
std::size_t numeric_reference(std::string_view raw, std::size_t amp, std::string& out) {
  // The caller has already seen "&#", so this is at most raw.size().
  std::size_t i = amp + 2;
  const bool hex = i < raw.size() && (raw[i] == 'x' || raw[i] == 'X');
  if (hex) ++i;
  const std::size_t digits = i;
  std::uint32_t value = 0;
  bool too_big = false;
  while (i < raw.size()) {
    const int v = hex ? hex_value(raw[i]) : (raw[i] >= '0' && raw[i] <= '9' ? raw[i] - '0' : -1);
    if (v < 0) break;
    // Once past 0x10FFFF the value is frozen, so a long run of digits can't wrap round to a valid
    // character. The digits are still consumed, which makes the whole run one replacement
    // character.
    if (!too_big) {
      value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(v);
      too_big = value > 0x10FFFF;
    }
    ++i;
  }
  if (i == digits) return amp;
  if (i < raw.size() && raw[i] == ';') ++i;
  char32_t c = static_cast<char32_t>(value);
  // Example: "&#150;" gives 0x96, index 22 of the table, so U+2013 is written.
  if (too_big || value == 0 || (value >= 0xD800 && value <= 0xDFFF)) {
    c = replacement_char;
  } else if (value >= 0x80 && value <= 0x9F && c1_replacements[value - 0x80] != 0) {
    c = c1_replacements[value - 0x80];
  }
  append_utf8(out, c);
  return i;
}

}  // namespace

std::string decode_attribute_value(std::string_view raw) {
  std::string out;
  // Enough for the whole result: no reference is shorter than its text (the tightest is "&#0",
  // three bytes for the three of U+FFFD).
  out.reserve(raw.size());
  std::size_t i = 0;
  while (i < raw.size()) {
    const std::size_t amp = raw.find('&', i);
    out.append(raw.substr(i, amp == std::string_view::npos ? std::string_view::npos : amp - i));
    if (amp == std::string_view::npos) break;
    i = amp + 1;
    if (i < raw.size() && raw[i] == '#') {
      const std::size_t next = numeric_reference(raw, amp, out);
      if (next != amp) {
        i = next;
        continue;
      }
      // `i` is already just after the "&", so the "#" is copied with the next plain run.
      out.push_back('&');
      continue;
    }
    std::size_t name_end = i;
    while (name_end < raw.size() && is_ascii_alnum(raw[name_end])) ++name_end;
    const std::string_view name = raw.substr(i, name_end - i);
    const bool closed = name_end < raw.size() && raw[name_end] == ';';
    bool decoded = false;
    for (const NamedReference& ref : named_references) {
      // With ";" the whole name must match.
      if (closed && ref.name == name) {
        out.append(ref.text);
        i = name_end + 1;
        decoded = true;
        break;
      }
      // Without ";" only a legacy name is read, and in an attribute only when what follows
      // is neither "=" nor a letter or digit ("?a=1&copy=2" keeps its "&copy").
      if (!closed && ref.legacy && name.starts_with(ref.name)) {
        // In "x&amp y" the name starts at 2, so `after` is 5; the blank there lets "&" be written
        // and reading resumes at the blank.
        const std::size_t after = i + ref.name.size();
        if (after < raw.size() && (raw[after] == '=' || is_ascii_alnum(raw[after]))) continue;
        out.append(ref.text);
        i = after;
        decoded = true;
        break;
      }
    }
    if (!decoded) out.push_back('&');
  }
  return out;
}

}  // namespace qm::core
