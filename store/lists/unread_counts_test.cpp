/*
 * Checks the counts from three sides: the numbers themselves, the query plans behind them and the
 * statements actually run. The number tests use the mailbox of the shared fixture, some adding
 * messages first, and compare the answer per filter. The plan tests put EXPLAIN QUERY PLAN before
 * the production statement text and look for index names. The statement tests open an empty
 * in-memory store, attach a log to its connection and sort the logged texts by their opening
 * words, which they derive from the SQL builders so that the expectation follows a change of
 * wording.
 */
#include "store/lists/unread_counts.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "store/lists/thread_list_fixture.hpp"

namespace qm::store {
namespace {

using F = ThreadFilter;

// Adds one helper to the fixture, which supplies the store, the messages and the clock these tests
// rely on.
class UnreadCountsTest : public testing::ThreadListFixture {
 protected:
  // A failed request is reported here and then answered as an empty map, so a later at() throws
  // and ends that test instead of comparing against a made-up 0. EXPECT is used because ASSERT
  // can't stand in a function that returns a value.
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
  // One case per way of counting, including pairs that differ on purpose: the archive view gives 0
  // but the archive folder 1, and the sent view gives 3 but the sent folder 0.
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
  // All filters go into one request, so both kinds of statement carry several columns at once.
  std::vector<F> all;
  for (const auto& c : cases) all.push_back(c.filter);
  const auto together = counts(all);
  // The filters are all different, so none is merged and each has an entry, the ones counting 0
  // included.
  EXPECT_EQ(together.size(), cases.size());
  for (const auto& c : cases) {
    EXPECT_EQ(together.at(c.filter), c.expected) << c.name << " (asked together)";
    // Asked alone, the filter sits in the first column with its values bound from 1. A difference
    // between the two answers points to shifted columns or parameters rather than to a wrong
    // condition.
    EXPECT_EQ(counts({c.filter}).at(c.filter), c.expected) << c.name << " (asked alone)";
  }
}

// No filters give an empty map, not an error. A repeated filter is dropped at its second
// appearance, so the map holds one entry with the plain count, not twice that.
TEST_F(UnreadCountsTest, EmptyAndRepeatedRequests) {
  EXPECT_TRUE(counts({}).empty());
  const auto twice = counts({F::of_view(MailboxView::inbox), F::of_view(MailboxView::inbox)});
  EXPECT_EQ(twice.size(), 1u);
  EXPECT_EQ(twice.at(F::of_view(MailboxView::inbox)), 4);
}

// The inbox count is 4 before the two messages are added, with Ta already among those threads. It
// must stay 4, which holds only if the rows of one thread are recognised as belonging together.
TEST_F(UnreadCountsTest, AThreadWithManyUnreadMessagesCountsOnce) {
  add(msg("Ta", -89 * testing::minute, false));
  add(msg("Ta", -88 * testing::minute, false));
  EXPECT_EQ(counts({F::of_view(MailboxView::inbox)}).at(F::of_view(MailboxView::inbox)), 4);
}

// The fixture alone has one flagged thread, Tk. Of the threads added here Tp and Tt join it, while
// Tq, Tr and Ts are left out by folder or pending move, which makes 3.
TEST_F(UnreadCountsTest, FlaggedCountsReadMessagesOnlyOutsideTrashJunkAndPendingMoves) {
  // Read ones count, as in any folder but trash and junk; a message on its way out counts
  // nowhere, one being restored does.
  add(msg("Tp", -7 * testing::minute, true, "A1/Archive").flagged());
  add(msg("Tq", -6 * testing::minute, true, "A1/Trash").flagged());
  add(msg("Tr", -5 * testing::minute, true, "A1/Junk").flagged());
  add(msg("Ts", -4 * testing::minute, true).flagged().pending("trash"));
  add(msg("Tt", -3 * testing::minute, true).flagged().pending("restore"));
  add(msg("Tk", -39 * testing::minute, true).flagged());  // a second flagged message of Tk
  const F flagged = F::of_view(MailboxView::flagged);
  EXPECT_EQ(counts({flagged}).at(flagged), 3);  // Tk, Tp, Tt
  // All three filters are counted alone and so share one statement. The unread condition belongs
  // to the search column only: if it reached the flagged column, the read messages added above
  // would drop out.
  EXPECT_EQ(counts({flagged, F::search("is:unread"), F::of_view(MailboxView::drafts)}).at(flagged), 3);
}

// Repeats collapse before grouping: the inbox folder and the category U2 each appear three times,
// so 116 distinct filters remain, in groups of 50, 50 and 16. A1/Lists comes after 49 distinct
// filters and takes the last column of the first group.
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
      // Each of these has its own id, so none is merged with another; they fill the columns around
      // the few filters that count something.
      filters.push_back(F::folder("none/" + std::to_string(i)));
      expected.push_back({filters.back(), 0});
    }
  }
  const auto got = counts(filters);
  // A repeated filter is looked up once per appearance and must give the same count each time.
  for (const auto& [f, n] : expected) EXPECT_EQ(got.at(f), n) << f.text;
}

// The plan is read without binding any values, since EXPLAIN QUERY PLAN describes how the
// statement would run and does not run it.
TEST_F(UnreadCountsTest, SharedStatementReadsOnlyUnreadMessages) {
  const std::vector<std::string> wheres = {
      thread_filter_clauses(F::of_view(MailboxView::inbox), std::nullopt, 3, now())->where,
      thread_filter_clauses(F::folder("A1/INBOX"), std::nullopt, 3, now())->where,
      thread_filter_clauses(F::category("U1"), std::nullopt, 3, now())->where};
  auto r = store_->read([&](Connection& c) -> StoreResult<std::string> {
    auto st = c.prepare("EXPLAIN QUERY PLAN " + unread_shared_sql(wheres));
    if (!st) return std::unexpected(StoreError(st.error()));
    // Column 3 of each plan row holds the readable detail text; the rows are joined with newlines
    // so that whole lines can be matched.
    std::string out;
    while (st->step().value_or(false)) out += st->column_text(3).value_or("?") + "\n";
    return out;
  });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_NE(r->find("SEARCH message USING COVERING INDEX message_unseen_lists"), std::string::npos) << *r;
  // The newline in the pattern limits it to a bare scan of the table; a scan through an index has
  // more text after the table name.
  EXPECT_EQ(r->find("SCAN message\n"), std::string::npos) << *r;
  EXPECT_EQ(r->find("SCAN folder"), std::string::npos) << *r;
}

// These views also count read threads, so the index of unread messages can't serve them. Each one
// is planned on its own, as it would be as a single column.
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
    if (view == MailboxView::flagged) {
      // Every column the count reads is in the index: no flagged message's row is read.
      EXPECT_NE(r->find("USING COVERING INDEX message_flagged"), std::string::npos) << *r;
    }
    // A pass over a partial index of the few flagged messages is fine; over all messages not.
    std::istringstream lines(*r);
    // The plan is checked line by line, because the exact comparison below needs the scan line
    // without its neighbours.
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
  // Declared after the store and therefore destroyed before it, while the connection it listens to
  // is still open.
  std::unique_ptr<testing::StatementLog> log;
  // A write is used only to reach the connection. The log stays attached after it, and the test
  // relies on the counting read running on that same connection.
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
    // Each filter adds one CASE WHEN to the select list, so the number found is the size of the
    // group.
    for (auto at = text.find("CASE WHEN "); at != std::string::npos; at = text.find("CASE WHEN ", at + 1)) ++marks;
    groups.push_back(marks);
  }
  // The order matters as well: groups are cut from the front, so the remainder comes last.
  EXPECT_EQ(groups, (std::vector<std::size_t>{50, 50, 20}));
}

// A sidebar's request reads the folder roles once, counts the whole lists together and the
// inbox-like lists together: three statements, whatever the number of folders; filters
// counted alone go 50 to a statement too.
TEST(UnreadCountsGroups, ASidebarTakesOneStatementPerKindOfCount) {
  struct Case {
    const char* name;
    std::vector<F> filters;
    std::size_t role_reads, alone_columns_total, alone_statements, shared_statements;
  };
  // Of these nine, six are counted alone (flagged, snoozed, drafts, waitingOn, sent and the
  // search), inbox and the category are shared, and trash takes no statement.
  std::vector<F> sidebar = {F::of_view(MailboxView::inbox),    F::of_view(MailboxView::flagged),
                            F::of_view(MailboxView::snoozed),  F::of_view(MailboxView::drafts),
                            F::of_view(MailboxView::waitingOn), F::of_view(MailboxView::sent),
                            F::of_view(MailboxView::trash),     F::category("primary"),
                            F::search("budget")};
  // Twelve folders join the shared group, making 14 filters in it, still within one statement.
  // They are also what causes the single role read.
  for (int i = 0; i < 12; ++i) sidebar.push_back(F::folder("none/" + std::to_string(i)));
  std::vector<F> searches;
  for (int i = 0; i < 120; ++i) searches.push_back(F::search("word" + std::to_string(i)));
  // The four numbers are role reads, columns counted alone, statements holding those columns, and
  // shared statements. For the searches, 120 columns at 50 to a statement make 3.
  const std::vector<Case> cases = {
      {"views, folders, a category and a search", sidebar, 1, 6, 1, 1},
      {"no folder: no role read", {F::of_view(MailboxView::flagged), F::of_view(MailboxView::inbox)}, 0, 1, 1, 1},
      {"120 searches", searches, 0, 120, 3, 0},
  };
  for (const Case& c : cases) {
    // A fresh store and log for each case, so that no statement of an earlier case is counted.
    auto store = Store::open_in_memory();
    ASSERT_TRUE(store) << store.error().text();
    std::unique_ptr<testing::StatementLog> log;
    ASSERT_TRUE((*store)->write([&](Connection& con) -> StoreResult<void> {
      log = std::make_unique<testing::StatementLog>(con);
      return {};
    }));
    auto counted = unread_counts(**store, c.filters);
    ASSERT_TRUE(counted) << c.name << ": " << counted.error().text();
    EXPECT_EQ(counted->size(), c.filters.size()) << c.name;

    const std::string shared_one = unread_shared_sql(std::vector<std::string>{"1"});
    const std::string shared_prefix = shared_one.substr(0, shared_one.find("1"));
    const std::vector<std::pair<std::string, bool>> one_alone = {{"1", false}};
    const std::string alone_one = counts_alone_sql(one_alone);
    // The text is cut just after its first parenthesis, where the first subquery opens. A shared
    // statement begins with a column name instead, so the two prefixes can't both match.
    const std::string alone_prefix = alone_one.substr(0, alone_one.find("(") + 1);
    std::size_t roles = 0, alone = 0, columns = 0, shared = 0, other = 0;
    for (const std::string& text : log->texts()) {
      // Transaction control surrounds the reads and is not part of the counting.
      if (text.starts_with("BEGIN") || text == "COMMIT" || text == "ROLLBACK") continue;
      // FTS5's own reads of its tables (its configuration, the file's change counter) when the
      // full-text table is first touched on the connection: SQLite's statements, not the counts'.
      if (text.starts_with("PRAGMA 'main'.") || text.find("FROM 'main'.'messageSearch_") != std::string::npos) continue;
      if (text.starts_with("SELECT id, role FROM folder")) {
        ++roles;
      } else if (text.starts_with(alone_prefix)) {
        ++alone;
        // Each filter counted alone opens one such subquery, so the matches add up to the number
        // of columns over all statements.
        for (auto at = text.find("(SELECT COUNT("); at != std::string::npos; at = text.find("(SELECT COUNT(", at + 1))
          ++columns;
      } else if (text.starts_with(shared_prefix)) {
        ++shared;
      } else {
        // Anything not recognised lands here, and the expected 0 makes the test fail if a request
        // starts running a further kind of statement.
        ++other;
      }
    }
    EXPECT_EQ(roles, c.role_reads) << c.name;
    EXPECT_EQ(columns, c.alone_columns_total) << c.name;
    EXPECT_EQ(alone, c.alone_statements) << c.name;
    EXPECT_EQ(shared, c.shared_statements) << c.name;
    EXPECT_EQ(other, 0u) << c.name;
  }
}

}  // namespace
}  // namespace qm::store
