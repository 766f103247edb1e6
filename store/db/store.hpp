#pragma once
// The mail store handle: the one way the back end reaches "mail.sqlite".
//
// One read-write connection (the writer) behind a mutex serialises every write of the
// process; a store on a file also keeps a pool of read connections (made read-only with
// "query_only"), of which at most 4 idle ones are kept, so reads never wait for the writer.
// Every store operation is one transaction through `read` or `write`. The handle is shared
// by std::shared_ptr; the last holder closes every connection.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/time.hpp"
#include "store/db/sqlite.hpp"
#include "store/db/store_error.hpp"

namespace qm::store {

// The data folder holds the user's mail, so it is the user's alone: the folder 0700, every file
// directly in it 0600 and every folder in it 0700 (links are left alone), a folder made by an
// older copy with looser modes included. "mail.sqlite" is created 0600 when missing, so the
// "-wal" and "-shm" files SQLite makes beside it take the same mode. A mode that can't be
// changed is left as it is: the files stay usable.
void make_data_folder_private(const std::filesystem::path& data_folder);

template <class T>
using StoreResult = std::expected<T, StoreError>;

// The per-connection set-up shared by every connection: busy timeout 5000 ms, foreign keys
// on, temporary storage in memory, a prepared-statement cache of 64, and the SQL function
// unicode_lower (store/db/unicode_lower.hpp) that every address comparison uses.
StoreResult<void> configure_connection(Connection& connection);

// COMMIT, then ROLLBACK if the connection is still inside a transaction (its error dropped);
// the COMMIT error, if any, is the result.
StoreResult<void> commit_transaction(Connection& connection);

class Store {
  struct PrivateTag {};

 public:
  static constexpr int writer_flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  static constexpr int reader_flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  static constexpr int busy_timeout_ms = 5000;
  static constexpr std::size_t statement_cache_capacity = 64;
  // Page cache of each read connection, in KiB: lists and counts revisit the same message
  // and index pages, which SQLite's default 2 MB keeps re-reading from the file.
  static constexpr int reader_cache_kib = 32'768;
  static constexpr std::size_t max_idle_readers = 4;
  // The writer copies the log into the file once it holds this many pages (32 MiB), instead
  // of SQLite's 1,000: storing a mailbox rewrites the same index and full-text pages again
  // and again, and each copy ends with a flush to disk, which at 1,000 pages came every few
  // hundred messages.
  static constexpr int wal_checkpoint_pages = 8192;
  static constexpr unsigned default_waiting_on_days = 3;

  // Creates the data folder if needed and opens (creating if new) "mail.sqlite" in it, in
  // WAL mode with "synchronous" NORMAL. A file last used by a newer program is refused
  // before anything in it is changed. Nothing stays open on failure. The folder is made the
  // user's alone first (make_data_folder_private).
  static StoreResult<std::shared_ptr<Store>> open(const std::filesystem::path& data_folder);
  // A store on an in-memory database with the full schema: no file, no read pool (every
  // read runs on the writer).
  static StoreResult<std::shared_ptr<Store>> open_in_memory();
  // A store on a writer that is set up and carries the current schema; with a path, reads
  // use a pool of connections to that file.
  static std::shared_ptr<Store> make(std::unique_ptr<Connection> writer, std::optional<std::filesystem::path> path);

  Store(PrivateTag, std::unique_ptr<Connection> writer, std::optional<std::filesystem::path> path);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Runs `op(Connection&)`, which returns a StoreResult<T>, inside "BEGIN DEFERRED" ...
  // "ROLLBACK" on a read connection, and hands back its result unchanged. A failing BEGIN is
  // the result (and that connection is closed, not pooled).
  template <class F>
  std::invoke_result_t<F&, Connection&> read(F&& op);

  // Runs `op` on the writer inside "BEGIN IMMEDIATE" ... "COMMIT". The transaction is
  // committed only when `op` succeeds; otherwise, and when COMMIT fails, it is rolled back
  // and nothing of it remains. The result is op's value, or the first error.
  template <class F>
  std::invoke_result_t<F&, Connection&> write(F&& op);

  // One more read connection on the file ("no database file" for the in-memory store).
  StoreResult<std::unique_ptr<Connection>> open_read_connection() const;

  // Full path of "mail.sqlite"; absent for the in-memory store.
  const std::optional<std::filesystem::path>& path() const { return path_; }
  // The "Attachments" folder beside "mail.sqlite"; absent for the in-memory store.
  std::optional<std::filesystem::path> attachments_folder() const;

  // The user's waiting-on period in days, 3 until set; kept within 1 to 14.
  unsigned waiting_on_days() const { return waiting_on_days_.load(); }
  void set_waiting_on_days(unsigned days);

  // The time the store's time-dependent reads take as `now`: the system clock's, unless a
  // clock was set (tests drive time with one). Setting an empty function restores the system
  // clock.
  using WallClock = std::function<core::Instant()>;
  core::Instant wall_now() const;
  void set_wall_clock(WallClock clock);

  // Idle read connections now in the pool.
  std::size_t idle_read_connections() const;

  // Writes of this process now waiting for their transaction to begin: behind another write of
  // this store, or behind another connection's hold on the database's write lock. Tests line
  // calls up behind a held lock with it.
  std::size_t writes_waiting() const { return writes_waiting_.load(); }

  // The page cache of the read connections opened from now on, in KiB (reader_cache_kib
  // until set). A process that runs one query and ends is faster with a small one: each page
  // a cache takes is fresh memory the system has to map on first touch, which costs more than
  // reading the page again from the file.
  void set_reader_cache_kib(int kib) { reader_cache_kib_.store(kib); }

 private:
  // Ends a read on a pooled connection: rolls back what is open and returns the connection
  // to the pool (or closes it when 4 are idle already).
  class ReadLease {
   public:
    ReadLease(Store& store, std::unique_ptr<Connection> connection)
        : store_(store), connection_(std::move(connection)) {}
    ~ReadLease();
    Connection& connection() { return *connection_; }

   private:
    Store& store_;
    std::unique_ptr<Connection> connection_;
  };
  // Rolls back whatever the writer still has open when a read or write on it ends.
  class WriterTransaction {
   public:
    explicit WriterTransaction(Store& store) : store_(store) {}
    ~WriterTransaction() { store_.roll_back_writer(); }

   private:
    Store& store_;
  };

  StoreResult<std::unique_ptr<Connection>> take_reader();
  StoreResult<void> begin_on_writer(const char* begin_sql);
  StoreResult<void> commit_writer();
  // ROLLBACK after resetting running statements; should the writer still be inside a
  // transaction, a store on a file replaces it with a fresh connection.
  void roll_back_writer();

  std::unique_ptr<Connection> writer_;
  std::mutex writer_mutex_;
  const std::optional<std::filesystem::path> path_;
  mutable std::mutex readers_mutex_;
  std::vector<std::unique_ptr<Connection>> idle_readers_;  // most recently returned last
  std::atomic<std::size_t> writes_waiting_{0};
  std::atomic<unsigned> waiting_on_days_{default_waiting_on_days};
  std::atomic<int> reader_cache_kib_{reader_cache_kib};
  mutable std::mutex clock_mutex_;
  WallClock wall_clock_;  // empty: the system clock
};

template <class F>
std::invoke_result_t<F&, Connection&> Store::read(F&& op) {
  if (!path_) {
    std::lock_guard lock(writer_mutex_);
    if (auto begun = begin_on_writer("BEGIN DEFERRED"); !begun) return std::unexpected(std::move(begun.error()));
    WriterTransaction end(*this);
    return op(*writer_);
  }
  auto reader = take_reader();
  if (!reader) return std::unexpected(std::move(reader.error()));
  if (auto begun = (*reader)->execute("BEGIN DEFERRED"); !begun) return std::unexpected(StoreError(begun.error()));
  ReadLease lease(*this, std::move(*reader));
  return op(lease.connection());
}

template <class F>
std::invoke_result_t<F&, Connection&> Store::write(F&& op) {
  writes_waiting_.fetch_add(1);
  std::lock_guard lock(writer_mutex_);
  auto begun = begin_on_writer("BEGIN IMMEDIATE");
  writes_waiting_.fetch_sub(1);
  if (!begun) return std::unexpected(std::move(begun.error()));
  WriterTransaction end(*this);
  auto result = op(*writer_);
  if (result) {
    if (auto committed = commit_writer(); !committed) return std::unexpected(std::move(committed.error()));
  }
  return result;
}

}  // namespace qm::store
