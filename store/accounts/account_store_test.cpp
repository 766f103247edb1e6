/*
 * Runs the account store against a database held in memory, opened anew for each test. Accounts
 * and identities go in through the store's own calls, while sent mail, attachments and unreadable
 * rows are written as plain SQL. The tests then read back through the store's calls, or count rows
 * where a deletion or a missing write has to be shown. Mail belongs to account A1, which a test
 * inserts before it adds any. The last test works without the fixture and lets several threads add
 * one address at once.
 */
#include "store/accounts/account_store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "store/mail/test_support.hpp"

namespace qm::store {
namespace {

using testing::insert_folder;
using testing::insert_message;
using testing::MessageRow;
using testing::run_sql;

// value() throws on a time that can't be represented, so a bad constant ends the test instead of
// being stored.
core::Instant at_ms(std::int64_t ms) { return core::instant_from_ms(ms).value(); }

// Only id, time and address vary between tests. The color stays unset, so a test that needs one
// sets it itself.
Account account(std::string id, std::int64_t created_ms, std::string address = "me@example.com") {
  Account a;
  a.id = std::move(id);
  a.name = "Work";
  a.address = std::move(address);
  a.createdAt = at_ms(created_ms);
  a.configuration.username = "me";
  a.configuration.imap = {"imap.example.com", 993, core::Security::tls};
  a.configuration.smtp = {"smtp.example.com", 465, core::Security::tls};
  return a;
}

class AccountStore : public ::testing::Test {
 protected:
  // A fatal failure here keeps gtest from running the test body, so the tests use store_ without
  // checking it.
  void SetUp() override {
    auto opened = Store::open_in_memory();
    ASSERT_TRUE(opened);
    store_ = *opened;
  }
  // A message sent from `from` with the display name `name` at `date_ms`, in the sent folder.
  void sent(std::string id, std::string name, std::string from, std::int64_t date_ms, std::string role = "sent") {
    // OR IGNORE lets later calls for the same role reuse the folder row. The uid is taken from
    // date_ms, so messages in one folder need different dates to get different uids.
    ASSERT_TRUE(store_->write([&](Connection& c) -> StoreResult<void> {
      (void)run_sql(c, "INSERT OR IGNORE INTO folder (id, accountID, name, role) VALUES (?, 'A1', ?, ?)",
                    "A1/" + role, role, role);
      if (auto r = insert_message(c, MessageRow{.id = id, .folder = "A1/" + role, .uid = date_ms}); !r) return r;
      return run_sql(c, "UPDATE message SET fromName = ?, fromAddress = ?, date = ? WHERE id = ?", name, from, date_ms,
                     id);
    }));
  }
  std::shared_ptr<Store> store_;
};

TEST_F(AccountStore, AccountsComeOldestFirstAndAnUpdateRewritesEveryColumn) {
  // "b" is stored before "a" with the same time, 5, so only the tie rule on the id can list "a"
  // first. "c" is stored last but has time 1 and must lead.
  ASSERT_TRUE(insert_account(*store_, account("b", 5)));
  ASSERT_TRUE(insert_account(*store_, account("a", 5)));
  auto c = account("c", 1);
  c.color = "#ff0000";
  ASSERT_TRUE(insert_account(*store_, c));
  auto listed = accounts(*store_);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0], c);
  EXPECT_EQ((*listed)[1].id, "a");
  EXPECT_EQ((*listed)[2].id, "b");

  // The same id is written again with a changed name, a color that goes back to none and a later
  // time. Moving from 1 to 9 takes the account from the front of the list to the back, past the
  // two at 5.
  c.name = "Home";
  c.color.reset();
  c.createdAt = at_ms(9);
  ASSERT_TRUE(insert_account(*store_, c));
  listed = accounts(*store_);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ(listed->back(), c);
}

TEST_F(AccountStore, FirstReadCreatesOneDefaultIdentityNamedFromSentMail) {
  ASSERT_TRUE(insert_account(*store_, account("A1", 1, "Me@Example.com")));
  sent("m1", "Older Name", "me@example.com", 100);
  // This one supplies the name although two messages are newer: m3 (900) lies in the inbox and m5
  // (850) has only its address as a name. The sender's capitals differ from the account's, and the
  // blanks around the name must be trimmed.
  sent("m2", "  Newest Name\t", "ME@example.com", 300);
  sent("m3", "Inbox Name", "me@example.com", 900, "inbox");       // not sent mail
  sent("m4", "Mobile User", "me@example.com", 200);                // never taken
  sent("m5", "me@example.com", "me@example.com", 850);             // the address as a name
  auto first = account_identities(*store_, "A1");
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_EQ(first->size(), 1u);
  const Identity& made = first->front();
  EXPECT_TRUE(made.isDefault);
  EXPECT_EQ(made.address, "Me@Example.com");
  EXPECT_EQ(made.name, "Newest Name");
  EXPECT_EQ(made.signatureHtml, "");
  EXPECT_FALSE(made.replyTo || made.smtpOverride || made.smtpUsername);
  // A second read has to return the saved identity, not make another one.
  auto again = account_identities(*store_, "A1");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  // Comparing the optional with the value also fails when the lookup finds nothing.
  auto found = identity(*store_, made.id);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, made);
}

// The identities pile up in one store as the cases run, so each case looks up its own by id. The
// list call does the repair, and the lookup after it shows that the new name was saved, not merely
// returned.
TEST_F(AccountStore, IdentityNamesAreRepairedOnlyWhenBlankOrMobileUser) {
  ASSERT_TRUE(insert_account(*store_, account("A1", 1)));
  sent("m1", "Sent Name", "me@example.com", 100);
  struct Case {
    const char* stored;
    const char* address;
    const char* expected;
  };
  const Case cases[] = {
      {"", "me@example.com", "Sent Name"},
      {" \t", "me@example.com", "Sent Name"},
      {"Mobile User", "me@example.com", "Sent Name"},
      {"Mobile User", "other@example.com", ""},  // no sent mail from it
      {"Chosen", "me@example.com", "Chosen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    auto one = Identity::make("A1", c.stored, c.address);
    ASSERT_TRUE(save_identity(*store_, one));
    auto listed = account_identities(*store_, "A1");
    ASSERT_TRUE(listed);
    auto stored = identity(*store_, one.id);
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->name, c.expected);
  }
}

// Identities from make are defaults unless told otherwise. Saving b makes it the default, a
// changes nothing, and c takes the flag from b. The list is then c, followed by a and b by
// address.
TEST_F(AccountStore, SavingADefaultClearsTheOthersAndTheListPutsItFirst) {
  ASSERT_TRUE(insert_account(*store_, account("A1", 1)));
  auto b = Identity::make("A1", "B", "b@example.com");
  auto a = Identity::make("A1", "A", "a@example.com");
  auto c = Identity::make("A1", "C", "c@example.com");
  a.isDefault = false;
  ASSERT_TRUE(save_identity(*store_, b));
  ASSERT_TRUE(save_identity(*store_, a));  // not a default: b stays the default
  ASSERT_TRUE(save_identity(*store_, c));  // the default now
  // The payload isn't JSON. The list must leave this row out and still succeed.
  ASSERT_TRUE(store_->write([](Connection& conn) {
    return run_sql(conn, "INSERT INTO identity VALUES ('bad', 'A1', '{not json')");
  }));
  auto listed = account_identities(*store_, "A1");
  ASSERT_TRUE(listed);
  std::vector<std::pair<std::string, bool>> seen;
  for (const auto& one : *listed) seen.emplace_back(one.address, one.isDefault);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{
                      {"c@example.com", true}, {"a@example.com", false}, {"b@example.com", false}}));
  // An unreadable identity and an unknown id get the same answer: the call succeeds and the
  // optional is empty.
  auto bad = identity(*store_, "bad");
  ASSERT_TRUE(bad);
  EXPECT_FALSE(*bad);
  auto none = identity(*store_, "no-such-id");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(AccountStore, AGoneAccountGetsNoIdentity) {
  auto listed = account_identities(*store_, "gone");
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  // Counts the table itself, since an empty list alone wouldn't show that no default identity was
  // saved. A failed read becomes -1 and can't pass for 0.
  auto count = store_->read([](Connection& c) { return testing::count_rows(c, "SELECT COUNT(*) FROM identity"); });
  EXPECT_EQ(count.value_or(-1), 0);
}

TEST_F(AccountStore, OwnAddressesAreAccountAndIdentityAddressesFullyLowerCased) {
  // One address comes from the account row and the other from an identity's payload, so both
  // sources have to be read.
  ASSERT_TRUE(insert_account(*store_, account("A1", 1, "Me@Example.COM")));
  ASSERT_TRUE(save_identity(*store_, Identity::make("A1", "Alias", "ÄLIAS@example.com")));
  auto own = read_own_addresses(*store_);
  ASSERT_TRUE(own);
  // Capitals outside A to Z too, as own_address_key gives them on the other side.
  EXPECT_EQ(*own, (std::set<std::string>{"me@example.com", "älias@example.com"}));
}

TEST_F(AccountStore, TemplatesSkipUnreadablePayloads) {
  // The payload is valid JSON but an array, not an object. Nothing else here adds a template, so
  // the five expected are those a new store already holds.
  ASSERT_TRUE(store_->write([](Connection& c) { return run_sql(c, "INSERT INTO mailTemplate VALUES ('x', '[]')"); }));
  auto templates = store_->read([](Connection& c) { return mail_templates(c); });
  ASSERT_TRUE(templates);
  EXPECT_EQ(templates->size(), 5u);
}

// Removing one account takes its rows and reports its saved copies and identities; another
// account's stay, and an unknown id deletes nothing.
TEST_F(AccountStore, RemovingAnAccountTakesItsRowsAndReportsItsCopiesAndIdentities) {
  ASSERT_TRUE(insert_account(*store_, account("A1", 1, "one@example.com")));
  ASSERT_TRUE(insert_account(*store_, account("A2", 2, "two@example.com")));
  sent("A1/sent#1", "Me", "one@example.com", 10);
  // One attachment has a saved copy and the other a NULL path, so only the first may be reported.
  ASSERT_TRUE(store_->write([](Connection& c) {
    return run_sql(c,
                   "INSERT INTO attachment (id, messageRowID, filename, mimeType, size, isInline, localPath) VALUES "
                   "('A1/sent#1@0', 'A1/sent#1', 'a', 'text/plain', 1, 0, '/saved/x/a'), "
                   "('A1/sent#1@1', 'A1/sent#1', 'b', 'text/plain', 1, 0, NULL)");
  }));
  auto alias = Identity::make("A1", "Alias", "alias@example.com");
  // No test step lists A1's identities, so no default one is created and the alias is the only id
  // to report.
  ASSERT_TRUE(save_identity(*store_, alias));
  ASSERT_TRUE(save_identity(*store_, Identity::make("A2", "Other", "two@example.com")));

  // Runs while both accounts are still stored. The results for A1 below also show that this call
  // removed nothing of it.
  auto gone = remove_account(*store_, "nobody");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->existed);
  EXPECT_TRUE(gone->attachment_paths.empty());
  EXPECT_TRUE(gone->identity_ids.empty());

  auto removed = remove_account(*store_, "A1");
  ASSERT_TRUE(removed);
  EXPECT_TRUE(removed->existed);
  EXPECT_EQ(removed->attachment_paths, (std::vector<std::filesystem::path>{"/saved/x/a"}));
  EXPECT_EQ(removed->identity_ids, (std::vector<std::string>{alias.id}));
  // -1 stands for a failed query and equals none of the expected counts.
  auto count = [&](const char* query) {
    return store_->read([&](Connection& c) { return testing::count_rows(c, query); }).value_or(-1);
  };
  EXPECT_EQ(count("SELECT COUNT(*) FROM message WHERE accountID = 'A1'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM folder WHERE accountID = 'A1'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM identity WHERE accountID = 'A1'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM identity WHERE accountID = 'A2'"), 1);
  auto listed = accounts(*store_);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].id, "A2");
}

TEST(AccountStoreAdd, TheAddressTestAndTheWriteAreOneTransaction) {
  auto opened = Store::open_in_memory();
  ASSERT_TRUE(opened);
  auto store = *opened;
  auto first = account("a", 1);
  first.address = "Someone@Example.com";
  // An error result doesn't equal true either, so this one comparison covers both failure and
  // refusal.
  ASSERT_EQ(insert_account_if_address_free(*store, first), true);
  // Another id with the address in other capitals is refused; a different address is not.
  auto again = account("b", 2);
  again.address = "someone@EXAMPLE.COM";
  EXPECT_EQ(insert_account_if_address_free(*store, again), false);
  // Id "b" can be used again because the refused attempt stored nothing.
  again.address = "other@example.com";
  EXPECT_EQ(insert_account_if_address_free(*store, again), true);

  // Eight adds of one new address at the same time: exactly one is stored.
  std::vector<std::thread> threads;
  std::atomic<int> added = 0;
  // Each thread has an id of its own, so only the address can cause a refusal. Odd and even
  // threads spell it in different capitals, which must still collide. The index is captured by
  // value because the loop changes it while threads run.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      auto a = account("same-" + std::to_string(i), 3);
      a.address = i % 2 ? "race@example.com" : "RACE@example.com";
      if (auto r = insert_account_if_address_free(*store, a); r && *r) ++added;
    });
  // All threads must have ended before the counter and the table are read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(added, 1);
  auto listed = accounts(*store);
  ASSERT_TRUE(listed);
  // "a", "b" and the single winner of the race.
  EXPECT_EQ(listed->size(), 3u);
}

}  // namespace
}  // namespace qm::store
