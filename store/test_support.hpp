#pragma once
// Helpers for the store's tests: a temporary data folder and small row inserts. Test code
// only; nothing in the library includes this.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "store/store.hpp"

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

}  // namespace qm::store::testing
