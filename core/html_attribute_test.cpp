/*
 * Checks the decoder against a table of raw values and expected texts, covering named and numeric
 * references as well as text that has to stay as written.
 */
#include "core/html_attribute.hpp"

#include <gtest/gtest.h>

namespace qm::core {
namespace {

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
  // The raw value goes into the failure message because all cases share this line; EXPECT_EQ lets
  // the remaining cases run after a mismatch.
  for (const auto& [raw, decoded] : cases) EXPECT_EQ(decode_attribute_value(raw), decoded) << raw;
}

}  // namespace
}  // namespace qm::core
