/*
 * Runs ranked full-text search over a small mailbox and compares the thread ids it answers, in
 * order. The setup gives each message its own thread id, so a list of threads shows which messages
 * were kept and how they ranked. Bodies differ in word count and length to steer the rank, and
 * folders and pending actions hide some of the matches.
 */
#include "store/lists/ranked_search.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "store/lists/thread_list_fixture.hpp"

namespace qm::store {
namespace {

using testing::minute;
using Terms = std::vector<std::string>;

class RankedSearch : public testing::ThreadListFixture {
 protected:
  void SetUp() override {
    ThreadListFixture::SetUp();
    std::string long_body = "apple";
    // R2 holds one "apple" among 81 words and R1 three among four, so R1 has to rank first.
    for (int i = 0; i < 10; ++i) long_body += " and some filler words that dilute the match";
    add(msg("R1", -100 * minute, true).body("apple apple apple banana"));
    add(msg("R2", -101 * minute, true).body(long_body));
    add(msg("R3", -102 * minute, true).body("cherry"));
    add(msg("R4", -103 * minute, true, "A1/Junk").body("apple apple apple apple"));
    add(msg("R5", -104 * minute, true).body("apple apple").pending("restore"));
    add(msg("R6", -105 * minute, true, "A1/Archive").body("banana"));
    add(msg("R7", -106 * minute, true, "A1/Trash").body("apple cherry banana"));
  }

  // The threads of the answered messages, in order.
  Terms found(const Terms& terms, std::int64_t limit = 30) {
    auto r = store_->read([&](Connection& c) { return search_messages_ranked(c, terms, limit); });
    EXPECT_TRUE(r) << r.error().text();
    Terms out;
    for (const auto& m : r.value_or(std::vector<Message>{})) {
      EXPECT_TRUE(m.bodyText) << m.id;
      out.push_back(m.threadID);
    }
    return out;
  }
};

TEST_F(RankedSearch, BestMatchFirstWithoutTrashJunkOrPendingMessages) {
  EXPECT_EQ(found({"\"apple\"*"}), (Terms{"R1", "R2"}));
  EXPECT_EQ(found({"\"apple\"*"}, 1), (Terms{"R1"}));
  // A negative limit takes the single-query path, which must give the same order as the windowed
  // one.
  EXPECT_EQ(found({"\"app\"*"}, -1), (Terms{"R1", "R2"}));
  EXPECT_EQ(found({"\"durian\"*"}), Terms{});
}

TEST_F(RankedSearch, AnyLimitAnswersTheStartOfTheWholeRankingPastManyHiddenBetterMatches) {
  // Five better matches never answered before the first kept one, and ties in rank.
  for (int i = 0; i < 5; ++i)
    add(msg("H" + std::to_string(i), -200 * minute - i, true, i % 2 ? "A1/Trash" : "A1/Junk").body("fig fig fig fig"));
  // P is the sixth hidden match. With limit 1 the windows cover rows 0-1, then 2-5, and only the
  // third, from row 6, reaches F1.
  add(msg("P", -210 * minute, true).body("fig fig fig fig").pending("delete"));
  for (const char* id : {"F1", "F2", "F3", "F4"}) add(msg(id, -220 * minute, true).body("fig"));
  add(msg("F5", -230 * minute, true).body("fig and a good many other words after it"));
  const Terms all = found({"\"fig\"*"}, -1);
  EXPECT_EQ(all, (Terms{"F1", "F2", "F3", "F4", "F5"}));
  // Limits 6 and 30 exceed the five kept messages, so the search must end when the index runs out.
  for (std::int64_t limit : {1, 2, 3, 4, 5, 6, 30})
    EXPECT_EQ(found({"\"fig\"*"}, limit), Terms(all.begin(), all.begin() + std::min<std::int64_t>(limit, 5)))
        << limit;
  EXPECT_EQ(found({"\"fig\"*"}, 0), Terms{});
}

TEST_F(RankedSearch, TermsAreJoinedWithOr) {
  auto got = found({"\"cherry\"*", "\"banana\"*"});
  // Sorted because this test is about which messages match, not their rank; R7 has both words but
  // lies in Trash.
  std::ranges::sort(got);
  EXPECT_EQ(got, (Terms{"R1", "R3", "R6"}));
  EXPECT_EQ(found({"\"quarterly\"*", "subject : \"budget\""}), (Terms{"Ta"}));
}

TEST_F(RankedSearch, NoTermsFindNothingAndARejectedExpressionFails) {
  EXPECT_EQ(found({}), Terms{});
  auto r = store_->read([&](Connection& c) { return search_messages_ranked(c, Terms{"\"unclosed"}, 10); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("The mail database failed: ")) << r.error().text();
}

}  // namespace
}  // namespace qm::store
