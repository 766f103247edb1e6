#include "core/html_anchors.hpp"

#include <gtest/gtest.h>
#include <gumbo.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/unicode.hpp"

namespace qm::core {
namespace {

// An anchor start tag: where it ends and its target, or nothing when it has no href attribute.
struct Read {
  std::size_t end;
  std::optional<std::string> href;
  bool operator==(const Read&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Read& r) {
  return os << "{" << r.end << ", " << (r.href ? "[" + *r.href + "]" : "none") << "}";
}

// The target as written, with its quotes.
std::optional<std::string> as_written(std::string_view html, const std::optional<HtmlAttributeValue>& v) {
  if (!v) return std::nullopt;
  if (v->quote) return std::string(html.substr(v->start - 1, v->after - v->start + 1));
  return std::string(v->raw(html));
}

// Each anchor start tag with its target as a browser sees it (references decoded, invalid
// UTF-8 read as U+FFFD).
std::vector<Read> read_anchors(std::string_view html) {
  std::vector<Read> out;
  AnchorScanner scanner(html);
  while (const auto tag = scanner.next()) {
    Read r{tag->end, std::nullopt};
    if (tag->href) r.href = to_valid_utf8(decode_attribute_value(tag->href->raw(html)));
    out.push_back(r);
  }
  return out;
}

// Each case is one anchor start tag; the target is its raw value (inside any quotes).
TEST(AnchorScanner, ReadsTheTargetAsABrowserDoes) {
  struct Case {
    const char* name;
    std::string html;
    std::optional<std::string> href;
    char quote = 0;
  };
  const Case cases[] = {
      // Every quoting.
      {"double", R"(<a href="https://a.example/x">t)", "https://a.example/x", '"'},
      {"single", "<a href='https://a.example/x'>t", "https://a.example/x", '\''},
      {"unquoted ends at >", "<a href=https://a.example/x>t", "https://a.example/x"},
      {"unquoted ends at a blank", "<a href=https://a.example/x class=b>", "https://a.example/x"},
      {"unquoted keeps quotes inside", "<a href=a'b\"c >", "a'b\"c"},
      {"blanks around =", "<a href \t\n= \r\n 'x'>", "x", '\''},
      {"single quotes hold a double", R"(<a href='a"b'>)", R"(a"b)", '\''},
      {"double quotes hold a >", R"(<a href="a>b">)", "a>b", '"'},
      {"empty quoted", R"(<a href="">)", "", '"'},
      {"empty unquoted", "<a href=>", ""},
      {"no value", "<a href >", ""},
      {"no value before the end of the tag", "<a x href>", ""},
      {"any case", "<A HREF='u'>", "u", '\''},
      {"after a slash", "<a/href=u>", "u"},
      {"a value glued to the next name", R"(<a title="x"href="u">)", "u", '"'},
      // "href" that is no href attribute: the decoys.
      {"data-href before", R"(<a data-href="https://www.paypal.com/" href="https://evil.example/x">)",
       "https://evil.example/x", '"'},
      {"data-href after", R"(<a href="https://evil.example/x" data-href="https://www.paypal.com/">)",
       "https://evil.example/x", '"'},
      {"href= inside another value, after",
       R"(<a href="https://evil.example/x" data-x="href=https://www.paypal.com/">)", "https://evil.example/x", '"'},
      {"href= inside another value, before", R"(<a title='href="https://www.paypal.com/"' href=https://evil.example>)",
       "https://evil.example"},
      {"xhref", R"(<a xhref="https://www.paypal.com/" href='https://evil.example/'>)", "https://evil.example/", '\''},
      {"hrefx", R"(<a hrefx="https://www.paypal.com/">)", std::nullopt},
      {"only decoys", R"(<a data-href="https://www.paypal.com/" title="href=x">)", std::nullopt},
      {"the first of two", R"(<a href="https://evil.example/" href="https://www.paypal.com/">)",
       "https://evil.example/", '"'},
      {"the first of two, in other case", R"(<a HREF=https://evil.example/ href="https://www.paypal.com/">)",
       "https://evil.example/"},
      {"a no-break space makes another name", "<a href\u00A0=\"u\">", std::nullopt},
  };
  for (const auto& c : cases) {
    AnchorScanner scanner(c.html);
    const auto tag = scanner.next();
    ASSERT_TRUE(tag) << c.name;
    EXPECT_EQ(tag->start, 0u) << c.name;
    ASSERT_EQ(tag->href.has_value(), c.href.has_value()) << c.name;
    if (!c.href) continue;
    EXPECT_EQ(tag->href->raw(c.html), *c.href) << c.name;
    EXPECT_EQ(tag->href->quote, c.quote) << c.name;
  }
}

TEST(AnchorScanner, FindsOnlyAnchorsAndTheirEnds) {
  struct Case {
    const char* name;
    std::string html;
    std::vector<std::string> links;  // each anchor's target as written, then "|" and its content
  };
  const Case cases[] = {
      {"two", "<a href=1>x</a><A HREF=2>y</A>", {"1|x", "2|y"}},
      {"other tags starting with a", "<abbr href=1>x</abbr><a-b href=2>y</a><a:b href=3>z</a>", {}},
      {"an end tag with blanks and attributes ends it", "<a href=1>x</a ><a href=2>y</a class=z>", {"1|x", "2|y"}},
      {"a new anchor ends the open one", "<a href=1>x<a href=2>y</a>z</a>", {"1|x", "2|y"}},
      {"an anchor without a target, then one", "<a name=n>x<a href=2>y</a>", {"none|x", "2|y"}},
      {"</a> inside a value or a comment ends nothing", "<a href=1>x<b title='</a>'>y<!-- </a> -->z</a>",
       {"1|x<b title='</a>'>y<!-- </a> -->z"}},
      {"no tags in a comment", "<!-- <a href=1>x</a> --><a href=2>y</a>", {"2|y"}},
      {"no tags in raw text", "<style><a href=1>x</a></style><title><a href=2></title><textarea></a></textarea>"
                              "<a href=3>y</a>",
       {"3|y"}},
      {"raw text inside the content", "<a href=1><title></a></title>x</a>", {"1|<title></a></title>x"}},
      {"the rest of the text after plaintext", "<plaintext><a href=1>x</a>", {}},
      {"a tag cut off by the end", "<a href=1>x</a><a href='2>", {"1|x"}},
      {"no end tag: the end of the text ends it", "<a href=1>x", {"1|x"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    AnchorScanner scanner(c.html);
    while (const auto tag = scanner.next()) {
      const AnchorEnd close = scanner.close();
      got.push_back(as_written(c.html, tag->href).value_or("none") + "|" +
                    c.html.substr(tag->end, close.content_end - tag->end));
    }
    EXPECT_EQ(got, c.links) << c.name;
  }
}

// The text of each anchor element the HTML parser (gumbo, as the reading view uses) made from
// a tag of the text, in document order: the elements it made up itself (an anchor reopened in
// the next paragraph) are left out, their text being another element's.
std::vector<std::string> anchor_texts_by_gumbo(const std::string& html) {
  std::vector<std::pair<std::size_t, std::string>> found;
  GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
  const auto text_of = [](const auto& self, const GumboNode* node, std::string& out) -> void {
    if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE) out += node->v.text.text;
    if (node->type != GUMBO_NODE_ELEMENT) return;
    for (unsigned i = 0; i < node->v.element.children.length; ++i)
      self(self, static_cast<const GumboNode*>(node->v.element.children.data[i]), out);
  };
  const auto visit = [&](const auto& self, const GumboNode* node) -> void {
    if (node->type != GUMBO_NODE_ELEMENT) return;
    const GumboElement& e = node->v.element;
    constexpr unsigned made_by_parser = GUMBO_INSERTION_BY_PARSER | GUMBO_INSERTION_RECONSTRUCTED_FORMATTING_ELEMENT |
                                        GUMBO_INSERTION_ADOPTION_AGENCY_CLONED;
    if (e.tag == GUMBO_TAG_A && !(node->parse_flags & made_by_parser) && e.original_tag.length > 0) {
      std::string text;
      text_of(text_of, node, text);
      found.emplace_back(static_cast<std::size_t>(e.original_tag.data - html.data()), text);
    }
    for (unsigned i = 0; i < e.children.length; ++i) self(self, static_cast<const GumboNode*>(e.children.data[i]));
  };
  visit(visit, output->root);
  gumbo_destroy_output(&kGumboDefaultOptions, output);
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  for (auto& [at, text] : found) out.push_back(std::move(text));
  return out;
}

// Tags removed: the text of markup without comments, references or raw text.
std::string without_tags(std::string_view html) {
  std::string out;
  bool in_tag = false;
  for (const char c : html) {
    if (c == '<') in_tag = true;
    if (!in_tag) out += c;
    if (c == '>') in_tag = false;
  }
  return out;
}

// An anchor that is never closed, or that holds another, ends where a browser ends the
// element, so a link can't hide its text (and so itself) by leaving out "</a>". Each case's
// expected texts are also the parser's.
TEST(AnchorScanner, EndsAnAnchorWhereABrowserDoes) {
  struct Case {
    const char* name;
    std::string html;
    std::vector<std::string> texts;  // each anchor's text, tags removed
  };
  const Case cases[] = {
      {"never closed, at the end of the text", R"(<p>Verify: <a href="https://evil.example/login">www.paypal.com)",
       {"www.paypal.com"}},
      {"never closed, its paragraph ends", R"(<p>Verify: <a href="https://evil.example/">www.paypal.com</p><p>Thanks</p>)",
       {"www.paypal.com"}},
      {"never closed, a new paragraph starts", R"(<p><a href="https://evil.example/">www.paypal.com<p>Thanks)",
       {"www.paypal.com"}},
      {"never closed, a block starts inside a paragraph", R"(<p><a href=x>www.paypal.com<div>Thanks</div>)",
       {"www.paypal.com"}},
      {"never closed, its cell ends", "<table><tr><td><a href=x>www.paypal.com</td><td>Thanks</td></tr></table>",
       {"www.paypal.com"}},
      {"never closed, the next cell starts", "<table><tr><td><a href=x>www.paypal.com<td>Thanks</table>",
       {"www.paypal.com"}},
      {"never closed, the next list item starts", "<ul><li><a href=x>www.paypal.com<li>Thanks</ul>", {"www.paypal.com"}},
      {"never closed, the inline element around it ends", "<b><a href=x>www.paypal.com</b> Thanks", {"www.paypal.com"}},
      {"nested anchors", R"(<a href="https://www.paypal.com/"><a href="https://evil.example/">www.paypal.com</a></a>)",
       {"", "www.paypal.com"}},
      {"one never closed, then another", "<a href=1>PayPal<a href=2>Thanks", {"PayPal", "Thanks"}},
      {"elements opened inside stay inside", "<div><a href=x>www.<span>paypal</span>.com<div>!</div></a>Thanks",
       {"www.paypal.com!"}},
      {"a line break doesn't end it", "<a href=x>www.paypal.com<br>Thanks", {"www.paypal.comThanks"}},
      {"a stray end tag doesn't end it", "<a href=x>www.pay</span>pal.com</a>", {"www.paypal.com"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    AnchorScanner scanner(c.html);
    while (const auto tag = scanner.next()) {
      const AnchorEnd close = scanner.close();
      got.push_back(without_tags(c.html.substr(tag->end, close.content_end - tag->end)));
    }
    EXPECT_EQ(got, c.texts) << c.name;
    EXPECT_EQ(anchor_texts_by_gumbo(c.html), c.texts) << c.name << " (the parser)";
  }
}

// What a reader sees of a link's text: what shows nothing is gone, references are read.
TEST(AnchorShownText, IsWhatAReaderSees) {
  const std::pair<const char*, std::string> cases[] = {
      {"a comment", "pay<!-- -->pal.com"},
      {"a comment holding markup", "pay<!-- <a href=x> > -->pal.com"},
      {"zero-width space", "pay\u200Bpal.com"},
      {"zero-width non-joiner and joiner", "pay\u200C\u200Dpal.com"},
      {"word joiner", "pay\u2060pal.com"},
      {"byte order mark", "\uFEFFpaypal.com"},
      {"soft hyphen", "pay\u00ADpal.com"},
      {"soft hyphen as a reference", "pay&shy;pal.com"},
      {"zero-width space as a reference", "pay&#x200B;pal&#8203;.com"},
      {"letters as references", "&#112;ay&#x70;al&period;com"},
      {"inline markup", "<b>pay</b><span style=x>pal</span>.com"},
      {"a bidi control", "pay\u202Dpal.com"},
  };
  for (const auto& [name, html] : cases) {
    EXPECT_EQ(anchor_shown_text(html), "paypal.com") << name;
  }
}

// The HTML parser the reading view uses (gumbo) as the oracle: for random soups of the pieces
// that matter, the scanner finds exactly the anchor start tags the parser made elements of,
// each with the value of the first href attribute, the one the parser kept.
std::vector<Read> read_with_gumbo(const std::string& html) {
  std::vector<Read> out;
  GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
  const auto visit = [&](const auto& self, const GumboNode* node) -> void {
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) return;
    const GumboElement& e = node->v.element;
    constexpr unsigned made_by_parser = GUMBO_INSERTION_BY_PARSER | GUMBO_INSERTION_RECONSTRUCTED_FORMATTING_ELEMENT |
                                        GUMBO_INSERTION_ADOPTION_AGENCY_CLONED;
    if (e.tag == GUMBO_TAG_A && !(node->parse_flags & made_by_parser) && e.original_tag.length > 0) {
      // Where the tag ends: gumbo's own start of a tag may take in an end tag it dropped
      // before it ("</>").
      Read r{static_cast<std::size_t>(e.original_tag.data + e.original_tag.length - html.data()), std::nullopt};
      if (const GumboAttribute* href = gumbo_get_attribute(&e.attributes, "href"))
        r.href = std::string(href->value);
      out.push_back(r);
    }
    for (unsigned i = 0; i < e.children.length; ++i) self(self, static_cast<const GumboNode*>(e.children.data[i]));
  };
  visit(visit, output->root);
  gumbo_destroy_output(&kGumboDefaultOptions, output);
  std::sort(out.begin(), out.end(), [](const Read& a, const Read& b) { return a.end < b.end; });
  return out;
}

TEST(AnchorScanner, AgreesWithTheHtmlParserOnRandomSoup) {
  const std::vector<std::string> pieces = {
      "<a",     "<A",         "<a ",    " ",         "\n",       "\t",      "\f",      "href",     "HREF",
      "=",      "\"",         "'",      "data-",     "x",        "title",   "https://x.example/",     ">",
      "/",      "</a>",       "</a",    "<",         "</",       "<!--",    "-->",     "<!",       "<?",
      "<b>",    "</b>",       "<p>",    "<ab",       "<style>",  "</style>", "<title>", "</title>", "<textarea>",
      "</textarea>", "&amp;", "&#58;",  "\xC2\xA0",  "\xC3\xA9", "\xFF",    "`",       "-",        "href=",
      "<plaintext>", "<xmp>", "</xmp>", "<noscript>",
  };
  std::mt19937 rng(20260114);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(1, 30);
  for (int round = 0; round < 20'000; ++round) {
    std::string html;
    const int n = length(rng);
    for (int i = 0; i < n; ++i) html += pieces[pick(rng)];
    ASSERT_EQ(read_anchors(html), read_with_gumbo(html)) << "html: " << html;
  }
}

// A mebibyte of crafted markup in each shape that would make a search for "href" rescan a tag
// or a text again for every "<a" in it: each ends with the right answer (and in linear time:
// a quadratic reader takes minutes here).
TEST(AnchorScanner, CraftedMegabyteBodies) {
  const std::string shapes[] = {"<a href=\"https://x.example/\">", "<a ", "<a href=\"", "<a href=\"x\" ",
                                "\"<a href", "<a href=href=", "<a href='", "<a data-href=\"href=",
                                "<a title='href=x' ", "<a href=x>y<!--", "<title><a href=x>"};
  for (const auto& shape : shapes) {
    std::string html;
    while (html.size() < (1u << 20)) html += shape;
    bool closed = false;
    AnchorScanner scanner(html);
    while (scanner.next()) {
      closed = closed || scanner.close().end_tag;
    }
    EXPECT_FALSE(closed) << shape;
  }
  // One tag of a mebibyte of decoy attributes, then the real target.
  std::string decoys = "<a";
  while (decoys.size() < (1u << 20)) decoys += " data-href=\"https://www.paypal.com/\" xhref=href=x";
  decoys += " href=\"https://evil.example/\">www.paypal.com</a>";
  AnchorScanner scanner(decoys);
  const auto tag = scanner.next();
  ASSERT_TRUE(tag && tag->href);
  EXPECT_EQ(tag->href->raw(decoys), "https://evil.example/");
  EXPECT_TRUE(scanner.close().end_tag);
}

}  // namespace
}  // namespace qm::core
