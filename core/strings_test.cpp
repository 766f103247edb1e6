/*
 * Pins down the edge cases of the string routines: where trimming stops, which empty pieces
 * survive a split, which numbers fail to read and how bytes that aren't plain text come out.
 * Expected values are written out by hand, except in the search test, which also compares the
 * routine with a plain byte-by-byte search over generated texts. The single-line cases are run a
 * second time through header_safe_text, so the two routines can't drift apart unnoticed.
 */
#include "core/strings.hpp"

#include <gtest/gtest.h>

#include "core/mailto.hpp"
#include "core/unicode.hpp"

namespace qm::core {
namespace {

using Pieces = std::vector<std::string>;

TEST(Strings, SplitParagraphsKeepsEmptyPieces) {
  EXPECT_EQ(split_paragraphs("a\r\n\r\nb"), (Pieces{"a", "b"}));
  // Three line feeds hold one separator, taken from the left; the third stays at the front of the
  // next piece. Four hold two separators with an empty piece between them.
  EXPECT_EQ(split_paragraphs("a\n\n\nb"), (Pieces{"a", "\nb"}));
  EXPECT_EQ(split_paragraphs("a\n\n\n\nb"), (Pieces{"a", "", "b"}));
  EXPECT_EQ(split_paragraphs(""), (Pieces{""}));
}

TEST(Strings, ForEachParagraphStopsWhenAsked) {
  Pieces seen;
  // The callback answers false at its third piece, so "d" must not arrive. The pieces are copied
  // into strings because the views end with the call.
  for_each_paragraph("a\r\n\r\nb\n\n\nc\n\nd", [&](std::string_view p) {
    seen.emplace_back(p);
    return seen.size() < 3;
  });
  EXPECT_EQ(seen, (Pieces{"a", "b", "\nc"}));
}

TEST(Strings, TrimmersStopWhereTheyShould) {
  EXPECT_EQ(trim_horizontal("\u00A0 a b \t"), "a b");
  EXPECT_EQ(trim_horizontal(" \na "), "\na");
  EXPECT_EQ(trim_horizontal(" a\r "), "a\r");
  // The quote inside stays: trimming ends at the first other character from either side.
  EXPECT_EQ(trim_char("\"\"x\"y\"", '"'), "x\"y");
}

TEST(Strings, Splitters) {
  auto words = split_whitespace_vec("\u3000one  two\nthree ");
  EXPECT_EQ(words, (std::vector<std::string_view>{"one", "two", "three"}));
  EXPECT_EQ(comma_items_without_brackets(" <a@b>, ,< c@d >,"), (Pieces{"a@b", "c@d"}));
  EXPECT_EQ(lines_without_blanks(" x \n\t\n y\t"), (Pieces{"x", "y"}));
  // The value starts as "Ann Smith"=x with its quotes. The leading quote goes, but the last
  // character is x, so the inner quote stays.
  auto kv = split_key_value("CN=\"Ann Smith\"=x");
  ASSERT_TRUE(kv);
  EXPECT_EQ(kv->first, "CN");
  EXPECT_EQ(kv->second, "Ann Smith\"=x");
  EXPECT_FALSE(split_key_value("novalue"));
  EXPECT_EQ(first_piece_with_at("x; b@c ;d@e", ';'), std::optional<std::string_view>("b@c"));
  EXPECT_EQ(collapse_whitespace("  a \u00A0 b\n"), "a b");
}

TEST(Strings, DateNumbers) {
  auto n = date_numbers("2024/+3-x");
  ASSERT_EQ(n.size(), 3u);
  EXPECT_EQ(n[0], 2024);
  EXPECT_EQ(n[1], 3);
  EXPECT_FALSE(n[2]);
  // Twenty digits exceed the signed 64-bit range, so the piece is nothing rather than a wrapped
  // number.
  EXPECT_FALSE(date_numbers("99999999999999999999")[0]);
}

TEST(Strings, AsciiSearchAndTails) {
  EXPECT_EQ(find_ascii_case_insensitive("a</SCRIPT>", "</script>"), 1u);
  EXPECT_EQ(find_ascii_case_insensitive("abc", "c", 3), std::nullopt);
  // Long texts are searched by steps: the same answers as a look at every offset, over texts of
  // few letters in both cases, needles short and long, from every start.
  const auto every_offset = [](std::string_view text, std::string_view needle, std::size_t start) {
    std::optional<std::size_t> found;
    // Adding on the left avoids a subtraction that would wrap when the needle is longer than the
    // text.
    for (std::size_t i = start; !found && i + needle.size() <= text.size(); ++i) {
      bool same = true;
      for (std::size_t j = 0; same && j < needle.size(); ++j) {
        char c = text[i + j];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        same = c == needle[j];
      }
      if (same) found = i;
    }
    return found;
  };
  std::uint32_t seed = 7;
  // A fixed seed and wrapping unsigned arithmetic give the same texts in each run; the result is 0
  // to 32767.
  const auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
  constexpr std::string_view letters = "abAB</";
  for (int round = 0; round < 300; ++round) {
    std::string text(300 + next() % 400, ' ');
    for (char& c : text) c = letters[next() % letters.size()];
    std::string needle(1 + next() % 9, ' ');
    for (char& c : needle) c = "ab</"[next() % 4];
    if (round % 50 == 0) needle[0] = 'A';  // a capital in the needle meets nothing
    for (std::size_t start : {std::size_t{0}, std::size_t{1}, text.size() / 2, text.size() - 1})
      ASSERT_EQ(find_ascii_case_insensitive(text, needle, start), every_offset(text, needle, start))
          << text << " / " << needle << " from " << start;
  }
  // The last three of five bytes start at offset 2, inside the three-byte character, so the cut
  // moves to offset 4. The literal is split because "b" would otherwise be read as part of the hex
  // escape.
  EXPECT_EQ(tail_bytes("a\xE2\x82\xAC" "b", 3), "b");  // the cut lands inside "€"
  EXPECT_EQ(tail_bytes("ab", 5), "ab");
}

TEST(Strings, SingleLineTextLeavesNoLineBreakOrControl) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"Team\r\nSync", "Team Sync"},                        // a run becomes one blank
      {"a\rb\nc\x00" "d"sv, "a b c d"},
      {"tab\tgoes", "tab goes"},                           // a control like the others
      {"del\x7F" "c1\xC2\x85nel", "del c1 nel"},            // DEL, then U+0085 (NEL)
      {"ls\xE2\x80\xA8ps\xE2\x80\xA9", "ls ps "},           // U+2028, U+2029
      {"Caf\xC3\xA9 \xFF", "Caf\xC3\xA9 \xFF"},             // letters and invalid bytes kept
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(single_line_text(c.in), c.out) << c.in;
  // The header form is the same routine over valid UTF-8.
  for (const auto& c : cases) EXPECT_EQ(header_safe_text(c.in), single_line_text(to_valid_utf8(c.in))) << c.in;
  EXPECT_EQ(header_safe_text("a\xE2\x80\xA8" "b\r\n"), "a b ");
}

}  // namespace
}  // namespace qm::core
