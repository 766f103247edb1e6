/*
 * Runs the folder UID queries against a store on file and compares their answers with small,
 * hand-countable sets of messages. The fixture seeds one account with two folders; each test then
 * adds messages by UID through a write and queries them through a read or a call on the store
 * itself. Later expectations in a test build on rows and marks left by its earlier steps, so the
 * order of statements matters.
 */
#include "store/mail/folder_queries.hpp"

#include <gtest/gtest.h>

#include <numeric>

#include "store/records/file_store_fixture.hpp"
#include "store/mail/test_support.hpp"

namespace qm::store {
namespace {


class UidQueries : public testing::StoreOnFile {
 protected:
  void seed() override {
    exec("INSERT INTO account (id, name, address, colorIndex, configuration, createdAt) VALUES "
         "('A1', 'Ann', 'ann@example.com', 0, '{}', 0)");
    exec("INSERT INTO folder (id, accountID, name, role) VALUES ('A1/INBOX', 'A1', 'INBOX', 'inbox'), "
         "('A1/Sent', 'A1', 'Sent', 'sent')");
  }

  // The id is built as folder, "#", UID, for example "A1/INBOX#1"; the attachment rows below name
  // their messages by that form. A failed ASSERT_TRUE leaves only this helper, and the calling
  // test runs on.
  void add(std::int64_t uid, std::string_view folder = "A1/INBOX") {
    auto r = store_->write([&](Connection& c) {
      return testing::insert_message(
          c, {.id = std::string(folder) + "#" + std::to_string(uid), .folder = std::string(folder), .uid = uid});
    });
    ASSERT_TRUE(r) << r.error().text();
  }

  template <class F>
  auto read(F&& f) {
    auto r = store_->read(std::forward<F>(f));
    EXPECT_TRUE(r) << r.error().text();
    return *r;
  }
};

TEST_F(UidQueries, KnownUidsAreAskedInBatchesAndAnsweredAsOneSet) {
  // Stores 13 UIDs, 1 to 1201 in steps of 100, and asks for all 1201. The first and last asked are
  // both stored, so losing either end of the list shows.
  for (std::int64_t uid = 1; uid <= 1201; uid += 100) add(uid);
  std::vector<std::uint32_t> asked(1201);
  std::iota(asked.begin(), asked.end(), 1u);
  auto known = read([&](Connection& c) { return folder_uids_in(c, "A1/INBOX", asked); });
  EXPECT_EQ(known, (UidSet{1, 101, 201, 301, 401, 501, 601, 701, 801, 901, 1001, 1101, 1201}));
  EXPECT_TRUE(read([&](Connection& c) { return folder_uids_in(c, "A1/INBOX", {}); }).empty());
}

TEST_F(UidQueries, BoundsAndNewestIgnoreLocalCopies) {
  // With only UID -1 in the folder, both queries must answer nothing rather than a range holding
  // -1.
  add(-1);
  EXPECT_FALSE(read([&](Connection& c) { return folder_uid_bounds(c, "A1/INBOX"); }));
  EXPECT_FALSE(read([&](Connection& c) { return newest_folder_uids(c, "A1/INBOX", 3); }));
  for (auto uid : {5, 9, 12, 40}) add(uid);
  EXPECT_EQ(read([&](Connection& c) { return newest_folder_uids(c, "A1/INBOX", 3); }), (UidRange{9, 40}));
  EXPECT_EQ(read([&](Connection& c) { return folder_uid_bounds(c, "A1/INBOX"); }), (UidRange{5, 40}));
  // The count, unlike the ranges, includes the row with UID -1: four added UIDs plus that one.
  EXPECT_EQ(folder_message_count(*store_, "A1/INBOX"), 5);
}

TEST_F(UidQueries, BackfillRangeFollowsTheMark) {
  EXPECT_FALSE(read([&](Connection& c) { return folder_backfill_below(c, "A1/INBOX"); }));
  for (std::int64_t uid = 10; uid <= 50; uid += 10) add(uid);
  struct Case {
    std::string mark;
    // A mark inside the stored UIDs starts the range there; no mark, or 60, which lies above the
    // highest UID, gives the whole range.
    UidRange expected;
  } cases[] = {{"NULL", {10, 50}}, {"30", {30, 50}}, {"10", {10, 50}}, {"60", {10, 50}}, {"50", {50, 50}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mark);
    // The mark is joined in as SQL text, so "NULL" becomes a real NULL.
    exec("UPDATE folder SET backfillBelowUID = " + c.mark + " WHERE id = 'A1/INBOX'");
    EXPECT_EQ(read([&](Connection& conn) { return folder_backfill_below(conn, "A1/INBOX"); }), c.expected);
  }
  exec("UPDATE folder SET backfillBelowUID = 35 WHERE id = 'A1/INBOX'");
  EXPECT_EQ(read([&](Connection& c) { return uids_below_backfill(c, "A1/INBOX"); }),
            (std::vector<std::uint32_t>{10, 20, 30}));
  // Without a mark nothing counts as below it, though the range query above answers with the whole
  // folder.
  exec("UPDATE folder SET backfillBelowUID = NULL WHERE id = 'A1/INBOX'");
  EXPECT_TRUE(read([&](Connection& c) { return uids_below_backfill(c, "A1/INBOX"); }).empty());
}

TEST_F(UidQueries, VanishedMessagesGoInBatchesAndPendingOnesStay) {
  for (std::int64_t uid = 1; uid <= 251; ++uid) add(uid);
  exec("UPDATE message SET pendingAction = 'trash' WHERE uid = 251");
  EXPECT_EQ(read([&](Connection& c) { return folder_pending_uids(c, "A1/INBOX"); }), (UidSet{251}));

  // The server still has every listed UID: nothing to delete.
  EXPECT_EQ(remove_vanished_uids(*store_, "A1/INBOX", std::vector<std::uint32_t>{1, 2}, {1, 2}), 0);
  EXPECT_EQ(remove_vanished_uids(*store_, "A1/INBOX", std::vector<std::uint32_t>{251}, {}), 0);
  // Of 251 messages, UID 1 is still on the server and 251 has a pending action, which leaves 249
  // to delete.
  EXPECT_EQ(remove_vanished_uids(*store_, "A1/INBOX", UidRange{1, 251}, {1}), 249);
  EXPECT_EQ(folder_message_count(*store_, "A1/INBOX"), 2);
}

TEST_F(UidQueries, AttachmentPathsByFolderOrAccount) {
  add(1);
  add(2, "A1/Sent");
  exec("INSERT INTO attachment (id, messageRowID, filename, mimeType, size, isInline, localPath) VALUES "
       "('A1/INBOX#1@0', 'A1/INBOX#1', 'a', 'text/plain', 1, 0, '/x/a'), "
       "('A1/INBOX#1@1', 'A1/INBOX#1', 'b', 'text/plain', 1, 0, NULL), "
       "('A1/Sent#2@0', 'A1/Sent#2', 'c', 'text/plain', 1, 0, '/x/c')");
  EXPECT_EQ(read([&](Connection& c) { return attachment_local_paths(c, AttachmentPathScope::folder, "A1/INBOX"); }),
            (std::vector<std::filesystem::path>{"/x/a"}));
  // Only the number is compared, so no order between the two folders' paths is required.
  EXPECT_EQ(read([&](Connection& c) { return attachment_local_paths(c, AttachmentPathScope::account, "A1"); }).size(),
            2u);
}

TEST_F(UidQueries, FoldersAreReadByAccountAndId) {
  auto listed = folders(*store_, "A1");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].name, "INBOX");
  // An unknown id is a successful read holding nothing, not an error.
  EXPECT_FALSE(folder(*store_, "A1/Nope").value());
  EXPECT_EQ(folder(*store_, "A1/Sent").value()->role, FolderRole::sent);
}

}  // namespace
}  // namespace qm::store
