#pragma once
// A test fixture with a real database file: two accounts (A1 "me@example.com", A2
// "two@example.org") and one folder of each role for A1 ("A1/INBOX", "A1/Sent",
// "A1/Drafts", "A1/Archive", "A1/Trash", "A1/Junk", "A1/Other"), plus "A2/INBOX". Test code
// only.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "store/test_support.hpp"

namespace qm::store::testing {

class FileStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Store::open(dir_.path());
    ASSERT_TRUE(opened) << opened.error().text();
    store_ = *opened;
    sql("INSERT INTO account (id, name, address, colorIndex, configuration, createdAt) VALUES "
        "('A1', 'Me', 'me@example.com', 0, '{}', 0), ('A2', 'Two', 'two@example.org', 1, '{}', 0)");
    sql("INSERT INTO folder (id, accountID, name, role) VALUES ('A1/INBOX', 'A1', 'INBOX', 'inbox'), "
        "('A1/Sent', 'A1', 'Sent', 'sent'), ('A1/Drafts', 'A1', 'Drafts', 'drafts'), "
        "('A1/Archive', 'A1', 'Archive', 'archive'), ('A1/Trash', 'A1', 'Trash', 'trash'), "
        "('A1/Junk', 'A1', 'Junk', 'junk'), ('A1/Other', 'A1', 'Other', 'other'), "
        "('A2/INBOX', 'A2', 'INBOX', 'inbox')");
  }

  // A message of A1 in `folder` with the id folder + "#" + uid; adjust fields before put().
  Message mail(std::string_view folder, std::int64_t uid, std::string_view thread, std::int64_t date_ms = 0) {
    auto m = sample_message(std::string(folder) + "#" + std::to_string(uid), thread, date_ms, folder, uid);
    m.accountID = std::string(folder.substr(0, folder.find('/')));
    return m;
  }

  void put(const Message& m) {
    auto done = store_->write([&](Connection& c) { return insert_message_record(c, m); });
    ASSERT_TRUE(done) << done.error().text();
  }

  template <class... Args>
  void sql(std::string_view text, const Args&... args) {
    auto done = store_->write([&](Connection& c) { return run_sql(c, text, args...); });
    ASSERT_TRUE(done) << text << ": " << done.error().text();
  }

  std::int64_t count(std::string_view text) {
    auto n = store_->read([&](Connection& c) { return count_rows(c, text); });
    EXPECT_TRUE(n) << text;
    return n.value_or(-1);
  }

  // The single text of a one-row query with one bound value ("" when NULL or no row).
  std::string text_of(std::string_view query, std::string_view value) {
    auto got = store_->read([&](Connection& c) -> StoreResult<std::string> {
      auto st = c.prepare(query);
      if (!st) return std::unexpected(StoreError(st.error()));
      if (auto b = st->bind(1, value); !b) return std::unexpected(StoreError(b.error()));
      auto row = st->step();
      if (!row) return std::unexpected(StoreError(row.error()));
      if (!*row) return std::string();
      auto v = st->column_optional_text(0);
      if (!v) return std::unexpected(StoreError(v.error()));
      return v->value_or("");
    });
    EXPECT_TRUE(got) << query;
    return got.value_or("?");
  }

  TempFolder dir_;
  std::shared_ptr<Store> store_;
};

}  // namespace qm::store::testing
