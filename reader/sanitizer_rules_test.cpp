/*
 * Checks the cleaning from HTML text to HTML text, and the scheme test by itself. The helper clean
 * runs a string through the parser, convert_document_elements, clean_document and the serialiser,
 * so expected strings show the parser's and serialiser's habits too. One table runs each input
 * through both rule sets; the other tests cover a changed copy of the rules, the sizes of the
 * lists and the reading of URL schemes.
 */
#include "reader/sanitizer_rules.hpp"

#include <gtest/gtest.h>

#include "reader/html_parser.hpp"
#include "reader/sanitize.hpp"
#include "reader/serialize.hpp"

namespace qm::reader {
namespace {

// The body's content after cleaning (the body itself becomes a plain div first).
std::string clean(std::string_view html, const SanitizerRules& rules) {
  Document doc = parse_html_document(html);
  // Must come before the cleaning: html, head and body are on no allow-list and would simply be
  // unwrapped there.
  convert_document_elements(doc);
  clean_document(doc, rules);
  std::string out = serialize_children(doc, doc.root());
  // Takes off the div that a written body became: 5 bytes of "<div>" and 6 of "</div>", 11 in all.
  // A case whose own result starts and ends with a plain div loses those tags as well, so expected
  // strings must allow for that.
  if (out.starts_with("<div>") && out.ends_with("</div>") && rules.allows_element("div"))
    out = out.substr(5, out.size() - 11);
  return out;
}

struct CleanCase {
  std::string_view html;
  std::string_view main;
  std::string_view fallback;
};

// Some expected strings differ from the input for reasons outside the rules: the parser adds a
// tbody to a table, and an attribute without a value is written as nowrap="".
const CleanCase clean_cases[] = {
    {"<script>alert(1)</script>Hello", "Hello", "Hello"},
    {"<title>T</title>Hi", "Hi", "Hi"},
    {"<form action=x><input name=a>Text</form>", "Text", "Text"},
    {R"~(<a href="javascript:alert(1)">x</a>)~", "<a>x</a>", "x"},
    {R"(<a href="cid:part1">x</a>)", R"(<a href="cid:part1">x</a>)", "x"},
    {"<style>p{color:red}</style><p>x</p>", "<style>p{color:red}</style><p>x</p>", "<p>x</p>"},
    {R"(<table bgcolor="#fff" cellpadding="2" onclick="x"><tr><td nowrap>c</td></tr></table>)",
     R"(<table bgcolor="#fff" cellpadding="2"><tbody><tr><td nowrap="">c</td></tr></tbody></table>)", "c"},
    {R"~(<p onclick="x()" title="t" lang="en" style="color:red">p</p>)~", R"(<p title="t" lang="en" style="color:red">p</p>)",
     R"(<p title="t" lang="en">p</p>)"},
    {"a<!-- hidden -->b", "ab", "ab"},
    {R"(<img src="https://x.com/a.png" alt="A"><a href="https://x.com">link</a>)",
     R"(<img src="https://x.com/a.png" alt="A"><a href="https://x.com">link</a>)", "link"},
    {R"(<blockquote cite="https://x.com" type="cite">q</blockquote>)", R"(<blockquote type="cite">q</blockquote>)",
     R"(<blockquote cite="https://x.com">q</blockquote>)"},
    {R"(<blockquote cite="javascript:x">q</blockquote>)", "<blockquote>q</blockquote>", "<blockquote>q</blockquote>"},
    {R"(<ol start="3" type="a" reversed>x</ol>)", R"(<ol start="3" type="a" reversed="">x</ol>)", R"(<ol start="3">x</ol>)"},
    {"<svg><style>x</style><a href=x>y</a></svg>z", "z", "z"},
    {"<math><mtext><b>x</b></mtext></math>z", "z", "z"},
    {"<custom-el data-x=1>t</custom-el>", "t", "t"},
    {R"(<font color="red" face="x" size="2" onmouseover="y">f</font>)", R"(<font color="red" face="x" size="2">f</font>)",
     "f"},
};

TEST(CleanDocument, MainAndFallbackTable) {
  for (const auto& c : clean_cases) {
    // The input is added to the message so that a failure names its row.
    EXPECT_EQ(clean(c.html, sanitizer_rules()), c.main) << c.html;
    EXPECT_EQ(clean(c.html, fallback_sanitizer_rules()), c.fallback) << c.html;
  }
}

TEST(CleanDocument, FallbackLinksWouldGetARelation) {
  // A copy, so the shared static rules stay as they are for the other tests.
  SanitizerRules rules = fallback_sanitizer_rules();
  rules.allowed_elements.push_back("a");
  rules.element_attributes.push_back({"a", {"href"}});
  // Needed after the lists change; the copied lookup sets would otherwise still refuse "a", and
  // only "y" would come out.
  rules.index();
  EXPECT_EQ(clean(R"(<a href="ftp://x">y</a>)", rules), R"(<a href="ftp://x" rel="noopener noreferrer">y</a>)");
}

// The sizes catch an entry lost or added by accident, so a deliberate change to a list must change
// its number here. The fallback's 24 are the 23 shared names and "style".
TEST(SanitizerRules, ListsAsConfigured) {
  EXPECT_EQ(sanitizer_rules().allowed_elements.size(), 78u);
  EXPECT_EQ(sanitizer_rules().removed_with_content.size(), 23u);
  EXPECT_EQ(sanitizer_rules().common_attributes.size(), 13u);
  EXPECT_EQ(sanitizer_rules().element_attributes.size(), 18u);
  EXPECT_EQ(fallback_sanitizer_rules().allowed_elements.size(), 14u);
  EXPECT_EQ(fallback_sanitizer_rules().removed_with_content.size(), 24u);
  for (const auto& rules : {&sanitizer_rules(), &fallback_sanitizer_rules()}) {
    // Removal is tested before allowance, so an allowed name that is also on the removal list
    // could never be kept.
    for (auto name : rules->allowed_elements) EXPECT_FALSE(rules->removes_with_content(name)) << name;
  }
}

// True stands for two outcomes, an allowed scheme or no scheme at all, because the main rules pass
// relative URLs. "java script:x" is of the second kind: the space ends the scan before the colon.
TEST(SanitizerRules, UrlSchemesAsABrowserReadsThem) {
  const auto& r = sanitizer_rules();
  struct Case {
    std::string_view url;
    bool allowed;
  } cases[] = {
      {"https://x", true},        {"HTTPS://x", true},           {"mailto:a@b", true},
      {"data:image/png,x", true}, {"javascript:x", false},       {" \x01javascript:x", false},
      {"java\tscript:x", false},  {"java\nscr\ript:x", false},   {"vbscript:x", false},
      {"file:///etc", false},     {"relative/path", true},       {"//host/x", true},
      {"#frag", true},            {"java script:x", true},       {"1javascript:x", true},
      {"javascript\xEF\xBF\xBD:x", true},  // not a scheme: a relative path to a browser too
  };
  for (const auto& c : cases) EXPECT_EQ(r.allows_url(c.url), c.allowed) << c.url;
}

}  // namespace
}  // namespace qm::reader
