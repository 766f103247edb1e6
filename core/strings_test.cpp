#include "core/strings.hpp"

#include <gtest/gtest.h>

#include "core/mailto.hpp"
#include "core/unicode.hpp"

namespace qm::core {
namespace {

using Pieces = std::vector<std::string>;

TEST(Strings, SplitParagraphsKeepsEmptyPieces) {
  EXPECT_EQ(split_paragraphs("a\r\n\r\nb"), (Pieces{"a", "b"}));
  EXPECT_EQ(split_paragraphs("a\n\n\nb"), (Pieces{"a", "\nb"}));
  EXPECT_EQ(split_paragraphs("a\n\n\n\nb"), (Pieces{"a", "", "b"}));
  EXPECT_EQ(split_paragraphs(""), (Pieces{""}));
}

TEST(Strings, ForEachParagraphStopsWhenAsked) {
  Pieces seen;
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
  EXPECT_EQ(trim_char("\"\"x\"y\"", '"'), "x\"y");
}

TEST(Strings, Splitters) {
  auto words = split_whitespace_vec("\u3000one  two\nthree ");
  EXPECT_EQ(words, (std::vector<std::string_view>{"one", "two", "three"}));
  EXPECT_EQ(comma_items_without_brackets(" <a@b>, ,< c@d >,"), (Pieces{"a@b", "c@d"}));
  EXPECT_EQ(lines_without_blanks(" x \n\t\n y\t"), (Pieces{"x", "y"}));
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
  EXPECT_FALSE(date_numbers("99999999999999999999")[0]);
}

TEST(Strings, AsciiSearchAndTails) {
  EXPECT_EQ(find_ascii_case_insensitive("a</SCRIPT>", "</script>"), 1u);
  EXPECT_EQ(find_ascii_case_insensitive("abc", "c", 3), std::nullopt);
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
