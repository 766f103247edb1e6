#pragma once
// Helpers for the store's tests: a temporary data folder, small row inserts and a clock the
// test drives. Test code only; nothing in the libraries includes this.

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <iterator>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/time.hpp"
#include "store/db/store.hpp"

namespace qm::store::testing {

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qm-store-test-XXXXXX").string();
    if (mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A store on a database file in a temporary folder of its own, removed with it. `store` is
// null when the file could not be opened (the test checks). Store::open_in_memory gives the
// same without a file.
class TempStore {
 public:
  TempStore() {
    auto opened = Store::open(folder_.path());
    if (opened) store_ = *opened;
  }
  const std::shared_ptr<Store>& store() const { return store_; }
  Store* operator->() const { return store_.get(); }
  const std::filesystem::path& folder() const { return folder_.path(); }

 private:
  TempFolder folder_;  // declared first: removed after the store is closed
  std::shared_ptr<Store> store_;
};

inline std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs one statement of constant SQL with its values bound in order.
template <class... Args>
StoreResult<void> run_sql(Connection& c, std::string_view sql, const Args&... args) {
  auto statement = c.prepare(sql);
  if (!statement) return std::unexpected(StoreError(statement.error()));
  if (auto bound = statement->bind_all(args...); !bound) return std::unexpected(StoreError(bound.error()));
  if (auto ran = statement->run(); !ran) return std::unexpected(StoreError(ran.error()));
  return {};
}

inline StoreResult<std::int64_t> count_rows(Connection& c, std::string_view sql) {
  auto n = c.query_int64(sql);
  if (!n) return std::unexpected(StoreError(n.error()));
  return *n;
}

inline StoreResult<void> insert_account(Connection& c, std::string_view id) {
  return run_sql(c,
                 "INSERT INTO account (id, name, address, colorIndex, configuration, createdAt) "
                 "VALUES (?, 'Name', 'me@example.com', 0, '{}', 0)",
                 id);
}

inline StoreResult<void> insert_folder(Connection& c, std::string_view id, std::string_view account,
                                       std::string_view role) {
  return run_sql(c, "INSERT INTO folder (id, accountID, name, role) VALUES (?, ?, ?, ?)", id, account, id, role);
}

struct MessageRow {
  std::string id;
  std::string account = "A1";
  std::string folder = "A1/INBOX";
  std::int64_t uid = 1;
  std::string thread = "T1";
  std::string subject = "Subject";
  std::string body = "Body";
};

inline StoreResult<void> insert_message(Connection& c, const MessageRow& m) {
  return run_sql(c,
                 "INSERT INTO message (id, accountID, folderID, uid, threadID, subject, fromName, fromAddress, \"to\", "
                 "cc, date, isSeen, isFlagged, isAnswered, hasAttachments, bodyText, categoryID, senderText, "
                 "recipientsText) VALUES (?, ?, ?, ?, ?, ?, 'Ann', 'ann@example.com', '[]', '[]', 0, 0, 0, 0, 0, ?, "
                 "'primary', 'Ann ann@example.com', '')",
                 m.id, m.account, m.folder, m.uid, m.thread, m.subject, m.body);
}

// The text of every statement the connection starts, in order (statements run by triggers
// included, as SQLite reports them), while this object lives. Install it on a store's writer
// from inside a write; an in-memory store runs its reads on the writer too.
class StatementLog {
 public:
  explicit StatementLog(Connection& connection) : connection_(connection) {
    sqlite3_trace_v2(connection_.handle(), SQLITE_TRACE_STMT, &StatementLog::record, this);
  }
  ~StatementLog() { sqlite3_trace_v2(connection_.handle(), 0, nullptr, nullptr); }
  StatementLog(const StatementLog&) = delete;
  StatementLog& operator=(const StatementLog&) = delete;

  // The statements whose text starts with `prefix`, each as its number of "?".
  std::vector<std::size_t> placeholder_counts(std::string_view prefix) const {
    std::vector<std::size_t> counts;
    for (const std::string& text : texts_)
      if (text.starts_with(prefix)) counts.push_back(static_cast<std::size_t>(std::count(text.begin(), text.end(), '?')));
    return counts;
  }
  const std::vector<std::string>& texts() const { return texts_; }

 private:
  static int record(unsigned, void* self, void* statement, void*) {
    const char* text = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
    static_cast<StatementLog*>(self)->texts_.emplace_back(text ? text : "");
    return 0;
  }
  Connection& connection_;
  std::vector<std::string> texts_;
};

// A wall clock a test sets and moves; drive(store) makes the store read its `now` from it.
// Copies share one time, and a store driven by it keeps that time alive.
class TestClock {
 public:
  explicit TestClock(std::int64_t ms = 1'700'000'000'000) : ms_(std::make_shared<std::atomic<std::int64_t>>(ms)) {}
  core::Instant now() const { return *core::instant_from_ms(ms_->load()); }
  std::int64_t ms() const { return ms_->load(); }
  void set_ms(std::int64_t ms) { ms_->store(ms); }
  void advance_seconds(std::int64_t seconds) { ms_->fetch_add(seconds * 1000); }
  void advance_days(std::int64_t days) { advance_seconds(days * 86'400); }
  void drive(Store& store) const {
    store.set_wall_clock([ms = ms_] { return *core::instant_from_ms(ms->load()); });
  }

 private:
  std::shared_ptr<std::atomic<std::int64_t>> ms_;
};

}  // namespace qm::store::testing
