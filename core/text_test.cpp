/*
 * Checks the text routines with tables of input and expected output, one table per behaviour, each
 * walked by a loop that names the failing row. Beside the tables stand three other kinds of check:
 * very long inputs built by repetition, random text compared with a slower reference routine, and
 * a run over arbitrary bytes that only asks for a return. The tests share no state beyond the
 * helpers at the top, so they can run in any order.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/regex.hpp"
#include "core/unicode.hpp"

namespace qm::core {
namespace {

// One row of a table. Input and output are owned strings, so a row can hold a computed value such
// as a repeated unit as well as a literal. A literal converted here ends at its first NUL, so text
// with a NUL inside has to be built with an explicit length, as the term quoting test does.
struct Case {
  const char* name;
  std::string in;
  std::string out;
};

std::string repeat(std::string_view unit, std::size_t times) {
  std::string s;
  // The final size is known, so one allocation serves even the inputs of several hundred kilobytes
  // built below.
  s.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) s.append(unit);
  return s;
}

TEST(HtmlToText, Cases) {
  // Rows worth knowing before changing the tag or reference scanner: an unclosed "<!--" is read as
  // a tag that ends at the first ">", so "<!-- c <b>bold</b>" leaves "bold". An overlong number
  // such as "&#99999999999999999999999;" must vanish and not wrap round to some valid character. A
  // malformed name stays as text, while a well-formed number with no character behind it
  // disappears.
  const Case cases[] = {
      {"two paragraphs", "<p>One</p><p>Two</p>", "One\n\nTwo"},
      {"line break", "a<br>b<br/>c", "a\nb\nc"},
      {"closing br is a blank", "a</br>b", "a b"},
      {"closing p with blank before >", "<p>a</p >b", "a b"},
      {"paragraph table", "a</div>b</TR>c</li>d</h3>e</table>f</blockquote>g", "a\n\nb\n\nc\n\nd\n\ne\n\nf\n\ng"},
      {"inline keeps words joined", "<b>W</b>ord <SPAN>x</SPAN>y", "Word xy"},
      {"cells get a blank", "<td>a</td><td>b</td>", "a b"},
      {"script dropped, any case", "x<SCRIPT type=a>if (a<b) {}</ScRiPt>y", "x y"},
      {"style, title, head dropped", "<head><title>T</title><style>p{}</style></head>body", "body"},
      {"unclosed script keeps content", "<script>alert(1)", "alert(1)"},
      {"script closer needs no blanks", "<script>a</script >b", "a b"},
      {"comment", "x<!-- c -->y", "x y"},
      {"empty comment", "x<!---->y", "x y"},
      {"unclosed comment is a tag", "<!-- c <b>bold</b>", "bold"},
      {"lone <", "a < b", "a < b"},
      {"empty angle brackets", "a<>b", "a<>b"},
      {"named references", "&lt;&gt;&amp;&quot;&apos;", "<>&\"'"},
      {"capital NBSP", "a&NBSP;b", "a b"},
      {"nbsp collapses", "a&nbsp;&nbsp; b", "a b"},
      {"joiners vanish", "a&zwj;b&ZWNJ;c", "abc"},
      {"typographic", "&lsquo;q&rsquo; &ldquo;d&rdquo; &ndash;&mdash;&hellip;", "\u2018q\u2019 \u201Cd\u201D \u2013\u2014\u2026"},
      {"unknown, long or unterminated names stay", "&foo; &verylongname; &amp", "&foo; &verylongname; &amp"},
      {"decimal and hex", "&#65;&#x42;&#x6a;", "ABj"},
      {"capital X stays text", "&#X41;", "&#X41;"},
      {"surrogate vanishes", "a&#xD800;b", "ab"},
      {"above U+10FFFF vanishes", "a&#1114112;b&#x110000;c", "abc"},
      {"letter in decimal vanishes", "a&#12a;b", "ab"},
      {"huge number vanishes", "a&#99999999999999999999999;b", "ab"},
      {"numeric without semicolon stays", "&#65 x", "&#65 x"},
      {"reference to NUL gives U+FFFD", "a&#0;b&#x0000;c", "a\uFFFDb\uFFFDc"},
      {"invalid UTF-8 becomes U+FFFD", "caf\xC3 ok", "caf\uFFFD ok"},
      {"blank lines collapse", "<p>a</p>\n\n\n<p>b</p>", "a\n\nb"},
      {"empty", "", ""},
      // Tags are read as an HTML parser reads them: a ">" in a quoted value belongs to it.
      {"> in a quoted value", "<a title=\"a>b\" href=\"https://example.com/\">link</a> after", "link after"},
      {"> in a single-quoted value", "x<img alt='1 > 0' src=x>y", "x y"},
      {"blanks around =", "<a title = \"a>b\">link</a>", "link"},
      {"a quote in an unquoted value is a character", "<a title=a\"b>link</a>\"c", "link\"c"},
      {"a quote in a name is a character", "<a x\"y>link</a>\"c", "link\"c"},
      {"a quote left open takes the rest", "a<p title=\"x>b", "a"},
      {"a dropped element's tag", "<style media=\"a>b\">p{}</style>z", "z"},
  };
  // EXPECT lets the loop go on after a mismatch, so one run reports every failing row by its name.
  for (const auto& c : cases) EXPECT_EQ(html_to_text(c.in), c.out) << c.name;
}

// Indentation is two blanks for each level after the first. In the deep check below, forty lists
// are open but depth counts only to 32, so 31 pairs, 62 blanks, stand before the marker. All forty
// closing tags must still be matched, or "out" would be taken as an item of a list.
TEST(HtmlToTextWithListMarkers, Cases) {
  const Case cases[] = {
      {"a bulleted list between paragraphs", "<p>Agenda</p><ul><li>first</li><li>second</li></ul><p>after</p>",
       "Agenda\n\n- first\n- second\n\nafter"},
      {"a numbered list", "<ol><li>one</li><li>two</li><li>three</li></ol>", "1. one\n2. two\n3. three"},
      {"the editor's list in a line of its own", "<div><b>Agenda</b></div><div><ul><li>a</li><li><b>b</b></li></ul><div>after</div></div>",
       "Agenda\n\n- a\n- b\n\nafter"},
      {"items holding paragraphs stay together", "<ul><li><div>a</div></li><li><p>b</p></li></ul>", "- a\n- b"},
      {"a nested list numbers on its own", "<ol><li>a<ul><li>x</li><li>y</li></ul></li><li>b</li></ol>",
       "1. a\n  - x\n  - y\n2. b"},
      {"an item outside a list", "<li>lone</li>", "- lone"},
      {"a stray closing list tag", "</ul><ol><li>a</li></ol></ol><li>b</li>", "1. a\n\n- b"},
      {"the rest as html_to_text", "a &amp; b<br>c<script>x</script>", "a & b\nc"},
  };
  for (const auto& c : cases) EXPECT_EQ(html_to_text_with_list_markers(c.in), c.out) << c.name;
  // Plain html_to_text keeps its own reading of lists.
  EXPECT_EQ(html_to_text("<ul><li>a</li><li>b</li></ul>"), "a\n\nb");
  // Lists nested beyond the kept depth still number, and closing them all leaves none open.
  EXPECT_EQ(html_to_text_with_list_markers(repeat("<ol>", 40) + "<li>deep</li><li>deeper</li>" + repeat("</ol>", 40) +
                                           "<li>out</li>"),
            repeat("  ", 31) + "1. deep\n" + repeat("  ", 31) + "2. deeper\n\n- out");
}

// The shapes of list the composer writes, and those pasted into it: nested items indented two
// spaces a level with no empty line inside the list, numbers from the list's start.
TEST(HtmlToTextWithListMarkers, ListShapes) {
  // The number of an item is the list's start plus its position, and each level keeps its own
  // count: after the inner "1. x" the outer list goes on from 5 to 6. A start too large for 32
  // bits is held at 2147483647, yet the next item is 2147483648, so the running count needs a
  // wider type. The literal "a\x01" "b" is split because a hex escape would otherwise take the "b"
  // as a further digit.
  const Case cases[] = {
      {"a bulleted list in a bulleted item", "<ul><li>a<ul><li>b</li><li>c</li></ul></li><li>d</li></ul>",
       "- a\n  - b\n  - c\n- d"},
      {"the editor's indented list beside the items", "<ul><li>a</li><ul><li>b</li></ul><li>c</li></ul>",
       "- a\n  - b\n- c"},
      {"three levels", "<ul><li>a<ul><li>b<ol><li>c</li><li>d</li></ol></li></ul></li></ul>",
       "- a\n  - b\n    1. c\n    2. d"},
      {"written over lines and indented in the source",
       "<ul>\n  <li>a\n    <ul>\n      <li>b</li>\n    </ul>\n  </li>\n  <li>c</li>\n</ul>", "- a\n  - b\n- c"},
      {"paragraphs in nested items", "<ul><li><p>a</p><ul><li><p>b</p></li></ul></li></ul>", "- a\n  - b"},
      {"a nested list set apart from the paragraphs around it",
       "<p>before</p><ul><li>a<ul><li>b</li></ul></li></ul><p>after</p>", "before\n\n- a\n  - b\n\nafter"},
      {"a list that opens nested", "<ul><ul><li>x</li></ul></ul>", "  - x"},
      {"start", "<ol start=3><li>c</li><li>d</li></ol>", "3. c\n4. d"},
      {"start quoted, in capitals", "<OL START='10'><li>j</li></OL>", "10. j"},
      {"a negative start", "<ol start=\"-1\"><li>a</li><li>b</li></ol>", "-1. a\n0. b"},
      {"a start that is no number", "<ol start=x><li>a</li></ol>", "1. a"},
      {"start inside another attribute's value", "<ol title=\"start=9\" data-x='start=8'><li>a</li></ol>", "1. a"},
      {"a nested list leaves the outer count going", "<ol start=5><li>a<ol><li>x</li></ol></li><li>b</li></ol>",
       "5. a\n  1. x\n6. b"},
      {"U+0001 in the text is no indent", "<ul><li>a\x01" "b</li><li>&#1;c<ul><li>&#x1;d</li></ul></li></ul>",
       "- a b\n- c\n  - d"},
      {"a huge start", "<ol start=99999999999999999999><li>a</li><li>b</li></ol>", "2147483647. a\n2147483648. b"},
  };
  for (const auto& c : cases) EXPECT_EQ(html_to_text_with_list_markers(c.in), c.out) << c.name;
}

// No time is measured; a quadratic scan shows as a test that drags. Fifty thousand "<script>x"
// make 450,000 bytes, and looking for the missing closer anew at each tag would cost about 11
// billion byte steps.
TEST(HtmlToText, HostileInputStaysLinear) {
  // Each of these made a naive look-ahead rescan the rest of the body at every tag. The
  // results are compared whole, without printing megabytes when they differ.
  EXPECT_TRUE(html_to_text(std::string(100'000, '<')) == std::string(100'000, '<'));
  EXPECT_TRUE(html_to_text(repeat("&#", 100'000)) == repeat("&#", 100'000));
  // Without a closing tag each "<script>" is an ordinary tag and gives a blank. The blank before
  // the first "x" is trimmed, which leaves 49,999 times "x " and a last "x".
  EXPECT_TRUE(html_to_text(repeat("<script>x", 50'000)) == repeat("x ", 49'999) + "x");
  // There is no ">" anywhere, so neither a comment nor a tag can end and the text stays as it is.
  EXPECT_TRUE(html_to_text(repeat("<!--", 50'000)) == repeat("<!--", 50'000));
  EXPECT_TRUE(html_to_text(repeat("&#0;", 10'000)) == repeat("\uFFFD", 10'000));
  // Each unit brings one quote, and they pair up: the first opens a value, the second closes it.
  // With 50,000 the last value is closed, so the ">" ends the single long tag and "x" is left.
  EXPECT_TRUE(html_to_text(repeat("<a title=\"", 50'000) + ">x") == "x");
  // One unit more makes the number of quotes odd. The last value stays open and swallows ">x", so
  // nothing remains.
  EXPECT_TRUE(html_to_text(repeat("<a title=\"", 50'001) + ">x").empty());
  EXPECT_TRUE(html_to_text(repeat("<a title=\"x\" ", 50'000) + ">y") == "y");
  // Two units form one tag: the first quote opens a value that holds the ">", the second closes it
  // and the ">" after it ends the tag. That gives 25,000 inline tags and no text.
  EXPECT_TRUE(html_to_text(repeat("<a title='>", 50'000)) == "");
}

TEST(TidyWhitespace, Cases) {
  // In the third row the lines between "a" and "b" hold a space, a tab and a no-break space. They
  // have to be trimmed before blank lines are counted, or three lines would remain instead of one.
  const Case cases[] = {
      {"runs collapse", "  a \t\u00A0 b  ", "a b"},
      {"one blank line kept", "a\n\n\n\nb", "a\n\nb"},
      {"blank-looking lines are blank", "a\n \n\t\n\u00A0\nb", "a\n\nb"},
      {"edges trimmed", "\n\na\n\n", "a"},
      {"carriage returns trimmed", "a\r\nb\r\n", "a\nb"},
      {"single line break kept", "a\nb", "a\nb"},
  };
  for (const auto& c : cases) EXPECT_EQ(tidy_whitespace(c.in), c.out) << c.name;
}

TEST(StripLinkPlaceholders, Cases) {
  const Case cases[] = {
      {"no trigger: byte for byte", "Hello  world\n\n\n\n", "Hello  world\n\n\n\n"},
      {"address before a full stop", "See https://example.com/a?b=c. Thanks", "See . Thanks"},
      {"picture placeholder", "[image: Logo]Welcome", "Welcome"},
      {"cid placeholder, any case", "x [CID:ii_123@x] y", "x y"},
      {"wrapped address", "Go <https://x.io/p> now (www.a.org) [http://b.c]", "Go now"},
      {"www in capitals", "visit WWW.Example.com, now", "visit , now"},
      {"trigger without a match is still tidied", "HTTP  mentioned\n\n\n\n", "HTTP mentioned"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_link_placeholders(c.in), c.out) << c.name;
}

// The routine as first written: a substring test in the lower-cased text, then the whole
// placeholder pattern run by the engine. The oracle for the random soups below.
std::string strip_link_placeholders_with_pattern(std::string_view text) {
  // Static, so the pattern is compiled once and not in each of the 30,000 rounds. The last
  // character class leaves out closing punctuation, which makes the engine step back from a final
  // "." or ",". One bracket on either side is optional and need not match its partner.
  static const Regex pattern(
      R"re((?i)\[(?:image|cid):[^\]]*\]|[\[<(]?(?:https?://|www\.)[^\s<>\[\]()]*[^\s<>\[\]().,;:!?'"][\]>)]?)re");
  // Only the trigger test reads the lower-cased copy. The replacement runs on the original, so the
  // case of the remaining text survives.
  const std::string lowered = to_lower(text);
  bool triggered = false;
  for (std::string_view needle : {"http", "www.", "[image:", "[cid:"})
    triggered = triggered || lowered.find(needle) != std::string::npos;
  return triggered ? tidy_whitespace(pattern.replace_all(text, " ")) : std::string(text);
}

TEST(StripLinkPlaceholders, AgreesWithThePatternOnRandomSoup) {
  // The pieces are fragments that join into whole, broken and nested placeholders. Among them are
  // bytes that are not valid UTF-8 and letters with unusual case mappings: U+017F folds to "s",
  // U+212A to "k", and the dotted and dotless "i" sit near the "i" of "image" and "cid". A
  // hand-written matcher and a Unicode-aware pattern are most likely to part ways there.
  const std::vector<std::string> pieces = {
      "[",     "]",      "image:", "IMAGE:", "cid:",  "[cid:", "[image:", "http://", "HTTPS://", "http\xC5\xBF://",
      "www.",  "WWW.",   "x",      ".",      ",",     "(",     ")",       "<",       ">",        " ",
      "\n",    "'",      "\"",     "\xFF",   "\xC3\xA9", "\xC4\xB1", "\xC4\xB0", "\xE2\x80", "\u00A0", "!",
      "\u2028", "\xE2\x84\xAA",
  };
  // A fixed seed repeats the same texts on every run with the same standard library, so a failure
  // can be reproduced.
  std::mt19937 rng(11);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(0, 16);
  for (int round = 0; round < 30'000; ++round) {
    std::string text;
    const int n = length(rng);
    for (int i = 0; i < n; ++i) text += pieces[pick(rng)];
    // ASSERT ends the test at the first difference and prints that text, rather than reporting
    // thousands of related ones.
    ASSERT_EQ(strip_link_placeholders(text), strip_link_placeholders_with_pattern(text)) << "text: " << text;
  }
}

// The unit has 26 characters, so the text is about a million bytes long with 40,000 openings to
// look at.
TEST(StripLinkPlaceholders, UnclosedPicturePlaceholdersStayCheap) {
  // Every "[image:" without a "]" after it made the engine scan to the end of the text.
  const std::string text = repeat("verify [image: http://x.y/", 40'000);
  // Each address runs on into the next "verify"; the placeholders stay, never closed.
  EXPECT_TRUE(strip_link_placeholders(text) == "verify" + repeat(" [image:", 40'000));
}

TEST(StripFooter, Cases) {
  // The search for the footer goes down the lines, the search for the address goes up from it. In
  // the fourth row it passes the town, the street and "ACME Corp" and stops at "Thanks". A company
  // name alone isn't enough: "Company Inc" stays where no address line stands between it and the
  // footer. A blank or long line ends the walk, so whatever lies above it is kept.
  const Case cases[] = {
      {"three lines unchanged", "a\nunsubscribe\nb", "a\nunsubscribe\nb"},
      {"footer in the first half is not looked for", "Unsubscribe here\nb\nc\nd", "Unsubscribe here\nb\nc\nd"},
      {"no footer unchanged", " a\nb\nc\nd \n", " a\nb\nc\nd \n"},
      {"address block and company line cut",
       "Hello,\nYour order shipped.\nTrack it online.\nThanks\nACME Corp\n123 Main Street\nSpringfield, IL 62704\n"
       "Unsubscribe | Privacy",
       "Hello,\nYour order shipped.\nTrack it online.\nThanks"},
      {"name line without an address stays", "a\nb\nc\nd\nCompany Inc\n\u00A9 2024 Company", "a\nb\nc\nd\nCompany Inc"},
      {"walk stops at a blank line", "a\nb\nc\nd\nACME\n\n123 Main St\nAll rights reserved.", "a\nb\nc\nd\nACME"},
      {"walk stops at a long line",
       "a\nb\nc\nd\nThis line is much too long to be any part of a postal address block\nPO Box 12\n"
       "You're receiving this because you signed up",
       "a\nb\nc\nd\nThis line is much too long to be any part of a postal address block"},
      {"UK postcode and copyright year", "a\nb\nc\nd\nShop Ltd\nLondon SW1A 1AA\n(c) 2023 Shop Ltd",
       "a\nb\nc\nd"},
      {"footer word needs its boundaries", "a\nb\nc\nd\nunsubscribed users\nwe", "a\nb\nc\nd\nunsubscribed users\nwe"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_footer(c.in), c.out) << c.name;
}

TEST(MakeSnippet, Cases) {
  // The cut falls after exactly forty words of five characters, so character 200 is a blank. The
  // expected text keeps it before the ellipsis: the cut end is not trimmed.
  const std::string long_para = repeat("word ", 60);  // 300 characters
  // Each letter takes two bytes, 500 in all. A limit counted in bytes would stop after 100
  // letters, or could split one in the middle.
  const std::string accents = repeat("\u00E9", 250);
  // The fallback row shows the order of choice: the dash has no letter or digit and is passed
  // over, then "Hi" wins over "Ok" because it comes first.
  const Case cases[] = {
      {"passes symbols and a greeting with a comma",
       "***\n\nHi Ann,\n\nYour package is on its way to you today.\n\nBye", "Your package is on its way to you today."},
      {"all short: first with a letter", "\u2014\n\nHi\n\nOk", "Hi"},
      {"nothing usable", "---\n\n***", ""},
      {"empty", "", ""},
      {"link-only paragraph skipped", "https://example.com/verify?x=1\n\nReal text that is long enough here",
       "Real text that is long enough here"},
      {"line breaks become blanks", "Line one of the text\nline two\r\x0bthree\u2028four\n\nx",
       "Line one of the text line two three four"},
      {"CRLF paragraphs", "Hi,\r\n\r\nThis paragraph is long enough to use.", "This paragraph is long enough to use."},
      {"cut at 200 characters", long_para, long_para.substr(0, 200) + "\u2026"},
      {"cut counts characters, not bytes", accents, repeat("\u00E9", 200) + "\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(make_snippet(c.in), c.out) << c.name;
}

TEST(NormalizeSubject, Cases) {
  // A prefix counts only with its colon, optionally after a blank or a bracketed number, which is
  // why "Reply:", "Re[]:" and "Sverige:" are merely lower-cased. The result can be longer than the
  // input: U+0130 becomes "i" and a combining dot, three bytes for two.
  const Case cases[] = {
      {"prefixes and count", "RE: Fwd[2]: X", "x"},
      {"mixed case, repeated", "  Re: RE:  Hello World ", "hello world"},
      {"every prefix", "AW: SV: WG: Antw: Fw: FWD: Termin", "termin"},
      {"blank before colon", "Re : spaced", "spaced"},
      {"word Reply untouched", "Reply: about", "reply: about"},
      {"bracket with a letter stays", "Fwd[x]: A", "fwd[x]: a"},
      {"empty bracket stays", "Re[]: X", "re[]: x"},
      {"only a prefix", "RE:", ""},
      {"prefix inside a word", "Sverige: info", "sverige: info"},
      {"full lower-casing", "Re: \u00C0 LA STRASSE \u0130", "\u00E0 la strasse i\u0307"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_subject(c.in), c.out) << c.name;
}

TEST(QuoteFtsTerm, QuotesAreDoubled) {
  // Inside the phrase each quote is written twice, so the two quotes of the word become four
  // between the outer pair.
  EXPECT_EQ(quote_fts_term("say\"hi\""), "\"say\"\"hi\"\"\"*");
  EXPECT_EQ(quote_fts_term("caf\u00E9"), "\"caf\u00E9\"*");
  // An empty word still gives a complete phrase, not an empty text.
  EXPECT_EQ(quote_fts_term(""), "\"\"*");
  // FTS5 refuses a whole query holding a NUL; a blank splits the same tokens.
  EXPECT_EQ(quote_fts_term(std::string("a\0b\x01", 4)), "\"a b \"*");
}

// The results are dropped on purpose: the test passes when every call returns without throwing or
// crashing.
TEST(TextRoutines, AnyBytesGiveAResult) {
  std::string bytes;
  // 131 is odd, so the products run through all 256 byte values before repeating; 4096 bytes hold
  // each value 16 times.
  for (int i = 0; i < 4096; ++i) bytes.push_back(static_cast<char>((i * 131 + 7) % 256));
  const std::string long_line = repeat("verify [image: http://x.y/", 1024 * 1024 / 26);
  for (const std::string& in : {bytes, long_line, std::string(3, '\0'), std::string("\xFF\xFE\n\n\xC0\x80")}) {
    html_to_text(in);
    tidy_whitespace(in);
    strip_link_placeholders(in);
    strip_footer(in);
    make_snippet(in);
    normalize_subject(in);
    quote_fts_term(in);
  }
}

}  // namespace
}  // namespace qm::core
