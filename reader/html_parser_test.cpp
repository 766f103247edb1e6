#include "reader/html_parser.hpp"

#include <gtest/gtest.h>

#include "reader/serialize.hpp"

namespace qm::reader {
namespace {

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Crafted markup that makes an HTML tree builder nest deep, each way it can: plain nesting,
// formatting elements reopened after every block, the adoption agency, table cells, foreign
// content, and end tags that the tree builder ignores.
struct DeepCase {
  std::string_view name;
  std::string html;
};

const DeepCase deep_cases[] = {
    {"nested divs", repeat("<div>", 40000)},
    {"unclosed inline elements", repeat("<span><em>", 20000)},
    {"formatting reopened after blocks", repeat("<div><b a=1><b a=2><b a=3><i x=1></div>x", 5000)},
    {"adoption agency", repeat("<b><div></b>", 10000)},
    {"cells outside a table", repeat("<td><div><div></td>", 10000)},
    {"nested tables", repeat("<table><tr><td>", 10000)},
    {"svg breakout", "<svg><style>" + repeat("<div>", 20000)},
    {"foreign content", "<math>" + repeat("<mi><mo>", 10000)},
    {"stray end tags", repeat("<div></x></p></li>", 20000)},
    {"select", "<select>" + repeat("<div><option>", 10000)},
    {"unclosed paragraphs and lists", repeat("<ul><li><p>x", 10000)},
    {"framesets", repeat("<frameset>", 40000)},
};

TEST(ParseLimits, CraftedNestingStaysBounded) {
  const ParseLimits limits;
  for (const auto& c : deep_cases) {
    ParseStats stats;
    const Document doc = parse_html_document(c.html, limits, &stats);
    EXPECT_LE(stats.parser_depth, 2 * limits.max_depth + 8) << c.name;
    EXPECT_LE(document_depth(doc), limits.depth_guard + 1) << c.name;
  }
}

TEST(ParseLimits, OrdinaryMarkupLosesNothing) {
  // Long runs of unclosed paragraphs, list items, cells and formatting left open across
  // paragraphs (which the tree builder reopens, at most three alike) stay as written.
  const std::string html = repeat("<p>para<li>item<b>bold</b>", 3000) + "<table>" +
                           repeat("<tr><td>c<td><b>d", 3000) + "</table>" + repeat("<div><div>x</div></div>", 3000) +
                           repeat("<p><font face=Arial>old mail", 3000) + repeat("<div><b>x</div>", 3000);
  // The markup is denser than mail (an element per 7 bytes): the element budget, tested
  // below, is opened wide so that only the nesting model is at stake here.
  ParseLimits limits;
  limits.bytes_per_element = 1;
  EXPECT_TRUE(limit_nesting(html, limits) == html);  // (not EXPECT_EQ: the text is long)
}

// A few bytes of markup can make the tree builder build an element (and a text beside it):
// a paragraph per "<p>", a br per "</br>", formatting reopened after every block. Each costs
// far more memory than its bytes, so the elements of a text are held to a budget that grows
// with its size, a frameset nested in a frameset included.
TEST(ParseLimits, ElementsBuiltStayWithinTheBudget) {
  const ParseLimits limits;
  constexpr std::size_t size = 256 * 1024;
  const std::size_t budget = limits.elements_base + size / limits.bytes_per_element;
  struct Case {
    std::string_view name;
    std::string_view unit;
  } cases[] = {
      {"formatting reopened in paragraphs", "<b><p>x"},
      {"several reopened at once", "<b><i><u><s><p>x"},
      {"paragraphs", "<p>"},
      {"line breaks", "<br>"},
      {"end tags that build elements", "</br></p>"},
      {"links", "<a>x"},
      {"self-closing foreign elements", "<svg><g/><g/><g/><g/><g/></svg>"},
      {"cells", "<table><tr><td>x"},
      {"framesets", "<frameset>"},
  };
  for (const auto& c : cases) {
    std::string html;
    while (html.size() < size) html += c.unit;
    ParseStats stats;
    parse_html_document(html, limits, &stats);
    // Elements within the budget (and those the tree builder adds on its own: html, head,
    // body, a tbody per table), and at most one text beside each.
    EXPECT_LE(stats.parser_nodes, 2 * (budget + budget / 3) + 8) << c.name;
    EXPECT_LE(stats.parser_depth, 2 * limits.max_depth + 8) << c.name;
  }
  // Below the budget nothing is removed.
  const std::string ordinary = "<p>a<br>b</p><p><b>c</b></p>";
  EXPECT_EQ(limit_nesting(ordinary), ordinary);
}

// Formatting elements left open across blocks are reopened, as new elements, before the next
// text: a few bytes of markup can make the tree builder build hundreds of elements. Beyond
// the limits, end tags make it forget them.
TEST(ParseLimits, ReopenedFormattingIsBounded) {
  std::string prefix = "<div>";
  for (int i = 0; i < 200; ++i) prefix += "<b a=" + std::to_string(i) + ">";
  prefix += "</div>";
  const std::string bomb = prefix + repeat("<div>x</div>", 20000);
  const Document doc = parse_html_document(bomb);
  EXPECT_LT(doc.node_count(), bomb.size() / 2);  // unbounded, this would be 4 million nodes

  // A few at once stay as the tree builder makes them.
  EXPECT_EQ(limit_nesting("<div><b><i>x</div><p>y"), "<div><b><i>x</div><p>y");
  // Too many at once: forgotten, most recent first, right where the text begins.
  ParseLimits limits;
  limits.max_reopened_at_once = 1;
  EXPECT_EQ(limit_nesting("<div><b><i>x</div> <p>y", limits), "<div><b><i>x</div></i></b> <p>y");
  // Beyond the element budget: the b is forgotten instead of reopened, and the span is gone.
  limits = {};
  limits.elements_base = 2;
  limits.bytes_per_element = 1000;
  EXPECT_EQ(limit_nesting("<div><b>x</div><span>y", limits), "<div><b>x</div></b>y");
}

TEST(ParseLimits, RemovesOnlyStartTagsBeyondTheLimit) {
  ParseLimits limits;
  limits.max_depth = 3;
  EXPECT_EQ(limit_nesting("<div><div><div><div a>x</div></div></div></div>", limits),
            "<div><div><div>x</div></div></div></div>");
  // Text-only and void elements are never removed; comments and attribute values are not tags.
  EXPECT_EQ(limit_nesting("<i><i><i><style><i></style><img><!--<i>--><i title='<i>'>", limits),
            "<i><i><i><style><i></style><img><!--<i>-->");
}

TEST(ParseLimits, AttributesBeyondTheLimitGo) {
  ParseLimits limits;
  limits.max_attributes = 2;
  EXPECT_EQ(limit_nesting("<p a=1 b='2' c=\"3\" d>x</p><br e f g/>", limits), "<p a=1 b='2'>x</p><br e f/>");
  const Document doc = parse_html_document("<p " + repeat("a=1 ", 100000) + ">x</p>");
  EXPECT_NE(serialize_children(doc, doc.root()).find("<p a=\"1\">x</p>"), std::string::npos);
}

TEST(Parse, WholeDocumentAndTextDecoded) {
  const Document doc = parse_html_document("<!doctype html><title>a&amp;b</title><p class=x>\xFF&lt;&copy;");
  EXPECT_EQ(serialize_children(doc, doc.root()),
            "<html><head><title>a&amp;b</title></head><body><p class=\"x\">\xEF\xBF\xBD&lt;\xC2\xA9</p></body></html>");
}

TEST(Serialize, EscapesTextAttributesAndRawText) {
  Document doc;
  const NodeId p = doc.create_element("p");
  doc.set_attribute(p, "title", "a\"b<c>d&e\xC2\xA0'");
  doc.append_child(doc.root(), p);
  doc.append_child(p, doc.create_text("<x> & \"q\" \xC2\xA0"));
  const NodeId style = doc.create_element("style");
  doc.append_child(doc.root(), style);
  doc.append_child(style, doc.create_text("a{} </style><script>x</script> <\\/x>"));
  const NodeId br = doc.create_element("br");
  doc.append_child(doc.root(), br);
  doc.append_child(doc.root(), doc.create_element("span"));
  EXPECT_EQ(serialize_children(doc, doc.root()),
            "<p title=\"a&quot;b&lt;c&gt;d&amp;e&nbsp;'\">&lt;x&gt; &amp; \"q\" &nbsp;</p>"
            "<style>a{} <\\/style><script>x<\\/script> <\\/x></style><br><span></span>");
}

}  // namespace
}  // namespace qm::reader
