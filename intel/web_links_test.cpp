/*
 * Checks the link replacement in two ways: a table of short texts with their expected results, and
 * inputs of a mebibyte that a backtracking scan would crawl through. Nothing measures time, so a
 * quadratic scan would show only as a test that takes far too long.
 */
#include "intel/web_links.hpp"

#include <gtest/gtest.h>

namespace qm::intel {
namespace {

TEST(ReplaceWebLinks, AsThePatternMatches) {
  struct Case {
    std::string text, expected;
  };
  const Case cases[] = {
      {"see https://x.example/a?b=c now", "see _ now"},
      {"(https://x.example)", "_"},
      {"://x", "://x"},
      {"a://", "a://"},
      {"x://y://", "_"},
      {"go to www.example.com.", "go to _"},
      {"prefix-www.example.com", "prefix-_"},
      {"www.", "www."},
      {"WWW.example.com", "WWW.example.com"},
      {"one\u00A0https://a.example two", "one\u00A0_ two"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(replace_web_links(c.text, "_"), c.expected) << c.text;
}

TEST(ReplaceWebLinks, OneMebibyteIsLinear) {
  const std::string token(1u << 20, 'a');
  EXPECT_EQ(replace_web_links(token, " "), token);
  // Each colon is followed by one slash and then an "a", so "://" keeps starting but never occurs.
  std::string colons;
  while (colons.size() < (1u << 20)) colons += "a:/";
  EXPECT_EQ(replace_web_links(colons, " "), colons);
  const std::string blanks(1u << 20, ' ');
  EXPECT_EQ(replace_web_links(blanks, "x"), blanks);
  std::string links;
  while (links.size() < (1u << 20)) links += "http://x ";
  EXPECT_EQ(replace_web_links(links, "").find("http"), std::string::npos);
}

}  // namespace
}  // namespace qm::intel
