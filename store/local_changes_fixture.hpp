#pragma once
// Test code only: a mail database on a real file with two accounts and the usual folders,
// and short ways to add messages and read back the columns local changes touch.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "store/test_support.hpp"

namespace qm::store::testing {

class LocalChanges : public ::testing::Test {
 protected:
  static constexpr std::int64_t base_ms = 1'700'000'000'000;

  void SetUp() override {
    auto opened = Store::open(temp_.path());
    ASSERT_TRUE(opened) << opened.error().text();
    store_ = *opened;
    auto r = store_->write([](Connection& c) -> StoreResult<void> {
      for (std::string_view account : {"A1", "A2"})
        if (auto a = insert_account(c, account); !a) return a;
      const std::pair<std::string_view, std::string_view> folders[] = {
          {"A1/INBOX", "inbox"}, {"A1/Archive", "archive"}, {"A1/Trash", "trash"}, {"A1/Junk", "junk"},
          {"A1/Sent", "sent"},   {"A1/Drafts", "drafts"},   {"A1/Work", "other"},  {"A2/INBOX", "inbox"}};
      for (const auto& [id, role] : folders)
        if (auto f = insert_folder(c, id, id.substr(0, 2), role); !f) return f;
      return {};
    });
    ASSERT_TRUE(r) << r.error().text();
  }

  // A message of A1's Inbox (or `folder`, whose account it takes) with UID `uid`, dated
  // base_ms + uid seconds, in conversation `thread`.
  static Message message(std::int64_t uid, std::string_view folder = "A1/INBOX", std::string_view thread = "T1") {
    Message m = sample_message(std::string(folder) + "#" + std::to_string(uid), thread, base_ms + uid * 1000,
                               folder, uid);
    m.accountID = std::string(folder.substr(0, 2));
    return m;
  }

  void add(const Message& m) {
    auto r = store_->write([&](Connection& c) { return insert_message_record(c, m); });
    ASSERT_TRUE(r) << m.id << ": " << r.error().text();
  }

  template <class... Args>
  void exec(std::string_view sql, const Args&... args) {
    auto r = store_->write([&](Connection& c) { return run_sql(c, sql, args...); });
    ASSERT_TRUE(r) << sql << ": " << r.error().text();
  }

  // The first column of a one-row query with one bound text, NULL as "NULL", no row as "-".
  std::string value(std::string_view sql, std::string_view arg) {
    auto r = store_->read([&](Connection& c) -> StoreResult<std::string> {
      auto st = c.prepare(sql);
      if (!st) return std::unexpected(StoreError(st.error()));
      if (auto b = st->bind(1, arg); !b) return std::unexpected(StoreError(b.error()));
      auto row = st->step();
      if (!row) return std::unexpected(StoreError(row.error()));
      if (!*row) return std::string("-");
      if (st->column_is_null(0)) return std::string("NULL");
      return std::string(reinterpret_cast<const char*>(sqlite3_column_text(st->handle(), 0)));
    });
    EXPECT_TRUE(r) << sql << ": " << r.error().text();
    return r.value_or("?");
  }

  // "pendingAction pendingSince movedToFolder movedToUID" of a message; "-" when it is gone.
  std::string pending(std::string_view id) {
    return value(
        "SELECT coalesce(pendingAction, 'NULL') || ' ' || coalesce(pendingSince, 'NULL') || ' ' || "
        "coalesce(movedToFolder, 'NULL') || ' ' || coalesce(movedToUID, 'NULL') FROM message WHERE id = ?",
        id);
  }

  TempFolder temp_;
  std::shared_ptr<Store> store_;
};

}  // namespace qm::store::testing
