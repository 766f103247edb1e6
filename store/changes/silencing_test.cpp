/*
 * Checks blocking and muting by reading the rows back with plain SQL, then the lookups that answer
 * a conversation's folder role, its unloaded messages and its accounts. Each test fills the store
 * of its fixture itself. The lookup tests place messages by folder and uid and rely on a higher
 * uid being the newer message.
 */
#include "store/changes/silencing.hpp"

#include <gtest/gtest.h>

#include "store/records/file_store_fixture.hpp"
#include "store/mail/test_support.hpp"
#include "store/mail/thread_lookups.hpp"

namespace qm::store {
namespace {

class Silencing : public testing::LocalChanges {
 protected:
  static core::Instant at(std::int64_t ms) { return *core::instant_from_ms(ms); }
};

TEST_F(Silencing, BlockedAddressesAreKeptLowerCasedWithTheirFirstTime) {
  ASSERT_TRUE(set_sender_blocked(*store_, true, std::vector<std::string>{"Spam@Example.COM", "ÉLAN@Example.com"},
                                 at(1000)));
  // A second block in another spelling and at a later time: the row must stay single and keep
  // 1000, not 2000.
  ASSERT_TRUE(set_sender_blocked(*store_, true, std::vector<std::string>{"spam@example.com"}, at(2000)));
  EXPECT_EQ(value("SELECT group_concat(address || ' ' || createdAt, '|') FROM blockedSender WHERE address <> ?", ""),
            "spam@example.com 1000|élan@example.com 1000");
  // "nobody@x" was never blocked; deleting no row still counts as success.
  ASSERT_TRUE(set_sender_blocked(*store_, false, std::vector<std::string>{"SPAM@example.Com", "nobody@x"}, at(3000)));
  EXPECT_EQ(value("SELECT group_concat(address, '|') FROM blockedSender WHERE address <> ?", ""), "élan@example.com");
  ASSERT_TRUE(set_sender_blocked(*store_, true, {}, at(3000)));
}

TEST_F(Silencing, MutingKeepsTheConversationsOtherState) {
  // T1 has a row already and T2 has none, so the call below goes through both the update and the
  // insert side of the upsert.
  exec("INSERT INTO threadState (threadID, snoozedUntil, pinnedAt) VALUES ('T1', 500, 600)");
  ASSERT_TRUE(set_thread_muted(*store_, true, std::vector<std::string>{"T1", "T2"}));
  // In SQLite NULL joined with || gives NULL, so without coalesce one unset column would blank the
  // whole text.
  const char* state =
      "SELECT muted || ' ' || coalesce(snoozedUntil, 'NULL') || ' ' || coalesce(resurfacedAt, 'NULL') || ' ' || "
      "coalesce(pinnedAt, 'NULL') FROM threadState WHERE threadID = ?";
  EXPECT_EQ(value(state, "T1"), "1 500 NULL 600");
  EXPECT_EQ(value(state, "T2"), "1 NULL NULL NULL");
  ASSERT_TRUE(set_thread_muted(*store_, false, std::vector<std::string>{"T2"}));
  EXPECT_EQ(value(state, "T2"), "0 NULL NULL NULL");
}

TEST_F(Silencing, AFailingMuteLeavesNothingBehind) {
  // The second conversation's insert fails after the first one ran.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON threadState WHEN NEW.threadID = 'bad' BEGIN SELECT RAISE(ABORT, "
       "'refused'); END");
  auto r = set_thread_muted(*store_, true, std::vector<std::string>{"T1", "bad"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), StoreError::Kind::Sqlite);
  // T1's insert had succeeded before the trigger refused "bad", so a count of 0 shows it was
  // rolled back.
  EXPECT_EQ(value("SELECT COUNT(*) FROM threadState WHERE threadID <> ?", ""), "0");
}

class ThreadLookups : public testing::LocalChanges {
 protected:
  // A failed read is recorded as a test failure and answered as nullopt, so the caller's
  // comparison can still run.
  std::optional<FolderRole> role(std::string_view thread) {
    auto r = store_->read([&](Connection& c) { return thread_remote_roles(c, thread); });
    EXPECT_TRUE(r) << r.error().text();
    return r.value_or(std::nullopt);
  }
  void add_in(std::int64_t uid, std::string_view folder, std::string_view thread,
              std::optional<std::string> action = std::nullopt, bool loaded = false) {
    Message m = message(uid, folder, thread);
    m.pendingAction = std::move(action);
    m.isBodyLoaded = loaded;
    add(m);
  }
};

// Sent and Drafts do not count, nor do messages with the pending action junk or moved. For T1 that
// drops 3 and leaves 2 in Junk as the newest; for T2 it drops 11 and 12 and leaves 10 in Archive.
TEST_F(ThreadLookups, TheRoleIsWhereTheNewestShownMessageLies) {
  add_in(1, "A1/INBOX", "T1");
  add_in(2, "A1/Junk", "T1");
  add_in(3, "A1/Sent", "T1");  // newest, but Sent does not count
  EXPECT_EQ(role("T1"), FolderRole::junk);

  add_in(10, "A1/Archive", "T2");
  add_in(11, "A1/INBOX", "T2", "junk");  // on its way out: judged by the rest
  add_in(12, "A1/Trash", "T2", "moved");
  EXPECT_EQ(role("T2"), FolderRole::archive);

  // A pending restore, unlike junk or moved, keeps the message in the count.
  add_in(20, "A1/Work", "T3", "restore");
  EXPECT_EQ(role("T3"), FolderRole::other);

  // With nothing that counts the answer is an empty role, not an error, just as for a conversation
  // without messages.
  add_in(30, "A1/Sent", "T4");
  add_in(31, "A1/Drafts", "T4");
  EXPECT_EQ(role("T4"), std::nullopt);
  EXPECT_EQ(role("none"), std::nullopt);
}

TEST_F(ThreadLookups, AnUnknownStoredRoleIsAnError) {
  // The folder row is written directly because the role has to be a text that no FolderRole stands
  // for.
  exec("INSERT INTO folder (id, accountID, name, role) VALUES ('A1/Odd', 'A1', 'Odd', 'weird')");
  add_in(1, "A1/Odd", "T1");
  auto r = store_->read([&](Connection& c) { return thread_remote_roles(c, "T1"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), StoreError::Kind::Invalid);
  EXPECT_NE(r.error().text().find("folder role weird"), std::string::npos) << r.error().text();
}

TEST_F(ThreadLookups, UnloadedIdsAndOwningAccounts) {
  add_in(1, "A1/INBOX", "T1");
  add_in(2, "A1/INBOX", "T1", std::nullopt, true);
  add_in(3, "A1/Archive", "T1");
  add_in(4, "A2/INBOX", "T2");
  add_in(5, "A1/INBOX", "T3");
  // Message 2 is loaded and 5 belongs to T3, which is not asked for. The rest come newest first
  // across both accounts: 4, 3, 1.
  auto ids = unloaded_message_ids(*store_, std::vector<std::string>{"T1", "T2", "nothing"});
  ASSERT_TRUE(ids) << ids.error().text();
  EXPECT_EQ(*ids, (std::vector<std::string>{"A2/INBOX#4", "A1/Archive#3", "A1/INBOX#1"}));
  EXPECT_EQ(unloaded_message_ids(*store_, {}), std::vector<std::string>{});

  EXPECT_EQ(thread_account_ids(*store_, std::vector<std::string>{"T2", "T1", "T3"}),
            (std::set<std::string>{"A1", "A2"}));
  EXPECT_EQ(thread_account_ids(*store_, {}), std::set<std::string>{});
}

TEST_F(ThreadLookups, ManyConversationsAreAskedInBatches) {
  std::vector<std::string> threads;
  // The 1001 ids without messages make T9 the 1002nd, so it is found only if the last, partly
  // filled batch is asked too. With batches of 500 that is the third, holding 2 ids.
  for (int i = 0; i < 1001; ++i) threads.push_back("X" + std::to_string(i));
  threads.push_back("T9");
  add_in(1, "A2/INBOX", "T9");
  EXPECT_EQ(thread_account_ids(*store_, threads), std::set<std::string>{"A2"});
  EXPECT_EQ(unloaded_message_ids(*store_, threads), std::vector<std::string>{"A2/INBOX#1"});
}

}  // namespace
}  // namespace qm::store
