/*
 * Runs tables of small HTML bodies and link texts through the anchor reader, the domain reader and
 * the inline style reader, and compares the results with what a browser would show. Most tests
 * build a body from one shared opening tag, call `shown_anchors`, and check either the text and
 * pieces alone or the breaks and styled groups alone. Domains are tested from plain strings with
 * break offsets, without parsing HTML. The printing function stands outside the unnamed namespace,
 * in the anchor's own, where gtest finds it by argument-dependent lookup. The tests share just two
 * constant strings, so they can run in any order.
 */
#include "reader/shown_anchors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reader/css.hpp"

namespace qm::reader {

// How gtest prints an anchor in a failure.
void PrintTo(const ShownAnchor& a, std::ostream* os) {
  *os << "{[" << a.text << "] -> " << a.href;
  for (const auto& p : a.pieces) *os << " |" << p;
  *os << "}";
}

namespace {

// Gives an empty string for `n` of 0.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  // The largest use repeats a 7-byte string 200,000 times, so the 1.4 million bytes are set aside
  // once instead of growing step by step.
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Just the opening tag: each case appends the text and, unless it tests an unclosed anchor, the
// end tag. The address must stay equal to `target`, which the expected anchors carry as their
// href.
const std::string evil = "<a href=\"https://acct-verify.example/x\">";
const std::string target = "https://acct-verify.example/x";

// One row of a table: `name` labels a failure, `html` is parsed, `anchors` is the whole expected
// result in document order. An expected anchor written with just text and href leaves its pieces
// empty, so it also claims that the parser made a single element of the tag.
struct Case {
  const char* name;
  std::string html;
  std::vector<ShownAnchor> anchors;
};

// The anchors without their breaks and styled groups, for the tables about text and pieces.
std::vector<ShownAnchor> texts_of(std::vector<ShownAnchor> anchors) {
  // The vector is taken by value, so clearing fields here doesn't touch a caller's copy.
  for (auto& a : anchors) {
    a.breaks.clear();
    a.styled.clear();
  }
  return anchors;
}

// Markup a browser mends by reopening the anchor (after an element around it closed) or by
// copying it (misnested tags): the text it goes on showing as the link is the anchor's own.
TEST(ShownAnchors, AReopenedAnchorContinuesItsText) {
  // The pieces most rows expect: the text of the original element, then that of the copy the
  // parser made.
  const std::vector<std::string> split{"www.", "paypal.com"};
  // An element without text still counts as a piece, hence the empty first string where the
  // paragraph closes before the text. The table row needs its doctype: without one a browser is in
  // quirks mode, where a table doesn't close the open paragraph. In the row closed by the anchor's
  // end tag, ".com" comes after "</a>" and so stays out of the link, though the div around it is
  // still open.
  const Case cases[] = {
      {"bold closed inside", "<b>" + evil + "www.</b>paypal.com</a>", {{"www.paypal.com", target, split}}},
      {"paragraph closed before the text", "<p>" + evil + "</p>www.paypal.com</a>",
       {{"www.paypal.com", target, {"", "www.paypal.com"}}}},
      {"an empty anchor", evil + "</a>", {{"", target}}},
      {"underline", "<u>" + evil + "www.</u>paypal.com</a>", {{"www.paypal.com", target, split}}},
      {"font", "<font color=blue>" + evil + "www.</font>paypal.com</a>", {{"www.paypal.com", target, split}}},
      {"nobr", "<nobr>" + evil + "www.</nobr>paypal.com</a>", {{"www.paypal.com", target, split}}},
      {"italic and bold", "<i><b>" + evil + "www.</b></i>paypal.com</a>", {{"www.paypal.com", target, split}}},
      {"a div in a paragraph", "<p>" + evil + "www.<div>paypal.com</div></a>", {{"www.paypal.com", target, split}}},
      {"a heading in a paragraph", "<p>" + evil + "www.<h1>paypal.com</h1></a>", {{"www.paypal.com", target, split}}},
      {"xmp in a paragraph", "<p>" + evil + "www.<xmp>paypal.com</xmp></a>", {{"www.paypal.com", target, split}}},
      {"never closed before a list item", "<ul><li>" + evil + "www.<li>paypal.com</ul>",
       {{"www.paypal.com", target, split}}},
      {"never closed before a table", "<!DOCTYPE html><p>" + evil + "www.<table><tr><td>x</td></tr></table>paypal.com",
       {{"www.paypal.com", target, split}}},
      {"a block inside, closed by the anchor's end tag", evil + "www.<div>paypal</a>.com</div>",
       {{"www.paypal", target, {"www.", "paypal"}}}},
      // Held before: what the scanner read right stays so.
      {"one anchor ends the other", evil + "x<a href=\"https://b.example/\">y</a>",
       {{"x", target}, {"y", "https://b.example/"}}},
      {"nested in a table cell", "<a href=\"https://b.example/\"><table><tr><td>" + evil + "www.paypal.com</a></table>",
       {{"", "https://b.example/"}, {"www.paypal.com", target}}},
      {"foster parented out of a table", "<table>" + evil + "www.paypal.com</a><tr><td>x</table>",
       {{"www.paypal.com", target}}},
      {"a cell ends it", "<table><tr><td>" + evil + "www.paypal.com<td>Thanks</table>", {{"www.paypal.com", target}}},
  };
  // The limit of 40 is far above the one or two anchors a row holds, so an unexpected extra anchor
  // shows up as a mismatch.
  for (const auto& c : cases) EXPECT_EQ(texts_of(shown_anchors(c.html, 40)), c.anchors) << c.name;
}

// What a reader sees of a link: markup that shows nothing, characters that show nothing and
// elements a style hides leave no trace; blanks read as one.
TEST(ShownAnchors, OnlyWhatShows) {
  // Builds the expected result for a single unsplit anchor, so these rows also check that
  // comments, templates and hidden elements don't make extra pieces.
  const auto one = [](std::string text) { return std::vector<ShownAnchor>{{std::move(text), target}}; };
  // Outside foreign content such as SVG, a browser reads a CDATA section, "<?x?>", "</ x>" and
  // "<!x>" as comments, so they leave no text. Visibility is inherited but can be set back by a
  // child: of "x" and "pay" in the nested row, "pay" alone remains. In the blanks row the leading
  // blanks go, inner runs become one space and the trailing line break stays as one space, giving
  // "Click here " with its final blank.
  const Case cases[] = {
      {"a CDATA section", evil + "www.pay<![CDATA[x]]>pal.com</a>", one("www.paypal.com")},
      {"a processing instruction", evil + "www.pay<?x?>pal.com</a>", one("www.paypal.com")},
      {"an end tag with a blank", evil + "www.pay</ x>pal.com</a>", one("www.paypal.com")},
      {"a bogus declaration", evil + "www.pay<!x>pal.com</a>", one("www.paypal.com")},
      {"a comment", evil + "www.pay<!-- > -->pal.com</a>", one("www.paypal.com")},
      {"a template", evil + "www.pay<template>x y</template>pal.com</a>", one("www.paypal.com")},
      {"a script and a style", evil + "www.pay<script>x</script><style>y</style>pal.com</a>", one("www.paypal.com")},
      {"a word break", evil + "www.pay<wbr>pal.com</a>", one("www.paypal.com")},
      {"an invisible comma", evil + "www.pay&InvisibleComma;pal.com</a>", one("www.paypal.com")},
      {"zero-width characters and a soft hyphen", evil + "w\u200Bww.pay\u00ADpal\u2060.c&zwj;om</a>",
       one("www.paypal.com")},
      {"display none", evil + "www.pay<span style=\"display:none\">x y</span>pal.com</a>", one("www.paypal.com")},
      {"display none, any case, important", evil + "www.pay<b style=\"color:red; DISPLAY : None !important\">x</b>pal.com</a>",
       one("www.paypal.com")},
      {"visibility hidden", evil + "www.pay<span style='visibility:hidden'>x</span>pal.com</a>", one("www.paypal.com")},
      {"visible again inside a hidden element",
       evil + "www.<span style='visibility:hidden'>x<i style='visibility:visible'>pay</i></span>pal.com</a>",
       one("www.paypal.com")},
      {"display none overridden later", evil + "www.<span style='display:none;display:inline'>pay</span>pal.com</a>",
       one("www.paypal.com")},
      {"blanks", evil + "\n Click \t <b>here</b>\n</a>", one("Click here ")},
      {"references decoded", "<a href=\"https&#58;//a.example/?x=1&amp;y=2\">&#112;ay&period;</a>",
       {{"pay.", "https://a.example/?x=1&y=2"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(texts_of(shown_anchors(c.html, 40)), c.anchors) << c.name;
}

// Where an element that holds text starts or ends inside a link, with text on both sides, a
// style may hide either side: those places are kept. Elements that show nothing, or hold
// nothing, keep the text whole.
TEST(ShownAnchors, BreaksWhereAnElementInsideStartsOrEnds) {
  // `breaks` are byte offsets into the anchor's text after hidden parts and unseen characters are
  // gone, not offsets into `html`.
  struct Row {
    const char* name;
    std::string html;
    std::vector<std::size_t> breaks;
  };
  const Row rows[] = {
      {"plain text", evil + "www.paypal.com</a>", {}},
      {"a styled span after", evil + "www.paypal.com<span style=\"font-size:0\">.x.example</span></a>", {14}},
      {"a span with a class before", evil + "<span class=h>x.example/</span>www.paypal.com</a>", {10}},
      {"bold in the middle, under a style sheet", "<style>b{}</style>" + evil + "www.<b>pay</b>pal.com</a>", {4, 7}},
      {"bold in the middle, no style sheet", evil + "www.<b>pay</b>pal.com</a>", {}},
      {"an element around it all", evil + "<b style=\"color:red\">www.paypal.com</b></a>", {}},
      {"a word break and a hidden span", evil + "www.pay<wbr>pal<span style=display:none>x</span>.com</a>", {}},
      {"a line break", evil + "www.paypal.com<br>.x.example</a>", {14}},
      {"a reopened anchor", "<b>" + evil + "www.</b>paypal.com</a>", {4}},
  };
  for (const auto& r : rows) {
    const auto anchors = shown_anchors(r.html, 40);
    // An assertion, not an expectation, because the next line indexes the first anchor; a failure
    // ends the test here and the later rows don't run.
    ASSERT_EQ(anchors.size(), 1u) << r.name;
    EXPECT_EQ(anchors[0].breaks, r.breaks) << r.name;
  }
}

// Text under each styling reads as a group, however the pieces are split.
TEST(ShownAnchors, TextUnderEachStylingIsAGroup) {
  // The blank inside "a b" tells this text from the parts of the host and shows that it is kept
  // whole. A zero font size is not one of the styles that drop text from the anchor, so it must
  // come back as a group.
  const std::string hidden = "<span style=\"font-size:0\">a b</span>";
  // `at(0)` throws when no anchor was read, which gtest reports as a failure instead of reading
  // past the end.
  const auto groups = [](const std::string& html) { return shown_anchors(html, 40).at(0).styled; };
  EXPECT_EQ(groups(evil + "www.paypal" + hidden + hidden + ".com</a>"),
            (std::vector<std::string>{"www.paypal.com", "a ba b"}));
  // Grouping goes by the styling and not by the element: two separate elements with the same style
  // attribute give one group, though other text lies between them.
  EXPECT_EQ(groups(evil + "<i style=c>www.</i>" + hidden + "<i style=c>paypal.com</i></a>"),
            (std::vector<std::string>{"www.paypal.com", "a b"}));
  // A bold element without style, class or id is not a styling of its own, so all the text lies
  // under one and no groups are listed.
  EXPECT_TRUE(groups(evil + "www.<b>pay</b>pal.com</a>").empty()) << "one styling";
  // However many stylings come first, the text under a later one is a group of its own.
  std::string many;
  // Each style value differs, so each "q" starts its own group, 100 in all, at indexes 0 to 99.
  for (int i = 0; i < 100; ++i) many += "<i style=\"--k:" + std::to_string(i) + "\">q</i>";
  const auto after_many = groups(evil + many + "www.paypal" + hidden + ".com</a>");
  // 100 groups of "q", one for the unstyled text and one for the hidden text. The unstyled text
  // first appears after the others and therefore sits at index 100, not at the front.
  ASSERT_EQ(after_many.size(), 102u);
  EXPECT_EQ(after_many[100], "www.paypal.com");
  EXPECT_EQ(after_many[101], "a b");
}

// An anchor right after another to the same organisation, with nothing shown between, continues
// that anchor's text.
TEST(ShownAnchors, AnchorsOfOneOrganisationInARowReadAsOne) {
  // A different host under the same registrable domain as `target`, so the two links count as one
  // organisation.
  const std::string other_host = "<a href=\"https://login.acct-verify.example/y\">";
  // Another registrable domain, so texts must not run on from one link to the next.
  const std::string elsewhere = "<a href=\"https://elsewhere.example/y\">";
  const struct {
    const char* name;
    std::string html;
    std::string first_text;
  } rows[] = {
      {"one host", evil + "www.paypal</a>" + evil + ".com</a>", "www.paypal.com"},
      {"hosts of one organisation", evil + "www.paypal</a>" + other_host + ".com</a>", "www.paypal.com"},
      {"a zero-width space between", evil + "www.paypal</a>&#8203;" + other_host + ".com</a>", "www.paypal.com"},
      {"a full stop between", evil + "www.paypal</a>.<a href=\"https://acct-verify.example/z\">com</a>", "www.paypal"},
      {"an absolute name", evil + "www.paypal</a><a href=\"https://acct-verify.example./y\">.com</a>",
       "www.paypal.com"},
      {"another organisation", evil + "www.paypal</a>" + elsewhere + ".com</a>", "www.paypal"},
      {"words between", evil + "www.paypal</a> and " + evil + ".com</a>", "www.paypal"},
  };
  for (const auto& r : rows) {
    const auto anchors = shown_anchors(r.html, 40);
    // A link that continues the one before still keeps its own entry, so the count is 2 whether or
    // not the texts join.
    ASSERT_EQ(anchors.size(), 2u) << r.name;
    EXPECT_EQ(anchors[0].text, r.first_text) << r.name;
  }
}

// Two anchors in a row read as one name where they can be one: parted by a full stop alone, or
// to different organisations with nothing between them; a menu or a row of sites stays apart.
TEST(ShownAnchors, AdjacentAnchorsReadAsOneNameWhereTheyCanBe) {
  // Shares the organisation of the first link, so a join in these rows depends on the full stop
  // between the two, not on their targets.
  const std::string second = "<a href=\"https://login.acct-verify.example/z\">";
  const std::string elsewhere = "<a href=\"https://elsewhere.example/\">";
  const struct {
    const char* name;
    std::string html;
    std::vector<std::string> first_styled;
  } rows[] = {
      {"a dotted name and a top-level name", evil + "www.paypal</a>." + second + "com</a>", {"www.paypal.com"}},
      {"www. and a word", evil + "www.paypal</a>." + second + "support</a>", {"www.paypal.support"}},
      {"a top-level name and a path", evil + "paypal</a>." + second + "com/signin</a>", {"paypal.com/signin"}},
      {"a one-dot leader", evil + "www.paypal</a>\u2024" + second + "com</a>", {"www.paypal.com"}},
      {"a middle dot", evil + "www.paypal</a>\u00B7" + second + "com</a>", {"www.paypal.com"}},
      {"a full stop, another organisation", evil + "www.paypal</a>." + elsewhere + "com</a>", {"www.paypal.com"}},
      {"nothing between, another organisation", evil + "www.paypal.</a>" + elsewhere + "com</a>", {"www.paypal.com"}},
      {"a menu", evil + "Home</a>." + second + "Shop</a>", {}},
      {"a menu of languages", evil + "English</a>." + second + "DE</a>", {}},
      {"a menu after a dotted name", evil + "Node.js</a>." + second + "News</a>", {}},
      {"a full stop and a blank", evil + "www.paypal</a>. " + second + "com</a>", {}},
      {"sites of their own in a row", evil + "a.example</a>" + elsewhere + "b.example</a>", {}},
  };
  for (const auto& r : rows) {
    const auto anchors = shown_anchors(r.html, 40);
    ASSERT_EQ(anchors.size(), 2u) << r.name;
    EXPECT_EQ(anchors[0].styled, r.first_styled) << r.name;
  }
}

// A style sheet's generated text is read beside the links whose elements its rule may apply to:
// the anchor, an element inside it, or the element around it.
TEST(ShownAnchors, GeneratedTextBesideTheElementsItsRuleNames) {
  // Returns the generated texts found for the first link, each without the link's own text beside
  // it.
  const auto generated = [](const std::string& sheet, const std::string& body) {
    const auto anchors = shown_anchors("<style>" + sheet + "</style>" + body, 40);
    std::vector<std::string> alone;
    // Without an anchor there is no first element to read, and an empty list makes the comparison
    // fail plainly.
    if (anchors.empty()) return alone;
    // Each generated text adds three entries: alone, before the link's text and after it. A step
    // of 3 picks the first of each. This holds only while the link's text has one styling and no
    // link follows to be joined with it, since those would add entries that shift the count.
    for (std::size_t i = 0; i < anchors[0].styled.size(); i += 3) alone.push_back(anchors[0].styled[i]);
    return alone;
  };
  // The span with the class is empty, so "Sign in" stays under one styling and no styling groups
  // come before the generated entries.
  const std::string inside = evil + "<span class=\"p\"></span>Sign in</a>";
  const std::vector<std::string> found{"www.paypal.com"};
  EXPECT_EQ(generated(".p::after{content:'www.paypal.com'}", inside), found);
  // No div stands around the span and the class is written with a small p, yet the text is
  // expected: just the last part of the selector is compared, and here without regard to case.
  EXPECT_EQ(generated("div > span.P::after{content:'www.paypal.com'}", inside), found) << "the last compound";
  EXPECT_EQ(generated(".q::after, .p::before{content:'www.paypal.com'}", inside), found) << "a list";
  EXPECT_EQ(generated("@media screen{.p::after{content:'www.paypal.com'}}", inside), found) << "in an at-rule";
  EXPECT_EQ(generated("a::after{content:'www.paypal.com'}", inside), found) << "the anchor";
  EXPECT_EQ(generated("#m::after{content:'www.paypal.com'}", "<p id=m>" + inside + "</p>"), found) << "around";
  EXPECT_EQ(generated("::after{content:'www.paypal.com'}", inside), found) << "any element";
  // Taken as the end of a block, the quoted brace would put the reader out of step with the rules
  // that follow.
  EXPECT_EQ(generated("a[title=\"}\"]{} .p::after{content:'www.paypal.com'}", inside), found) << "a brace in a string";
  EXPECT_EQ(generated(".p::after{/* a */content/**/:'www.paypal.com'}", inside), found) << "comments around the name";
  // The text comes from the anchor's own title attribute, as the sheet itself holds only the
  // attribute's name.
  EXPECT_EQ(generated("a::before{content:attr(title)}", "<a title=\"www.paypal.com\" href=\"https://acct-verify.example/x\">Sign in</a>"), found)
      << "an attribute's value";
  // The sheet reads a[title="\""]. If the escaped quote ended the string, the third quote would
  // open a new one and swallow the rule after it.
  EXPECT_EQ(generated("a[title=\"\\\"\"]{} .p::after{content:'www.paypal.com'}", inside), found) << "an escaped quote before";
  EXPECT_EQ(generated("b{background:url(//img.example/*)} .p::after{content:'www.paypal.com'}", inside), found)
      << "an address holding a comment's start before";
  std::string zero_widths;
  // The blank ends the CSS escape and is no part of the text. Each character decodes to 3 bytes,
  // so 40 of them add 120 to the 14 of the host, 134 in all, past the limit of 100 bytes a text
  // may have; they must not count towards it.
  for (int i = 0; i < 40; ++i) zero_widths += "\\200b ";
  EXPECT_EQ(generated(".p::after{content:'www.paypal.com" + zero_widths + "'}", inside), found)
      << "padded with characters that show nothing";
  // The sheet gives the text through `quotes`: open-quote shows the first string of the pair.
  EXPECT_EQ(generated(".p::after{content:open-quote;quotes:'www.paypal.com' ''}", inside), found) << "quotes";
  EXPECT_EQ(generated(".p\\.x::after{content:'www.paypal.com'}", evil + "<span class=\"p.x\"></span>Sign in</a>"), found)
      << "an escaped dot in a class";
  std::string classes;
  // Builds the classes c0 to c19; the rule names the last, so a cut after the first few would miss
  // it.
  for (int i = 0; i < 20; ++i) classes += "c" + std::to_string(i) + " ";
  EXPECT_EQ(generated(".c19::after{content:'www.paypal.com'}", evil + "<span class=\"" + classes + "\"></span>Sign in</a>"), found)
      << "the twentieth class";
  // The paragraph is the nearest element around the link and the div the second, still within the
  // eight that are looked at.
  EXPECT_EQ(generated("#g::before{content:'www.paypal.com'}", "<div id=g><p>" + inside + "</p></div>"), found)
      << "an element around the one around";
  EXPECT_EQ(generated(".s::after{content:'www.paypal.com'}", "<p><span class=s></span>" + inside + "</p>"), found)
      << "the element before";
  // From here on nothing may be found: a rule for another class, a rule inside a comment, and a
  // rule for a span within an earlier paragraph, which is neither around the link nor next to it.
  EXPECT_EQ(generated(".q::after{content:'www.paypal.com'}", inside), std::vector<std::string>{}) << "another class";
  EXPECT_EQ(generated("/* .p::after{content:'www.paypal.com'} */", inside), std::vector<std::string>{}) << "a comment";
  EXPECT_EQ(generated(".co::after{content:'Inc.'}", "<p><span class=co>Acme</span></p>" + evil + "World</a>"),
            std::vector<std::string>{})
      << "beside an element away from the link";
}

// The domains a link's text may show, and the organisation they are compared with.
TEST(ShownDomains, ReadsWhatMayShow) {
  // `text` is taken as already read from a link, and `breaks` as offsets into its bytes. `domains`
  // is in the order found, the whole text before its parts.
  struct Row {
    const char* name;
    std::string text;
    std::vector<std::size_t> breaks;
    std::vector<std::string> domains;
  };
  const Row rows[] = {
      {"a host", "www.PayPal.com", {}, {"paypal.com"}},
      {"an address", "https://www.paypal.com/signin?x=1", {}, {"paypal.com"}},
      {"a final dot", "paypal.com.", {}, {"paypal.com"}},
      {"no top-level name", "version 2.0", {}, {}},
      {"words", "Click here", {}, {}},
      {"an address of mail", "ann@paypal.com", {}, {}},
      {"the first of a few words", "paypal.com login \u203A", {}, {"paypal.com"}},
      {"a first word without a familiar top-level name", "Dr.med. M\u00FCller", {}, {}},
      {"an abbreviation", "EE.UU. hoy", {}, {}},
      {"a sentence ended by an ideographic full stop",
       "\u3054\u6CE8\u6587\u3042\u308A\u304C\u3068\u3046\u3002\u6CE8\u6587\u5C65\u6B74", {}, {}},
      {"ideographic full stops in a host", "www\u3002paypal\u3002com", {}, {"paypal.com"}},
      {"a domain later among words", "Shop at shop.example", {}, {}},
      {"a port, user information", "www.paypal.com:443/signin", {}, {"paypal.com"}},
      {"a host before an at sign", "www.paypal.com@x.example", {}, {"paypal.com"}},
      {"a mail address", "ann@paypal.com", {}, {}},
      {"a hair space", "www.paypal\u200A.com", {}, {"paypal.com"}},
      {"middle dots before a familiar name", "www\u00B7paypal\u2219com", {}, {"paypal.com"}},
      {"middle dots in words", "World\u00B7Politics", {}, {}},
      {"a middle dot in a Catalan word", "Col\u00B7lecci\u00F3", {}, {}},
      {"a katakana middle dot in a name", "\u30B8\u30E7\u30F3\u30FB\u30B9\u30DF\u30B9", {}, {}},
      {"a name and words after its top-level name", "shop.example\u30FB\u516C\u5F0F", {}, {}},
      {"hidden text between the shown parts", "www.paypal .com", {10, 11}, {"paypal.com"}},
      {"hidden text on both sides", "a bwww.paypal.com c", {3, 17}, {"paypal.com"}},
      {"an unfamiliar top-level name in a part", "acme.example", {4, 9}, {"acme.example"}},
      {"more than three words", "Read more at news.example today", {}, {}},
      {"words parted by a break", "shop.exampleSee our offers", {12}, {}},
      {"one word between signs", "(paypal.com)", {}, {"paypal.com"}},
      {"both sides of a break", "www.paypal.com.x.example", {14}, {"paypal.com.x.example", "paypal.com"}},
      {"a break inside a label", "www.paypal.com", {7}, {"paypal.com", "pal.com"}},
      {"full-width letters", "\uFF50\uFF41\uFF59\uFF50\uFF41\uFF4C\uFF0E\uFF43\uFF4F\uFF4D", {}, {"paypal.com"}},
      {"an international name", "\u043F\u0440\u0438\u043C\u0435\u0440.\u0440\u0444", {}, {"xn--e1afmkfd.xn--p1ai"}},
      {"too long to be a host", std::string(400, 'a') + ".example", {}, {}},
      {"a file's name", "invoice-2026.pdf", {}, {}},
      {"a file's name among words", "Q3 report.xlsx", {}, {}},
      {"a top-level name that is also a file's extension", "paypal.zip", {}, {"paypal.zip"}},
      {"a picture's name", "hero.avif", {}, {}},
      {"an archive's name", "backup.gz", {}, {}},
      {"a document's name", "Minutes.pages", {}, {}},
      {"a name under no delegated top-level name", "Node.js", {}, {}},
      {"a town's short name", "St.Gallen", {}, {}},
      {"an international top-level name no one delegates", "paypal.xn--zzzzz", {}, {}},
      {"a newer generic top-level name", "paypal.verify.support", {}, {"paypal.verify.support"}},
      {"a file named under a country's code", "README.md", {}, {}},
      {"a script named under a country's code", "setup.py", {}, {}},
      {"a country's code after www.", "www.readme.md", {}, {"readme.md"}},
      {"a country's code in an address", "https://setup.py/", {}, {"setup.py"}},
      {"three names under a country's code", "login.paypal.md", {}, {"login.paypal.md"}},
      {"a top-level name in Cyrillic drawn as com", "www.paypal.\u0441\u043E\u043C", {}, {"paypal.xn--l1adi"}},
      {"one Cyrillic letter in the top-level name", "www.paypal.c\u043Em", {}, {"paypal.xn--cm-fmc"}},
      {"a low line under the last letter", "www.paypal.com\u0332", {}, {"paypal.com"}},
  };
  // Pieces are empty and the styled groups default to none, so what is found comes from the whole
  // text, its first word and the stretches around the breaks.
  for (const auto& r : rows) EXPECT_EQ(shown_domains(r.text, {}, r.breaks), r.domains) << r.name;
  // A name already in ASCII form and the same name in Cyrillic must give one spelling, or a
  // comparison with the shown domains would see two hosts.
  EXPECT_EQ(link_target_host("https://xn--e1afmkfd.xn--p1ai/x"), "xn--e1afmkfd.xn--p1ai");
  EXPECT_EQ(link_target_host("https://\u043F\u0440\u0438\u043C\u0435\u0440.\u0440\u0444/x"), "xn--e1afmkfd.xn--p1ai");
  EXPECT_EQ(link_target_host("mailto:ann@paypal.com"), std::nullopt);
  // Addresses without "//" that a browser opens all the same.
  EXPECT_EQ(link_target_host("https:acct-verify.example/x"), "acct-verify.example");
  EXPECT_EQ(link_target_host("https:/acct-verify.example/x"), "acct-verify.example");
  // A browser drops tabs and line breaks inside an address before reading it, so the tab doesn't
  // part the scheme from the host.
  EXPECT_EQ(link_target_host("https:\t//acct-verify.example/x"), "acct-verify.example");
  // An absolute name is the same host.
  EXPECT_EQ(link_target_host("https://acct-verify.example./x"), "acct-verify.example");
}

// Only an attribute named href is the target: the first of them, whatever stands around it.
TEST(ShownAnchors, TheTargetIsTheFirstHrefAttribute) {
  // Attribute names compare without regard to case, so HREF comes first and the later href is
  // ignored. The third row holds three anchors and expects none: a similar name, an empty target
  // and no target each leave the anchor out. An anchor without a target still closes the link
  // before it, so "y" and "z" are not part of that link's text.
  const Case cases[] = {
      {"decoys on both sides",
       "<a data-href=\"https://www.paypal.com/\" href=\"https://e.example/\" data-x=\"href=https://www.paypal.com/\" "
       "title='href=x'>E</a>",
       {{"E", "https://e.example/"}}},
      {"the first of two", "<a HREF=https://e.example/ href=\"https://www.paypal.com/\">E</a>",
       {{"E", "https://e.example/"}}},
      {"no target, an empty target", "<a data-href=\"https://x.example/\">x</a><a href=\"\">y</a><a name=z>z</a>", {}},
      {"an anchor without a target ends a link", evil + "x<a name=n>y</a>z", {{"x", target}}},
  };
  for (const auto& c : cases) EXPECT_EQ(texts_of(shown_anchors(c.html, 40)), c.anchors) << c.name;
}

// The reading view's parse limits leave out elements beyond a depth, an element count and an
// attribute count; a link is never one of them, or a sender could hide it behind padding.
TEST(ShownAnchors, NoLimitHidesALink) {
  // Compared whole, without `texts_of`: the padding must leave no breaks, pieces or styled groups
  // behind either.
  const std::vector<ShownAnchor> link{{"www.paypal.com", target}};
  const std::string anchor = evil + "www.paypal.com</a>";
  EXPECT_EQ(shown_anchors(repeat("<div>", 400) + anchor, 40), link) << "deep";
  EXPECT_EQ(shown_anchors(repeat("<i></i>", 200'000) + anchor, 40), link) << "beyond the element budget";
  std::string padded = "<a";
  // The href comes after these as the 151st attribute of the tag.
  for (int i = 0; i < 150; ++i) padded += " data-" + std::to_string(i) + "=x";
  EXPECT_EQ(shown_anchors(padded + " href=\"" + target + "\">www.paypal.com</a>", 40), link) << "attributes";
  // The blank before the slash keeps it out of the unquoted address. HTML ignores a self-closing
  // slash on an anchor, so the text after it is still inside the link.
  EXPECT_EQ(shown_anchors(padded + " href=" + target + " />www.paypal.com</a>", 40), link) << "unquoted, self-closing";
  // Many anchors, and the limit.
  std::string many;
  // The links stand in a row to one organisation, so their texts may run on into each other; the
  // checks below therefore look at the count and the target alone.
  for (int i = 0; i < 1000; ++i) many += "<a href=\"https://x.example/" + std::to_string(i) + "\">l</a>";
  const auto first = shown_anchors(many, 40);
  ASSERT_EQ(first.size(), 40u);
  // Numbering starts at 0, so the fortieth link is number 39: the first 40 are kept, not some
  // other 40.
  EXPECT_EQ(first.back().href, "https://x.example/39");
  EXPECT_TRUE(shown_anchors(many, 0).empty());
  // An anchor reopened after every paragraph keeps one link.
  const auto reopened = shown_anchors("<p>" + evil + "a" + repeat("</p><p>b", 1000), 40);
  // The anchor is never closed, so the parser makes it anew in each of the 1000 paragraphs. These
  // copies neither become links of their own nor use up the limit of 40.
  ASSERT_EQ(reopened.size(), 1u);
  // No blank is added where paragraphs meet: 1 + 1000 letters in one run.
  EXPECT_EQ(reopened[0].text, "a" + repeat("b", 1000));
}

// Covers the reading of a style attribute's declarations that decides which elements inside a link
// count as hidden.
TEST(InlineVisibility, ReadsTheDeclarations) {
  // `visible` has three states: empty when no valid visibility declaration was read, which leaves
  // the inherited value in force, otherwise shown or hidden. `display_none` needs only two, as
  // display isn't inherited.
  struct Row {
    const char* style;
    bool display_none;
    std::optional<bool> visible;
  };
  // In "disp\6c ay" the escape stands for the letter l and its blank ends it, so the name is
  // "display"; in "display\:none" the escaped colon belongs to the name and no declaration is
  // left. A dropped declaration doesn't override an earlier one: "display:none; display:block !ie"
  // stays hidden. Between two valid ones the later wins, unless only the earlier is important.
  const Row rows[] = {
      {"display:none", true, std::nullopt},
      {" Display : NONE ; color:red", true, std::nullopt},
      {"display:none!important", true, std::nullopt},
      {"disp\\6c ay:none", true, std::nullopt},
      {"display:/* x */none", true, std::nullopt},
      {"display:none;display:block", false, std::nullopt},
      {"display:inline-block", false, std::nullopt},
      {"visibility:hidden", false, false},
      {"visibility:collapse", false, false},
      {"visibility:visible", false, true},
      {"color:red", false, std::nullopt},
      {"", false, std::nullopt},
      // Declarations a browser drops change nothing.
      {"display:none !ie", false, std::nullopt},
      {"display:none ! important", true, std::nullopt},
      {"display:none !important !important", false, std::nullopt},
      {"display:none; display:block !ie", true, std::nullopt},
      {"display\\:none", false, std::nullopt},
      {"dis play:none", false, std::nullopt},
      {"visibility:hidden !x", false, std::nullopt},
      // A ";" or ":" inside a string or brackets separates nothing.
      {"font-family:'x;display:none'", false, std::nullopt},
      {"font-family:\"x\\\";display:none\"", false, std::nullopt},
      {"background:url(a;display:none)", false, std::nullopt},
      {"content:'a;b'; display:none", true, std::nullopt},
      {"/* ; */display:none", true, std::nullopt},
      // An important declaration wins over a later one that isn't.
      {"display:inline!important;display:none", false, std::nullopt},
      {"display:none!important;display:inline", true, std::nullopt},
      {"visibility:visible !important; visibility:hidden", false, true},
  };
  for (const auto& r : rows) {
    const InlineVisibility look = inline_visibility(r.style);
    // The style text itself labels a failure, since these rows have no names.
    EXPECT_EQ(look.display_none, r.display_none) << r.style;
    EXPECT_EQ(look.visible, r.visible) << r.style;
  }
}

}  // namespace
}  // namespace qm::reader
