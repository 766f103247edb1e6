#include "core/unicode.hpp"

#include <gtest/gtest.h>

namespace qm::core {
namespace {

TEST(Unicode, InvalidBytesBecomeOneReplacementPerMaximalSubpart) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                      // truncated three-byte sequence: one subpart
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is three bad bytes
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_valid_utf8(c.in), c.out) << c.in;
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

// The check skips ASCII a word at a time: a bad byte, a good sequence and a literal U+FFFD
// at every position around and across word boundaries of a long ASCII text.
TEST(Unicode, ValidityHoldsAtEveryOffsetOfALongText) {
  for (std::size_t at = 0; at <= 24; ++at) {
    for (const std::string piece : {"\xFF", "\xE2\x82", "\xC3\xA9", "\xEF\xBF\xBD", "\xF0\x9F\x98\x80"}) {
      std::string text(24, 'x');
      text.insert(at, piece);
      EXPECT_EQ(is_valid_utf8(text), piece != "\xFF" && piece != "\xE2\x82") << at << " " << piece.size();
    }
  }
}

TEST(Unicode, NextCharBoundaryMovesOffContinuationBytes) {
  const std::string s = "a\xE2\x82\xAC" "b";  // a € b
  EXPECT_EQ(next_char_boundary(s, 0), 0u);
  EXPECT_EQ(next_char_boundary(s, 1), 1u);
  EXPECT_EQ(next_char_boundary(s, 2), 4u);
  EXPECT_EQ(next_char_boundary(s, 3), 4u);
  EXPECT_EQ(next_char_boundary(s, 9), s.size());
  EXPECT_EQ(next_char_boundary(std::string(10, '\x80'), 0), 10u);  // never loops on garbage
}

TEST(Unicode, FullCaseMappingChangesLength) {
  EXPECT_EQ(to_lower("HeLLo"), "hello");
  EXPECT_EQ(to_lower("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");  // ÉTÉ
  EXPECT_EQ(to_lower("\xC4\xB0"), "i\xCC\x87");                   // İ → i + combining dot
  EXPECT_EQ(to_upper("stra\xC3\x9F" "e"), "STRASSE");
  EXPECT_EQ(to_lower("a\xFF"), "a\xEF\xBF\xBD");
}

TEST(Unicode, PropertiesAndTrimming) {
  EXPECT_TRUE(is_white_space(U'\u00A0'));
  EXPECT_TRUE(is_white_space(U'\u2028'));
  EXPECT_FALSE(is_white_space(U'\u200B'));  // zero-width space is not White_Space
  EXPECT_TRUE(is_alphabetic(U'\u00E9'));
  EXPECT_TRUE(is_numeric(U'\u0663'));  // Arabic-Indic three
  EXPECT_TRUE(is_numeric(U'\u00BD'));  // ½ (No)
  EXPECT_FALSE(is_alphanumeric(U'-'));
  EXPECT_EQ(trim("\u00A0 x y\u3000\n"), "x y");
  EXPECT_EQ(trim(" \t "), "");
  EXPECT_EQ(char_count("a\xE2\x82\xAC" "b"), 3u);
  EXPECT_EQ(byte_len_of_chars("a\xE2\x82\xAC" "b", 2), 4u);
}

// Cuts fall where a reader sees one character end, never inside one.
TEST(Unicode, GraphemePrefixEndsOnAWholeCharacter) {
  const std::string family = "\U0001F469\u200D\U0001F469\u200D\U0001F467";  // 18 bytes, one character
  const std::string flag = "\U0001F1EF\U0001F1F5";                           // 8 bytes, one character
  struct Case {
    const char* name;
    std::string text;
    std::size_t max_bytes;
    std::size_t length;
  } cases[] = {
      {"fits", "abc", 3, 3},
      {"plain letters", "abcdef", 4, 4},
      {"inside a three-byte character", "a\u8cc7b", 3, 1},
      // The room ends where one character ends and the next one straddles the byte after it.
      {"a character ends at the limit", "a\u8cc7\u8cc7", 4, 4},
      {"a mark ends at the limit", "ae\u0301\u8cc7", 4, 4},
      {"between a letter and its mark", "ae\u0301", 2, 1},
      {"after the mark", "ae\u0301b", 4, 4},
      {"inside an emoji sequence", "a" + family + "b", 10, 1},
      {"inside a flag", "a" + flag, 5, 1},
      {"nothing fits", "\u8cc7", 2, 0},
      // One character of many marks, longer than the room: cut at a code point instead.
      {"a character longer than the room", "e\u0301\u0301\u0301", 4, 3},
  };
  for (const Case& c : cases) EXPECT_EQ(grapheme_prefix_length(c.text, c.max_bytes), c.length) << c.name;
}

}  // namespace
}  // namespace qm::core
