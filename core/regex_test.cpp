/*
 * Checks the PCRE2 wrapper through its public interface: what patterns and anchors match, how
 * broken UTF-8 is searched, and how uncompilable patterns and exhausted limits come out. Patterns
 * are built inside the tests, so these share no state. The last test searches with one compiled
 * pattern from several threads at once.
 */
#include "core/regex.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace qm::core {
namespace {

TEST(Regex, UnicodeClassesAndBoundaries) {
  EXPECT_TRUE(Regex(R"(^\d+$)").search("\u0663\u0664"));  // Arabic-Indic digits are \d
  EXPECT_TRUE(Regex(R"(\bcode\b)").search("\u00E9code"
                                            " x") == false);  // é is a word character
  EXPECT_TRUE(Regex(R"((?i)ÉTÉ)").search("\u00E9t\u00E9"));
  EXPECT_TRUE(Regex(R"(\s)").search("a\u00A0b"));
}

TEST(Regex, DollarMatchesOnlyAtTheVeryEnd) {
  EXPECT_FALSE(Regex("code$").search("code\n"));
  EXPECT_FALSE(Regex("^two").search("one\ntwo"));
  EXPECT_TRUE(Regex("code$").search("my code"));
}

TEST(Regex, BadPatternNeverMatches) {
  Regex bad("(unclosed");
  EXPECT_FALSE(bad.ok());
  EXPECT_FALSE(bad.search("(unclosed"));
  EXPECT_EQ(bad.replace_all("abc", "x"), "abc");
}

TEST(Regex, InvalidUtf8SubjectIsSearchedNotRejected) {
  // The literal is cut in two because "b" is a hex digit and would otherwise join the \xFF escape.
  EXPECT_TRUE(Regex("b").search("a\xFF" "b"));
  auto m = Regex("x+").find("\xC3(xx");
  ASSERT_TRUE(m);
  // 0xC3 opens a two-byte sequence that "(" doesn't complete. Offsets count bytes: 0xC3 is 0, "("
  // is 1, so the match starts at 2.
  EXPECT_EQ(m->start(), 2u);
}

TEST(Regex, GroupsAndIteration) {
  Regex re(R"((\d+)(x)?)");
  std::vector<std::string> seen;
  re.for_each("1x 22 333", [&](const RegexMatch& m) {
    seen.push_back(std::string(m.group(1)) + (m.has_group(2) ? "+" : "-"));
    return true;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"1+", "22-", "333-"}));
  // "a*" also matches empty text: before "b", then "aa", then empty before "c" and at the end,
  // which makes four dashes.
  EXPECT_EQ(Regex("a*").replace_all("baac", "-"), "-b--c-");
}

TEST(Regex, CatastrophicBacktrackingHitsTheLimitInsteadOfHanging) {
  Regex re("^(a+)+$", Regex::Options{.match_limit = 100'000});
  // The nested "+" can split 40 letters in 2^39 ways, and the final "!" makes each of them fail.
  EXPECT_FALSE(re.search(std::string(40, 'a') + "!"));
}

TEST(Regex, CheckedFindTellsAGivenUpSearchFromNoMatch) {
  Regex re("^(a+)+$", Regex::Options{.match_limit = 100'000});
  EXPECT_FALSE(re.find_checked(std::string(40, 'a') + "!").has_value());  // gave up
  auto none = re.find_checked("b");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  auto hit = re.find_checked("aaa");
  ASSERT_TRUE(hit.has_value() && hit->has_value());
  EXPECT_EQ((*hit)->str(), "aaa");
  EXPECT_FALSE(Regex("(unclosed").find_checked("x").has_value());  // never compiled
}

TEST(Regex, EscapeMakesLiterals) {
  // Built by appending: g++ 12 at -O3 reports a false -Wrestrict for "^" + std::string&&.
  std::string pattern = "^";
  pattern += Regex::escape("one-time (2fa) $5.00?");
  pattern += "$";
  Regex re(pattern);
  EXPECT_TRUE(re.search("one-time (2fa) $5.00?"));
  EXPECT_FALSE(re.search("one-time (2fa) $5X00?"));
}

TEST(Regex, SharedAcrossThreads) {
  static const Regex re(R"((?i)\bverification\b)");
  std::vector<std::thread> threads;
  std::atomic<int> hits{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i)
        if (re.search("Your Verification code")) ++hits;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(hits.load(), 800);
}

}  // namespace
}  // namespace qm::core
