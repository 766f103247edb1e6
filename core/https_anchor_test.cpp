#include "core/https_anchor.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/regex.hpp"

namespace qm::core {
namespace {

struct Found {
  std::size_t start, end;
  std::string href, label;
  bool operator==(const Found&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Found& f) {
  return os << "[" << f.start << "," << f.end << ") href=" << f.href << " label=" << f.label;
}

std::vector<Found> scan(std::string_view html) {
  std::vector<Found> found;
  HttpsAnchorScanner scanner(html);
  while (auto a = scanner.next())
    found.push_back({a->start, a->end, std::string(a->href), std::string(a->label)});
  return found;
}

// The pattern the scanner stands in for, run by the backtracking engine: the oracle.
std::vector<Found> scan_with_pattern(std::string_view html) {
  static const Regex pattern(R"re((?i)<a\b[^>]*href\s*=\s*"(https://[^"]+)"[^>]*>([\s\S]*?)</a>)re");
  std::vector<Found> found;
  pattern.for_each(html, [&](const RegexMatch& m) {
    found.push_back({m.start(), m.end(), std::string(m.group(1)), std::string(m.group(2))});
    return true;
  });
  return found;
}

TEST(HttpsAnchorScanner, Cases) {
  struct Case {
    const char* name;
    std::string html;
    std::vector<std::pair<std::string, std::string>> anchors;  // href, label
  };
  const Case cases[] = {
      {"plain", R"(<p><a href="https://x.io/a">Sign in</a></p>)", {{"https://x.io/a", "Sign in"}}},
      {"the last href of the tag wins", R"(<a data-href="https://first/" href="https://second/">L</a>)",
       {{"https://second/", "L"}}},
      {"href word inside another value", R"(<a href="https://ok/" title="see href">L</a>)", {{"https://ok/", "L"}}},
      {"any case, blanks around =", "<A\nHREF = \"HTTPS://X.IO\">L</a>", {{"HTTPS://X.IO", "L"}}},
      {"value may hold >", R"(<a href="https://x/?a>b" id=1>L</a>)", {{"https://x/?a>b", "L"}}},
      {"label ends at the first </a>", R"(<a href="https://o/">a <a href="https://i/">in</a> b</a>)",
       {{"https://o/", R"(a <a href="https://i/">in)"}}},
      {"several", R"(<a href="https://1/">1</a><a href="https://2/">2</A>)", {{"https://1/", "1"}, {"https://2/", "2"}}},
      {"unclosed", R"(<a href="https://x/">no close)", {}},
      {"not an a element", R"(<abbr href="https://x/">L</a>)", {}},
      {"empty after scheme", R"(<a href="https://">L</a>)", {}},
      {"single quotes", R"(<a href='https://x/'>L</a>)", {}},
      {"plain http", R"(<a href="http://x/">L</a>)", {}},
      {"unquoted", R"(<a href=https://x/>L</a>)", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& f : scan(c.html)) got.emplace_back(f.href, f.label);
    EXPECT_EQ(got, c.anchors) << c.name;
    EXPECT_EQ(scan(c.html), scan_with_pattern(c.html)) << c.name;
  }
}

// Random soups of the pieces the pattern cares about, including the engine's Unicode corners
// (U+017F folds to "s", U+0085 and U+180E are \s, "é" is a word character) and invalid UTF-8,
// which no match may cross.
TEST(HttpsAnchorScanner, AgreesWithThePatternOnRandomSoup) {
  const std::vector<std::string> pieces = {
      "<a",   "<A",     "<a ",      " ",         "\n",     "href",   "HREF",   "=",    "\"",  "'",
      "https://", "HTTPS://", "http\xC5\xBF://", "http://", "x",  ">",      "</a>",   "</A>", "</a", "<",
      "\xC2\x85", "\xE1\xA0\x8E", "\xC3\xA9", "\xE2\x80", "\xFF", "_",   "1",      "/",    "sign in", "<ab",
  };
  std::mt19937 rng(20240601);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(1, 24);
  for (int round = 0; round < 20'000; ++round) {
    std::string html;
    const int n = length(rng);
    for (int i = 0; i < n; ++i) html += pieces[pick(rng)];
    ASSERT_EQ(scan(html), scan_with_pattern(html)) << "html: " << html;
  }
}

TEST(HttpsAnchorScanner, UnclosedAnchorsStayCheap) {
  std::string html;
  for (int i = 0; i < 20'000; ++i) html += "<a href=\"https://x.example/\">sign in ";
  EXPECT_TRUE(scan(html).empty());
  std::string tags;
  for (int i = 0; i < 20'000; ++i) tags += "<a <a href href=\"https://x\" ";
  tags += ">";
  EXPECT_TRUE(scan(tags).empty());
}

}  // namespace
}  // namespace qm::core
