/*
 * Pins the exact WHERE text and the bound values built for each kind of filter, then checks filter
 * equality, hashing and view names. No database is opened: the SQL is compared as a string, so a
 * change of spacing or piece order fails here even if the query still means the same. The clause
 * tests take their time as an argument, which keeps the expected dates fixed.
 */
#include "store/lists/thread_filters.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

namespace qm::store {
namespace {

const core::Instant now = *core::instant_from_ms(1'700'000'000'000);
constexpr std::int64_t day_ms = 86'400'000;
// Heads every expected WHERE text. The IS NULL half is needed because in SQL a comparison of NULL
// with 'restore' is not true, which would hide messages without a pending action.
constexpr std::string_view shown = "(message.pendingAction IS NULL OR message.pendingAction = 'restore')";

// The outer parentheses keep the OR from escaping the pieces joined before it; without them a
// server hit would be listed despite a pending action. The last placeholder takes the search text,
// so that text ends the values of each search case, with its blanks tidied: "  budget\t plans " is
// bound as "budget plans".
std::string hit_piece(std::string_view inner) {
  return "((" + std::string(inner) + ") OR message.id IN (SELECT messageRowID FROM serverSearchHit WHERE \"query\" = ?))";
}

struct ClauseCase {
  const char* name;
  ThreadFilter filter;
  std::string where;
  std::vector<BoundValue> values;
};

// Values are listed in placeholder order. Category U1 binds twice, as "U1" and as ",U1,": a stored
// "U1,U2" becomes ",U1,U2," and matches, while "U10" becomes ",U10," and does not. A free word
// comes before a sender word even when typed after it.
TEST(ThreadFilterClauses, PiecesAndValuesOfEachKind) {
  const std::string s(shown);
  const std::vector<ClauseCase> cases = {
      {"inbox", ThreadFilter::of_view(MailboxView::inbox),
       s + " AND folder.role = 'inbox' AND threadState.snoozedUntil IS NULL", {}},
      {"waiting on binds the period, then 30 days", ThreadFilter::of_view(MailboxView::waitingOn),
       s + " AND folder.role = 'sent' AND message.expectsReply = 1 AND message.repliedAt IS NULL AND "
           "threadState.snoozedUntil IS NULL AND message.date <= ? AND message.date >= ? AND NOT EXISTS (SELECT 1 "
           "FROM message later JOIN folder laterFolder ON laterFolder.id = later.folderID WHERE later.threadID = "
           "message.threadID AND later.date > message.date AND later.isAutoReply = 0 AND laterFolder.role <> "
           "'drafts')",
       {now.to_ms() - 5 * day_ms, now.to_ms() - 30 * day_ms}},
      {"flagged", ThreadFilter::of_view(MailboxView::flagged),
       s + " AND message.isFlagged = 1 AND folder.role NOT IN ('trash', 'junk')", {}},
      {"trash", ThreadFilter::of_view(MailboxView::trash), s + " AND folder.role = 'trash'", {}},
      {"category", ThreadFilter::category("U1"),
       s + " AND folder.role = 'inbox' AND (message.categoryID = ? OR instr(',' || message.userCategoryIDs || ',', ?) "
           "> 0) AND threadState.snoozedUntil IS NULL",
       {"U1", ",U1,"}},
      {"account inbox", ThreadFilter::account_inbox("A1"),
       s + " AND folder.role = 'inbox' AND message.accountID = ? AND threadState.snoozedUntil IS NULL", {"A1"}},
      {"folder", ThreadFilter::folder("A1/INBOX"),
       s + " AND message.folderID = ? AND (folder.role <> 'inbox' OR threadState.snoozedUntil IS NULL)", {"A1/INBOX"}},
      {"search without folders leaves out trash and junk", ThreadFilter::search("  budget\t plans "),
       s + " AND " +
           hit_piece("folder.role NOT IN ('trash', 'junk') AND message.seq IN (SELECT rowid FROM messageSearch "
                     "WHERE messageSearch MATCH ?)"),
       {"\"budget\"* AND \"plans\"*", "budget plans"}},
      {"only the all folder finds everything", ThreadFilter::search("in:all"), s + " AND " + hit_piece("1"),
       {"in:all"}},
      {"inbox and all folders with a word: no folder piece", ThreadFilter::search("in:inbox in:anywhere tea"),
       s + " AND " + hit_piece("message.seq IN (SELECT rowid FROM messageSearch WHERE messageSearch MATCH ?)"),
       {"\"tea\"*", "in:inbox in:anywhere tea"}},
      {"folder names keep their order and repeats", ThreadFilter::search("in:trash in:spam in:trash"),
       s + " AND " + hit_piece("folder.role IN (?, ?, ?)"),
       {"trash", "junk", "trash", "in:trash in:spam in:trash"}},
      {"two excluded words make one expression", ThreadFilter::search("-tea -coffee"),
       s + " AND " +
           hit_piece("folder.role NOT IN ('trash', 'junk') AND message.seq NOT IN (SELECT rowid FROM messageSearch "
                     "WHERE messageSearch MATCH ?)"),
       {"\"tea\"* OR \"coffee\"*", "-tea -coffee"}},
      {"a free word, then the from word", ThreadFilter::search("from:ann tea"),
       s + " AND " +
           hit_piece("folder.role NOT IN ('trash', 'junk') AND message.seq IN (SELECT rowid FROM messageSearch "
                     "WHERE messageSearch MATCH ?)"),
       {"\"tea\"* AND senderText : \"ann\"*", "from:ann tea"}},
      {"marks and dates", ThreadFilter::search("has:attachment is:unread is:starred after:2023-01-02 before:2023-02-01"),
       s + " AND " +
           hit_piece("folder.role NOT IN ('trash', 'junk') AND message.hasAttachments = 1 AND message.isSeen = ? AND "
                     "message.isFlagged = 1 AND message.date >= ? AND message.date < ?"),
       {std::int64_t{0}, std::int64_t{1'672'617'600'000}, std::int64_t{1'675'209'600'000},
        "has:attachment is:unread is:starred after:2023-01-02 before:2023-02-01"}},
  };
  for (const auto& c : cases) {
    // The 5 gives the waiting on case its upper date, now minus 5 days; the lower one, 30 days
    // back, does not depend on this argument.
    const auto clauses = thread_filter_clauses(c.filter, std::nullopt, 5, now);
    // Must be an ASSERT, since the next lines dereference the result; a failure here also skips
    // the remaining cases.
    ASSERT_TRUE(clauses) << c.name;
    EXPECT_EQ(clauses->where, c.where) << c.name;
    EXPECT_EQ(clauses->values, c.values) << c.name;
  }
}

// The list b, a, b yields two placeholders bound to a and b, after the view's own pieces.
TEST(ThreadFilterClauses, AccountsAreSortedWithoutRepeatsAndNoneMatchesNothing) {
  const auto f = ThreadFilter::of_view(MailboxView::sent);
  const auto clauses = thread_filter_clauses(f, std::vector<std::string>{"b", "a", "b"}, 3, now);
  ASSERT_TRUE(clauses);
  EXPECT_EQ(clauses->where, std::string(shown) + " AND folder.role = 'sent' AND message.accountID IN (?, ?)");
  EXPECT_EQ(clauses->values, (std::vector<BoundValue>{"a", "b"}));
  EXPECT_FALSE(thread_filter_clauses(f, std::vector<std::string>{}, 3, now));
}

// Blanks alone are no criterion, unlike "in:all", which does give clauses.
TEST(ThreadFilterClauses, SearchWithoutAnyCriterionMatchesNothing) {
  for (const char* text : {"", "   ", "\t\n"})
    EXPECT_FALSE(thread_filter_clauses(ThreadFilter::search(text), std::nullopt, 3, now)) << '"' << text << '"';
}

TEST(ThreadFilterClauses, WaitingOnStopsAtTheEarliestTime) {
  // One day after the earliest time, so that going back 3 or 30 days would both leave the range;
  // each bound stops at the earliest time instead.
  const auto early = *core::instant_from_seconds(core::Instant::min_seconds + 86'400);
  const auto clauses = thread_filter_clauses(ThreadFilter::of_view(MailboxView::waitingOn), std::nullopt, 3, early);
  ASSERT_TRUE(clauses);
  const std::int64_t earliest = core::Instant::min_seconds * 1000;
  EXPECT_EQ(clauses->values, (std::vector<BoundValue>{earliest, earliest}));
}

TEST(ThreadFilterEquality, KindAndViewOrTextDecide) {
  using F = ThreadFilter;
  EXPECT_EQ(F::of_view(MailboxView::inbox), F::of_view(MailboxView::inbox));
  EXPECT_NE(F::of_view(MailboxView::inbox), F::of_view(MailboxView::sent));
  EXPECT_NE(F::folder("x"), F::category("x"));
  EXPECT_NE(F::folder("x"), F::folder("X"));
  // A view filter ignores its text, so the hash must ignore it too: equal keys with different
  // hashes could both enter an unordered set.
  F odd = F::of_view(MailboxView::sent);
  odd.text = "ignored";
  EXPECT_EQ(odd, F::of_view(MailboxView::sent));
  EXPECT_EQ(std::hash<F>{}(odd), std::hash<F>{}(F::of_view(MailboxView::sent)));
  // Four entries leave three: the repeated folder collapses, while the search with the same text
  // stays apart by its kind.
  const std::unordered_set<F> set{F::folder("a"), F::folder("a"), F::search("a"), F::of_view(MailboxView::junk)};
  EXPECT_EQ(set.size(), 3u);
}

TEST(MailboxViewNames, RoundTrip) {
  // The bound equals the number of enumerators, which count up from 0; a view added at the end
  // goes untested until it is raised.
  for (int i = 0; i < 10; ++i) {
    const auto view = static_cast<MailboxView>(i);
    EXPECT_EQ(parse_mailbox_view(mailbox_view_name(view)), view);
  }
  EXPECT_FALSE(parse_mailbox_view("Inbox"));
}

}  // namespace
}  // namespace qm::store
