#include "store/db/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

#include "core/private_folder.hpp"
#include "core/settings_lock.hpp"
#include "core/unicode.hpp"
#include "store/db/query_store.hpp"
#include "store/db/statement_steps.hpp"
#include "store/db/schema.hpp"
#include "store/db/unicode_lower.hpp"

namespace qm::store {

namespace {

using steps::sql;

// The settings of the writer on a file, after configure_connection.
StoreResult<void> use_wal(Connection& writer) {
  // Two connections switching a new file at once can deadlock on its locks; SQLite then
  // answers one of them "busy" at once instead of calling the busy handler. That one retries
  // within the same 5 s a locked database gets.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(Store::busy_timeout_ms);
  auto mode = writer.query_text("PRAGMA journal_mode = WAL");
  while (!mode && mode.error().code == SQLITE_BUSY && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    mode = writer.query_text("PRAGMA journal_mode = WAL");
  }
  if (!mode) return std::unexpected(StoreError(std::move(mode.error())));
  if (!core::iequals_ascii(*mode, "wal"))
    return std::unexpected(StoreError::invalid("the database stayed in " + *mode + " mode"));
  if (auto sync = sql(writer.execute("PRAGMA synchronous = NORMAL")); !sync) return sync;
  // Our constant, never outside input; a pragma takes no bound value.
  return sql(writer.execute("PRAGMA wal_autocheckpoint = " + std::to_string(Store::wal_checkpoint_pages)));
}

// A connection that gives up on a file must leave it and its "-wal" file as they were:
// closing would otherwise checkpoint into the file and delete the "-wal" file, which a
// salvage moves aside together with it.
StoreResult<std::unique_ptr<Connection>> give_up(Connection& connection, StoreError error) {
  int on = 1;
  sqlite3_db_config(connection.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_file_control(connection.handle(), "main", SQLITE_FCNTL_PERSIST_WAL, &on);
  return std::unexpected(std::move(error));
}

StoreResult<std::unique_ptr<Connection>> open_file_writer(const std::filesystem::path& path) {
  auto writer = Connection::open(path.string(), Store::writer_flags);
  if (!writer) return std::unexpected(StoreError(std::move(writer.error())));
  if (auto configured = configure_connection(**writer); !configured) return give_up(**writer, configured.error());
  // A newer program's file is refused before the WAL switch, which would rewrite its header.
  auto version = (*writer)->query_int64("PRAGMA user_version");
  if (!version) return give_up(**writer, StoreError(std::move(version.error())));
  if (*version > schema_version) return give_up(**writer, StoreError::newer_version());
  if (auto wal = use_wal(**writer); !wal) return give_up(**writer, wal.error());
  return std::move(*writer);
}

}  // namespace

StoreResult<void> configure_connection(Connection& connection) {
  connection.set_busy_timeout(Store::busy_timeout_ms);
  if (auto on = sql(connection.execute("PRAGMA foreign_keys = ON")); !on) return on;
  if (auto temp = sql(connection.execute("PRAGMA temp_store = MEMORY")); !temp) return temp;
  connection.set_cache_capacity(Store::statement_cache_capacity);
  return sql(register_unicode_lower(connection));
}

StoreResult<void> commit_transaction(Connection& connection) {
  connection.reset_running_statements();
  auto committed = sql(connection.execute("COMMIT"));
  if (connection.in_transaction()) {
    connection.reset_running_statements();
    (void)connection.execute("ROLLBACK");
  }
  return committed;
}

void make_data_folder_private(const std::filesystem::path& data_folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::permissions(data_folder, fs::perms::owner_all, fs::perm_options::replace, ec);
  const int fd = ::open((data_folder / "mail.sqlite").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  for (fs::directory_iterator it(data_folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto type = it->symlink_status(ec).type();
    if (ec) break;
    std::error_code ignored;
    if (type == fs::file_type::regular)
      fs::permissions(it->path(), fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ignored);
    else if (type == fs::file_type::directory)
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::replace, ignored);
  }
}

StoreResult<std::shared_ptr<Store>> Store::open(const std::filesystem::path& data_folder) {
  std::error_code ec = core::make_private_folders(data_folder);
  if (ec) return std::unexpected(StoreError(IoError::from(ec)));
  make_data_folder_private(data_folder);
  // An absolute path never reads as a "file:" URI.
  const std::filesystem::path folder = std::filesystem::absolute(data_folder, ec);
  if (ec) return std::unexpected(StoreError(IoError::from(ec)));
  const std::filesystem::path path = folder / "mail.sqlite";
  auto writer = open_file_writer(path);
  if (!writer) return std::unexpected(std::move(writer.error()));
  if (auto created = create_schema(**writer); !created) {
    (void)give_up(**writer, created.error());
    return std::unexpected(std::move(created.error()));
  }
  return make(std::move(*writer), path);
}

StoreResult<std::shared_ptr<Store>> open_store_for_queries(const std::filesystem::path& data_folder, int cache_kib) {
  std::error_code ec;
  const std::filesystem::path path = std::filesystem::absolute(data_folder, ec) / "mail.sqlite";
  if (ec) return std::unexpected(StoreError(IoError::from(ec)));
  auto connection = Connection::open(path.string(), Store::reader_flags);
  if (!connection) return std::unexpected(StoreError(std::move(connection.error())));
  Connection& c = **connection;
  if (auto configured = configure_connection(c); !configured) return std::unexpected(configured.error());
  // One schema read answers both: the version this program writes, and a file already in WAL
  // mode (which a query-only connection can't switch it to).
  auto version = c.query_int64("PRAGMA user_version");
  if (!version) return std::unexpected(StoreError(std::move(version.error())));
  auto mode = c.query_text("PRAGMA journal_mode");
  if (!mode) return std::unexpected(StoreError(std::move(mode.error())));
  if (*version != schema_version || !core::iequals_ascii(*mode, "wal")) {
    connection->reset();
    return Store::open(data_folder);
  }
  if (auto ro = sql(c.execute("PRAGMA query_only = ON")); !ro) return std::unexpected(ro.error());
  if (auto cache = sql(c.execute("PRAGMA cache_size = -" + std::to_string(cache_kib))); !cache)
    return std::unexpected(cache.error());
  return Store::make(std::move(*connection), std::nullopt);
}

StoreResult<std::shared_ptr<Store>> Store::open_in_memory() {
  auto writer = Connection::open(":memory:", writer_flags);
  if (!writer) return std::unexpected(StoreError(std::move(writer.error())));
  if (auto configured = configure_connection(**writer); !configured) return std::unexpected(configured.error());
  if (auto created = create_schema(**writer); !created) return std::unexpected(std::move(created.error()));
  return make(std::move(*writer), std::nullopt);
}

std::shared_ptr<Store> Store::make(std::unique_ptr<Connection> writer, std::optional<std::filesystem::path> path) {
  return std::make_shared<Store>(PrivateTag{}, std::move(writer), std::move(path));
}

Store::Store(PrivateTag, std::unique_ptr<Connection> writer, std::optional<std::filesystem::path> path)
    : writer_(std::move(writer)), path_(std::move(path)) {}

StoreResult<std::unique_ptr<Connection>> Store::open_read_connection() const {
  if (!path_) return std::unexpected(StoreError::invalid("no database file"));
  auto reader = Connection::open(path_->string(), reader_flags);
  if (!reader) return std::unexpected(StoreError(std::move(reader.error())));
  if (auto configured = configure_connection(**reader); !configured) return std::unexpected(configured.error());
  if (auto ro = sql((*reader)->execute("PRAGMA query_only = ON")); !ro) return std::unexpected(ro.error());
  if (auto cache = sql((*reader)->execute("PRAGMA cache_size = -" + std::to_string(reader_cache_kib_.load()))); !cache)
    return std::unexpected(cache.error());
  return std::move(*reader);
}

StoreResult<std::unique_ptr<Connection>> Store::take_reader() {
  core::expect_no_settings_lock("a store call");
  {
    std::lock_guard lock(readers_mutex_);
    if (!idle_readers_.empty()) {
      auto reader = std::move(idle_readers_.back());
      idle_readers_.pop_back();
      return reader;
    }
  }
  return open_read_connection();
}

Store::ReadLease::~ReadLease() {
  if (connection_->in_transaction()) {
    connection_->reset_running_statements();
    (void)connection_->execute("ROLLBACK");
  }
  // A connection that could not leave its transaction is closed rather than pooled.
  if (connection_->in_transaction()) return;
  std::lock_guard lock(store_.readers_mutex_);
  if (store_.idle_readers_.size() < max_idle_readers) store_.idle_readers_.push_back(std::move(connection_));
}

std::size_t Store::idle_read_connections() const {
  std::lock_guard lock(readers_mutex_);
  return idle_readers_.size();
}

StoreResult<void> Store::begin_on_writer(const char* begin_sql) {
  core::expect_no_settings_lock("a store call");
  // A writer left inside a transaction by an earlier failure would refuse BEGIN for good.
  if (writer_->in_transaction()) roll_back_writer();
  return sql(writer_->execute(begin_sql));
}

StoreResult<void> Store::commit_writer() {
  writer_->reset_running_statements();
  return sql(writer_->execute("COMMIT"));
}

void Store::roll_back_writer() {
  if (!writer_->in_transaction()) return;
  writer_->reset_running_statements();
  (void)writer_->execute("ROLLBACK");
  if (!writer_->in_transaction() || !path_) return;
  // Closing the stuck connection rolls its transaction back; a fresh one takes its place.
  // Should that fail, the old one stays and the next BEGIN tries the rollback again.
  if (auto fresh = open_file_writer(*path_)) writer_ = std::move(*fresh);
}

std::optional<std::filesystem::path> Store::attachments_folder() const {
  if (!path_ || !path_->has_parent_path()) return std::nullopt;
  return path_->parent_path() / "Attachments";
}

void Store::set_waiting_on_days(unsigned days) { waiting_on_days_.store(std::clamp(days, 1u, 14u)); }

core::Instant Store::wall_now() const {
  WallClock clock;
  {
    std::lock_guard lock(clock_mutex_);
    clock = wall_clock_;
  }
  return clock ? clock() : core::now();
}

void Store::set_wall_clock(WallClock clock) {
  std::lock_guard lock(clock_mutex_);
  wall_clock_ = std::move(clock);
}

}  // namespace qm::store
