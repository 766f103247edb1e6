#include "store/lists/unread_counts.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "store/lists/thread_list_fixture.hpp"

namespace qm::store {
namespace {

using F = ThreadFilter;

class UnreadCountsTest : public testing::ThreadListFixture {
 protected:
  UnreadCounts counts(const std::vector<F>& filters) {
    auto r = unread_counts(*store_, filters);
    EXPECT_TRUE(r) << r.error().text();
    return r.value_or(UnreadCounts{});
  }
};

TEST_F(UnreadCountsTest, EachFilterCountsItsWay) {
  struct Case {
    const char* name;
    F filter;
    std::int64_t expected;
  };
  const std::vector<Case> cases = {
      {"inbox: threads with an unread inbox message (restore shown, snoozed out)", F::of_view(MailboxView::inbox), 4},
      {"needs reply", F::of_view(MailboxView::needsReply), 1},
      {"waiting on counts read threads too", F::of_view(MailboxView::waitingOn), 1},
      {"snoozed", F::of_view(MailboxView::snoozed), 1},
      {"flagged", F::of_view(MailboxView::flagged), 1},
      {"drafts: all threads, read ones included", F::of_view(MailboxView::drafts), 1},
      {"sent: all threads", F::of_view(MailboxView::sent), 3},
      {"archive view shows no count", F::of_view(MailboxView::archive), 0},
      {"junk view shows no count although unread", F::of_view(MailboxView::junk), 0},
      {"trash view", F::of_view(MailboxView::trash), 0},
      {"built-in category", F::category("primary"), 3},
      {"user category", F::category("U1"), 1},
      {"account inbox", F::account_inbox("A2"), 1},
      {"inbox folder: snoozed threads out, as in the inbox view", F::folder("A1/INBOX"), 3},
      {"archive folder counts its unread threads", F::folder("A1/Archive"), 1},
      {"folder of role other", F::folder("A1/Lists"), 1},
      {"sent folder: none although unread", F::folder("A1/Sent"), 0},
      {"junk folder", F::folder("A1/Junk"), 0},
      {"folder without a row is inbox-like", F::folder("A1/Gone"), 0},
      {"search counts unread threads only", F::search("is:unread"), 8},
      {"search with a word", F::search("budget in:all"), 1},
      {"search through a server hit", F::search("quarterly report"), 1},
      {"blank search", F::search("   "), 0},
  };
  std::vector<F> all;
  for (const auto& c : cases) all.push_back(c.filter);
  const auto together = counts(all);
  EXPECT_EQ(together.size(), cases.size());
  for (const auto& c : cases) {
    EXPECT_EQ(together.at(c.filter), c.expected) << c.name << " (asked together)";
    EXPECT_EQ(counts({c.filter}).at(c.filter), c.expected) << c.name << " (asked alone)";
  }
}

TEST_F(UnreadCountsTest, EmptyAndRepeatedRequests) {
  EXPECT_TRUE(counts({}).empty());
  const auto twice = counts({F::of_view(MailboxView::inbox), F::of_view(MailboxView::inbox)});
  EXPECT_EQ(twice.size(), 1u);
  EXPECT_EQ(twice.at(F::of_view(MailboxView::inbox)), 4);
}

TEST_F(UnreadCountsTest, AThreadWithManyUnreadMessagesCountsOnce) {
  add(msg("Ta", -89 * testing::minute, false));
  add(msg("Ta", -88 * testing::minute, false));
  EXPECT_EQ(counts({F::of_view(MailboxView::inbox)}).at(F::of_view(MailboxView::inbox)), 4);
}

TEST_F(UnreadCountsTest, MoreThanOneStatementOfInboxLikeFilters) {
  // 120 folders (some real, most without a row) with categories between them: three shared
  // statements, whose values must each land on their own column.
  std::vector<F> filters;
  std::vector<std::pair<F, std::int64_t>> expected;
  for (int i = 0; i < 120; ++i) {
    if (i % 40 == 7) {
      filters.push_back(F::folder("A1/INBOX"));
      expected.push_back({filters.back(), 3});  // its snoozed thread left out
    } else if (i % 40 == 23) {
      filters.push_back(F::category("U2"));
      expected.push_back({filters.back(), 1});
    } else if (i == 50) {
      filters.push_back(F::folder("A1/Lists"));
      expected.push_back({filters.back(), 1});
    } else {
      filters.push_back(F::folder("none/" + std::to_string(i)));
      expected.push_back({filters.back(), 0});
    }
  }
  const auto got = counts(filters);
  for (const auto& [f, n] : expected) EXPECT_EQ(got.at(f), n) << f.text;
}

TEST_F(UnreadCountsTest, SharedStatementReadsOnlyUnreadMessages) {
  const std::vector<std::string> wheres = {
      thread_filter_clauses(F::of_view(MailboxView::inbox), std::nullopt, 3, now())->where,
      thread_filter_clauses(F::folder("A1/INBOX"), std::nullopt, 3, now())->where,
      thread_filter_clauses(F::category("U1"), std::nullopt, 3, now())->where};
  auto r = store_->read([&](Connection& c) -> StoreResult<std::string> {
    auto st = c.prepare("EXPLAIN QUERY PLAN " + unread_shared_sql(wheres));
    if (!st) return std::unexpected(StoreError(st.error()));
    std::string out;
    while (st->step().value_or(false)) out += st->column_text(3).value_or("?") + "\n";
    return out;
  });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_NE(r->find("SEARCH message USING COVERING INDEX message_unseen_lists"), std::string::npos) << *r;
  EXPECT_EQ(r->find("SCAN message\n"), std::string::npos) << *r;
  EXPECT_EQ(r->find("SCAN folder"), std::string::npos) << *r;
}

TEST_F(UnreadCountsTest, CountsOfWholeListsNeverPassOverEveryMessage) {
  for (auto view : {MailboxView::flagged, MailboxView::snoozed, MailboxView::drafts, MailboxView::waitingOn,
                    MailboxView::sent}) {
    const auto clauses = thread_filter_clauses(F::of_view(view), std::nullopt, 3, now());
    auto r = store_->read([&](Connection& c) -> StoreResult<std::string> {
      auto st = c.prepare("EXPLAIN QUERY PLAN " + count_alone_sql(clauses->where, false));
      if (!st) return std::unexpected(StoreError(st.error()));
      std::string out;
      while (st->step().value_or(false)) out += st->column_text(3).value_or("?") + "\n";
      return out;
    });
    ASSERT_TRUE(r) << r.error().text();
    // A pass over a partial index of the few flagged messages is fine; over all messages not.
    std::istringstream lines(*r);
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with("SCAN message")) {
        EXPECT_EQ(line, "SCAN message USING INDEX message_flagged") << *r;
      }
  }
}

// 120 inbox-like filters are read by three shared statements (50, 50 and 20 of them), not by
// one statement per filter nor by one holding all 120.
TEST(UnreadCountsGroups, InboxLikeFiltersShareStatementsFiftyAtATime) {
  auto store = Store::open_in_memory();
  ASSERT_TRUE(store) << store.error().text();
  std::unique_ptr<testing::StatementLog> log;
  ASSERT_TRUE((*store)->write([&](Connection& c) -> StoreResult<void> {
    log = std::make_unique<testing::StatementLog>(c);
    return {};
  }));
  std::vector<F> filters;
  for (int i = 0; i < 120; ++i) filters.push_back(F::folder("none/" + std::to_string(i)));
  auto counted = unread_counts(**store, filters);
  ASSERT_TRUE(counted) << counted.error().text();
  EXPECT_EQ(counted->size(), 120u);

  const std::string one = unread_shared_sql(std::vector<std::string>{"1"});
  const std::string prefix = one.substr(0, one.find("1"));
  std::vector<std::size_t> groups;
  for (const std::string& text : log->texts()) {
    if (!text.starts_with(prefix)) continue;
    std::size_t marks = 0;  // one per filter
    for (auto at = text.find("CASE WHEN "); at != std::string::npos; at = text.find("CASE WHEN ", at + 1)) ++marks;
    groups.push_back(marks);
  }
  EXPECT_EQ(groups, (std::vector<std::size_t>{50, 50, 20}));
}

}  // namespace
}  // namespace qm::store
