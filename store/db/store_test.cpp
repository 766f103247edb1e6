/*
 * Exercises the store on real SQLite files in temporary folders and on an in-memory database. Most
 * tests open a store, pass a lambda to read or write, then check the outcome from another side:
 * row counts, the raw bytes of the file, the connection handle or the number of idle readers. A
 * new database has five rows in mailTemplate, so a deletion that should have been undone shows as
 * a count other than 5. Failures are provoked with a second connection holding the write lock,
 * with files that don't fit, and with an SQLite authorizer that denies chosen transaction
 * statements.
 */
#include "store/db/store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <set>
#include <thread>

#include "store/db/query_store.hpp"
#include "store/db/schema.hpp"
#include "store/db/test_support.hpp"

namespace qm::store {
namespace {

using testing::count_rows;
using testing::file_bytes;
using testing::run_sql;
using testing::TempFolder;

// A failed open is recorded as a test failure and gives null, so a test that goes on to use the
// store asserts on the pointer first.
std::shared_ptr<Store> open_store(const std::filesystem::path& folder) {
  auto opened = Store::open(folder);
  EXPECT_TRUE(opened) << (opened ? "" : opened.error().text());
  return opened ? *opened : nullptr;
}

std::int64_t read_count(Store& store, std::string_view sql) {
  auto n = store.read([&](Connection& c) { return count_rows(c, sql); });
  EXPECT_TRUE(n) << (n ? "" : n.error().text());
  return n.value_or(-1);
}

// A database file made by hand, as another program would leave it.
void make_raw_database(const std::filesystem::path& path, std::string_view sql) {
  // The connection bypasses Store, so the file gets neither its set-up nor its schema. It closes
  // on return, before callers read the file's bytes. An ASSERT here leaves only this helper; the
  // calling test carries on.
  auto c = Connection::open(path.string(), Store::writer_flags);
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->execute(sql));
}

TEST(Store, OpenCreatesTheFolderAndAFileInWalMode) {
  TempFolder temp;
  // Two levels are missing, so the open has to create the parent folder as well.
  const auto folder = temp.path() / "new" / "data";
  auto store = open_store(folder);
  ASSERT_TRUE(store);
  EXPECT_EQ(*store->path(), folder / "mail.sqlite");
  // SQLite normally removes the "-wal" and "-shm" files when the last connection closes, so they
  // are looked for while the store is open.
  for (const char* name : {"mail.sqlite", "mail.sqlite-wal", "mail.sqlite-shm"})
    EXPECT_TRUE(std::filesystem::exists(folder / name)) << name;
  auto settings = store->read([](Connection& c) -> StoreResult<std::string> {
    std::string out;
    for (const char* pragma : {"PRAGMA journal_mode", "PRAGMA foreign_keys", "PRAGMA temp_store", "PRAGMA query_only",
                               "PRAGMA busy_timeout", "PRAGMA user_version"}) {
      auto st = c.prepare(pragma);
      if (!st || !st->step()) return std::unexpected(StoreError::invalid(pragma));
      auto text = sqlite3_column_text(st->handle(), 0);
      // The text belongs to the statement and dies with its next step or its end, so it is copied
      // at once.
      out += std::string(reinterpret_cast<const char*>(text)) + " ";
    }
    return out;
  });
  ASSERT_TRUE(settings) << settings.error().text();
  EXPECT_EQ(*settings, "wal 1 2 1 5000 " + std::to_string(schema_version) + " ");
  // "synchronous" and "wal_autocheckpoint" belong to a connection, not to the file, so they are
  // asked for through write, which runs on the writer.
  auto synchronous = store->write([](Connection& c) { return count_rows(c, "PRAGMA synchronous"); });
  ASSERT_TRUE(synchronous);
  EXPECT_EQ(*synchronous, 1);  // NORMAL
  auto checkpoint = store->write([](Connection& c) { return count_rows(c, "PRAGMA wal_autocheckpoint"); });
  ASSERT_TRUE(checkpoint);
  EXPECT_EQ(*checkpoint, Store::wal_checkpoint_pages);
  EXPECT_EQ(store->attachments_folder(), folder / "Attachments");
}

// The mail is the user's alone: a new folder and one an older copy left open to everyone
// (folder 0755, files 0644, as a umask of 022 makes them) both end up closed to others.
TEST(Store, TheDataFolderAndItsFilesAreTheUsersAlone) {
  namespace fs = std::filesystem;
  // symlink_status looks at the entry itself, so a link would report its own mode and not its
  // target's.
  auto mode = [](const fs::path& p) { return static_cast<unsigned>(fs::symlink_status(p).permissions() & fs::perms::mask); };
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "an existing open folder" : "a new folder");
    TempFolder temp;
    const auto folder = temp.path() / "data";
    if (existing) {
      { auto first = open_store(folder); }
      // A plain file, a nested folder and a link join the database files, so each rule of the
      // tightening has an entry to act on.
      std::ofstream(folder / "reader.json") << "{}";
      fs::create_directories(folder / "Attachments" / "x");
      fs::create_symlink(temp.path(), folder / "elsewhere");
      // The store above is closed by now and may have taken its "-wal" and "-shm" files with it,
      // hence the test for existence.
      for (const char* name : {"mail.sqlite", "mail.sqlite-wal", "mail.sqlite-shm", "reader.json"})
        if (fs::exists(folder / name)) fs::permissions(folder / name, static_cast<fs::perms>(0644));
      fs::permissions(folder / "Attachments", static_cast<fs::perms>(0755));
      fs::permissions(folder, static_cast<fs::perms>(0755));
      // The link "elsewhere" points to this folder. If the tightening followed links, the mode set
      // here would change from 0755 to 0700.
      fs::permissions(temp.path(), static_cast<fs::perms>(0755));
    }
    auto store = open_store(folder);
    ASSERT_TRUE(store);
    // Writing puts pages in the log, so all three database files exist when their modes are read.
    ASSERT_TRUE(store->write([](Connection& c) { return run_sql(c, "CREATE TABLE kept (x)"); }));
    EXPECT_EQ(mode(folder), 0700u);
    for (const char* name : {"mail.sqlite", "mail.sqlite-wal", "mail.sqlite-shm"}) EXPECT_EQ(mode(folder / name), 0600u) << name;
    if (existing) {
      EXPECT_EQ(mode(folder / "reader.json"), 0600u);
      EXPECT_EQ(mode(folder / "Attachments"), 0700u);
      EXPECT_EQ(mode(temp.path()), 0755u);  // a link's target is not the data folder's
    }
  }
}

TEST(Store, ReopeningChangesNothingAndDoesNotReseedTemplates) {
  TempFolder temp;
  {
    auto store = open_store(temp.path());
    ASSERT_TRUE(store);
    // An emptied table separates seeding when the schema is created from seeding at each open: the
    // latter would bring the rows back.
    ASSERT_TRUE(store->write([](Connection& c) { return run_sql(c, "DELETE FROM mailTemplate"); }));
  }
  // The block has closed the store, and closing the last connection copies the log into the file,
  // so these bytes hold the whole state.
  const std::string before = file_bytes(temp.path() / "mail.sqlite");
  {
    auto store = open_store(temp.path());
    ASSERT_TRUE(store);
    EXPECT_EQ(read_count(*store, "SELECT COUNT(*) FROM mailTemplate"), 0);
    EXPECT_EQ(read_count(*store, "PRAGMA user_version"), schema_version);
  }
  // Comparing inside EXPECT_TRUE keeps a failure from printing two whole binary files.
  EXPECT_TRUE(file_bytes(temp.path() / "mail.sqlite") == before) << "the file changed";
}

TEST(Store, NewerFileIsRefusedAndLeftUntouched) {
  TempFolder temp;
  const auto path = temp.path() / "mail.sqlite";
  // One above the current version is the smallest number that counts as newer.
  make_raw_database(path, "CREATE TABLE future (x); INSERT INTO future VALUES (1); PRAGMA user_version = " +
                              std::to_string(schema_version + 1) + ";");
  const std::string before = file_bytes(path);
  auto opened = Store::open(temp.path());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), StoreError::Kind::NewerVersion);
  EXPECT_EQ(read_failure_text(opened.error()),
            "The mail database couldn't be read: A newer version of Quillmarch has used this mail database.");
  // Switching to WAL mode rewrites bytes in the file's header, so equal bytes also show that the
  // refusal came before that step.
  EXPECT_TRUE(file_bytes(path) == before) << "the file changed";
  EXPECT_FALSE(std::filesystem::exists(temp.path() / "mail.sqlite-wal"));
}

TEST(Store, AFileThatIsNotADatabaseIsReportedAsSuch) {
  TempFolder temp;
  {
    std::ofstream out(temp.path() / "mail.sqlite");
    // The text stands where SQLite expects its 100-byte header, and the padding makes the file
    // longer than that. The wrong header is what yields SQLITE_NOTADB.
    out << "these are notes, not a database\n" << std::string(4096, 'x');
  }
  auto opened = Store::open(temp.path());
  ASSERT_FALSE(opened);
  EXPECT_TRUE(is_unreadable_database(opened.error()));
  EXPECT_EQ(opened.error().text(), "The mail database failed: file is not a database");
}

TEST(Store, FolderThatCannotBeCreatedIsAFileError) {
  TempFolder temp;
  { std::ofstream(temp.path() / "occupied") << "x"; }
  // "occupied" is a plain file, so no folder can be made below it. The error is of kind Io because
  // the folder is made before SQLite is asked to open anything.
  auto opened = Store::open(temp.path() / "occupied" / "data");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), StoreError::Kind::Io);
  EXPECT_EQ(opened.error().text(), "A file beside the mail database failed: Not a directory");
}

// Slow by nature: the store must wait out its whole busy timeout before it gives up.
TEST(Store, ALockedDatabaseFailsAfterTheBusyTimeout) {
  TempFolder temp;
  auto store = open_store(temp.path());
  ASSERT_TRUE(store);
  auto other = Connection::open((temp.path() / "mail.sqlite").string(), Store::writer_flags);
  ASSERT_TRUE(other);
  // BEGIN IMMEDIATE takes the database's write lock at once, without changing anything, and holds
  // it until the ROLLBACK below.
  ASSERT_TRUE((*other)->execute("BEGIN IMMEDIATE"));
  const auto started = std::chrono::steady_clock::now();
  auto written = store->write([](Connection& c) { return run_sql(c, "DELETE FROM mailTemplate"); });
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(written);
  EXPECT_EQ(read_failure_text(written.error()),
            "The mail database couldn't be read: The mail database failed: database is locked");
  // The bound lies 500 ms under the busy timeout of 5000 ms, which leaves room for coarse timers
  // but still rules out an immediate failure.
  EXPECT_GE(waited, std::chrono::milliseconds(4500));
  // Reads don't wait for the other process's write transaction.
  EXPECT_EQ(read_count(*store, "SELECT COUNT(*) FROM mailTemplate"), 5);
  ASSERT_TRUE((*other)->execute("ROLLBACK"));
  // With the lock gone the same store writes again, so a BEGIN that timed out leaves the writer
  // usable.
  EXPECT_TRUE(store->write([](Connection& c) { return run_sql(c, "DELETE FROM mailTemplate"); }));
}

TEST(Store, ParallelReadsUseSeparateConnectionsAndFourStayIdle) {
  TempFolder temp;
  auto store = open_store(temp.path());
  ASSERT_TRUE(store);
  // One more than max_idle_readers, so one connection is over the limit when the reads end.
  constexpr int readers = 5;
  std::mutex mutex;
  std::condition_variable all_in;
  int inside = 0;
  std::set<sqlite3*> handles;
  bool overlapped = true;
  std::vector<std::thread> threads;
  for (int i = 0; i < readers; ++i)
    threads.emplace_back([&] {
      auto r = store->read([&](Connection& c) -> StoreResult<void> {
        // The mutex guards `handles`, `inside` and `overlapped`. wait_for releases it while
        // waiting, which lets the other reads in. If the store ran reads one after another, the 20
        // seconds would run out and clear `overlapped` instead of hanging the test.
        std::unique_lock lock(mutex);
        handles.insert(c.handle());
        ++inside;
        all_in.notify_all();
        // Every read holds its connection until all five are inside at once.
        if (!all_in.wait_for(lock, std::chrono::seconds(20), [&] { return inside == readers; })) overlapped = false;
        return {};
      });
      EXPECT_TRUE(r);
    });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(overlapped);
  EXPECT_EQ(handles.size(), 5u);
  // Five connections come back one by one; the last finds four idle and is closed.
  EXPECT_EQ(store->idle_read_connections(), 4u);
  // The next read takes an idle connection instead of opening one.
  sqlite3* reused = nullptr;
  ASSERT_TRUE(store->read([&](Connection& c) -> StoreResult<void> {
    reused = c.handle();
    return {};
  }));
  // The count can't tell reuse from a new connection, because the limit holds it at 4 in both
  // cases, so the handle is compared.
  EXPECT_TRUE(handles.contains(reused));
  EXPECT_EQ(store->idle_read_connections(), 4u);
}

TEST(Store, ReadsAreReadOnlyAndAFailedReadKeepsItsConnection) {
  TempFolder temp;
  auto store = open_store(temp.path());
  ASSERT_TRUE(store);
  sqlite3* first = nullptr;
  auto refused = store->read([&](Connection& c) {
    first = c.handle();
    // The read connection is opened read-write; it is "query_only" that makes SQLite refuse this
    // statement.
    return run_sql(c, "DELETE FROM mailTemplate");
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "The mail database failed: attempt to write a readonly database");
  EXPECT_EQ(store->idle_read_connections(), 1u);
  auto own_error =
      store->read([](Connection&) -> StoreResult<int> { return std::unexpected(StoreError::invalid("x")); });
  // An error made by the operation itself comes back unchanged, with no wrapping by read.
  EXPECT_EQ(own_error, (StoreResult<int>(std::unexpected(StoreError::invalid("x")))));
  sqlite3* second = nullptr;
  ASSERT_TRUE(store->read([&](Connection& c) -> StoreResult<void> {
    second = c.handle();
    return {};
  }));
  // Both reads before this one failed, yet the same connection is handed out again: a failed
  // operation doesn't cost the pool its connection.
  EXPECT_EQ(first, second);
  EXPECT_EQ(read_count(*store, "SELECT COUNT(*) FROM mailTemplate"), 5);
}

// A query process's store: one connection to a current file, reads only, the file untouched;
// a file of another version goes the way of a full open (upgraded, or refused untouched).
TEST(Store, AStoreForQueriesReadsOnOneConnectionAndWritesNothing) {
  TempFolder temp;
  {
    auto store = open_store(temp.path());
    ASSERT_TRUE(store);
    // Leaves two rows, so the count of 2 below can't come from a newly seeded database.
    ASSERT_TRUE(store->write([](Connection& c) { return run_sql(c, "DELETE FROM mailTemplate WHERE rowid > 2"); }));
  }
  const std::string before = file_bytes(temp.path() / "mail.sqlite");
  {
    auto opened = open_store_for_queries(temp.path(), 512);
    ASSERT_TRUE(opened) << opened.error().text();
    Store& store = **opened;
    EXPECT_EQ(read_count(store, "SELECT COUNT(*) FROM mailTemplate"), 2);
    // SQLite reports a cache size given in KiB as a negative number, so 512 KiB reads back as
    // -512.
    EXPECT_EQ(read_count(store, "PRAGMA cache_size"), -512);
    EXPECT_EQ(store.idle_read_connections(), 0u) << "no second connection";
    // Both calls have run before the loop body starts. The write is refused like the read because
    // the store's single connection is read-only for both.
    for (auto refused : {store.read([](Connection& c) { return run_sql(c, "DELETE FROM mailTemplate"); }),
                         store.write([](Connection& c) { return run_sql(c, "DELETE FROM mailTemplate"); })}) {
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().text(), "The mail database failed: attempt to write a readonly database");
    }
    EXPECT_EQ(read_count(store, "SELECT COUNT(*) FROM mailTemplate"), 2);
  }
  EXPECT_TRUE(file_bytes(temp.path() / "mail.sqlite") == before) << "the file changed";

  TempFolder missing;
  EXPECT_FALSE(open_store_for_queries(missing.path(), 512));
  // Asking for a store for queries in an empty folder fails and must not leave a new database
  // behind.
  EXPECT_FALSE(std::filesystem::exists(missing.path() / "mail.sqlite"));

  TempFolder older;
  {
    auto writer = Connection::open((older.path() / "mail.sqlite").string(), Store::writer_flags);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(configure_connection(**writer));
    // Builds a file exactly one version behind, through a plain connection that closes at the end
    // of this block.
    ASSERT_TRUE(create_schema_up_to(**writer, schema_version - 1));
  }
  {
    auto opened = open_store_for_queries(older.path(), 512);
    ASSERT_TRUE(opened) << opened.error().text();
    // The version has moved up by one and the journal mode below is the one Store::open sets, so
    // the file went through a full open.
    EXPECT_EQ(read_count(**opened, "PRAGMA user_version"), schema_version);
    auto mode = (*opened)->read([](Connection& c) -> StoreResult<std::string> {
      auto text = c.query_text("PRAGMA journal_mode");
      if (!text) return std::unexpected(StoreError(text.error()));
      return *text;
    });
    EXPECT_EQ(mode.value_or(""), "wal");
  }

  TempFolder newer;
  const auto path = newer.path() / "mail.sqlite";
  make_raw_database(path, "CREATE TABLE future (x); PRAGMA user_version = " + std::to_string(schema_version + 1) + ";");
  const std::string future = file_bytes(path);
  auto refused = open_store_for_queries(newer.path(), 512);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), StoreError::Kind::NewerVersion);
  EXPECT_TRUE(file_bytes(path) == future) << "the file changed";
}

TEST(Store, ReadConnectionsTakeThePageCacheSetBeforeTheyOpen) {
  TempFolder temp;
  auto store = open_store(temp.path());
  ASSERT_TRUE(store);
  // Reports the cache of whichever connection read hands out, which is the idle one if there is
  // one. On failure it gives 0, which matches none of the negative sizes expected.
  auto cache_of_next_read = [&] {
    auto size = store->read([](Connection& c) -> StoreResult<std::int64_t> {
      auto v = c.query_int64("PRAGMA cache_size");
      if (!v) return std::unexpected(StoreError(v.error()));
      return *v;
    });
    EXPECT_TRUE(size) << size.error().text();
    return size.value_or(0);
  };
  EXPECT_EQ(cache_of_next_read(), -Store::reader_cache_kib);
  // The pooled connection keeps its size; one opened after the change takes the new one.
  store->set_reader_cache_kib(1024);
  EXPECT_EQ(cache_of_next_read(), -Store::reader_cache_kib);
  // This connection is opened directly and never joins the pool, so the idle one can't be handed
  // out in its place.
  auto fresh = store->open_read_connection();
  ASSERT_TRUE(fresh) << fresh.error().text();
  EXPECT_EQ((*fresh)->query_int64("PRAGMA cache_size"), -1024);
}

// SQLite calls this while it prepares a statement. For transaction control the action is
// SQLITE_TRANSACTION and `what` is the word BEGIN, COMMIT or ROLLBACK; a word in the set is
// denied, which fails the statement with "not authorized". `refused` is the pointer given to
// sqlite3_set_authorizer, so the set must live as long as the callback can run.
int refuse_transaction_control(void* refused, int action, const char* what, const char*, const char*, const char*) {
  if (action != SQLITE_TRANSACTION || !what) return SQLITE_OK;
  const std::string_view word(what);
  const auto* list = static_cast<const std::set<std::string>*>(refused);
  return list->contains(std::string(word)) ? SQLITE_DENY : SQLITE_OK;
}

// A read connection that cannot leave its transaction (its ROLLBACK refused) is closed, not
// pooled; one whose BEGIN fails is the read's result and is closed too. Reads after either
// get a fresh connection.
TEST(Store, ReadConnectionsThatCannotEndOrBeginTheirTransactionAreNotPooled) {
  TempFolder temp;
  auto store = open_store(temp.path());
  ASSERT_TRUE(store);
  const std::set<std::string> rollback{"ROLLBACK"};
  const std::set<std::string> begin{"BEGIN"};
  // The read still succeeds: ReadLease rolls back in its destructor, after the result has been
  // made. Only the pool's count shows that the connection was dropped.
  ASSERT_TRUE(store->read([&](Connection& c) -> StoreResult<void> {
    sqlite3_set_authorizer(c.handle(), refuse_transaction_control, const_cast<std::set<std::string>*>(&rollback));
    return {};
  }));
  EXPECT_EQ(store->idle_read_connections(), 0u) << "the connection still in its transaction was pooled";

  // This one ends its read normally, then refuses its next BEGIN. It is a new connection (the
  // pool was empty); the stuck one, still in its transaction, would have failed this BEGIN.
  // Its handle is not compared with the closed one's: the allocator may hand out the address
  // again.
  ASSERT_TRUE(store->read([&](Connection& c) -> StoreResult<void> {
    sqlite3_set_authorizer(c.handle(), refuse_transaction_control, const_cast<std::set<std::string>*>(&begin));
    return {};
  }));
  // ROLLBACK is allowed on this one, so it returns to the pool with its authorizer still in place,
  // ready to fail the next BEGIN.
  EXPECT_EQ(store->idle_read_connections(), 1u);
  bool ran = false;
  auto refused = store->read([&](Connection&) -> StoreResult<void> {
    ran = true;
    return {};
  });
  ASSERT_FALSE(refused);
  // read returns at the failed BEGIN, before it calls the operation.
  EXPECT_FALSE(ran);
  EXPECT_EQ(refused.error().text(), "The mail database failed: not authorized");
  EXPECT_EQ(store->idle_read_connections(), 0u) << "the connection whose BEGIN failed was pooled";

  EXPECT_EQ(read_count(*store, "SELECT COUNT(*) FROM mailTemplate"), 5);
  // The replacement connection carries no authorizer, so it ends its read normally and is pooled.
  EXPECT_EQ(store->idle_read_connections(), 1u);
}

TEST(Store, AFailedWriteLeavesNoTrace) {
  TempFolder temp;
  auto store = open_store(temp.path());
  ASSERT_TRUE(store);
  // Two changes to different tables go through before the operation gives up, and both must be
  // gone afterwards.
  auto failed = store->write([](Connection& c) -> StoreResult<void> {
    if (auto r = run_sql(c, "DELETE FROM mailTemplate"); !r) return r;
    if (auto r = run_sql(c, "INSERT INTO blockedSender (address, createdAt) VALUES ('x@example.com', 1)"); !r) return r;
    return std::unexpected(StoreError::invalid("the operation gave up"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "A value in the mail database couldn't be read: the operation gave up");
  EXPECT_EQ(read_count(*store, "SELECT COUNT(*) FROM mailTemplate"), 5);
  EXPECT_EQ(read_count(*store, "SELECT COUNT(*) FROM blockedSender"), 0);
  // A statement that fails inside the operation rolls back the earlier ones too.
  auto constraint = store->write([](Connection& c) -> StoreResult<void> {
    if (auto r = run_sql(c, "DELETE FROM mailTemplate"); !r) return r;
    // By default SQLite undoes only the statement that breaks a constraint and keeps the
    // transaction open. The five rows are back only because the store rolls back the DELETE as
    // well.
    return run_sql(c, "INSERT INTO mailTemplate (id, payload) VALUES ('x', NULL)");
  });
  ASSERT_FALSE(constraint);
  EXPECT_EQ(constraint.error().text(), "The mail database failed: NOT NULL constraint failed: mailTemplate.payload");
  EXPECT_EQ(read_count(*store, "SELECT COUNT(*) FROM mailTemplate"), 5);
  // The counterpart: an operation that succeeds hands its value through write, and its deletion
  // stays.
  auto value = store->write([](Connection& c) -> StoreResult<int> {
    if (auto r = run_sql(c, "DELETE FROM mailTemplate"); !r) return std::unexpected(r.error());
    return 42;
  });
  EXPECT_EQ(value, StoreResult<int>(42));
  EXPECT_EQ(read_count(*store, "SELECT COUNT(*) FROM mailTemplate"), 0);
}

TEST(Store, AWriterThatCannotRollBackIsReplacedAndNothingOfTheWriteRemains) {
  // In the first case the operation fails, so only ROLLBACK is tried. In the second it succeeds,
  // COMMIT is refused, and the ROLLBACK that follows is refused too.
  struct Case {
    const char* name;
    std::set<std::string> refused;
    bool operation_succeeds;
  };
  const Case cases[] = {
      {"operation fails, ROLLBACK refused", {"ROLLBACK"}, false},
      {"COMMIT and ROLLBACK refused", {"COMMIT", "ROLLBACK"}, true},
  };
  for (const auto& c : cases) {
    TempFolder temp;
    auto store = open_store(temp.path());
    ASSERT_TRUE(store);
    sqlite3* before = nullptr;
    auto failed = store->write([&](Connection& conn) -> StoreResult<void> {
      before = conn.handle();
      // Set inside the operation, after BEGIN has run, so only the end of this transaction is
      // affected. The authorizer belongs to this connection, and its replacement starts without
      // one.
      sqlite3_set_authorizer(conn.handle(), refuse_transaction_control, const_cast<std::set<std::string>*>(&c.refused));
      if (auto r = run_sql(conn, "INSERT INTO blockedSender (address, createdAt) VALUES ('x@example.com', 1)"); !r)
        return r;
      if (c.operation_succeeds) return {};
      return std::unexpected(StoreError::invalid("no"));
    });
    ASSERT_FALSE(failed) << c.name;
    sqlite3* after = nullptr;
    auto next = store->write([&](Connection& conn) -> StoreResult<void> {
      after = conn.handle();
      return run_sql(conn, "INSERT INTO blockedSender (address, createdAt) VALUES ('y@example.com', 2)");
    });
    EXPECT_TRUE(next) << c.name << ": " << (next ? "" : next.error().text());
    EXPECT_NE(before, after) << c.name;
    // SQLite discards an open transaction when its connection closes, so the row for x goes with
    // the old writer and y's is the only one left.
    EXPECT_EQ(read_count(*store, "SELECT COUNT(*) FROM blockedSender WHERE address = 'x@example.com'"), 0) << c.name;
    EXPECT_EQ(read_count(*store, "SELECT COUNT(*) FROM blockedSender"), 1) << c.name;
  }
}

TEST(Store, AStatementLeftRunningDoesNotStopTheCommit) {
  TempFolder temp;
  auto store = open_store(temp.path());
  ASSERT_TRUE(store);
  // Lives outside the operation, so the statement moved into it is still unfinished when write
  // goes on to COMMIT.
  std::optional<Statement> left_running;
  auto written = store->write([&](Connection& c) -> StoreResult<void> {
    // RETURNING makes the first step stop at a row, which leaves the INSERT unfinished. SQLite
    // refuses a COMMIT while a writing statement is still running, so the store has to deal with
    // it first.
    auto st = c.prepare("INSERT INTO blockedSender (address, createdAt) VALUES ('x@example.com', 1) RETURNING address");
    if (!st) return std::unexpected(StoreError(st.error()));
    if (auto row = st->step(); !row || !*row) return std::unexpected(StoreError::invalid("no row"));
    left_running.emplace(std::move(*st));
    return {};
  });
  EXPECT_TRUE(written) << (written ? "" : written.error().text());
  EXPECT_EQ(read_count(*store, "SELECT COUNT(*) FROM blockedSender"), 1);
  // The leftover statement is dropped, and the write after it shows that the writer still works.
  left_running.reset();
  EXPECT_TRUE(store->write([](Connection& c) { return run_sql(c, "DELETE FROM blockedSender"); }));
}

TEST(Store, InMemoryStoreReadsThroughItsWriter) {
  auto opened = Store::open_in_memory();
  ASSERT_TRUE(opened) << opened.error().text();
  auto& store = **opened;
  EXPECT_FALSE(store.path());
  EXPECT_FALSE(store.attachments_folder());
  // The in-memory store is seeded like a new file.
  EXPECT_EQ(read_count(store, "SELECT COUNT(*) FROM mailTemplate"), 5);
  sqlite3* read_handle = nullptr;
  sqlite3* write_handle = nullptr;
  ASSERT_TRUE(store.read([&](Connection& c) -> StoreResult<void> {
    read_handle = c.handle();
    return {};
  }));
  ASSERT_TRUE(store.write([&](Connection& c) -> StoreResult<void> {
    write_handle = c.handle();
    return {};
  }));
  // Without a path, read takes the writer's mutex and runs on the writer. An operation on such a
  // store must therefore not call read or write on it again: its own thread already holds that
  // mutex.
  EXPECT_EQ(read_handle, write_handle);
  EXPECT_EQ(store.idle_read_connections(), 0u);
  auto reader = store.open_read_connection();
  ASSERT_FALSE(reader);
  EXPECT_EQ(reader.error().text(), "A value in the mail database couldn't be read: no database file");
}

TEST(Store, WaitingOnDaysStartsAtThreeAndStaysWithinOneToFourteen) {
  auto store = Store::open_in_memory();
  ASSERT_TRUE(store);
  EXPECT_EQ((*store)->waiting_on_days(), 3u);
  // Values outside the range move to the nearest end, 0 to 1 and 15 to 14, while 7 and both ends
  // stay as given.
  for (auto [set, kept] : {std::pair{0u, 1u}, {7u, 7u}, {15u, 14u}, {1u, 1u}, {14u, 14u}}) {
    (*store)->set_waiting_on_days(set);
    EXPECT_EQ((*store)->waiting_on_days(), kept) << set;
  }
}

TEST(Store, TwoOpensOfTheSameNewFileCreateTheSchemaOnce) {
  TempFolder temp;
  // Starting from an error makes a result that was never filled in count as a failure. Each thread
  // writes only its own element, so no lock is needed.
  std::vector<StoreResult<std::shared_ptr<Store>>> results(2, std::unexpected(StoreError::invalid("not run")));
  std::thread first([&] { results[0] = Store::open(temp.path()); });
  std::thread second([&] { results[1] = Store::open(temp.path()); });
  first.join();
  second.join();
  ASSERT_TRUE(results[0]) << results[0].error().text();
  ASSERT_TRUE(results[1]) << results[1].error().text();
  // Both opens may find the file new at the same moment; a count of 5 shows that the templates
  // went in once.
  EXPECT_EQ(read_count(**results[0], "SELECT COUNT(*) FROM mailTemplate"), 5);
}

}  // namespace
}  // namespace qm::store
