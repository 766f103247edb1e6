/*
 * Fills a file-backed store with short message descriptions and checks how they group into
 * subscriptions, what is counted and which message supplies the details. Rows the helpers can't
 * produce, such as a state row or broken unsubscribe data, are written with plain SQL. The last
 * test asks SQLite for its query plan instead of for data, to hold the key expression and the
 * index together.
 */
#include "store/lists/subscriptions.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "store/records/file_store_fixture.hpp"
#include "store/mail/test_support.hpp"

namespace qm::store {
namespace {

using testing::FileStore;

// One message to add. Tests name just the fields that matter to them, in the order declared here,
// as designated initializers require.
struct Mail {
  std::string folder = "A1/INBOX";
  std::string thread = "T";
  std::string name = "Sender";
  std::string from;
  std::optional<std::string> list;
  bool offers = true;  // carries unsubscribe information
  std::int64_t date = 0;
  std::optional<std::string> pending;
};

class Subscriptions : public FileStore {
 protected:
  // The link ends in the message's uid, so a test can tell from it which message supplied the
  // offers: the second one added carries "/2".
  void add(const Mail& given) {
    auto m = mail(given.folder, ++uid_, given.thread, given.date);
    m.fromName = given.name;
    m.fromAddress = given.from;
    m.listID = given.list;
    if (given.offers) m.unsubscribe = core::UnsubscribeInfo{.https = "https://u.example/" + std::to_string(uid_), .mailto = std::nullopt, .oneClick = true};
    m.pendingAction = given.pending;
    StoreOnFile::add(m);
  }
  std::vector<SubscriptionRow> listed() {
    auto rows = store_->read([](Connection& c) { return list_subscriptions(c); });
    EXPECT_TRUE(rows) << (rows ? "" : rows.error().text());
    return rows.value_or(std::vector<SubscriptionRow>{});
  }
  // The pointer leads into `rows` and is null when the key is absent. With a temporary list it may
  // be used only within the same expression.
  const SubscriptionRow* find(const std::vector<SubscriptionRow>& rows, std::string_view key) {
    auto it = std::ranges::find(rows, key, &SubscriptionRow::subscriptionKey);
    return it == rows.end() ? nullptr : &*it;
  }
  // Raised before use, so the first message gets 1.
  std::int64_t uid_ = 0;
};

// Nine messages make five subscriptions: two pairs share a key, three stand alone, and the last
// two are left out for having no offers or a pending action.
TEST_F(Subscriptions, GroupingByListIdOrAsciiLowerCasedSender) {
  add({.name = "Ann", .from = "ann@list.org", .list = "news.list.org", .date = 1000});
  add({.folder = "A2/INBOX", .name = "Bob", .from = "bob@list.org", .list = "news.list.org", .date = 3000});
  add({.from = "Deals@Shop.com", .date = 10});
  add({.from = "deals@shop.com", .list = "", .date = 20});  // an empty list id groups by sender
  add({.from = "ÉTÉ@Shop.com", .date = 30});
  add({.from = "été@shop.com", .date = 40});
  add({.from = "plain@x.com", .offers = false});
  add({.folder = "A1/Trash", .from = "gone@x.com", .date = 50});
  add({.from = "moving@x.com", .pending = "archive"});

  const auto rows = listed();
  struct Expect {
    std::string key;
    std::int64_t total;
    std::string name;
    std::string account;
  };
  const Expect expected[] = {
      {"news.list.org", 2, "Bob", "A2"},  // sender and account of the newest message
      {"deals@shop.com", 2, "Sender", "A1"},
      {"ÉtÉ@shop.com", 1, "Sender", "A1"},  // SQLite's lower() leaves É alone
      {"été@shop.com", 1, "Sender", "A1"},
      {"gone@x.com", 1, "Sender", "A1"},  // Trash counts too
  };
  EXPECT_EQ(rows.size(), std::size(expected));
  for (const auto& e : expected) {
    const auto* row = find(rows, e.key);
    ASSERT_TRUE(row) << e.key;
    EXPECT_EQ(row->total, e.total) << e.key;
    EXPECT_EQ(row->fromName, e.name) << e.key;
    EXPECT_EQ(row->accountID, e.account) << e.key;
    EXPECT_FALSE(row->unsubscribedAt) << e.key;
  }
  // Two subscriptions tie at 2 and the query doesn't order ties, so just the leading total is
  // checked, not its key.
  EXPECT_EQ(rows[0].total, 2);
  EXPECT_EQ(find(rows, "news.list.org")->last.to_ms(), 3000);
  EXPECT_FALSE(find(rows, "plain@x.com"));
  EXPECT_FALSE(find(rows, "moving@x.com"));
}

// A state row for one sender must not mark another, and a subscription without one must still be
// listed.
TEST_F(Subscriptions, UnsubscribedAtOnlyFromItsOwnStateRow) {
  add({.from = "a@x.com"});
  add({.from = "b@x.com"});
  exec("INSERT INTO subscriptionState (\"key\", unsubscribedAt, method) VALUES ('a@x.com', 777, 'oneClick')");
  const auto rows = listed();
  ASSERT_TRUE(find(rows, "a@x.com"));
  ASSERT_TRUE(find(rows, "a@x.com")->unsubscribedAt);
  EXPECT_EQ(find(rows, "a@x.com")->unsubscribedAt->to_ms(), 777);
  EXPECT_FALSE(find(rows, "b@x.com")->unsubscribedAt);
}

// With all its messages pending, the subscription drops out of the list, yet the single lookup
// still describes it from the newest message, with a total of 0.
TEST_F(Subscriptions, OneSubscriptionCountsOnlyMessagesWithoutPendingActions) {
  add({.name = "Old", .from = "n@x.com", .date = 1, .pending = "trash"});
  add({.name = "New", .from = "n@x.com", .date = 2, .pending = "archive"});
  EXPECT_FALSE(find(listed(), "n@x.com"));
  auto row = subscription_of_thread(*store_, "n@x.com");
  ASSERT_TRUE(row);
  ASSERT_TRUE(*row);
  EXPECT_EQ((*row)->total, 0);
  EXPECT_EQ((*row)->fromName, "New");
  EXPECT_EQ((*row)->last.to_ms(), 2);
  ASSERT_TRUE((*row)->unsubscribe);
  EXPECT_EQ((*row)->unsubscribe->https, "https://u.example/2");

  // This message is older than the other two, so it raises the total to 1 without becoming the one
  // the details come from.
  add({.from = "n@x.com", .date = 0});
  row = subscription_of_thread(*store_, "n@x.com");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->total, 1);
  auto none = subscription_of_thread(*store_, "nobody@x.com");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// The queries test the column for null and don't parse it, so broken data still counts; the reader
// leaves the offers empty instead of failing the list.
TEST_F(Subscriptions, UnreadableOffersStillCount) {
  add({.from = "a@x.com"});
  exec("UPDATE message SET unsubscribe = '{broken' WHERE fromAddress = 'a@x.com'");
  const auto rows = listed();
  ASSERT_TRUE(find(rows, "a@x.com"));
  EXPECT_EQ(find(rows, "a@x.com")->total, 1);
  EXPECT_FALSE(find(rows, "a@x.com")->unsubscribe);
}

TEST_F(Subscriptions, ConversationKeyAndInboxConversations) {
  add({.thread = "T1", .from = "first@x.com", .list = "l.x", .date = 1});
  // Newer than the message above but without offers, so the key of T1 has to come from the message
  // of date 1.
  add({.thread = "T1", .from = "p@x.com", .offers = false, .date = 9});
  add({.thread = "T2", .from = "q@x.com", .offers = false});
  add({.thread = "T3", .from = "a@l.x", .list = "l.x", .offers = false});  // no offers needed here
  add({.thread = "T3", .from = "a@l.x", .list = "l.x"});
  // T4 is outside the Inbox and T5 has a pending action, so neither is among the subscription's
  // Inbox conversations.
  add({.folder = "A1/Archive", .thread = "T4", .from = "a@l.x", .list = "l.x"});
  add({.thread = "T5", .from = "a@l.x", .list = "l.x", .pending = "archive"});

  auto key = [&](std::string_view thread) {
    auto k = store_->read([&](Connection& c) { return list_unsubscribe_message(c, thread); });
    EXPECT_TRUE(k);
    return k.value_or(std::nullopt);
  };
  EXPECT_EQ(key("T1"), "l.x");
  EXPECT_FALSE(key("T2"));
  // An unknown conversation is no error: it gives nothing, just like T2, which has no message with
  // offers.
  EXPECT_FALSE(key("T404"));

  auto threads = store_->read([](Connection& c) { return threads_of_subscription(c, "l.x"); });
  ASSERT_TRUE(threads);
  // The query promises no order, so the threads are sorted before comparing.
  std::ranges::sort(*threads);
  EXPECT_EQ(*threads, (std::vector<std::string>{"T1", "T3"}));
}

// The key expression must stay the one the partial index is built on, or every lookup of one
// subscription reads the whole table again.
TEST_F(Subscriptions, LookupsByKeyUseTheSubscriptionIndex) {
  // Has the same conditions and order as the outer query of subscription_of_thread. The IS NOT
  // NULL test must stay, since SQLite uses a partial index only when the query implies the index's
  // own condition.
  const std::string sql = "EXPLAIN QUERY PLAN SELECT message.date FROM message WHERE message.unsubscribe IS NOT NULL "
                          "AND " + std::string(subscription_key_sql) + " = 'k' ORDER BY message.date DESC LIMIT 1";
  std::string plan;
  ASSERT_TRUE(store_->read([&](Connection& c) -> StoreResult<void> {
    // Column 3 of EXPLAIN QUERY PLAN holds the readable description of a step, which names the
    // index used.
    auto st = c.prepare(sql);
    if (!st) return std::unexpected(StoreError(st.error()));
    while (st->step().value_or(false)) plan += st->column_text(3).value_or("") + "\n";
    return {};
  }));
  EXPECT_NE(plan.find("USING INDEX message_subscription"), std::string::npos) << plan;
}

}  // namespace
}  // namespace qm::store
