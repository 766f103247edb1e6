/*
 * Runs the scanner over small HTML snippets and compares the targets and labels it finds, in
 * order, with the expected ones. A second test feeds it long input with thousands of anchors that
 * are never closed, where looking ahead to the end of the text for each anchor would cost time
 * that grows with the square of the length.
 */
#include "core/https_anchor.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace qm::core {
namespace {

// Each anchor found: its target and its label.
std::vector<std::pair<std::string, std::string>> scan(std::string_view html) {
  // The pairs hold copies, so the result does not depend on the scanned text staying alive.
  std::vector<std::pair<std::string, std::string>> found;
  HttpsAnchorScanner scanner(html);
  while (auto a = scanner.next()) found.emplace_back(a->href, a->label);
  return found;
}

TEST(HttpsAnchorScanner, Cases) {
  struct Case {
    const char* name;
    std::string html;
    // Empty when no anchor in the snippet qualifies.
    std::vector<std::pair<std::string, std::string>> anchors;  // href, label
  };
  const Case cases[] = {
      {"plain", R"(<p><a href="https://x.io/a">Sign in</a></p>)", {{"https://x.io/a", "Sign in"}}},
      {"data-href is no target", R"(<a data-href="https://first/" href="https://second/">L</a>)",
       {{"https://second/", "L"}}},
      {"nor is href= inside another value", R"(<a href="https://real/" data-x='href="https://decoy/"'>L</a>)",
       {{"https://real/", "L"}}},
      {"only decoys", R"(<a data-href="https://decoy/" xhref="https://decoy/">L</a>)", {}},
      {"the first href, in single quotes, hides a later one", R"(<a href='https://a/' href="https://b/">L</a>)", {}},
      {"href word inside another value", R"(<a href="https://ok/" title="see href">L</a>)", {{"https://ok/", "L"}}},
      {"any case, blanks around =", "<A\nHREF = \"HTTPS://X.IO\">L</a>", {{"HTTPS://X.IO", "L"}}},
      {"value may hold >", R"(<a href="https://x/?a>b" id=1>L</a>)", {{"https://x/?a>b", "L"}}},
      {"a new anchor ends the open one", R"(<a href="https://o/">a <a href="https://i/">in</a> b</a>)",
       {{"https://o/", "a "}, {"https://i/", "in"}}},
      {"several", R"(<a href="https://1/">1</a><a href="https://2/">2</A>)", {{"https://1/", "1"}, {"https://2/", "2"}}},
      {"unclosed: the end of the text ends it", R"(<a href="https://x/">no close)", {{"https://x/", "no close"}}},
      {"unclosed: its paragraph ends", R"(<p><a href="https://x/">Sign in</p><p>Thanks</p>)", {{"https://x/", "Sign in"}}},
      {"not an a element", R"(<abbr href="https://x/">L</a>)", {}},
      {"empty after scheme", R"(<a href="https://">L</a>)", {}},
      {"single quotes", R"(<a href='https://x/'>L</a>)", {}},
      {"plain http", R"(<a href="http://x/">L</a>)", {}},
      {"unquoted", R"(<a href=https://x/>L</a>)", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scan(c.html), c.anchors) << c.name;
  }
}

TEST(HttpsAnchorScanner, UnclosedAnchorsStayCheap) {
  std::string html;
  // Each "<a" ends the anchor before it, so every label is "sign in "; the last one ends with the
  // text.
  for (int i = 0; i < 20'000; ++i) html += "<a href=\"https://x.example/\">sign in ";
  const auto found = scan(html);
  // ASSERT_EQ leaves the test on a wrong count, because back() on an empty vector is undefined.
  ASSERT_EQ(found.size(), 20'000u);
  EXPECT_EQ(found.back().second, "sign in ");
  std::string tags;
  // The only ">" comes at the very end, so the whole text is one start tag. Its first href has no
  // value and hides the quoted ones after it, which is why nothing is found.
  for (int i = 0; i < 20'000; ++i) tags += "<a <a href href=\"https://x\" ";
  tags += ">";
  EXPECT_TRUE(scan(tags).empty());
}

}  // namespace
}  // namespace qm::core
