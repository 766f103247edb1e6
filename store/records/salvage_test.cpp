/*
 * Puts unusable, locked and hand-made "mail.sqlite" files into temporary folders and checks what
 * salvaging makes of them. Each salvage test prepares the files first, calls open_or_salvage or
 * salvage_database on the folder, and then looks both at rows read through the returned store and
 * at the files left under "mail-unopened-" names. open_or_salvage has to judge the file itself,
 * while salvage_database is handed the error, which lets a readable database go through the same
 * copying. The last test checks the column-list helpers on plain lists.
 */
#include "store/records/salvage.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "store/records/test_support.hpp"

namespace qm::store {
namespace {

using testing::count_rows;
using testing::file_bytes;
using testing::insert_account;
using testing::insert_folder;
using testing::run_sql;
using testing::TempFolder;
namespace fs = std::filesystem;

// Binary mode keeps the bytes exact on every platform. The stream closes on return, so the file is
// complete before a store opens it.
void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A failed read is reported with its error text and gives -1, which no COUNT(*) can return, so the
// caller's own comparison fails too.
std::int64_t count(Store& store, std::string_view sql) {
  auto n = store.read([&](Connection& c) { return count_rows(c, sql); });
  EXPECT_TRUE(n) << (n ? "" : n.error().text());
  return n.value_or(-1);
}

// Files in the folder whose names start with "mail-unopened-".
std::vector<std::string> set_aside_files(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    auto name = entry.path().filename().string();
    if (name.starts_with("mail-unopened-")) names.push_back(name);
  }
  // Directory order is unspecified. Sorting puts "x.sqlite" before "x.sqlite-shm" and
  // "x.sqlite-wal", so with one database set aside, element 0 is the database itself.
  std::sort(names.begin(), names.end());
  return names;
}

// A healthy database closed cleanly: its bytes.
std::string healthy_database_bytes() {
  TempFolder folder;
  {
    // The inner scope closes the store before the bytes are read. Closing the last connection
    // makes SQLite fold the "-wal" file into "mail.sqlite", so that one file then holds
    // everything.
    auto store = Store::open(folder.path());
    EXPECT_TRUE(store);
    EXPECT_TRUE((*store)->write([](Connection& c) { return insert_account(c, "acct-1"); }));
  }
  return file_bytes(folder.path() / "mail.sqlite");
}

// Gives the name stamp 20240102T030405 that TakenNamesAreNeverOverwritten occupies beforehand.
core::Instant fixed_time() { return core::instant_from_ms(1704164645000).value(); }  // 2024-01-02T03:04:05Z

TEST(Salvage, UnreadableFilesAreSetAsideAndAFreshDatabaseTakesTheirPlace) {
  const std::string healthy = healthy_database_bytes();
  std::string damaged_first_page = healthy;
  // SQLite's file header is bytes 0 to 99. Overwriting 100 to 299 leaves the file recognisable as
  // a database but ruins the start of the first page's tree, where the schema is kept.
  for (std::size_t i = 100; i < 300; ++i) damaged_first_page[i] = '\xff';
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The cases fail at different depths: the first two lack SQLite's header string, the third ends
  // at byte 60 of the 100-byte header, and the last has a whole header over a broken page.
  const Case cases[] = {
      {"text file", "This is not a database at all.\n"},
      {"garbage header", std::string(8192, '\x5a')},
      {"truncated", healthy.substr(0, 60)},
      {"damaged first page", damaged_first_page},
  };
  for (const auto& c : cases) {
    for (bool with_wal : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (with_wal ? " with -wal" : ""));
      TempFolder folder;
      write_file(folder.path() / "mail.sqlite", c.bytes);
      if (with_wal) {
        write_file(folder.path() / "mail.sqlite-wal", "wal bytes");
        write_file(folder.path() / "mail.sqlite-shm", "shm bytes");
      }
      auto store = open_or_salvage(folder.path());
      ASSERT_TRUE(store) << store.error().text();
      // Five templates are the starter rows of a new database. The damaged-first-page bytes come
      // from a database holding acct-1, so zero accounts shows that the old file is not in use.
      EXPECT_EQ(count(**store, "SELECT COUNT(*) FROM mailTemplate"), 5);
      EXPECT_EQ(count(**store, "SELECT COUNT(*) FROM account"), 0);
      const auto aside = set_aside_files(folder.path());
      ASSERT_FALSE(aside.empty());
      EXPECT_EQ(file_bytes(folder.path() / aside[0]), c.bytes);
      if (with_wal) {
        // The suffix goes after the complete new name, because SQLite finds a database's
        // companions by appending "-wal" and "-shm" to its file name. The set stays usable
        // together.
        ASSERT_EQ(aside.size(), 3u);
        EXPECT_EQ(file_bytes(folder.path() / (aside[0] + "-wal")), "wal bytes");
        // The "-shm" file is only an index SQLite rebuilds from the "-wal" file; it moves along.
        EXPECT_TRUE(fs::exists(folder.path() / (aside[0] + "-shm")));
      } else {
        // A header that names WAL mode makes SQLite create empty companions; they move too.
        EXPECT_LE(aside.size(), 3u);
      }
    }
  }
}

// Both failures say nothing about damage, so the file must keep its name and the caller must get
// the error.
TEST(Salvage, NewerOrLockedDatabaseIsNeverRenamed) {
  {
    TempFolder folder;
    {
      auto c = Connection::open((folder.path() / "mail.sqlite").string(), Store::writer_flags);
      ASSERT_TRUE(c);
      // 999 stands for a schema version above the program's own. The connection closes at the end
      // of this scope, so the refusal below comes from the version and not from a lock.
      ASSERT_TRUE((*c)->execute("CREATE TABLE t (x); PRAGMA user_version = 999"));
    }
    auto store = open_or_salvage(folder.path());
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error(), StoreError::newer_version());
    EXPECT_TRUE(set_aside_files(folder.path()).empty());
  }
  {
    TempFolder folder;
    // `holder` lives until the end of the block, so its lock is still held while open_or_salvage
    // runs.
    auto holder = Connection::open((folder.path() / "mail.sqlite").string(), Store::writer_flags);
    ASSERT_TRUE(holder);
    ASSERT_TRUE((*holder)->execute("CREATE TABLE t (x); PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; "
                                   "INSERT INTO t VALUES (1)"));
    auto store = open_or_salvage(folder.path());
    ASSERT_FALSE(store);
    // Only the class of the error matters here: a lock must not count as an unreadable database,
    // or a file in use would be renamed.
    EXPECT_FALSE(is_unreadable_database(store.error())) << store.error().text();
    EXPECT_TRUE(set_aside_files(folder.path()).empty());
  }
}

TEST(Salvage, TakenNamesAreNeverOverwritten) {
  TempFolder folder;
  const auto& dir = folder.path();
  write_file(dir / "mail-unopened-20240102T030405.sqlite", "first");
  // Only a companion holds the "-2" name, yet that name counts as taken: a database moved there
  // would be paired with a "-wal" file that belongs to other data. The next free name is therefore
  // "-3".
  write_file(dir / "mail-unopened-20240102T030405-2.sqlite-wal", "second's wal");
  write_file(dir / "mail.sqlite", "not a database");
  auto store = salvage_database(dir, StoreError(SqliteError{SQLITE_NOTADB, SQLITE_NOTADB, ""}), fixed_time());
  ASSERT_TRUE(store) << store.error().text();
  EXPECT_EQ(file_bytes(dir / "mail-unopened-20240102T030405.sqlite"), "first");
  EXPECT_EQ(file_bytes(dir / "mail-unopened-20240102T030405-2.sqlite-wal"), "second's wal");
  EXPECT_FALSE(fs::exists(dir / "mail-unopened-20240102T030405-2.sqlite"));
  EXPECT_EQ(file_bytes(dir / "mail-unopened-20240102T030405-3.sqlite"), "not a database");
}

// A readable old database, to show what is carried over and what is left to sync.
TEST(Salvage, SettingsAndDraftAttachmentsAreCopiedMailIsNot) {
  // The live store works in `folder`; salvage runs on the snapshot of its three files in `copy`.
  TempFolder folder;
  TempFolder copy;
  {
    auto old = Store::open(folder.path());
    ASSERT_TRUE(old);
    ASSERT_TRUE((*old)->write([](Connection& c) -> StoreResult<void> {
      if (auto r = insert_account(c, "acct-1"); !r) return r;
      if (auto r = insert_folder(c, "f-1", "acct-1", "inbox"); !r) return r;
      if (auto r = run_sql(c, "INSERT INTO identity VALUES ('id-1', 'acct-1', '{}')"); !r) return r;
      if (auto r = run_sql(c,
                           "INSERT INTO draft (id, accountID, state, sendAt, updatedAt, payload) "
                           "VALUES ('d-1', 'acct-1', 'editing', NULL, 5, '{}')");
          !r)
        return r;
      // A zero byte and 0xff show that the blob is copied as bytes, not as text. The three values
      // are the x'00ff07' looked up below.
      const std::byte bytes[] = {std::byte{0}, std::byte{0xff}, std::byte{7}};
      auto st = c.prepare("INSERT INTO draftAttachment VALUES ('d-1', 'a-1', ?)");
      if (!st) return std::unexpected(StoreError(st.error()));
      if (auto b = st->bind_blob(1, bytes); !b) return std::unexpected(StoreError(b.error()));
      if (auto r = st->run(); !r) return std::unexpected(StoreError(r.error()));
      // A new database starts with five templates, so the zero expected at the end shows that an
      // old table replaces the starters even when it is empty.
      return run_sql(c, "DELETE FROM mailTemplate");
    }));
    // Copied while the store is open: the rows are still only in the -wal file.
    for (auto suffix : {"", "-wal", "-shm"})
      fs::copy_file(folder.path() / (std::string("mail.sqlite") + suffix),
                    copy.path() / (std::string("mail.sqlite") + suffix));
  }
  // Without the "-wal" file the snapshot would lack the rows, and the checks below would not show
  // that salvage reads them from there.
  ASSERT_TRUE(fs::exists(copy.path() / "mail.sqlite-wal"));
  auto store = salvage_database(copy.path(), StoreError(SqliteError{SQLITE_CORRUPT, SQLITE_CORRUPT, ""}));
  ASSERT_TRUE(store) << store.error().text();
  EXPECT_EQ(count(**store, "SELECT COUNT(*) FROM account WHERE id = 'acct-1'"), 1);
  EXPECT_EQ(count(**store, "SELECT COUNT(*) FROM identity WHERE id = 'id-1'"), 1);
  EXPECT_EQ(count(**store, "SELECT COUNT(*) FROM draft WHERE id = 'd-1'"), 1);
  EXPECT_EQ(count(**store, "SELECT COUNT(*) FROM draftAttachment WHERE data = x'00ff07'"), 1);
  // The old database did hold folder f-1; folders are left for the next sync.
  EXPECT_EQ(count(**store, "SELECT COUNT(*) FROM folder"), 0);
  EXPECT_EQ(count(**store, "SELECT COUNT(*) FROM mailTemplate"), 0);
}

// Old tables made by hand: one row with a text that is not UTF-8, a missing column, an
// extra column, and a row whose account is gone.
TEST(Salvage, RowsAreSkippedOneByOneAndColumnsMatchedByName) {
  TempFolder folder;
  {
    // A bare Connection creates no schema, so the tables can differ from the current ones.
    auto c = Connection::open((folder.path() / "mail.sqlite").string(), Store::writer_flags);
    ASSERT_TRUE(c);
    // x'fffe' is not valid UTF-8, so row b is dropped while a and c on either side of it survive.
    // The account table lacks `color` and has an extra `legacy`; replyReminder lacks `fired`.
    ASSERT_TRUE((*c)->execute(
        "CREATE TABLE account (id TEXT PRIMARY KEY, name TEXT, address TEXT, colorIndex INTEGER, "
        "configuration TEXT, createdAt INTEGER, legacy TEXT);"
        "INSERT INTO account VALUES ('a', 'A', 'a@x.org', 1, '{}', 1, 'old');"
        "INSERT INTO account VALUES ('b', CAST(x'fffe' AS TEXT), 'b@x.org', 2, '{}', 2, 'old');"
        "INSERT INTO account VALUES ('c', 'C', 'c@x.org', 3, '{}', 3, 'old');"
        "CREATE TABLE replyReminder (messageID TEXT, accountID TEXT, subject TEXT, sentAt INTEGER, dueAt INTEGER);"
        "INSERT INTO replyReminder VALUES ('m1', 'a', 'Hi', 1, 2);"
        "INSERT INTO replyReminder VALUES ('m2', 'gone', 'Hi', 1, 2);"));
  }
  auto store = salvage_database(folder.path(), StoreError(SqliteError{SQLITE_CORRUPT, SQLITE_CORRUPT, ""}));
  ASSERT_TRUE(store) << store.error().text();
  EXPECT_EQ(count(**store, "SELECT COUNT(*) FROM account WHERE id IN ('a', 'c') AND color IS NULL"), 2);
  EXPECT_EQ(count(**store, "SELECT COUNT(*) FROM account"), 2);
  // The old table has no `fired`, so the 0 is supplied on the new side.
  EXPECT_EQ(count(**store, "SELECT COUNT(*) FROM replyReminder WHERE messageID = 'm1' AND fired = 0"), 1);
  // m2 names the account 'gone', which has no row, so only m1 arrives.
  EXPECT_EQ(count(**store, "SELECT COUNT(*) FROM replyReminder"), 1);
  EXPECT_EQ(count(**store, "SELECT COUNT(*) FROM mailTemplate"), 5);  // no old table: starters stay
}

TEST(Salvage, ColumnListHelpers) {
  // The result follows the first list's order, not the second's, and "ID" beside "id" adds no
  // second entry.
  EXPECT_EQ(retain_matching_columns({"id", "name", "color"}, {"color", "ID", "id", "legacy"}),
            (std::vector<std::string>{"id", "color"}));
  // Quoting lets a column whose name is also an SQL keyword, such as query, stand in a statement.
  EXPECT_EQ(quote_column_names({"query", "id"}), (std::vector<std::string>{"\"query\"", "\"id\""}));
}

}  // namespace
}  // namespace qm::store
