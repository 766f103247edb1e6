/*
 * Checks what the store derives from stored mail about the people the user writes to: whether an
 * address was written to, how many messages went to each, and which contacts are suggested for a
 * pattern. Each test describes its messages as Mail values, and add stores them in the sent or
 * inbox folder of one account. The folder, not the From address, decides what counts as written by
 * the user.
 */
#include "store/contacts.hpp"

#include <gtest/gtest.h>

#include "store/test_support.hpp"

namespace qm::store {
namespace {

using testing::run_sql;

// One message as a test describes it; fields left out keep their defaults, and an empty to or cc
// is stored as the JSON list [].
struct Mail {
  std::string folder;  // "sent" or "inbox"
  std::string from_name, from;
  std::string to, cc;  // JSON lists
  std::int64_t date = 0;
  bool bulk = false;
};

class Contacts : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Store::open_in_memory();
    ASSERT_TRUE(opened);
    store_ = *opened;
    ASSERT_TRUE(store_->write([](Connection& c) -> StoreResult<void> {
      if (auto r = run_sql(c, "INSERT INTO account (id, name, address, colorIndex, configuration, createdAt) "
                              "VALUES ('A1', 'Me', 'Me@Example.com', 0, '{}', 0)");
          !r)
        return r;
      return run_sql(c, "INSERT INTO folder (id, accountID, name, role) VALUES ('A1/sent', 'A1', 'Sent', 'sent'), "
                        "('A1/inbox', 'A1', 'Inbox', 'inbox')");
    }));
  }
  // The counter gives both the id and the uid, so the first message is m1 with uid 1. The row is
  // inserted first and its contact columns are filled by an update in the same transaction.
  void add(const Mail& m) {
    const std::string id = "m" + std::to_string(++next_);
    ASSERT_TRUE(store_->write([&](Connection& c) -> StoreResult<void> {
      if (auto r = testing::insert_message(c, {.id = id, .folder = "A1/" + m.folder, .uid = next_}); !r) return r;
      return run_sql(c,
                     "UPDATE message SET fromName = ?, fromAddress = ?, \"to\" = ?, cc = ?, date = ?, isBulk = ? "
                     "WHERE id = ?",
                     m.from_name, m.from, m.to.empty() ? "[]" : m.to, m.cc.empty() ? "[]" : m.cc, m.date,
                     m.bulk ? 1 : 0, id);
    }));
  }
  // The pattern goes to contacts as it is, with its % signs, and at most 10 are asked for.
  std::vector<core::Contact> suggest(std::string_view pattern) {
    auto found = store_->read([&](Connection& c) { return contacts(c, pattern, 10); });
    EXPECT_TRUE(found) << (found ? "" : found.error().text());
    return found.value_or(std::vector<core::Contact>{});
  }
  std::shared_ptr<Store> store_;
  std::int64_t next_ = 0;
};

// A JSON list with one unnamed recipient. The address is put in unescaped, so it must hold no
// quote or backslash.
std::string to(std::string_view address) { return R"([{"name":"","address":")" + std::string(address) + R"("}])"; }

TEST_F(Contacts, WrittenToMeansSentFolderAndTheExactAddress) {
  add({.folder = "sent", .from = "me@example.com", .to = R"([{"name":"Bob","address":"Bob_1@Example.com"}])"});
  // A forged From with the user's address in the inbox is not mail the user wrote.
  add({.folder = "inbox", .from = "me@example.com", .to = to("eve@example.com")});
  struct Case {
    const char* address;
    bool expected;
  };
  const Case cases[] = {
      {"bob_1@example.com", true}, {"BOB_1@EXAMPLE.COM", true}, {"bobx1@example.com", false},
      {"%@example.com", false},    {"b%", false},               {"ob_1@example.com", false},
      {"eve@example.com", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto written = has_written_to(*store_, c.address);
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, c.expected);
  }
}

// The first message names Ann in To and in Cc, in two spellings, and counts once; the entry
// without an at sign and the user's own address are dropped. In the second an unreadable Cc does
// not spoil the To list, which makes 2. The inbox message adds nothing.
TEST_F(Contacts, CountsComeFromSentMailOncePerMessage) {
  add({.folder = "sent",
       .to = R"([{"name":"A","address":"Ann@x.org"},{"name":"","address":"no-at-sign"}])",
       .cc = R"([{"name":"","address":"ann@x.org"},{"name":"","address":"me@example.com"}])"});
  add({.folder = "sent", .to = to("ann@x.org"), .cc = "not json"});
  add({.folder = "inbox", .from = "me@example.com", .to = to("forged@x.org")});
  auto counts = written_to_counts(*store_);
  ASSERT_TRUE(counts) << counts.error().text();
  EXPECT_EQ(*counts, (std::map<std::string, std::int64_t>{{"ann@x.org", 2}}));
}

TEST(ContactsWithoutAccounts, NoCounts) {
  auto empty = Store::open_in_memory();
  ASSERT_TRUE(empty);
  auto counts = written_to_counts(**empty);
  ASSERT_TRUE(counts);
  EXPECT_TRUE(counts->empty());
}

TEST_F(Contacts, SuggestionsRankWrittenToAboveSendersThenByRecency) {
  add({.folder = "inbox", .from_name = "Carl", .from = "carl@x.org", .date = 10});
  add({.folder = "inbox", .from_name = "Carla", .from = "carl@x.org", .date = 11});  // score 2
  add({.folder = "sent", .to = R"([{"name":"Cathy","address":"cathy@x.org"}])", .date = 5});  // score 3
  add({.folder = "sent", .to = to("cab@x.org"), .date = 5});                                      // score 3, older
  add({.folder = "inbox", .from_name = "cid@x.org", .from = "cid@x.org", .date = 1});          // name = address
  add({.folder = "inbox", .from_name = "Cora", .from = "cora@x.org", .date = 50, .bulk = true});  // bulk
  add({.folder = "inbox", .from_name = "Me", .from = "me@example.com", .date = 60});               // own
  add({.folder = "inbox", .from_name = "Cy", .from = "no-at-sign", .date = 60});
  const auto found = suggest("%c%");
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& c : found) seen.emplace_back(c.name, c.address);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"cab@x.org", "cab@x.org"},
                                                                     {"Cathy", "cathy@x.org"},
                                                                     {"Carla", "carl@x.org"},
                                                                     {"cid@x.org", "cid@x.org"}}));
}

}  // namespace
}  // namespace qm::store
