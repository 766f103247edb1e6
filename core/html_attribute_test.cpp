#include "core/html_attribute.hpp"

#include <gtest/gtest.h>

namespace qm::core {
namespace {

// Each text has an attribute name ending at offset 4 ("href").
struct ValueCase {
  std::string_view name;
  std::string_view html;
  std::optional<std::string_view> value;  // the raw value; none when no value is read
  char quote = 0;
  std::string_view rest = {};  // what follows the value as written
};

TEST(HtmlAttribute, ReadsEveryQuotingHtmlAllows) {
  const ValueCase cases[] = {
      {"double", R"(href="https://a.example/x">t)", "https://a.example/x", '"', ">t"},
      {"single", "href='https://a.example/x'>t", "https://a.example/x", '\'', ">t"},
      {"unquoted ends at >", "href=https://a.example/x>t", "https://a.example/x", 0, ">t"},
      {"unquoted ends at a blank", "href=https://a.example/x class=b>", "https://a.example/x", 0, " class=b>"},
      {"unquoted keeps quotes inside", "href=a'b\"c >", "a'b\"c", 0, " >"},
      {"blanks around =", "href \t\n= \r\n 'x'>", "x", '\'', ">"},
      {"Unicode blank before =", "href\u00A0=\u2003\"x\">", "x", '"', ">"},
      {"single quotes hold a double", R"(href='a"b'>)", R"(a"b)", '\'', ">"},
      {"double quotes hold a >", R"(href="a>b">)", "a>b", '"', ">"},
      {"empty quoted", R"(href="">)", "", '"', ">"},
      {"empty unquoted", "href=>", "", 0, ">"},
      {"no =", "href >", std::nullopt},
      {"no = at the end", "href", std::nullopt},
      {"unclosed double", "href=\"https://a.example/x>", std::nullopt},
      {"unclosed single", "href='x", std::nullopt},
  };
  for (const auto& c : cases) {
    const HtmlMarks marks(c.html);
    for (const HtmlMarks* m : {static_cast<const HtmlMarks*>(nullptr), &marks}) {
      const auto v = read_attribute_value(c.html, 4, m);
      ASSERT_EQ(v.has_value(), c.value.has_value()) << c.name;
      if (!v) continue;
      EXPECT_EQ(v->raw(c.html), *c.value) << c.name;
      EXPECT_EQ(v->quote, c.quote) << c.name;
      EXPECT_EQ(c.html.substr(v->after), c.rest) << c.name;
    }
  }
}

TEST(HtmlAttribute, DecodesReferencesAsABrowserReadsAnAttribute) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://a.example/?a=1&amp;b=2", "https://a.example/?a=1&b=2"},
      {"https&#58;//evil.example/", "https://evil.example/"},
      {"https&#x3A;&#x2F;&#X2f;evil.example", "https://evil.example"},
      {"https&colon;&sol;&sol;evil&period;example", "https://evil.example"},
      {"&#58//x", "://x"},  // a numeric reference needs no ";"
      {"a&#0;b&#xD800;c&#1114112;", "a\uFFFDb\uFFFDc\uFFFD"},
      {"&#150;", "\u2013"},  // read as windows-1252
      {"?a=1&copy=2", "?a=1&copy=2"},
      {"?a=1&amp=2", "?a=1&amp=2"},  // a legacy name before "=" stays
      {"x&amp y", "x& y"},
      {"x&ampy", "x&ampy"},
      {"&unknown; & &# &#x;", "&unknown; & &# &#x;"},
      {"&Amp;", "&Amp;"},  // names are case-sensitive
      {"tail&", "tail&"},
  };
  for (const auto& [raw, decoded] : cases) EXPECT_EQ(decode_attribute_value(raw), decoded) << raw;
}

}  // namespace
}  // namespace qm::core
