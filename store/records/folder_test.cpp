/*
 * Checks how `folder` rows and role names are read back, with values out of range and columns that
 * can't be read among them. The row tests write plain SQL through exec and read through folder or
 * folders, which call folder_by_id and folders_of_account inside a read on the store. SetUp runs
 * before each of them and adds two accounts but no folders, so a test inserts the rows it needs.
 * The role test uses no database.
 */
#include "store/records/folder.hpp"

#include <gtest/gtest.h>

#include "store/records/test_support.hpp"

namespace qm::store {
namespace {

using testing::run_sql;
using testing::TempFolder;

class FolderRows : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Store::open(temp_.path());
    // A failed assertion leaves SetUp before `opened` is dereferenced, and gtest then skips the
    // test body.
    ASSERT_TRUE(opened) << opened.error().text();
    store_ = *opened;
    exec(
        "INSERT INTO account (id, name, address, colorIndex, configuration, createdAt) "
        "VALUES ('A1', 'Ann', 'ann@example.com', 0, '{}', 0), ('A2', 'Bo', 'bo@example.com', 1, '{}', 0)");
  }

  // The assertion returns from exec only: a test whose statement fails is marked as failed but
  // goes on with its next line.
  void exec(std::string_view sql) {
    auto r = store_->write([&](Connection& c) { return run_sql(c, sql); });
    ASSERT_TRUE(r) << sql << ": " << r.error().text();
  }

  // Hands back the result unopened, so a test can look at the error as well as at the list.
  StoreResult<std::vector<Folder>> folders(std::string_view account) {
    return store_->read([&](Connection& c) { return folders_of_account(c, account); });
  }

  StoreResult<std::optional<Folder>> folder(std::string_view id) {
    return store_->read([&](Connection& c) { return folder_by_id(c, id); });
  }

  // Declared before store_ and so destroyed after it: the fixture lets go of the store before its
  // folder object ends.
  TempFolder temp_;
  std::shared_ptr<Store> store_;
};

TEST(FolderRole, NamesAreTheStoredWordsInExactCase) {
  const std::pair<FolderRole, std::string_view> roles[] = {
      {FolderRole::inbox, "inbox"},     {FolderRole::sent, "sent"},   {FolderRole::drafts, "drafts"},
      {FolderRole::archive, "archive"}, {FolderRole::trash, "trash"}, {FolderRole::junk, "junk"},
      {FolderRole::other, "other"}};
  // Both directions are checked for each role, so a name moved in the array without its enumerator
  // fails here.
  for (const auto& [role, name] : roles) {
    EXPECT_EQ(folder_role_name(role), name);
    auto parsed = parse_folder_role(name);
    ASSERT_TRUE(parsed) << name;
    EXPECT_EQ(*parsed, role);
  }
  // Near misses count as unknown: nothing is trimmed and case is not folded, so "inbox " fails
  // just as "spam" does.
  for (std::string_view bad : {"Inbox", "INBOX", "", " inbox", "inbox ", "spam", "sent\n"}) {
    auto parsed = parse_folder_role(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().kind(), StoreError::Kind::Invalid);
    EXPECT_EQ(parsed.error().text(), "A value in the mail database couldn't be read: folder role " + std::string(bad));
  }
}

TEST_F(FolderRows, AFreshlyInsertedRowReadsWithTheTableDefaults) {
  exec("INSERT INTO folder (id, accountID, name, role) VALUES ('A1/INBOX', 'A1', 'INBOX', 'inbox')");
  auto f = folder("A1/INBOX");
  ASSERT_TRUE(f) << f.error().text();
  ASSERT_TRUE(*f);
  // The table supplies every column the INSERT left out. displayName isn't given here either, so
  // it is an absent optional, and the comparison covers it too.
  EXPECT_EQ(**f, (Folder{"A1/INBOX", "A1", "INBOX", FolderRole::inbox, 0, 0, std::nullopt, false, std::nullopt, true}));
  // A missing id is a successful read with nothing in it, which is why the outer and inner results
  // are checked apart.
  auto missing = folder("A1/Nope");
  ASSERT_TRUE(missing) << missing.error().text();
  EXPECT_FALSE(*missing);
}

TEST_F(FolderRows, EveryColumnFillsItsField) {
  // Without a column list the eleven values follow the table's own column order, so a change to
  // the table's columns must be carried over here. The three counters differ (1234, 99, 40), so a
  // mix-up between them would show.
  exec("INSERT INTO folder VALUES ('A1/Sent', 'A1', 'Sent', 'sent', 1234, 99, 1700000000500, 1, 40, 0, 'Sent items')");
  auto f = folder("A1/Sent");
  ASSERT_TRUE(f && *f);
  EXPECT_EQ(**f, (Folder{"A1/Sent", "A1", "Sent", FolderRole::sent, 1234, 99,
                         core::instant_from_ms(1700000000500).value(), true, 40u, false, "Sent items"}));
}

TEST_F(FolderRows, UidCountersOutOfRangeReadAsZero) {
  struct Case {
    std::string_view values;  // uidValidity, highestUID, backfillBelowUID
    std::uint32_t uid_validity;
    std::uint32_t highest;
    std::optional<std::uint32_t> backfill;
  };
  // 4294967295 is the last value kept. The negative numbers tell a range check from plain
  // truncation: cutting -1 to 32 bits would give 4294967295, not the 0 expected here. In the last
  // column -5 gives a present 0 and NULL an absent value.
  const Case cases[] = {
      {"4294967295, 4294967295, 4294967295", 4294967295u, 4294967295u, 4294967295u},
      {"4294967296, -1, -5", 0, 0, 0u},
      {"-4294967296, 9223372036854775807, NULL", 0, 0, std::nullopt},
      {"0, 1, 0", 0, 1, 0u},
  };
  for (const auto& c : cases) {
    // Each round inserts the same id again, so the row of the round before has to go first.
    exec("DELETE FROM folder");
    exec(
        "INSERT INTO folder (id, accountID, name, role, uidValidity, highestUID, backfillBelowUID) "
        "VALUES ('A1/INBOX', 'A1', 'INBOX', 'inbox', " +
        std::string(c.values) + ")");
    auto f = folder("A1/INBOX");
    ASSERT_TRUE(f && *f) << c.values;
    EXPECT_EQ((*f)->uidValidity, c.uid_validity) << c.values;
    EXPECT_EQ((*f)->highestUID, c.highest) << c.values;
    EXPECT_EQ((*f)->backfillBelowUID, c.backfill) << c.values;
  }
}

TEST_F(FolderRows, UnreadableRowsFailWithTheirText) {
  struct Case {
    std::string_view update;
    StoreError::Kind kind;
    std::string_view text;
  };
  // The right type with an unacceptable value (a role, a date one millisecond past the limit) is
  // Invalid; a wrong column type or broken UTF-8 is Sqlite. The index in a message counts columns
  // from 0, so name is 2 and backfillBelowUID is 8.
  const Case cases[] = {
      {"UPDATE folder SET role = 'Inbox'", StoreError::Kind::Invalid,
       "A value in the mail database couldn't be read: folder role Inbox"},
      {"UPDATE folder SET role = ''", StoreError::Kind::Invalid,
       "A value in the mail database couldn't be read: folder role "},
      {"UPDATE folder SET lastSyncedAt = 253402207200001", StoreError::Kind::Invalid,
       "A value in the mail database couldn't be read: date 253402207200001: parameter 'Unix timestamp "
       "milliseconds' with value 253402207200001 is not in the required range of "
       "-377705023201000..=253402207200000"},
      {"UPDATE folder SET name = CAST(x'80' AS TEXT)", StoreError::Kind::Sqlite,
       "The mail database failed: Invalid UTF-8 text at index: 2, name: name"},
      {"UPDATE folder SET uidValidity = 1.5", StoreError::Kind::Sqlite,
       "The mail database failed: Invalid column type Real at index: 4, name: uidValidity"},
      {"UPDATE folder SET historyComplete = 'no'", StoreError::Kind::Sqlite,
       "The mail database failed: Invalid column type Text at index: 7, name: historyComplete"},
      {"UPDATE folder SET backfillBelowUID = x'01'", StoreError::Kind::Sqlite,
       "The mail database failed: Invalid column type Blob at index: 8, name: backfillBelowUID"},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM folder");
    exec(
        "INSERT INTO folder (id, accountID, name, role) VALUES ('A1/a', 'A1', 'a', 'other'), "
        "('A1/b', 'A1', 'b', 'junk')");
    // Only A1/b is damaged; A1/a stays readable, so the failure of the listing comes from one row
    // of two.
    exec(std::string(c.update) + " WHERE id = 'A1/b'");
    // One unreadable row fails the whole listing.
    auto listed = folders("A1");
    ASSERT_FALSE(listed) << c.update;
    EXPECT_EQ(listed.error().kind(), c.kind) << c.update;
    EXPECT_EQ(listed.error().text(), c.text) << c.update;
    // Looking up A1/a by id doesn't read the damaged row, so it still succeeds.
    EXPECT_TRUE(folder("A1/a")) << c.update;
  }
}

// In byte order capitals come before small letters: "A" is 65, "I" 73, "S" 83 and "a" 97, so
// "archive" ends up last. The rows are inserted in another order, and the A2 folder must not
// appear.
TEST_F(FolderRows, AnAccountsFoldersComeInByteOrderOfName) {
  exec(
      "INSERT INTO folder (id, accountID, name, role) VALUES "
      "('A1/archive', 'A1', 'archive', 'other'), ('A1/INBOX', 'A1', 'INBOX', 'inbox'), "
      "('A1/Sent', 'A1', 'Sent', 'sent'), ('A1/Archive', 'A1', 'Archive', 'archive'), "
      "('A2/INBOX', 'A2', 'INBOX', 'inbox')");
  auto listed = folders("A1");
  ASSERT_TRUE(listed) << listed.error().text();
  std::vector<std::string> names;
  for (const auto& f : *listed) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Archive", "INBOX", "Sent", "archive"}));
  // An account without folders, even one that was never added, gives an empty list and no error.
  auto none = folders("A3");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(FolderRows, AQueryWithoutAColumnFailsNamingIt) {
  exec("INSERT INTO folder (id, accountID, name, role) VALUES ('A1/INBOX', 'A1', 'INBOX', 'inbox')");
  auto read = store_->read([](Connection& c) -> StoreResult<Folder> {
    // The query stops at uidValidity, so five columns are read and the sixth, highestUID, is the
    // first one missed.
    auto st = c.prepare("SELECT id, accountID, name, role, uidValidity FROM folder");
    if (!st) return std::unexpected(StoreError(st.error()));
    auto next = rows_next_folder(*st);
    if (!next) return std::unexpected(next.error());
    return **next;
  });
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "The mail database failed: Invalid column name: highestUID");
}

}  // namespace
}  // namespace qm::store
