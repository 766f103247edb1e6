#pragma once
// Test fixtures on a real database file. Test code only.
//  - StoreOnFile: an empty database; the base of the others.
//  - FileStore: two accounts (A1 "me@example.com", A2 "two@example.org") and one folder of
//    each role for A1 ("A1/INBOX", "A1/Sent", "A1/Drafts", "A1/Archive", "A1/Trash",
//    "A1/Junk", "A1/Other"), plus "A2/INBOX".
//  - LocalChanges: accounts A1 and A2 with the usual folders ("A1/Work" as the other one),
//    and short ways to add messages and read back the columns local changes touch.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "store/records/test_support.hpp"

namespace qm::store::testing {

// A store on a database file of its own, opened before each test; `seed` adds what a
// fixture needs on top. `exec` runs one statement, `add` stores a whole message row.
class StoreOnFile : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Store::open(temp_.path());
    ASSERT_TRUE(opened) << opened.error().text();
    store_ = *opened;
    seed();
  }

  virtual void seed() {}

  template <class... Args>
  void exec(std::string_view sql, const Args&... args) {
    auto r = store_->write([&](Connection& c) { return run_sql(c, sql, args...); });
    ASSERT_TRUE(r) << sql << ": " << r.error().text();
  }

  void add(const Message& m) {
    auto r = store_->write([&](Connection& c) { return insert_message_record(c, m); });
    ASSERT_TRUE(r) << m.id << ": " << r.error().text();
  }

  TempFolder temp_;
  std::shared_ptr<Store> store_;
};

class FileStore : public StoreOnFile {
 protected:
  void seed() override {
    exec("INSERT INTO account (id, name, address, colorIndex, configuration, createdAt) VALUES "
         "('A1', 'Me', 'me@example.com', 0, '{}', 0), ('A2', 'Two', 'two@example.org', 1, '{}', 0)");
    exec("INSERT INTO folder (id, accountID, name, role) VALUES ('A1/INBOX', 'A1', 'INBOX', 'inbox'), "
         "('A1/Sent', 'A1', 'Sent', 'sent'), ('A1/Drafts', 'A1', 'Drafts', 'drafts'), "
         "('A1/Archive', 'A1', 'Archive', 'archive'), ('A1/Trash', 'A1', 'Trash', 'trash'), "
         "('A1/Junk', 'A1', 'Junk', 'junk'), ('A1/Other', 'A1', 'Other', 'other'), "
         "('A2/INBOX', 'A2', 'INBOX', 'inbox')");
  }

  // A message of A1 in `folder` with the id folder + "#" + uid; adjust fields before add().
  Message mail(std::string_view folder, std::int64_t uid, std::string_view thread, std::int64_t date_ms = 0) {
    auto m = sample_message(std::string(folder) + "#" + std::to_string(uid), thread, date_ms, folder, uid);
    m.accountID = std::string(folder.substr(0, folder.find('/')));
    return m;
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
};

class LocalChanges : public StoreOnFile {
 protected:
  static constexpr std::int64_t base_ms = 1'700'000'000'000;

  void seed() override {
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
};

}  // namespace qm::store::testing
