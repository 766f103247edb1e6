/*
 * Most of these tests are tables of an input and its exact expected output, run row by row through
 * the Markdown functions. The block table sends each text through both markdown_to_html and
 * markdown_to_plain_text, so a change to block reading has to hold for the two outputs at once.
 * Separate tests look at the parsed blocks themselves, the nesting limit for quotes, inline
 * markup, and trimming. The last group covers tidy_text_for_prompt, which works on the plain-text
 * result and so also depends on the rules fixed by the earlier tables.
 */
#include "core/markdown.hpp"

#include <gtest/gtest.h>

namespace qm::core {
namespace {

// Counts repetitions, not bytes: repeat(">", 33) is 33 characters, while repeat("<blockquote>",
// 32) is 32 whole tags. An n of 0 gives an empty string.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(Markdown, Blocks) {
  struct Case {
    const char* label;
    std::string text, html, plain;
  };
  // Plain text is not simply the HTML without tags. Lists get fresh markers, so "3. a\n9. b"
  // becomes "1. a\n2. b", and inline markers vanish from a paragraph but stay in a list item, so
  // "- **a**" keeps its asterisks. Neighbouring blocks are separated by two line feeds even where
  // the source had one, as in "- a\nb".
  const Case cases[] = {
      {"empty", "", "", ""},
      {"only blank lines", "\n \t\n\u00A0\n", "", ""},
      {"heading", "# Title", "<h1>Title</h1>", "Title"},
      {"level six", "###### x", "<h6>x</h6>", "x"},
      {"seven marks are text", "####### x", "<p>####### x</p>", "####### x"},
      {"no blank after the marks", "#Title", "<p>#Title</p>", "#Title"},
      {"further blanks stay in the heading", "##   x", "<h2>  x</h2>", "  x"},
      {"lines of one paragraph", "a\nb", "<p>a<br>b</p>", "a\nb"},
      {"blank line between paragraphs", "a\r\n\r\nb", "<p>a</p><p>b</p>", "a\n\nb"},
      {"lone carriage return is kept", "a\rb", "<p>a\rb</p>", "a\rb"},
      {"bullets of three kinds make one list", "- a\n* b\n+ c", "<ul><li>a</li><li>b</li><li>c</li></ul>",
       "\u2022 a\n\u2022 b\n\u2022 c"},
      {"bullet character", "\u2022 a", "<ul><li>a</li></ul>", "\u2022 a"},
      {"numbers are counted anew", "3. a\n9. b", "<ol><li>a</li><li>b</li></ol>", "1. a\n2. b"},
      {"non-ASCII digits number an item", "\u0663. a", "<ol><li>a</li></ol>", "1. a"},
      {"bullet then numbered", "- a\n1. b", "<ul><li>a</li></ul><ol><li>b</li></ol>", "\u2022 a\n\n1. b"},
      {"blank line splits a list", "- a\n\n- b", "<ul><li>a</li></ul><ul><li>b</li></ul>", "\u2022 a\n\n\u2022 b"},
      {"text line after an item", "- a\nb", "<ul><li>a</li></ul><p>b</p>", "\u2022 a\n\nb"},
      {"not numbered items", "1.5 litres\n1.\na. b", "<p>1.5 litres<br>1.<br>a. b</p>", "1.5 litres\n1.\na. b"},
      {"a lone dash", "- ", "<p>-</p>", "-"},
      {"quote lines", "> a\n>b", "<blockquote><p>a<br>b</p></blockquote>", "a\nb"},
      {"quote ends at a text line", "> a\nb", "<blockquote><p>a</p></blockquote><p>b</p>", "a\n\nb"},
      {"nested quote", ">> x", "<blockquote><blockquote><p>x</p></blockquote></blockquote>", "x"},
      {"fence escapes HTML", "```\n<b>\n```", "<pre><code>&lt;b&gt;</code></pre>", "<b>"},
      {"fence left open keeps the last empty line", "```js\n a\n", "<pre><code> a\n</code></pre>", " a\n"},
      {"fence lines are not trimmed and not parsed", "```\n  # x\n> y\n```after", "<pre><code>  # x\n&gt; y</code></pre>",
       "  # x\n> y"},
      {"empty fence", "```\n```", "<pre><code></code></pre>", ""},
      {"fence closes a paragraph", "a\n```\nb\n```\nc", "<p>a</p><pre><code>b</code></pre><p>c</p>", "a\n\nb\n\nc"},
      {"escaping", "a < b & c", "<p>a &lt; b &amp; c</p>", "a < b & c"},
      {"inline forms in plain text", "**a** and *b*", "<p><strong>a</strong> and <em>b</em></p>", "a and b"},
      {"link in plain text keeps its text", "see [the site](https://example.com/a?b=1&c=2)",
       "<p>see <a href=\"https://example.com/a?b=1&amp;c=2\">the site</a></p>", "see the site"},
      {"list items keep their markers in plain text", "- **a**", "<ul><li><strong>a</strong></li></ul>",
       "\u2022 **a**"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a failure, and the label tells
  // which row broke. Leaving out the depth starts each row at quote level 0.
  for (const auto& c : cases) {
    EXPECT_EQ(markdown_to_html(c.text), c.html) << c.label;
    EXPECT_EQ(markdown_to_plain_text(c.text), c.plain) << c.label;
  }
}

TEST(Markdown, ParsedBlocks) {
  // Only the outer quote marker is removed here: "> > q2" leaves "> q2" in the quote's text, to be
  // read as a nested quote when the block is rendered. The input also changes from bullet to
  // number without a blank line, which must start a second list, and ends inside an open fence,
  // which must still yield a code block.
  const auto blocks = parse_markdown_blocks("# T\n\n> q1\n> > q2\n- a\n2. b\n```\ncode");
  const std::vector<MarkdownBlock> expected{
      {MarkdownBlock::Heading{1, "T"}},
      {MarkdownBlock::Quote{"q1\n> q2"}},
      {MarkdownBlock::List{false, {"a"}}},
      {MarkdownBlock::List{true, {"b"}}},
      {MarkdownBlock::Code{"code"}},
  };
  // The defaulted comparisons check both which alternative each variant holds and its contents, so
  // a heading and a quote with the same text would not be equal.
  EXPECT_EQ(blocks, expected);
}

TEST(Markdown, QuotesNestAtMost32Deep) {
  // Of the 33 markers, 32 become blockquote elements and the last one is left as paragraph text,
  // which is why it appears escaped as "&gt;x".
  const auto html = markdown_to_html(repeat(">", 33) + "x");
  EXPECT_EQ(html, repeat("<blockquote>", 32) + "<p>&gt;x</p>" + repeat("</blockquote>", 32));
  // Plain text has no tags for the 32 accepted levels, so just the surplus marker remains, and
  // unescaped.
  EXPECT_EQ(markdown_to_plain_text(repeat(">", 33) + "x"), ">x");
  // Exactly 32 markers are all consumed. Together with the case above this pins the limit from
  // both sides, so an off-by-one in the depth check fails one of them.
  EXPECT_EQ(markdown_to_html(repeat(">", 32) + "x"),
            repeat("<blockquote>", 32) + "<p>x</p>" + repeat("</blockquote>", 32));
  // The innermost quote keeps its lines but parses no further blocks.
  EXPECT_EQ(markdown_to_html(repeat(">", 32) + "# a\n" + repeat(">", 32) + "*b*"),
            repeat("<blockquote>", 31) + "<blockquote><p># a<br><em>b</em></p></blockquote>" +
                repeat("</blockquote>", 31));
}

TEST(Markdown, Inline) {
  struct Case {
    const char* label;
    std::string line, html;
  };
  // Several rows hold near misses, such as a blank before the closing parenthesis or an upper-case
  // prefix, and these must come back as typed. The marker rows split their literals, as in "\x01"
  // "0\x01", because a hex escape takes every hex digit that follows: written together, "\x010"
  // would be the single character 0x10 instead of 0x01 and a zero.
  const Case cases[] = {
      {"code span keeps its content", "`a*b*`", "<code>a*b*</code>"},
      {"code span escapes", "`<i>`", "<code>&lt;i&gt;</code>"},
      {"two backticks in a row", "a``b", "a``b"},
      {"unclosed backtick", "a`b", "a`b"},
      {"double backtick then a span", "``x`", "`<code>x</code>"},
      {"link", "[a](http://x.y)", "<a href=\"http://x.y\">a</a>"},
      {"mailto link", "[mail](mailto:a@b.c)", "<a href=\"mailto:a@b.c\">mail</a>"},
      {"ftp is text", "[a](ftp://x.y)", "[a](ftp://x.y)"},
      {"empty link text", "[](http://x.y)", "[](http://x.y)"},
      {"blank between ] and (", "[a] (http://x.y)", "[a] (http://x.y)"},
      {"blank before )", "[a](http://x.y )", "[a](http://x.y )"},
      {"prefix alone", "[a](http://)", "[a](http://)"},
      {"upper-case prefix", "[a](HTTP://x.y)", "[a](HTTP://x.y)"},
      {"no closing parenthesis", "[a](http://x.y", "[a](http://x.y"},
      {"quote in the target stays escaped", "[a](http://x\"onclick=y)", "<a href=\"http://x&quot;onclick=y\">a</a>"},
      {"code span inside link text", "[`c`](https://x.y)", "<a href=\"https://x.y\"><code>c</code></a>"},
      {"text before the first ] only", "[[a](http://x.y)", "<a href=\"http://x.y\">[a</a>"},
      {"strong without word boundaries", "a**b**c", "a<strong>b</strong>c"},
      {"strong needs content", "****", "****"},
      {"strong needs a closing pair", "**a*b", "**a*b"},
      {"emphasis", "*a* _b_ (*c*)", "<em>a</em> <em>b</em> (<em>c</em>)"},
      {"snake case", "snake_case_name", "snake_case_name"},
      {"arithmetic", "2*3*4", "2*3*4"},
      {"opener followed by blank", "* a*", "* a*"},
      {"closer followed by a word character", "*a*b", "*a*b"},
      {"non-ASCII letters are word characters", "é_a_", "é_a_"},
      {"emphasis at the end of a word in another script", "_\u0434_", "<em>\u0434</em>"},
      {"three asterisks", "***a***", "<em><strong>a</strong></em>"},
      // Link targets are set aside: delimiters in an address stay as they are.
      {"underscores in a target", "[doc](https://x.y/_a_/b)", "<a href=\"https://x.y/_a_/b\">doc</a>"},
      {"asterisks in a target", "[doc](https://x.y/**a**/*b*)", "<a href=\"https://x.y/**a**/*b*\">doc</a>"},
      {"emphasis around a link with underscores in its target", "_see [doc](https://x.y/_a) now_",
       "<em>see <a href=\"https://x.y/_a\">doc</a> now</em>"},
      {"emphasis inside the link text still works", "[*a*](https://x.y)", "<a href=\"https://x.y\"><em>a</em></a>"},
      // The renderer's own marker characters, typed by the writer, are only text: they can
      // name no code span or link target set aside, and they come out as typed.
      {"typed markers name no code span", "`<b>` [a](https://x.y/\x01" "0\x01)",
       "<code>&lt;b&gt;</code> <a href=\"https://x.y/\x01" "0\x01\">a</a>"},
      {"typed markers name no link target", "[a](https://x.y) \x02" "0\x02 \x01",
       "<a href=\"https://x.y\">a</a> \x02" "0\x02 \x01"},
      {"typed markers inside a code span", "`\x01" "0\x01`", "<code>\x01" "0\x01</code>"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_markdown_inline(c.line), c.html) << c.label;
}

TEST(Markdown, InlineText) {
  // The ampersand and the quotation marks must come out as plain characters, not as entities, and
  // the underscores in the link target must vanish with the target.
  EXPECT_EQ(inline_markdown_to_text("[a](https://x.y/_b_) `c&d` **e** \"q\""), "a c&d e \"q\"");
  // Shows why "&amp;" has to be replaced last: "&amp;lt;" turns into "&lt;" and stays so. Replaced
  // first, it would produce a new "&lt;" that a later step would turn into "<", unescaping the
  // text twice.
  EXPECT_EQ(unescape_html_basic("&amp;lt; &quot;&gt;"), "&lt; \">");
}

TEST(Markdown, TrimWhitespaceKeepsLineBreaks) {
  // The ideographic and no-break spaces take several bytes in UTF-8, so trimming has to go by code
  // point. The blank between the letters is not at an end and stays.
  EXPECT_EQ(trim_whitespace("\t\u3000 a b\u00A0 "), "a b");
  // Trimming stops at the first line break from either side: the outer blanks go, while the
  // carriage return and the line feed remain.
  EXPECT_EQ(trim_whitespace(" \ra\n "), "\ra\n");
  // U+2028 and U+0085 count as line breaks too, so neither is trimmed.
  EXPECT_EQ(trim_whitespace("\u2028a\u0085"), "\u2028a\u0085");
  // A byte that is not valid UTF-8 counts as content: it is kept, and the blanks around it are
  // still removed.
  EXPECT_EQ(trim_whitespace(" \xff "), "\xff");
}

}  // namespace
}  // namespace qm::core

namespace qm::core {
namespace {

TEST(TidyTextForPrompt, Table) {
  struct Case {
    std::string_view text, expected;
  };
  // Whether a run of white space collapses depends on a line feed in it, not on its length. The
  // six characters between "one" and "two" in "one  \n\n  two" become one blank, while the two
  // blanks in "stay  as" are left alone. The heading row shows the order of work: its bullets come
  // from the plain-text step, and the line feeds are folded afterwards.
  const Case cases[] = {
      {"", ""},
      {"  plain  ", "plain"},
      {"**Lunch** at _noon_", "Lunch at noon"},
      {"one\ntwo", "one two"},
      {"one  \n\n  two", "one two"},
      {"# Title\n\n- a\n- b", "Title \u2022 a \u2022 b"},
      {"tabs\tstay  as\u00A0they are", "tabs\tstay  as\u00A0they are"},
      {"a \u2028 b", "a \u2028 b"},  // no line feed in the run: kept
      {"a\r\n\r\nb", "a b"},
      {"\n\n  lead and trail \n", "lead and trail"},
  };
  for (const auto& c : cases) EXPECT_EQ(tidy_text_for_prompt(c.text), c.expected) << c.text;
}

// No time is measured; a pass that rescans its input would show up as a test that takes far too
// long.
TEST(TidyTextForPrompt, OneMebibyteIsLinear) {
  // Blank runs with line feeds, and one long token.
  std::string blanks;
  while (blanks.size() < (1u << 20)) blanks += "w \n \n\t";
  // The six-byte piece is added until the size reaches 1 MiB, so the input is 174,763 pieces or
  // 1,048,578 bytes, with a run to fold between each two words.
  const std::string tidy = tidy_text_for_prompt(blanks);
  EXPECT_EQ(tidy.find('\n'), std::string::npos);
  // A token without white space or markup must come out at full length, with nothing cut or
  // inserted.
  EXPECT_EQ(tidy_text_for_prompt(std::string(1u << 20, 'x')).size(), 1u << 20);
}

}  // namespace
}  // namespace qm::core
