/*
 * Checks conversation assembly by storing messages and comparing the records that come back, plus
 * the day arithmetic of days_before. The two store fixtures feed it differently: OpeningThreads
 * passes headers to insert_fetched_messages, so thread ids and merges come out of the store, while
 * ThreadSummary writes whole rows whose thread id the test picks. In ThreadSummary the rows go in
 * through insert and exec and come back through open or build. waiting_since and
 * counterpart_message are not called directly; their rules are checked through the fields of the
 * finished record. Results for waitingSince depend on the test clock and the store's waiting-on
 * period, so both must be settled before a thread is opened.
 */
#include "store/mail/thread_view.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "store/mail/fetched_headers.hpp"
#include "store/records/file_store_fixture.hpp"
#include "store/mail/test_support.hpp"

namespace qm::store {
namespace {

using testing::HeaderBuilder;
using testing::insert_message_record;
using testing::run_sql;
using testing::sample_message;
using testing::TestClock;

// 24 * 60 * 60 * 1000 milliseconds. The 64-bit type matters: 31 * day_ms is 2,678,400,000, more
// than a 32-bit int holds.
constexpr std::int64_t day_ms = 86'400'000;

// Messages arrive here as bare headers, so the tests can't choose thread ids. They rely on the id
// being the account id, a colon and a Message-ID, as in "A1:<old@x>".
class OpeningThreads : public testing::StoreOnFile {
 protected:
  void seed() override {
    // A1 is the one account seeded here; the draft test counts on a lookup under "A2" finding
    // nothing.
    exec("INSERT INTO account (id, name, address, colorIndex, configuration, createdAt) VALUES "
         "('A1', 'Ann', 'ann@example.com', 0, '{}', 0)");
    exec("INSERT INTO folder (id, accountID, name, role) VALUES ('A1/INBOX', 'A1', 'INBOX', 'inbox'), "
         "('A1/Drafts', 'A1', 'Drafts', 'drafts')");
  }

  // A failed ASSERT in a helper leaves just the helper: the test is marked as failed but runs on,
  // so later failures may only follow from this one.
  void add(const mime::MessageHeader& h, std::int64_t uid, std::string_view folder = "A1/INBOX") {
    auto r = store_->write([&](Connection& c) { return insert_fetched_messages(c, "A1", folder, uid, h); });
    ASSERT_TRUE(r) << r.error().text();
  }
};

TEST_F(OpeningThreads, MergedAwayIdOpensTheSurvivingThread) {
  // Neither of the first two messages refers to the other, so they begin as separate threads. The
  // third references both and joins them.
  add(HeaderBuilder("<old@x>").date_ms(1000), 1);
  add(HeaderBuilder("<young@x>").date_ms(2000), 2);
  add(HeaderBuilder("<link@x>").references({"<old@x>", "<young@x>"}).date_ms(3000), 3);
  // Asks by the id that lost the merge. The record must carry the id of the thread with the older
  // message (date 1000, not 2000) and hold all three messages.
  auto thread = thread_messages(*store_, "A1:<young@x>");
  // Two layers are tested: the outer one says the read succeeded, the inner one that a thread was
  // found.
  ASSERT_TRUE(thread && *thread);
  EXPECT_EQ((*thread)->threadID, "A1:<old@x>");
  EXPECT_EQ((*thread)->messages.size(), 3u);
  // An id that was never stored is a successful read with nothing in it, not an error.
  EXPECT_FALSE(thread_messages(*store_, "A1:<never@x>").value());
}

TEST_F(OpeningThreads, OnlyMessagesWithoutAMoveOnTheirWayAreShown) {
  add(HeaderBuilder("<a@x>"), 1);
  // Without a WHERE this marks each stored message, here the single one, so the thread has nothing
  // left to show and opens as absent.
  exec("UPDATE message SET pendingAction = 'trash'");
  EXPECT_FALSE(thread_messages(*store_, "A1:<a@x>").value());
  exec("UPDATE message SET pendingAction = 'restore'");
  EXPECT_TRUE(thread_messages(*store_, "A1:<a@x>").value());
}

TEST_F(OpeningThreads, DraftCopyIsTheNewestServerCopy) {
  // Three rows share one Message-ID and differ in UID: 4, 9 and -1. The row with -1 goes in last,
  // so picking the latest stored row would give the wrong answer; 9 must win.
  add(HeaderBuilder("<d@x>"), 4, "A1/Drafts");
  add(HeaderBuilder("<d@x>"), 9, "A1/Drafts");
  add(HeaderBuilder("<d@x>"), -1, "A1/Drafts");
  EXPECT_EQ(find_draft_copy(*store_, "<d@x>", "A1").value(), (std::pair<std::int64_t, std::string>{9, "A1"}));
  EXPECT_FALSE(find_draft_copy(*store_, "<d@x>", "A2").value());
  // The Message-ID matches and the account too, but the message lies in the inbox, so it must not
  // be taken for a draft.
  add(HeaderBuilder("<i@x>"), 5);
  EXPECT_FALSE(find_draft_copy(*store_, "<i@x>", "A1").value());
}

TEST(DaysBefore, SubtractsWholeDaysAndStopsAtTheEarliestTime) {
  const auto earliest = *core::instant_from_seconds(core::Instant::min_seconds);
  const auto at = *core::instant_from_seconds(1'700'000'000, 5);
  // Three days are 259,200 seconds, so the seconds become 1,699,740,800. The second argument, 5,
  // must come through unchanged.
  EXPECT_EQ(days_before(at, 3), *core::instant_from_seconds(1'700'000'000 - 3 * 86'400, 5));
  EXPECT_EQ(days_before(at, 0), at);
  // The product, 86,400,000,000,000 seconds, still fits in 64 bits, but the result would lie
  // before the earliest Instant and stops there.
  EXPECT_EQ(days_before(at, 1'000'000'000), earliest);
  // Here the product itself doesn't fit. Wrapped to 64 bits it would act as minus 86,400 seconds
  // and give a time one day after `at`, so the limit has to hold without relying on that
  // multiplication.
  EXPECT_EQ(days_before(at, UINT64_MAX), earliest);
}


// A conversation store with the user's own addresses (the account's and an identity's) and
// one folder of each role that matters here; messages go in as whole rows.
class ThreadSummary : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_.store());
    store_ = temp_.store();
    // The store takes its time from clock_ from here on, before any row is written or thread
    // opened; the waiting-on tests move that clock.
    clock_.drive(*store_);
    exec("INSERT INTO account (id, name, address, colorIndex, configuration, createdAt) VALUES "
         "('A1', 'Me', 'me@example.com', 0, '{}', 0), ('A2', 'Two', 'two@example.com', 1, '{}', 0)");
    exec("INSERT INTO identity (id, accountID, payload) VALUES ('I1', 'A1', "
         "'{\"id\":\"I1\",\"accountId\":\"A1\",\"name\":\"Alias\",\"address\":\"Alias@Example.com\"}')");
    // Each folder id begins with its two-character account id, which received() cuts off to fill
    // accountID.
    exec("INSERT INTO folder (id, accountID, name, role) VALUES ('A1/INBOX', 'A1', 'INBOX', 'inbox'), "
         "('A1/Sent', 'A1', 'Sent', 'sent'), ('A1/Archive', 'A1', 'Archive', 'archive'), "
         "('A1/Drafts', 'A1', 'Drafts', 'drafts'), ('A2/INBOX', 'A2', 'INBOX', 'inbox')");
  }

  void exec(std::string_view sql) {
    auto r = store_->write([&](Connection& c) { return run_sql(c, sql); });
    ASSERT_TRUE(r) << sql << ": " << r.error().text();
  }

  // A received message of thread `thread` in the inbox, from Bo, to the user.
  Message received(std::string id, std::string thread, std::int64_t date_ms, std::string folder = "A1/INBOX") {
    // The counter gives each built message a UID of its own, also across folders, because sent()
    // goes through this method too.
    Message m = sample_message(id, thread, date_ms, folder, ++uid_);
    // "A2/INBOX" gives "A2". A folder whose account id is not two characters long would get a
    // wrong account here.
    m.accountID = folder.substr(0, 2);
    // Derived from the row id: "first" becomes "<first@x>". Tests that need a second copy
    // overwrite it, and those that need a message without one reset it.
    m.messageID = "<" + id + "@x>";
    m.fromName = "Bo";
    m.fromAddress = "bo@example.com";
    m.to = {{"Me", "me@example.com"}};
    // Seen by default, so unread counts come from the rows a test marks itself.
    m.isSeen = true;
    return m;
  }
  // Takes the received message and turns the two sides round. expectsReply is not set here, so a
  // test about waiting must set it before inserting.
  Message sent(std::string id, std::string thread, std::int64_t date_ms) {
    Message m = received(std::move(id), std::move(thread), date_ms, "A1/Sent");
    m.fromName = "Me";
    m.fromAddress = "me@example.com";
    m.to = {{"Bo", "bo@example.com"}};
    return m;
  }
  void insert(const Message& m) {
    auto r = store_->write([&](Connection& c) { return insert_message_record(c, m); });
    ASSERT_TRUE(r) << m.id << ": " << r.error().text();
  }
  // Uses EXPECT because ASSERT can't be used in a function that returns a value. On an error or a
  // missing thread it returns an empty record, so the caller's checks fail without dereferencing
  // nothing.
  ThreadMessages open(std::string_view id) {
    auto t = thread_messages(*store_, id);
    EXPECT_TRUE(t) << t.error().text();
    EXPECT_TRUE(t && *t) << id << " is missing";
    return t && *t ? **t : ThreadMessages{};
  }
  // Passes on the store's current period and the test clock's time, and hands an error back to the
  // caller instead of failing the test itself.
  StoreResult<std::vector<ThreadMessages>> build(const std::vector<std::string>& ids, bool with_messages) {
    return store_->read([&](Connection& c) {
      return build_thread_messages(c, ids, with_messages, store_->waiting_on_days(), clock_.now());
    });
  }

  // Declared before store_, so it is destroyed after the shared pointer taken from it.
  testing::TempStore temp_;
  std::shared_ptr<Store> store_;
  // Milliseconds since 1970. PageSummariesEqualThoseOfTheFullRows repeats this number as now_ms,
  // so the two must change together.
  TestClock clock_{1'800'000'000'000};
  std::int64_t uid_ = 0;
};

// Joins name and address into one string, so a single comparison covers names, addresses and their
// order.
std::vector<std::string> addresses(const std::vector<core::Contact>& contacts) {
  std::vector<std::string> out;
  for (const auto& c : contacts) out.push_back(c.name + " <" + c.address + ">");
  return out;
}

TEST_F(ThreadSummary, CountsParticipantsAndFlagsOverTheFirstCopyOfEachMessage) {
  Message first = received("first", "T", 100);
  first.subject = "Plans";
  first.to = {{"Me", "me@example.com"}, {"Cy", "cy@example.com"}};
  first.cc = {{"Cc only", "cc@example.com"}};
  first.isSeen = false;
  first.userCategoryIDs = "work,home";
  Message archived_copy = received("first-copy", "T", 150, "A1/Archive");
  archived_copy.messageID = first.messageID;  // the same message filed twice: counted once
  archived_copy.isSeen = false;
  archived_copy.isFlagged = true;  // the dropped copy's flag is not the thread's
  Message reply = sent("reply", "T", 200);
  reply.subject = "Re: Plans";
  reply.to = {{"BO", "BO@example.com"}, {"Cy again", "cy@example.com"}};  // case differs: a new address
  reply.userCategoryIDs = "home,zz";
  Message no_id = received("no-id", "T", 300);
  no_id.messageID.reset();
  no_id.hasAttachments = true;
  no_id.snippet = "the newest words";
  Message no_id_too = received("no-id-too", "T", 300);  // never dropped as a copy
  no_id_too.messageID.reset();
  no_id_too.snippet = "really the newest";
  Message draft = sent("draft", "T", 250);
  draft.folderID = "A1/Drafts";
  draft.id = "A1/Drafts#1";
  Message other_account = received("elsewhere", "T", 50, "A2/INBOX");
  // Insertion order counts: "no-id" and "no-id-too" share the date 300, and the one stored later
  // must be taken as the newest.
  for (const Message* m : {&first, &archived_copy, &reply, &no_id, &no_id_too, &draft, &other_account}) insert(*m);

  const ThreadMessages t = open("T");
  EXPECT_EQ(t.threadID, "T");
  EXPECT_EQ(t.accountId, "A2");  // the oldest message's
  // In order of first appearance by date: A2 from the message at 50, then A1 from the one at 100.
  EXPECT_EQ(t.accountIds, (std::vector<std::string>{"A2", "A1"}));
  EXPECT_EQ(t.subject, "Subject elsewhere");
  // Seven rows went in and the archived copy is dropped, which leaves six. The draft and both
  // messages without a Message-ID count.
  EXPECT_EQ(t.messageCount, 6u);
  EXPECT_EQ(t.messages.size(), 6u);
  // Both "first" and its archived copy are unread; counting rows instead of messages would give 2.
  EXPECT_EQ(t.unreadCount, 1u);
  EXPECT_TRUE(t.hasUnread);
  EXPECT_FALSE(t.isFlagged);
  EXPECT_TRUE(t.hasAttachments);
  EXPECT_TRUE(t.hasDraft);
  EXPECT_EQ(t.latestMessageId, "no-id-too");  // same date as "no-id", stored later
  EXPECT_EQ(t.snippet, "really the newest");
  // Archive is listed although its only row is the dropped copy: roles are gathered from the
  // copies too, unlike the flag and the unread count.
  EXPECT_EQ(t.folderRoles, (std::vector<FolderRole>{FolderRole::inbox, FolderRole::archive, FolderRole::sent,
                                                    FolderRole::drafts}));
  // "work,home" and "home,zz" are merged without duplicates and sorted; order of appearance would
  // have put "work" first.
  EXPECT_EQ(t.userCategoryIDs, (std::vector<std::string>{"home", "work", "zz"}));
  EXPECT_EQ(addresses(t.participants),
            (std::vector<std::string>{"Bo <bo@example.com>", "Me <me@example.com>", "Cy <cy@example.com>",
                                      "BO <BO@example.com>"}));
  EXPECT_EQ(t.latestAt, *core::instant_from_ms(300));
}

TEST_F(ThreadSummary, CounterpartGivesCorrespondentCategoryAndPhishingMark) {
  // newest_category and newest_phishing go on the last sender's message; earlier ones are
  // "primary" and unmarked. In "own last" the newest message is the user's and has "updates", so
  // the expected "primary" can only come from Bo's message.
  struct Case {
    std::string name;
    std::vector<std::string> senders;  // oldest first
    std::string newest_category;
    bool newest_phishing;
    std::optional<std::string> one_line;  // stored insight, if any
    std::string correspondent;
    std::string category;
    std::optional<std::string> shown_line;
  };
  const std::vector<Case> cases{
      {"newest other", {"bo@example.com", "me@example.com", "cy@example.com"}, "updates", false, "Cy asks",
       "cy@example.com", "updates", "Cy asks"},
      {"own last", {"bo@example.com", "Alias@EXAMPLE.com"}, "updates", false, std::nullopt, "bo@example.com",
       "primary", std::nullopt},
      {"all own", {"me@example.com", "ME@example.com"}, "social", false, std::nullopt, "ME@example.com", "social",
       std::nullopt},
      {"empty category", {"bo@example.com"}, "", false, "", "bo@example.com", "primary", std::nullopt},
      {"phishing hides the insight", {"bo@example.com"}, "primary", true, "Pay now", "bo@example.com", "primary",
       std::nullopt},
  };
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    const std::string thread = "T" + std::to_string(n);
    for (std::size_t i = 0; i < c.senders.size(); ++i) {
      // Dates 0, 10, 20 follow the index, so the order of `senders` is the order of the
      // conversation.
      Message m = received(thread + "-" + std::to_string(i), thread, static_cast<std::int64_t>(i) * 10);
      m.fromAddress = c.senders[i];
      m.categoryID = "primary";
      if (i + 1 == c.senders.size()) {
        m.categoryID = c.newest_category;
        m.isPhishing = c.newest_phishing;
      }
      insert(m);
    }
    // An empty string still stores an insight row, which must read back as no line at all. The
    // text goes into the JSON and the SQL unescaped, so case texts must hold no quotes or
    // backslashes.
    if (c.one_line)
      exec("INSERT INTO threadInsights (threadID, basisMessageID, payload, createdAt) VALUES ('" + thread +
           "', 'x', '{\"oneLine\":\"" + *c.one_line + "\"}', 0)");
    const ThreadMessages t = open(thread);
    EXPECT_EQ(t.correspondent.address, c.correspondent) << c.name;
    EXPECT_EQ(t.categoryId, c.category) << c.name;
    EXPECT_EQ(t.isPhishing, c.newest_phishing) << c.name;
    EXPECT_EQ(t.oneLine, c.shown_line) << c.name;
  }
}

TEST_F(ThreadSummary, ThreadStateAndResurfacing) {
  insert(received("a", "T", 5 * day_ms));
  // The newest message is from day 5 and the thread resurfaced on day 7, so latestAt must be day
  // 7. After the update below moves resurfacing to day 1, day 5 wins again.
  exec("INSERT INTO threadState (threadID, snoozedUntil, resurfacedAt, muted, pinnedAt) VALUES "
       "('T', 9000000000000, " + std::to_string(7 * day_ms) + ", 1, 1234)");
  ThreadMessages t = open("T");
  EXPECT_EQ(t.snoozedUntil, *core::instant_from_ms(9'000'000'000'000));
  EXPECT_EQ(t.resurfacedAt, *core::instant_from_ms(7 * day_ms));
  EXPECT_EQ(t.pinnedAt, *core::instant_from_ms(1234));
  EXPECT_TRUE(t.isMuted);
  EXPECT_EQ(t.latestAt, *core::instant_from_ms(7 * day_ms));  // resurfaced after its newest message

  exec("UPDATE threadState SET resurfacedAt = " + std::to_string(day_ms) + ", snoozedUntil = NULL, pinnedAt = NULL");
  t = open("T");
  EXPECT_EQ(t.latestAt, *core::instant_from_ms(5 * day_ms));
  EXPECT_FALSE(t.snoozedUntil);
  EXPECT_FALSE(t.pinnedAt);

  // Thread U has no threadState row, which must read as not muted and with no times set.
  insert(received("b", "U", 0));
  const ThreadMessages plain = open("U");
  EXPECT_FALSE(plain.isMuted || plain.pinnedAt || plain.snoozedUntil || plain.resurfacedAt);

  // The largest 64-bit millisecond count is outside the Instant's range. The call must fail as
  // Invalid and not return the thread with pinnedAt left out.
  exec("UPDATE threadState SET pinnedAt = 9223372036854775807");
  auto broken = thread_messages(*store_, "T");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), StoreError::Kind::Invalid);
}

TEST_F(ThreadSummary, SignInCodeOfTheNewestMessageCarryingOne) {
  Message old_code = received("old", "T", 10);
  old_code.signInCode = *core::json::parse(R"({"code":"111111","expiresAt":null})");
  Message new_code = received("new", "T", 20);
  new_code.signInCode = *core::json::parse(R"({"code":"222222","expiresAt":5000})");
  Message not_a_code = received("junk", "T", 30);
  // A JSON string where an object is expected. Together with "none" it makes the search go back
  // past dates 40 and 30 to the code at 20.
  not_a_code.signInCode = *core::json::parse(R"("just text")");
  Message none = received("none", "T", 40);
  for (const Message* m : {&old_code, &new_code, &not_a_code, &none}) insert(*m);
  const ThreadMessages t = open("T");
  ASSERT_TRUE(t.signInCode);
  EXPECT_EQ(t.signInCode->code, "222222");
  // 5000 ms is long before the test clock's time, so this also shows that a code past its expiry
  // is still returned.
  EXPECT_EQ(t.signInCode->expiresAt, *core::instant_from_ms(5000));

  insert(received("plain", "U", 0));
  EXPECT_FALSE(open("U").signInCode);
}

TEST_F(ThreadSummary, WaitingOnAnAnswerToTheUsersOwnMail) {
  // Each message: kind ('s' sent expecting a reply, 'a' sent already answered, 'n' sent not
  // expecting one, 'r' received, 'c' received copy of the first sent message, 'x' received
  // without a Message-ID, 'o' automatic reply, 'd' draft) and its age in days.
  struct Case {
    std::string name;
    std::vector<std::pair<char, std::int64_t>> messages;  // oldest first
    unsigned days;
    bool snoozed;
    std::optional<std::size_t> since;  // index of the message it waits since
  };
  // Both ends of the window are included: ages of exactly 3 and exactly 30 days count. For the
  // start of the row, sent 8, received 6, sent 5 waits since index 2, because the received message
  // breaks the row. If the middle one is a copy of the user's own message, the row reaches back to
  // index 0.
  const std::vector<Case> cases{
      {"sent 4 days ago, period 3", {{'r', 6}, {'s', 4}}, 3, false, 1},
      {"sent 2 days ago", {{'r', 6}, {'s', 2}}, 3, false, std::nullopt},
      {"sent 31 days ago", {{'r', 40}, {'s', 31}}, 3, false, std::nullopt},
      {"exactly the period", {{'s', 3}}, 3, false, 0},
      {"exactly 30 days", {{'s', 30}}, 3, false, 0},
      {"longer period", {{'s', 4}}, 5, false, std::nullopt},
      {"snoozed", {{'r', 6}, {'s', 4}}, 3, true, std::nullopt},
      {"answered", {{'a', 4}}, 3, false, std::nullopt},
      {"no reply expected", {{'n', 4}}, 3, false, std::nullopt},
      {"newest is received", {{'s', 6}, {'r', 4}}, 3, false, std::nullopt},
      {"two unanswered in a row", {{'r', 9}, {'s', 8}, {'s', 5}}, 3, false, 1},
      {"received in between", {{'s', 8}, {'r', 6}, {'s', 5}}, 3, false, 2},
      {"own copy in between", {{'s', 8}, {'c', 6}, {'s', 5}}, 3, false, 0},
      {"no Message-ID in between", {{'s', 8}, {'x', 6}, {'s', 5}}, 3, false, 2},
      {"answered one before", {{'a', 8}, {'s', 5}}, 3, false, 1},
      {"not expecting before", {{'n', 8}, {'s', 5}}, 3, false, 1},
      {"automatic reply after", {{'s', 5}, {'o', 4}}, 3, false, 0},
      {"draft after", {{'s', 5}, {'d', 1}}, 3, false, 0},
      {"only a draft", {{'d', 5}}, 3, false, std::nullopt},
  };
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    const std::string thread = "W" + std::to_string(n);
    std::vector<std::int64_t> dates;
    for (std::size_t i = 0; i < c.messages.size(); ++i) {
      const auto [kind, age] = c.messages[i];
      const std::int64_t date = clock_.ms() - age * day_ms;
      dates.push_back(date);
      const std::string id = thread + "-" + std::to_string(i);
      // Kinds s, a, n and d are built as the user's own mail; r, c, x and o come from Bo.
      Message m = std::string("sand").find(kind) != std::string::npos ? sent(id, thread, date)
                                                                      : received(id, thread, date);
      m.expectsReply = kind == 's' || kind == 'a';
      if (kind == 'a') m.repliedAt = *core::instant_from_ms(date + 1);
      // Takes the Message-ID of message 0, as in "<W12-0@x>", so this kind makes sense only in a
      // case whose first message is a sent one.
      if (kind == 'c') m.messageID = "<" + thread + "-0@x>";
      if (kind == 'x') m.messageID.reset();
      m.isAutoReply = kind == 'o';
      // Moving the row to the Drafts folder is what makes it a draft; it keeps the user as sender.
      if (kind == 'd') {
        m.folderID = "A1/Drafts";
        m.id = "A1/Drafts#" + id;
      }
      insert(m);
    }
    if (c.snoozed)
      exec("INSERT INTO threadState (threadID, snoozedUntil) VALUES ('" + thread + "', " +
           std::to_string(clock_.ms() + day_ms) + ")");
    // The setting stays in the store from one case to the next, so each case sets its own before
    // opening its thread.
    store_->set_waiting_on_days(c.days);
    const ThreadMessages t = open(thread);
    const std::optional<core::Instant> expected =
        c.since ? std::optional(*core::instant_from_ms(dates[*c.since])) : std::nullopt;
    EXPECT_EQ(t.waitingSince, expected) << c.name;
  }
}

TEST_F(ThreadSummary, TheClockMovesTheWaitingOnWindow) {
  // One day old at first. The period is not set here, so the store's own default applies, and the
  // test needs it to be more than one day and at most three.
  Message m = sent("s", "T", clock_.ms() - day_ms);
  m.expectsReply = true;
  insert(m);
  EXPECT_FALSE(open("T").waitingSince);
  clock_.advance_days(2);  // now 3 days after sending
  EXPECT_EQ(open("T").waitingSince, m.date);
  clock_.advance_days(28);  // 31 days: too old to wait on
  EXPECT_FALSE(open("T").waitingSince);
}

TEST_F(ThreadSummary, BuildsRecordsInTheOrderAskedAcrossBatches) {
  // 501 conversations make two batches; each has its older message in the second one.
  std::vector<std::string> ids;
  for (int n = 0; n < 501; ++n) {
    const std::string thread = "B" + std::to_string(n);
    ids.push_back(thread);
    insert(received(thread + "-new", thread, 1000 + n));
  }
  // Stored last but dated before everything else, so it must come first in B0's messages, ahead of
  // the one dated 1000.
  Message early = received("early", "B0", 1);
  insert(early);
  // Reversed, the list runs from B500 to B0, unlike the order of storing or of dates. The unknown
  // id added at the end gets no record, so 502 ids give 501 records.
  std::ranges::reverse(ids);
  ids.push_back("missing");
  auto built = build(ids, true);
  ASSERT_TRUE(built) << built.error().text();
  ASSERT_EQ(built->size(), 501u);
  EXPECT_EQ(built->front().threadID, "B500");
  EXPECT_EQ(built->back().threadID, "B0");
  ASSERT_EQ(built->back().messages.size(), 2u);
  EXPECT_EQ(built->back().messages[0].message.id, early.id);

  auto light = build({"B0"}, false);
  ASSERT_TRUE(light) << light.error().text();
  ASSERT_EQ(light->size(), 1u);
  // Without messages the list stays empty, yet messageCount must still be 2.
  EXPECT_TRUE(light->front().messages.empty());
  EXPECT_EQ(light->front().messageCount, 2u);
}

// A list page reads only some columns of each message; its summaries must be the ones the
// full rows give.
TEST_F(ThreadSummary, PageSummariesEqualThoseOfTheFullRows) {
  const std::int64_t now_ms = 1'800'000'000'000;
  Message asked = received("asked", "W", now_ms - 10 * day_ms);
  asked.userCategoryIDs = "c2,c1";
  asked.categoryID = "updates";
  asked.signInCode = *core::json::parse(R"({"code":"123456","expiresAt":null})");
  insert(asked);
  Message reply = sent("reply", "W", now_ms - 5 * day_ms);
  reply.expectsReply = true;
  reply.hasAttachments = true;
  insert(reply);
  // A flagged second copy of "asked". Both ways of reading must drop it, or isFlagged and
  // messageCount would differ.
  Message copy = received("asked-copy", "W", now_ms - 10 * day_ms, "A1/Archive");
  copy.messageID = asked.messageID;
  copy.isFlagged = true;
  insert(copy);
  Message phish = received("phish", "P", now_ms - day_ms, "A2/INBOX");
  phish.isPhishing = true;
  phish.isSeen = false;
  phish.cc = {{"Cc", "cc@example.com"}};
  insert(phish);
  // The newest message of P, with the automatic-reply and replied-at columns filled, so the page
  // reading must handle set values there too.
  Message draft = sent("draft", "P", now_ms);
  draft.folderID = "A1/Drafts";
  draft.id = "A1/Drafts#9";
  draft.isAutoReply = true;
  draft.repliedAt = *core::instant_from_ms(now_ms);
  insert(draft);
  exec("INSERT INTO threadInsights (threadID, basisMessageID, payload, createdAt) VALUES "
       "('W', 'x', '{\"oneLine\":\"Plans\"}', 0)");

  const std::vector<std::string> ids = {"P", "W"};
  auto full = build(ids, true);
  ASSERT_TRUE(full) << full.error().text();
  auto light = build(ids, false);
  ASSERT_TRUE(light) << light.error().text();
  ASSERT_EQ(full->size(), 2u);
  // The message lists are the one intended difference, so they are emptied before whole records
  // are compared.
  for (ThreadMessages& t : *full) t.messages.clear();
  EXPECT_EQ(*light, *full);
  // Guards the comparison above, which would also pass if both ways left these fields out. W waits
  // since the reply of 5 days ago and has the code from "asked".
  EXPECT_TRUE(full->back().waitingSince);
  EXPECT_TRUE(full->back().signInCode);
}

TEST(BuildThreadMessages, NoIdsRunsNoStatement) {
  auto store = Store::open_in_memory();
  ASSERT_TRUE(store);
  // Without the message table any statement would fail.
  auto dropped = (*store)->write([](Connection& c) { return run_sql(c, "DROP TABLE message"); });
  ASSERT_TRUE(dropped) << dropped.error().text();
  auto built = (*store)->read([](Connection& c) {
    return build_thread_messages(c, {}, true, 3, *core::instant_from_ms(0));
  });
  ASSERT_TRUE(built) << built.error().text();
  EXPECT_TRUE(built->empty());
}

}  // namespace
}  // namespace qm::store
