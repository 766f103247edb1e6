/*
 * Runs the incomplete-body check over a table pairing the announced flag with absent, blank and
 * visible parts.
 */
#include "core/body.hpp"

#include <gtest/gtest.h>

namespace qm::core {
namespace {

TEST(IsBodyIncomplete, Cases) {
  using Part = std::optional<std::string>;
  struct Case {
    const char* name;
    Part text, html;
    bool expected, incomplete;
  };
  // The blank HTML part holds a no-break and an ideographic space, so trimming must cover Unicode
  // white space. Markup isn't interpreted: "<p></p>" counts as content.
  const Case cases[] = {
      {"announced, nothing decoded", {}, {}, true, true},
      {"announced, only white space", Part(" \r\n\t"), Part("\u00A0\u3000"), true, true},
      {"announced, visible text", Part(" a "), {}, true, false},
      {"announced, visible HTML", {}, Part("<p></p>"), true, false},
      {"not announced, nothing decoded", {}, {}, false, false},
      {"not announced, empty parts", Part(""), Part(""), false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_body_incomplete(c.text, c.html, c.expected), c.incomplete) << c.name;
}

}  // namespace
}  // namespace qm::core
