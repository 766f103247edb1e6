/*
 * Checks thread list pages against a small mailbox that the fixture sets up: which threads a list
 * holds, in which order, and what a page size cuts. Tests add messages or threadState rows, then
 * compare the answered ids with a literal list. Results that must agree are compared with each
 * other: the batched walk with a page built in one pass, a list's length with its count, and a
 * scanned list with a grouped one. The last tests read query plans instead of rows, so an answer
 * that is right but reached by a sort or a full pass still fails.
 */
#include "store/lists/thread_lists.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "store/lists/thread_list_fixture.hpp"
#include "store/lists/unread_counts.hpp"
#include "store/mail/thread_view.hpp"

namespace qm::store {
namespace {

using testing::day;
using testing::minute;
using testing::now_ms;
using Ids = std::vector<std::string>;
using F = ThreadFilter;

// Each helper reports its own failure with EXPECT and then returns an empty or partial value,
// because GoogleTest's ASSERT macros can only be used in functions that return void.
class ThreadLists : public testing::ThreadListFixture {
 protected:
  // Sets one threadState column of a thread. A second call for the same thread updates its row and
  // leaves the other columns alone, so states add up within a test. The column name goes into the
  // SQL as text and has to be a real column.
  void state(std::string_view thread, std::string_view column, std::int64_t value) {
    exec("INSERT INTO threadState (threadID, " + std::string(column) + ") VALUES ('" + std::string(thread) + "', " +
         std::to_string(value) + ") ON CONFLICT (threadID) DO UPDATE SET " + std::string(column) + " = excluded." +
         std::string(column));
  }

  // The "detail" lines of the statement's query plan, joined by line feeds.
  std::string plan(const std::string& sql) {
    // Column 3 of SQLite's query plan rows is the detail text. The statement is prepared but not
    // run, so its parameters can stay unbound.
    auto r = store_->read([&](Connection& c) -> StoreResult<std::string> {
      auto st = c.prepare("EXPLAIN QUERY PLAN " + sql);
      if (!st) return std::unexpected(StoreError(st.error()));
      std::string out;
      for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected(StoreError(row.error()));
        if (!*row) return out;
        out += st->column_text(3).value_or("?") + "\n";
      }
    });
    EXPECT_TRUE(r) << r.error().text();
    // EXPECT doesn't leave the function, so a failed read gets here too; value_or keeps it from
    // reaching for a value that isn't there.
    return r.value_or("");
  }
  // The result is dereferenced unchecked: use it only with filters that can match something, since
  // the clauses are absent for the others.
  std::string where(const F& f) { return thread_filter_clauses(f, std::nullopt, 3, now())->where; }

  // What the walk hands over, stopping after `stop_after` threads.
  std::vector<ThreadMessages> streamed(const F& f, std::uint64_t limit,
                                       std::size_t stop_after = std::numeric_limits<std::size_t>::max()) {
    std::vector<ThreadMessages> out;
    auto walked = for_each_listed_thread(*store_, f, std::nullopt, limit, [&](ThreadMessages&& t) {
      // The thread is kept before the size is tested, so the one that ends the walk is part of the
      // result: with stop_after 3 the third call stores its thread, finds 3 < 3 false and stops.
      out.push_back(std::move(t));
      return out.size() < stop_after;
    });
    EXPECT_TRUE(walked) << walked.error().text();
    return out;
  }

  // The page's records built in one pass over all its ids, as pages were built before they
  // were handed over in batches.
  std::vector<ThreadMessages> one_pass(const F& f, std::uint64_t limit) {
    // Takes the ids by the same strategy as the real page, with the newest-first walk tried first
    // for searches only, so a difference from streamed() points to the batching and not to the
    // choice of ids.
    auto r = store_->read([&](Connection& c) -> StoreResult<std::vector<ThreadMessages>> {
      const auto clauses = thread_filter_clauses(f, std::nullopt, store_->waiting_on_days(), now());
      // Absent clauses mean that the filter can match nothing, which list_threads answers with an
      // empty page too.
      if (!clauses) return std::vector<ThreadMessages>{};
      auto ids = thread_page_ids(c, *clauses, limit, uses_scan_strategy(f), f.kind == F::Kind::Search);
      if (!ids) return std::unexpected(ids.error());
      return build_thread_messages(c, *ids, false, store_->waiting_on_days(), now());
    });
    EXPECT_TRUE(r) << r.error().text();
    return r.value_or(std::vector<ThreadMessages>{});
  }

  // `count` more one-message threads in the inbox, "Tbulk0000" (oldest) upwards.
  void add_bulk_threads(int count) {
    write([&](Connection& c) -> StoreResult<void> {
      for (int i = 0; i < count; ++i) {
        // Pads the number to four digits, so 7 gives "Tbulk0007". The min keeps the unsigned
        // subtraction from wrapping once a number has more than four digits.
        const std::string id = "Tbulk" + std::string(4 - std::min<std::size_t>(4, std::to_string(i).size()), '0') +
                               std::to_string(i);
        // Dates rise by 1,000 ms per thread from two days ago, so no two bulk threads tie. Every
        // third message is read, which leaves the others for the unread searches.
        if (auto r = testing::insert_message_record(c, msg(id, -2 * day + i * 1000, i % 3 == 0).body("bulk").m); !r)
          return r;
      }
      return {};
    });
  }
};

// One list and the exact ids it must answer, in page order; the name is printed when they differ.
struct PageCase {
  const char* name;
  F filter;
  Ids expected;
};

TEST_F(ThreadLists, EachFilterFindsItsThreadsNewestFirst) {
  // A thread is placed by its newest message that matches the filter, not by its newest message
  // overall: Tb comes after Tm in the inbox, where its archive copy doesn't count, but before Td
  // in the search of all folders.
  const std::vector<PageCase> cases = {
      {"inbox: restore shown, pending move and snoozed hidden, archive copy ignored",
       F::of_view(MailboxView::inbox), {"Td", "Te", "Tl", "Tm", "Tb", "Ta"}},
      {"needs reply: answered from Sent later is out", F::of_view(MailboxView::needsReply), {"Tl"}},
      {"waiting on: only the 4-day-old message waits", F::of_view(MailboxView::waitingOn), {"Tf"}},
      {"snoozed", F::of_view(MailboxView::snoozed), {"Tk"}},
      {"flagged", F::of_view(MailboxView::flagged), {"Tk"}},
      {"drafts", F::of_view(MailboxView::drafts), {"Tj"}},
      {"sent", F::of_view(MailboxView::sent), {"Tm", "Tg", "Tf"}},
      {"archive", F::of_view(MailboxView::archive), {"Tb"}},
      {"junk", F::of_view(MailboxView::junk), {"Ti"}},
      {"trash", F::of_view(MailboxView::trash), {"Th"}},
      {"built-in category", F::category("primary"), {"Td", "Tl", "Tm", "Ta"}},
      {"another built-in category", F::category("updates"), {"Tb"}},
      {"user category among several", F::category("U2"), {"Te"}},
      {"part of a user category id is no match", F::category("U"), {}},
      {"account inbox", F::account_inbox("A2"), {"Te"}},
      {"inbox folder: snoozed threads out, as in the inbox view", F::folder("A1/INBOX"), {"Td", "Tl", "Tm", "Tb", "Ta"}},
      {"folder of role other", F::folder("A1/Lists"), {"Tn"}},
      {"no such folder", F::folder("A1/None"), {}},
      {"search leaves out trash", F::search("budget"), {"Ta"}},
      {"search in trash only", F::search("budget in:trash"), {"Th"}},
      {"search everywhere", F::search("budget in:all"), {"Th", "Ta"}},
      {"search of the all folder alone",
       F::search("in:all"),
       {"Tj", "Ti", "Th", "Tb", "Td", "Te", "Tk", "Tl", "Tm", "Tn", "Ta", "Tg", "Tf"}},
      {"search by sender", F::search("from:zoe"), {"Ta"}},
      {"search prefix", F::search("quart"), {"Ta"}},
      {"search unread", F::search("is:unread"), {"Tb", "Td", "Te", "Tk", "Tl", "Tn", "Ta", "Tg"}},
      {"server hit under the collapsed text", F::search(" quarterly \t report "), {"Tn"}},
      {"search with attachment", F::search("has:attachment"), {"Te"}},
      {"excluded word", F::search("-budget in:inbox"), {"Td", "Te", "Tk", "Tl", "Tm", "Tb"}},
      {"blank search", F::search("   "), {}},
  };
  // Whole lists are compared, so a missing thread, an extra one or a swapped pair all fail. EXPECT
  // lets the remaining cases run.
  for (const auto& c : cases) EXPECT_EQ(ids(c.filter), c.expected) << c.name;
}

// A reply scheduled to send waits in the Outbox; its copy in the server's Drafts folder (found
// by the Message-ID its draft's id begins) is no draft any more, in the list and in the count.
TEST_F(ThreadLists, ADraftWaitingInTheOutboxIsNotListedOrCountedInDrafts) {
  Msg copy = msg("Tq", -2 * minute, true, "A1/Drafts");
  // The text between "<" and the first dot is the id of the draft inserted below, but in lower
  // case, so the match has to ignore case.
  copy.m.messageID = "<ab12-cd34.1700000000@quillmarch>";
  add(copy);
  const F drafts = F::of_view(MailboxView::drafts);
  // Only the queued and sending states hide the server's copy; while the draft is being edited,
  // and again once it is sent, Tq is listed after Tj.
  const struct {
    const char* state;
    Ids listed;
  } cases[] = {{"editing", {"Tj", "Tq"}}, {"queued", {"Tj"}}, {"sending", {"Tj"}}, {"sent", {"Tj", "Tq"}}};
  for (const auto& c : cases) {
    // The same draft id is inserted for each state, so the previous row has to go first.
    exec("DELETE FROM draft");
    exec(std::string("INSERT INTO draft (id, accountID, state, sendAt, updatedAt, payload) VALUES ('AB12-CD34', 'A1', '") +
         c.state + "', NULL, 0, '{}')");
    EXPECT_EQ(ids(drafts), c.listed) << c.state;
    auto counted = unread_counts(*store_, std::vector<F>{drafts});
    ASSERT_TRUE(counted) << counted.error().text();
    // The count must follow the list: 2 while editing, 1 while queued.
    EXPECT_EQ(counted->at(drafts), static_cast<std::int64_t>(c.listed.size())) << c.state;
  }
}

TEST_F(ThreadLists, AccountsRestrictEveryList) {
  EXPECT_EQ(ids(F::of_view(MailboxView::inbox), 100, Ids{"A2"}), (Ids{"Te"}));
  // Neither the order of the accounts nor a repeated one changes the list, and naming both
  // accounts equals naming none.
  EXPECT_EQ(ids(F::of_view(MailboxView::inbox), 100, Ids{"A2", "A1", "A2"}), ids(F::of_view(MailboxView::inbox)));
  // Without the restriction this search finds Th and Ta, which both belong to the other account.
  EXPECT_EQ(ids(F::search("budget in:all"), 100, Ids{"A2"}), Ids{});
  // A list of accounts that is present but empty matches nothing, unlike an absent one, which
  // means every account.
  EXPECT_EQ(ids(F::of_view(MailboxView::inbox), 100, Ids{}), Ids{});
}

TEST_F(ThreadLists, PageSizeCutsTheList) {
  EXPECT_EQ(ids(F::of_view(MailboxView::inbox), 0), Ids{});
  EXPECT_EQ(ids(F::of_view(MailboxView::inbox), 2), (Ids{"Td", "Te"}));
  EXPECT_EQ(ids(F::of_view(MailboxView::sent), 1), (Ids{"Tm"}));
}

// Pinned threads are ordered by latest activity like the rest, not by the time of pinning: the
// unread search answers Tb before Tl although Tl was pinned later.
TEST_F(ThreadLists, PinnedThreadsComeFirstAndAreNeverCut) {
  state("Ta", "pinnedAt", 1);
  state("Tb", "pinnedAt", 2);
  state("Tl", "pinnedAt", 3);
  state("Tf", "pinnedAt", 4);  // no message in the inbox: not listed there
  // Three pinned threads exceed the limit of 2; all three are shown and no other thread is.
  EXPECT_EQ(ids(F::of_view(MailboxView::inbox), 2), (Ids{"Tl", "Tb", "Ta"}));
  // Pinned threads use up places of the page: 5 less 3 leaves room for Td and Te only.
  EXPECT_EQ(ids(F::of_view(MailboxView::inbox), 5), (Ids{"Tl", "Tb", "Ta", "Td", "Te"}));
  EXPECT_EQ(ids(F::of_view(MailboxView::sent)), (Ids{"Tf", "Tm", "Tg"}));
  EXPECT_EQ(ids(F::search("is:unread"), 3), (Ids{"Tb", "Tl", "Ta"}));
}

// A resurfaced thread is placed by the later of its resurface time and its newest matching
// message.
TEST_F(ThreadLists, ResurfacedThreadsMergeByTheirLaterTime) {
  state("Ta", "resurfacedAt", now_ms - 25 * minute);
  // 25 minutes ago falls between Td and Te, so Ta moves up from last place to second.
  EXPECT_EQ(ids(F::of_view(MailboxView::inbox)), (Ids{"Td", "Ta", "Te", "Tl", "Tm", "Tb"}));
  auto page = list_threads(*store_, F::of_view(MailboxView::inbox), std::nullopt, 2);
  ASSERT_TRUE(page && page->size() == 2);
  // The record has to carry the resurface time as its latest activity, or the date shown would
  // contradict the thread's place.
  EXPECT_EQ((*page)[1].latestAt.to_ms(), now_ms - 25 * minute);
  // On equal keys the resurfaced thread goes first; an older resurface time changes nothing.
  state("Ta", "resurfacedAt", now_ms - 30 * minute);
  EXPECT_EQ(ids(F::of_view(MailboxView::inbox), 3), (Ids{"Td", "Ta", "Te"}));
  state("Ta", "resurfacedAt", now_ms - 900 * minute);
  EXPECT_EQ(ids(F::of_view(MailboxView::inbox)), (Ids{"Td", "Te", "Tl", "Tm", "Tb", "Ta"}));
  // Tf's sent message is the oldest in this list; resurfacing now takes it to the top.
  state("Tf", "resurfacedAt", now_ms);
  EXPECT_EQ(ids(F::of_view(MailboxView::sent)), (Ids{"Tf", "Tm", "Tg"}));
  // Resurfaced, but without a matching message: not listed.
  EXPECT_EQ(ids(F::of_view(MailboxView::trash)), (Ids{"Th"}));
}

TEST_F(ThreadLists, WalkHandsOverWhatOnePassBuilds) {
  // 1,200 more threads: the whole lists span three batches of records, and the walks of
  // whole lists run with the small page cache. Pinned and resurfaced threads keep their places.
  add_bulk_threads(1200);
  // Being one of the oldest threads, this one would come near the end of the inbox without its
  // pin.
  state("Tbulk0007", "pinnedAt", 5);
  state("Tl", "resurfacedAt", now_ms - 5 * minute);
  // The largest limit also guards the page arithmetic: a plain limit + 1 would wrap to 0 and empty
  // the page.
  const std::uint64_t all = std::numeric_limits<std::uint64_t>::max();
  const std::vector<F> filters = {F::of_view(MailboxView::inbox), F::of_view(MailboxView::sent),
                                  F::of_view(MailboxView::needsReply), F::category("primary"),
                                  F::folder("A1/INBOX"), F::search("bulk"), F::search("is:unread"),
                                  F::search("budget")};
  for (const F& f : filters) {
    // 500 fills one batch of records exactly and 501 needs a second one for a single thread, the
    // two places where a batch border could lose or repeat a thread.
    for (std::uint64_t limit : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{3}, std::uint64_t{500},
                                std::uint64_t{501}, all}) {
      const auto walked = streamed(f, limit);
      EXPECT_EQ(walked, one_pass(f, limit)) << f.text << " " << static_cast<int>(f.kind) << " limit " << limit;
      auto page = list_threads(*store_, f, std::nullopt, limit);
      ASSERT_TRUE(page) << page.error().text();
      EXPECT_EQ(*page, walked) << f.text << " limit " << limit;
    }
  }
  // The 1,200 added threads and the fixture's six, handed over as 500, 500 and 206.
  EXPECT_EQ(streamed(F::of_view(MailboxView::inbox), all).size(), 1206u);
  EXPECT_EQ(streamed(F::of_view(MailboxView::inbox), all).front().threadID, "Tbulk0007");
}

TEST_F(ThreadLists, WalkStopsWhenTheVisitorSaysSo) {
  add_bulk_threads(600);
  const std::uint64_t all = std::numeric_limits<std::uint64_t>::max();
  const F inbox = F::of_view(MailboxView::inbox);
  const auto whole = streamed(inbox, all);
  ASSERT_EQ(whole.size(), 606u);
  // Stops inside the first batch, on its last thread, and on the first thread of the second batch.
  for (std::size_t stop : {std::size_t{1}, std::size_t{3}, std::size_t{500}, std::size_t{501}}) {
    const auto part = streamed(inbox, all, stop);
    ASSERT_EQ(part.size(), stop);
    // std::equal reads as many elements of `whole` as `part` has, which the size checks above make
    // sure exist.
    EXPECT_TRUE(std::equal(part.begin(), part.end(), whole.begin()));
  }
  // A long walk gives the read connection its own page cache back.
  auto size = store_->read([](Connection& c) -> StoreResult<std::int64_t> {
    // SQLite reports a cache size that was set in KiB as a negative number, hence the minus sign
    // in the comparison below.
    auto v = c.query_int64("PRAGMA cache_size");
    if (!v) return std::unexpected(StoreError(v.error()));
    return *v;
  });
  ASSERT_TRUE(size) << size.error().text();
  EXPECT_EQ(*size, -Store::reader_cache_kib);
}

TEST_F(ThreadLists, AnUnreadableThreadFailsTheWholePage) {
  // The far future puts Tl in the snoozed list, but the value can't be read into its record. The
  // page must fail as a whole rather than leave Tl out without notice.
  state("Tl", "snoozedUntil", std::numeric_limits<std::int64_t>::max());
  auto page = list_threads(*store_, F::of_view(MailboxView::snoozed), std::nullopt, 10);
  ASSERT_FALSE(page);
  EXPECT_TRUE(page.error().text().starts_with("A value in the mail database couldn't be read: ")) << page.error().text();
  EXPECT_EQ(ids(F::of_view(MailboxView::sent)), (Ids{"Tm", "Tg", "Tf"}));  // other lists still answer
}

// Tl now has a threadState row, but with neither pin nor resurface time. The mere presence of a
// row must not take it out of its usual place.
TEST_F(ThreadLists, StateWithoutPinOrResurfaceIsAnOrdinaryThread) {
  state("Tl", "muted", 1);
  EXPECT_EQ(ids(F::of_view(MailboxView::inbox)), (Ids{"Td", "Te", "Tl", "Tm", "Tb", "Ta"}));
}

// Both strategies sort by date, newest first, but break ties differently: the scan puts the larger
// seq first, grouping the smaller thread id. The page size cuts after the tie is broken, so pages
// of one thread differ as well.
TEST_F(ThreadLists, EqualDatesOrderBySeqWhenScannedAndByIdWhenGrouped) {
  add(msg("Tw", -15 * minute, false));
  add(msg("Tx", -15 * minute, false));  // larger seq, larger id
  EXPECT_EQ(ids(F::of_view(MailboxView::inbox), 3), (Ids{"Tx", "Tw", "Td"}));
  EXPECT_EQ(ids(F::search("in:inbox"), 3), (Ids{"Tw", "Tx", "Td"}));
  EXPECT_EQ(ids(F::search("in:inbox"), 1), (Ids{"Tw"}));
  EXPECT_EQ(ids(F::of_view(MailboxView::inbox), 1), (Ids{"Tx"}));
  add(msg("Ty", -15 * minute, false, "A1/Lists"));
  add(msg("Tu", -15 * minute, false, "A1/Lists"));  // larger seq, smaller id
  EXPECT_EQ(ids(F::folder("A1/Lists")), (Ids{"Tu", "Ty", "Tn"}));
  // Four unread threads now share one date. By id they are Tu, Tw, Tx and Ty, and the two places
  // left after Ti and Tb go to the first two.
  EXPECT_EQ(ids(F::search("in:all is:unread"), 4), (Ids{"Ti", "Tb", "Tu", "Tw"}));
}

TEST_F(ThreadLists, ScanWalksPastBatchesOfOneBusyThread) {
  // 4,200 messages of one thread, all at one date, newer than everything else: the first
  // batches hold nothing else, and the position must carry on by seq within that date. A
  // search looks through at most 4,096 of the newest messages before it groups instead, and
  // one with few full-text matches groups at once: the same page every way.
  add(msg("Tq", -6 * minute, false).body("busy"));
  // Tq was added first, so each of these messages has a larger seq: a scan meets all of Tz before
  // it reaches Tq, while a grouped page puts Tq first by id.
  write([&](Connection& c) -> StoreResult<void> {
    for (int i = 0; i < 4200; ++i)
      if (auto r = testing::insert_message_record(c, msg("Tz", -6 * minute, false).body("busy").m); !r) return r;
    return {};
  });
  EXPECT_EQ(ids(F::of_view(MailboxView::inbox), 3), (Ids{"Tz", "Tq", "Td"}));
  // The fixture's six inbox threads, Tq and Tz; thousands of messages still make one entry.
  EXPECT_EQ(ids(F::of_view(MailboxView::inbox), 100).size(), 8u);
  EXPECT_EQ(ids(F::search("in:inbox"), 3), (Ids{"Tq", "Tz", "Td"}));      // walk gives up: grouped
  EXPECT_EQ(ids(F::search("in:inbox"), 200).size(), 9u);                 // grouped; Tk too: no snoozing
  EXPECT_EQ(ids(F::search("busy"), 3), (Ids{"Tq", "Tz"}));               // many matches, walk gives up
  // With room for one thread, the walk must not settle on Tz just because it meets it first: Tq
  // has the same date and the smaller id.
  EXPECT_EQ(ids(F::search("busy -xyz in:inbox"), 1), (Ids{"Tq"}));
  EXPECT_EQ(ids(F::search("quarterly"), 3), (Ids{"Ta"}));                // few matches: grouped at once
  exec("DELETE FROM message WHERE threadID = 'Tz' AND seq % 2 = 0");     // 2,100 left: the walk settles
  // Tq now lies within the first 4,096 rows, so the walk can reach it. It must still order equal
  // dates by id, giving the page that grouping gave.
  EXPECT_EQ(ids(F::search("busy"), 3), (Ids{"Tq", "Tz"}));
  EXPECT_EQ(ids(F::search("in:inbox"), 3), (Ids{"Tq", "Tz", "Td"}));
  EXPECT_EQ(ids(F::search("in:inbox is:unread"), 4), (Ids{"Tq", "Tz", "Td", "Te"}));
}

TEST_F(ThreadLists, AnySearchTextIsAnswered) {
  // Whatever the search box holds becomes bound values, never SQL or a rejected full-text
  // expression: each text answers a page (maybe empty) and a count.
  const std::string nul("a\0b", 3);
  // Among these are full-text operators, unbalanced quotes, impossible dates, bytes that aren't
  // UTF-8, a text with a zero byte inside, a very long word and more terms than anyone would type.
  const std::vector<std::string> texts = {
      "\"", "\"\"", "\"unclosed phrase", "a\"b", "'; DROP TABLE message; --", "-", "--", "-\"", "*", "a*",
      "NEAR(a b)", "a OR b", "AND", "NOT budget", "^budget", "subject:", "from:\"", "from:-", "in:", "in:nowhere",
      "after:2024-13-45", "before:0000-01-01", "newer_than:99999y", "is:", "has:", "(budget)", "{budget}", "budget:",
      "senderText : zoe", "\xff\xfe", nul, "\u00e9t\u00e9 \u6771\u4eac", "&", "@ #", std::string(5000, 'x'),
      "a b c d e f g h i j k l m n o p q r s t u v w x y z -a -b -c from:a to:b subject:c file:d"};
  for (const auto& text : texts) {
    auto page = search_threads(*store_, text, std::nullopt, 50);
    EXPECT_TRUE(page) << text << ": " << page.error().text();
    const std::vector<F> filters{F::search(text)};
    // The count is asked for as well, since a text that the list accepts could still fail there.
    auto counts = unread_counts(*store_, filters);
    EXPECT_TRUE(counts) << text << ": " << counts.error().text();
  }
}

TEST_F(ThreadLists, SearchThreadsIsTheSearchFilter) {
  auto page = search_threads(*store_, "from:zoe", std::nullopt, 10);
  ASSERT_TRUE(page) << page.error().text();
  ASSERT_EQ(page->size(), 1u);
  const ThreadMessages& t = page->front();
  EXPECT_EQ(t.threadID, "Ta");
  EXPECT_EQ(t.subject, "Budget review");
  EXPECT_EQ(t.correspondent.address, "zoe@example.com");
  EXPECT_TRUE(t.hasUnread);
  // List records come without their messages; subject, correspondent and unread state must be
  // filled in all the same.
  EXPECT_TRUE(t.messages.empty());
}

TEST_F(ThreadLists, ScanStatementsWalkAnIndexInDateOrder) {
  struct PlanCase {
    F filter;
    std::string_view index;
  };
  const std::vector<PlanCase> cases = {{F::of_view(MailboxView::inbox), "message_date"},
                                       {F::category("updates"), "message_date"},
                                       {F::account_inbox("A1"), "message_account_date"},
                                       {F::folder("A1/INBOX"), "message_folder_date"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(uses_scan_strategy(c.filter));
    // The first page has no position and later batches do. The added condition could lead SQLite
    // to another plan, so both texts are checked.
    for (bool positioned : {false, true}) {
      const std::string p = plan(thread_scan_sql(where(c.filter), positioned));
      // Messages come off the index already in page order: no sort, no unindexed pass.
      const std::string first = p.substr(0, p.find('\n'));
      EXPECT_TRUE(first.starts_with("SCAN message USING INDEX " + std::string(c.index)) ||
                  first.starts_with("SEARCH message USING INDEX " + std::string(c.index)))
          << p;
      // SQLite names a temporary B-tree when it has to sort or group, which would mean reading
      // every match before the first row.
      EXPECT_EQ(p.find("TEMP B-TREE"), std::string::npos) << p;
      // The folder has to be looked up for each message; a scan of folder would repeat for every
      // message.
      EXPECT_NE(p.find("SEARCH folder USING"), std::string::npos) << p;
      EXPECT_EQ(p.find("SCAN folder"), std::string::npos) << p;
      EXPECT_EQ(p.find("SCAN threadState"), std::string::npos) << p;
    }
  }
  EXPECT_FALSE(uses_scan_strategy(F::of_view(MailboxView::sent)));
  EXPECT_FALSE(uses_scan_strategy(F::search("x")));
}

TEST_F(ThreadLists, SearchAndStateStatementsUseTheirIndexes) {
  // Grouping starts from the full-text matches; the walk follows the date index without a
  // sort; the pinned threads' statement reads only their messages, whatever the filter.
  std::string p = plan(thread_grouped_sql(where(F::search("budget"))));
  EXPECT_NE(p.find("VIRTUAL TABLE INDEX"), std::string::npos) << p;
  // The line feed limits this to a pass over the bare table; a scan by an index has more text on
  // its line.
  EXPECT_EQ(p.find("SCAN message\n"), std::string::npos) << p;
  p = plan(thread_probe_sql(where(F::search("budget"))));
  // The walk takes dates and row ids from the index alone and fetches a message by its row id, the
  // second line expected here.
  EXPECT_NE(p.find("SCAN message USING COVERING INDEX message_date\n"), std::string::npos) << p;
  EXPECT_NE(p.find("SEARCH message USING INTEGER PRIMARY KEY (rowid=?)\n"), std::string::npos) << p;
  EXPECT_EQ(p.find("TEMP B-TREE"), std::string::npos) << p;
  // Each of these filters has a date index of its own that the planner could prefer; the lookup
  // must start from the thread ids instead.
  for (const auto& f : {F::account_inbox("A1"), F::folder("A1/INBOX"), F::of_view(MailboxView::inbox)}) {
    p = plan(thread_state_batch_sql(where(f), 3));
    EXPECT_TRUE(p.starts_with("SEARCH message USING INDEX message_thread (threadID=?)")) << p;
  }
}

}  // namespace
}  // namespace qm::store
