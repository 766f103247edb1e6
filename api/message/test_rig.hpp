#pragma once
// For this folder's tests: a back end on a data folder with one account, its folders, and
// messages and attachments put straight into the store (tests only).

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/test_support.hpp"
#include "store/records/test_support.hpp"

namespace qm::api::testing {

// One message row with the columns the message commands read.
struct Row {
  std::string id;
  std::string folder = "a/INBOX";
  // 0: nothing to fetch from a server (the row is stored with a uid of its own below zero, since
  // a folder holds each uid once).
  std::int64_t uid = 0;
  std::string thread = "T1";
  std::int64_t date_ms = 1'700'000'000'000;
  std::string from = "ann@example.com";
  std::optional<std::string> body_text = "Hello there.";
  std::optional<std::string> body_html;
  bool body_loaded = true;
  std::optional<std::string> message_id;
  bool spam = false;
  bool phishing = false;
  std::string snippet = "Hello snippet";
};

class MessageRig : public ::testing::Test {
 protected:
  runtime::Runtime rt{2};
  TempFolder temp;
  std::shared_ptr<ApiCore> core;
  std::int64_t last_local_uid = 0;

  // A back end on temp/data (test-only mode when asked: its scratch folder is temp/scratch).
  void open(bool test_only = false) {
    reopen(test_only);
    ASSERT_TRUE(add_account(db(), "a", "me@example.com", 1));
    folder("a/INBOX", "inbox");
    folder("a/Junk", "junk");
    folder("a/Sent", "sent");
  }
  // The back end again on the same data folder, nothing added.
  void reopen(bool test_only = false) {
    TestMode mode;
    mode.active = test_only;
    mode.scratch = temp.path() / "scratch";
    auto opened = ApiCore::open(mode, temp.path() / "data", temp.path() / "Downloads", nullptr, SyncSettings{},
                                OpenOptions{std::make_shared<sync::MemorySecrets>(), rt.executor(), {}});
    ASSERT_TRUE(opened) << opened.error();
    core = *opened;
  }
  store::Store& db() { return *core->opened->store; }
  void folder(std::string_view id, std::string_view role) {
    exec([&](store::Connection& c) {
      return store::testing::run_sql(c, "INSERT INTO folder (id, accountID, name, role, highestUID) VALUES (?, 'a', ?, ?, 9)",
                                     id, id.substr(id.find('/') + 1), role);
    });
  }
  void put(const Row& r) {
    const std::int64_t uid = r.uid != 0 ? r.uid : --last_local_uid;
    exec([&](store::Connection& c) {
      return store::testing::run_sql(
          c,
          "INSERT INTO message (id, accountID, folderID, uid, threadID, subject, fromName, fromAddress, \"to\", cc, "
          "date, isSeen, isFlagged, isAnswered, hasAttachments, bodyText, bodyHTML, isBodyLoaded, categoryID, "
          "senderText, recipientsText, messageID, isSpam, isPhishing, snippet) VALUES (?, 'a', ?, ?, ?, "
          "'Lunch plans', 'Ann', ?, '[{\"name\":\"Me\",\"address\":\"me@example.com\"}]', '[]', ?, 0, 0, 0, 0, ?, ?, "
          "?, 'primary', 'Ann', 'me@example.com', ?, ?, ?, ?)",
          r.id, r.folder, uid, r.thread, r.from, r.date_ms, r.body_text, r.body_html, r.body_loaded ? 1 : 0,
          r.message_id, r.spam ? 1 : 0, r.phishing ? 1 : 0, r.snippet);
    });
  }
  // An attachment of message `message` with stored bytes.
  void attach(const std::string& id, const std::string& message, const std::string& name, const std::string& bytes,
              const std::string& mime = "application/octet-stream", bool inline_part = false,
              std::optional<std::string> content_id = std::nullopt) {
    exec([&](store::Connection& c) {
      return store::testing::run_sql(c,
                                     "INSERT INTO attachment (id, messageRowID, filename, mimeType, size, isInline, data, "
                                     "contentID) VALUES (?, ?, ?, ?, 0, ?, CAST(? AS BLOB), ?)",
                                     id, message, name, mime, inline_part ? 1 : 0, bytes, content_id);
    });
  }
  // One write into the store; a failed one fails the test with the store's text.
  template <class F>
  void exec(F&& statement) {
    auto written = db().write(std::forward<F>(statement));
    ASSERT_TRUE(written) << written.error().text();
  }
  CommandAnswer run(std::string_view name, std::string_view args = "null") { return call(rt, core, name, args); }
  nlohmann::json ok(std::string_view name, std::string_view args = "null") {
    auto answer = run(name, args);
    EXPECT_TRUE(answer) << name << ": " << (answer ? "" : answer.error().message);
    return answer ? nlohmann::json::parse(*answer) : nlohmann::json();
  }
  std::string fails(std::string_view name, std::string_view args = "null") {
    auto answer = run(name, args);
    EXPECT_FALSE(answer) << name << " answered " << (answer ? *answer : "");
    return answer ? "" : answer.error().message;
  }
};

}  // namespace qm::api::testing
