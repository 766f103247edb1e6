/*
 * Runs the thread, task and sent-message queries against a real store opened in a temporary
 * folder, then checks two groups of plain in-memory steps. The fixture seeds accounts and folders.
 * Database tests add rows through `write`, query them through `read`, and compare ids or whole
 * rows with a fixed list. Most cases differ from an accepted row in one property, so a wrong
 * result points at one filter. Because the lists are compared in order, they also pin the sort
 * order wherever the query defines one.
 */
#include "store/records/message_queries.hpp"

#include <gtest/gtest.h>

#include "store/db/row_values.hpp"
#include "store/records/test_support.hpp"

namespace qm::store {
namespace {

using testing::insert_message_record;
using testing::run_sql;
using testing::sample_message;
using testing::TempFolder;

// The result is dereferenced without a check, so pass only milliseconds that `instant_from_ms`
// accepts.
core::Instant at_ms(std::int64_t ms) { return *core::instant_from_ms(ms); }

// Keeps the order of the messages, so comparing the ids checks the sort order as well as which
// rows came back.
std::vector<std::string> ids_of(const std::vector<Message>& messages) {
  std::vector<std::string> ids;
  for (const auto& m : messages) ids.push_back(m.id);
  return ids;
}

// GoogleTest builds a new fixture object for each test, so every test starts with its own folder,
// its own store and `uid_` back at 0.
class MessageQueries : public ::testing::Test {
 protected:
  // A failed ASSERT here stops the test body from running, so tests can use `store_` without
  // checking it. Accounts go in before the folders that name them. All folders belong to A1, and
  // each has a different role, because the queries choose messages by folder role.
  void SetUp() override {
    auto opened = Store::open(temp_.path());
    ASSERT_TRUE(opened) << opened.error().text();
    store_ = *opened;
    exec(
        "INSERT INTO account (id, name, address, colorIndex, configuration, createdAt) "
        "VALUES ('A1', 'Ann', 'ann@example.com', 0, '{}', 0), ('A2', 'Bo', 'bo@example.com', 1, '{}', 0)");
    exec(
        "INSERT INTO folder (id, accountID, name, role) VALUES ('A1/INBOX', 'A1', 'INBOX', 'inbox'), "
        "('A1/Archive', 'A1', 'Archive', 'archive'), ('A1/Lists', 'A1', 'Lists', 'other'), "
        "('A1/Trash', 'A1', 'Trash', 'trash'), ('A1/Junk', 'A1', 'Junk', 'junk'), "
        "('A1/Sent', 'A1', 'Sent', 'sent'), ('A1/Drafts', 'A1', 'Drafts', 'drafts')");
  }

  // An ASSERT in a helper returns from the helper only. The test is marked as failed but carries
  // on with its next statement.
  void exec(std::string_view sql) {
    auto r = store_->write([&](Connection& c) { return run_sql(c, sql); });
    ASSERT_TRUE(r) << sql << ": " << r.error().text();
  }

  void insert(const Message& m) {
    auto r = store_->write([&](Connection& c) { return insert_message_record(c, m); });
    ASSERT_TRUE(r) << m.id << ": " << r.error().text();
  }

  // A message of thread T1 in `folder`, body loaded, with its own Message-ID.
  Message message(std::string_view id, std::string_view folder, std::int64_t date_ms) {
    // Counting up first gives the messages of a test the uids 1, 2, 3 and so on, so no two share
    // one. The subject is left as `sample_message` sets it, which is where the expected "Subject
    // S1" further down comes from.
    Message m = sample_message(id, "T1", date_ms, folder, ++uid_);
    m.messageID = "<" + std::string(id) + "@example.com>";
    m.isBodyLoaded = true;
    m.bodyText = "Body of " + std::string(id);
    return m;
  }

  // Members are destroyed in reverse order, so `store_` lets go of the store before the folder
  // holding its files goes away. Keep this one declared first.
  TempFolder temp_;
  std::shared_ptr<Store> store_;
  std::int64_t uid_ = 0;
};

// A message waits for the screen when its body is loaded, its `phishingReasons` is null, and it is
// neither in trash, junk or sent nor on its way elsewhere. A pending "restore" still counts, while
// a pending "move" does not.
TEST_F(MessageQueries, ThreadMessagesWaitingForThePhishingScreen) {
  struct Row {
    std::string_view id;
    std::string_view folder;
    std::int64_t date;
    // A plain function pointer is enough because the lambdas capture nothing; one with a capture
    // would not convert.
    void (*change)(Message&);
  };
  const Row rows[] = {
      {"kept", "A1/INBOX", 300, [](Message&) {}},
      {"earlier in archive", "A1/Archive", 100, [](Message&) {}},
      {"in other", "A1/Lists", 200, [](Message&) {}},
      {"being restored", "A1/INBOX", 400, [](Message& m) { m.pendingAction = "restore"; }},
      {"screened", "A1/INBOX", 500, [](Message& m) { m.phishingReasons = std::vector<std::string>{}; }},
      {"body not loaded", "A1/INBOX", 600, [](Message& m) { m.isBodyLoaded = false; }},
      {"being moved", "A1/INBOX", 700, [](Message& m) { m.pendingAction = "move"; }},
      {"in trash", "A1/Trash", 800, [](Message&) {}},
      {"in junk", "A1/Junk", 800, [](Message&) {}},
      {"sent", "A1/Sent", 800, [](Message&) {}},
      {"other thread", "A1/INBOX", 900, [](Message& m) { m.threadID = "T2"; }},
  };
  for (const auto& r : rows) {
    Message m = message(r.id, r.folder, r.date);
    // The change must come before the insert, since the insert is what stores the message.
    r.change(m);
    insert(m);
  }
  auto waiting = store_->read([](Connection& c) { return loaded_thread_messages(c, "T1"); });
  ASSERT_TRUE(waiting) << waiting.error().text();
  // The rows went in with dates 300, 100, 200 and 400, so this order shows sorting by date, oldest
  // first, and not by insertion.
  EXPECT_EQ(ids_of(*waiting), (std::vector<std::string>{"earlier in archive", "in other", "kept", "being restored"}));
  // The full form: bodies come along.
  EXPECT_EQ(waiting->front().bodyText, "Body of earlier in archive");

  // An empty list means screened with nothing found, unlike null, which means not screened yet.
  // Setting it on every row therefore leaves nothing waiting.
  exec("UPDATE message SET phishingReasons = '[]'");
  auto none = store_->read([](Connection& c) { return loaded_thread_messages(c, "T1"); });
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE(none->empty());
}

// Unlike the phishing query, this one also returns messages whose body is not loaded. A set
// `decidedAt`, a pending "trash", or a sent or drafts folder takes a message out.
TEST_F(MessageQueries, ThreadMessagesWithoutACategoryDecision) {
  struct Row {
    std::string_view id;
    std::string_view folder;
    std::int64_t date;
    void (*change)(Message&);
  };
  const Row rows[] = {
      {"undecided", "A1/INBOX", 300, [](Message&) {}},
      {"undecided, no body", "A1/Archive", 100, [](Message& m) { m.isBodyLoaded = false; }},
      {"restored", "A1/Lists", 200, [](Message& m) { m.pendingAction = "restore"; }},
      {"decided", "A1/INBOX", 400, [](Message& m) { m.decidedAt = at_ms(1); }},
      {"trashing", "A1/INBOX", 500, [](Message& m) { m.pendingAction = "trash"; }},
      {"sent", "A1/Sent", 600, [](Message&) {}},
      {"draft", "A1/Drafts", 600, [](Message&) {}},
  };
  for (const auto& r : rows) {
    Message m = message(r.id, r.folder, r.date);
    r.change(m);
    insert(m);
  }
  auto undecided = store_->read([](Connection& c) { return undecided_thread_messages(c, "T1"); });
  ASSERT_TRUE(undecided) << undecided.error().text();
  // Dates 100, 200 and 300: oldest first again, across three different folders.
  EXPECT_EQ(ids_of(*undecided), (std::vector<std::string>{"undecided, no body", "restored", "undecided"}));
}

// One row whose recipient list cannot be parsed makes the whole query return a Json error; the row
// is not skipped. The reader for waiting sent messages, tested below, is more lenient.
TEST_F(MessageQueries, AConversationQueryFailsOnAnUnreadableRow) {
  insert(message("M1", "A1/INBOX", 1));
  exec("UPDATE message SET \"to\" = ''");
  auto waiting = store_->read([](Connection& c) { return loaded_thread_messages(c, "T1"); });
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error().kind(), StoreError::Kind::Json);
}

TEST_F(MessageQueries, TasksInAWindowIncludeTheStartAndExcludeTheEnd) {
  // The window used below is 1000 to 2000, so 1000 and 1999 are in while 999 and 2000 are out. The
  // later rows lie inside the window but are each ruled out by one thing: cancelled, dismissed,
  // another kind, an account not asked for. The last has no start at all.
  exec(R"sql(INSERT INTO detectedItem (id, kind, startsAt, endsAt, accountID, messageID, threadID, sourceDate, origin,
      cancelled, payload, updatedAt, dismissedAt) VALUES
    ('at start', 'task', 1000, NULL, 'A1', 'm', 'T1', 0, 'rules', 0, '{"title":"Pay","isAllDay":true}', 0, NULL),
    ('no title', 'task', 1500, NULL, 'A2', 'm', 'T2', 0, 'rules', 0, '{}', 0, NULL),
    ('before end', 'task', 1999, NULL, 'A1', 'm', 'T3', 0, 'rules', 0, '{"title":"Send","isAllDay":false}', 0, NULL),
    ('at end', 'task', 2000, NULL, 'A1', 'm', 'T4', 0, 'rules', 0, '{"title":"Late"}', 0, NULL),
    ('before start', 'task', 999, NULL, 'A1', 'm', 'T5', 0, 'rules', 0, '{"title":"Early"}', 0, NULL),
    ('cancelled', 'task', 1200, NULL, 'A1', 'm', 'T6', 0, 'rules', 1, '{"title":"C"}', 0, NULL),
    ('dismissed', 'task', 1200, NULL, 'A1', 'm', 'T7', 0, 'rules', 0, '{"title":"D"}', 0, 5),
    ('meeting', 'meeting', 1200, NULL, 'A1', 'm', 'T8', 0, 'rules', 0, '{"title":"M"}', 0, NULL),
    ('other account', 'task', 1200, NULL, 'A3', 'm', 'T9', 0, 'rules', 0, '{"title":"O"}', 0, NULL),
    ('no start', 'task', NULL, NULL, 'A1', 'm', 'T10', 0, 'rules', 0, '{"title":"N"}', 0, NULL))sql");
  const std::vector<std::string> accounts{"A1", "A2"};
  auto tasks = store_->read([&](Connection& c) { return tasks_due_between(c, at_ms(1000), at_ms(2000), accounts); });
  ASSERT_TRUE(tasks) << tasks.error().text();
  // The payload `{}` still gives a task, with an empty title and `isAllDay` false, so absent
  // payload fields do not fail the row.
  EXPECT_EQ(*tasks,
            (std::vector<DueTask>{
                {"Pay", "T1", at_ms(1000), true}, {"", "T2", at_ms(1500), false}, {"Send", "T3", at_ms(1999), false}}));
  // Window ends with a fraction of a millisecond are cut to whole milliseconds.
  auto cut = store_->read([&](Connection& c) {
    // The start is 999.999999 ms and the end 1000.999999 ms, cut to 999 and 1000. "Early" at 999
    // is therefore in, and "Pay" at 1000 is out because the end is excluded. Without the cut,
    // "Early" would be lost and "Pay" would appear.
    return tasks_due_between(c, core::Instant{0, 999'999'999}, core::Instant{1, 999'999}, accounts);
  });
  ASSERT_TRUE(cut) << cut.error().text();
  EXPECT_EQ(*cut, (std::vector<DueTask>{{"Early", "T5", at_ms(999), false}}));

  // An empty account list means no accounts, not all of them: the window 0 to 5000 covers every
  // start time stored above, yet nothing comes back.
  auto no_accounts = store_->read([](Connection& c) { return tasks_due_between(c, at_ms(0), at_ms(5000), {}); });
  ASSERT_TRUE(no_accounts) << no_accounts.error().text();
  EXPECT_TRUE(no_accounts->empty());
}

TEST_F(MessageQueries, WaitingSentMessagesForgiveBrokenRecipientLists) {
  // SQLite refuses to prepare a statement whose INDEXED BY index is absent or unusable, so this
  // text also checks that `message_expectsReply` exists and fits the WHERE clause.
  const std::string sql =
      "SELECT message.id, message.messageID, message.threadID, message.subject, message.date, message.\"to\", "
      "message.cc FROM message INDEXED BY message_expectsReply JOIN folder ON folder.id = message.folderID\n"
      "WHERE message.expectsReply = 1 AND message.repliedAt IS NULL AND folder.role = 'sent'\n"
      "AND message.date >= ?";
  // The expected row lists bare addresses, those of `to` first and then those of `cc`, so the
  // recipient without a name is kept like the others.
  Message sent = message("S1", "A1/Sent", 5000);
  sent.expectsReply = true;
  sent.to = {{"Bo", "bo@example.com"}, {"", "cy@example.com"}};
  sent.cc = {{"Di", "di@example.com"}};
  insert(sent);
  Message broken = message("S2", "A1/Sent", 6000);
  broken.expectsReply = true;
  broken.messageID.reset();
  broken.cc = {{"Ed", "ed@example.com"}};
  insert(broken);
  // Cuts the JSON off in the middle of an object. This has to be done in SQL after the insert,
  // because a `Message` holds a parsed list. The row must still be read, with only the `cc`
  // address left.
  exec("UPDATE message SET \"to\" = '[{\"name\":\"x\"' WHERE id = 'S2'");
  // Left out because it already has a `repliedAt`. S4 below is left out by its date: 10 is under
  // the bound of 1000.
  Message answered = message("S3", "A1/Sent", 7000);
  answered.expectsReply = true;
  answered.repliedAt = at_ms(8000);
  insert(answered);
  Message old = message("S4", "A1/Sent", 10);
  old.expectsReply = true;
  insert(old);

  // The return type is spelled out because the branches return different types, an unexpected
  // error and a list of rows, and both must convert to one result.
  auto rows = store_->read([&](Connection& c) -> StoreResult<std::vector<WaitingSentMessage>> {
    auto st = c.prepare(sql);
    if (!st) return std::unexpected(StoreError(st.error()));
    if (auto b = st->bind(1, std::int64_t{1000}); !b) return std::unexpected(StoreError(b.error()));
    return collect_rows(*st, read_waiting_sent_message_row);
  });
  ASSERT_TRUE(rows) << rows.error().text();
  // The query has no ORDER BY, so the rows may come in any order; sorting by id makes the
  // comparison stable.
  std::sort(rows->begin(), rows->end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  EXPECT_EQ(*rows, (std::vector<WaitingSentMessage>{
                       {"S1",
                        "<S1@example.com>",
                        "T1",
                        "Subject S1",
                        at_ms(5000),
                        {"bo@example.com", "cy@example.com", "di@example.com"}},
                       {"S2", std::nullopt, "T1", "Subject S2", at_ms(6000), {"ed@example.com"}},
                   }));
}

// The flag paired with a sent message tells whether its thread holds any bulk message. B1 sits in
// the inbox of T1, so S1 gets true, while S2 is alone in T2 and gets false. B1 itself is not
// returned, as its folder is not a sent one.
TEST_F(MessageQueries, SentMessagesToClassifyAndThreadStateRows) {
  Message bulk_thread = message("S1", "A1/Sent", 3000);
  insert(bulk_thread);
  Message bulk = message("B1", "A1/INBOX", 100);
  bulk.isBulk = true;
  insert(bulk);
  Message quiet = message("S2", "A1/Sent", 2000);
  quiet.threadID = "T2";
  insert(quiet);
  auto pairs = store_->read([](Connection& c) -> StoreResult<std::vector<std::pair<std::string, bool>>> {
    auto st = c.prepare(
        "SELECT message.id, EXISTS(SELECT 1 FROM message other WHERE other.threadID = message.threadID\n"
        "AND other.isBulk = 1) AS bulk FROM message JOIN folder ON folder.id = message.folderID\n"
        "WHERE folder.role = 'sent' AND message.expectsReply IS NULL AND message.isBodyLoaded = 1\n"
        "AND message.pendingAction IS NULL AND message.date >= ?\nORDER BY message.date DESC LIMIT ?");
    if (!st) return std::unexpected(StoreError(st.error()));
    // Values bind in the order of the question marks: 0 is the earliest date, 20 the row limit.
    if (auto b = st->bind_all(std::int64_t{0}, std::int64_t{20}); !b) return std::unexpected(StoreError(b.error()));
    return collect_rows(*st, read_sent_to_classify_row);
  });
  ASSERT_TRUE(pairs) << pairs.error().text();
  EXPECT_EQ(*pairs, (std::vector<std::pair<std::string, bool>>{{"S1", true}, {"S2", false}}));

  // `muted` is stored as 3 to show that a non-zero number reads as true. The other columns hold
  // plain numbers or NULL, and NULL must come back as no value.
  exec(
      "INSERT INTO threadState (threadID, snoozedUntil, resurfacedAt, muted, pinnedAt) VALUES "
      "('T1', 5, NULL, 3, 7), ('T2', NULL, 6, 0, NULL)");
  auto states = store_->read([](Connection& c) -> StoreResult<std::vector<ThreadStateRow>> {
    auto st = c.prepare(
        "SELECT snoozedUntil, resurfacedAt, muted, pinnedAt FROM threadState WHERE threadID IN (?, ?) "
        "ORDER BY threadID");
    if (!st) return std::unexpected(StoreError(st.error()));
    if (auto b = st->bind_all("T1", "T2"); !b) return std::unexpected(StoreError(b.error()));
    return collect_rows(*st, read_thread_state_row);
  });
  ASSERT_TRUE(states) << states.error().text();
  EXPECT_EQ(*states, (std::vector<ThreadStateRow>{{5, std::nullopt, true, 7}, {std::nullopt, 6, false, std::nullopt}}));
}

TEST(RecipientSteps, OwnAddressesAreLeftOutWhateverTheirCase) {
  const OwnAddresses own{own_address_key("Ann@Example.com"), own_address_key("JÖRG@EXAMPLE.COM")};
  const std::vector<core::Contact> to_then_cc{{"Ann", "ann@example.com"},       {"Bo", "bo@example.com"},
                                              {"Ann again", "ANN@EXAMPLE.COM"}, {"Jörg", "jörg@example.com"},
                                              {"Åsa", "åsa@example.com"},       {"Cy", "cy@example.com"},
                                              {"Bo twice", "bo@example.com"}};
  EXPECT_EQ(without_own_addresses(to_then_cc, own), (std::vector<core::Contact>{{"Bo", "bo@example.com"},
                                                                                {"Åsa", "åsa@example.com"},
                                                                                {"Cy", "cy@example.com"},
                                                                                {"Bo twice", "bo@example.com"}}));
  // Chosen recipients match ignoring ASCII case only; repeats among the rest stay.
  const std::vector<core::Contact> chosen{{"", "CY@example.com"}, {"", "ÅSA@example.com"}};
  // Starts from the four contacts left above and drops Cy, since "CY" and "cy" differ in ASCII
  // case only. "ÅSA" does not match "åsa", so that contact stays.
  EXPECT_EQ(reply_all_recipients(to_then_cc, own, chosen),
            (std::vector<core::Contact>{
                {"Bo", "bo@example.com"}, {"Åsa", "åsa@example.com"}, {"Bo twice", "bo@example.com"}}));
  EXPECT_TRUE(reply_all_recipients({}, own, chosen).empty());
}

// A rule counts when it is enabled and any of its actions files into exactly this category. In r3
// the match is the third action; r4 fails because the case of the id differs, and r5 because its
// action is a move.
TEST(RuleSteps, OnlyEnabledRulesFilingIntoTheCategory) {
  using core::StoredAction;
  auto rule = [](std::string id, bool enabled, std::vector<StoredAction> actions) {
    core::MailRule r;
    r.id = std::move(id);
    r.isEnabled = enabled;
    r.actions = std::move(actions);
    return r;
  };
  const std::vector<core::MailRule> rules{
      rule("r1", true, {StoredAction::category("news")}),
      rule("r2", false, {StoredAction::category("news")}),
      rule("r3", true, {StoredAction::markRead(), StoredAction::category("bills"), StoredAction::category("news")}),
      rule("r4", true, {StoredAction::category("News")}),
      rule("r5", true, {StoredAction::move("news")}),
      rule("r6", true, {})};
  std::vector<std::string> ids;
  // The result holds pointers to rules, not copies, so `rules` is a named vector that outlives the
  // loop.
  for (const core::MailRule* r : rules_filing_into_category(rules, "news")) ids.push_back(r->id);
  EXPECT_EQ(ids, (std::vector<std::string>{"r1", "r3"}));
}

}  // namespace
}  // namespace qm::store
