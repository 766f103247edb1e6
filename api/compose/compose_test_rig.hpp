#pragma once
// The compose commands' test rig: an ApiCore (in memory, or on a folder when a test needs
// files) with two accounts and their folders, messages put straight into the store, and the
// commands run through the dispatcher with their answers as JSON.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "api/test_support.hpp"
#include "core/unicode.hpp"
#include "store/accounts/draft_store.hpp"
#include "store/db/statement_steps.hpp"

namespace qm::api::compose::testing {

using Json = nlohmann::json;
using api::testing::call;
using api::testing::open_core;

// One stored message with the columns the compose commands read.
struct Row {
  std::string id;
  std::string folder = "a/INBOX";
  std::int64_t uid = 1;
  std::string thread = "T1";
  std::int64_t date_ms = 1'700'000'000'000;
  std::string subject = "Lunch plans";
  std::string from_name = "Ann";
  std::string from = "ann@example.com";
  std::string to = R"([{"name":"Me","address":"me@example.com"}])";
  std::string cc = "[]";
  std::optional<std::string> message_id;
  bool is_bulk = false;
  std::optional<std::int64_t> expects_reply;
};

class ComposeRig : public ::testing::Test {
 protected:
  explicit ComposeRig(std::optional<std::filesystem::path> folder = std::nullopt)
      : data_folder(std::move(folder)), core(open_core(data_folder)) {}
  ~ComposeRig() override {
    core.reset();
    if (data_folder) std::filesystem::remove_all(*data_folder);
  }

  // A fresh folder for a store on disk, removed with the rig.
  static std::filesystem::path fresh_folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qm-compose-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return {};
    return pattern;
  }

  std::optional<std::filesystem::path> data_folder;
  runtime::Runtime rt{2};
  std::shared_ptr<ApiCore> core;
  runtime::BroadcastReceiver<AppEvent> events = core->subscribe_events();
  store::Store& db() { return *core->opened->store; }

  void SetUp() override {
    ASSERT_TRUE(core);
    ASSERT_TRUE(api::testing::add_account(db(), "a", "me@example.com", 1));
    ASSERT_TRUE(api::testing::add_account(db(), "b", "other@example.org", 2));
    for (auto [id, role] : {std::pair{"a/INBOX", "inbox"}, {"a/Sent", "sent"}, {"a/Drafts", "drafts"},
                            {"a/Archive", "archive"}, {"b/INBOX", "inbox"}})
      folder(id, role);
  }
  void folder(std::string_view id, std::string_view role) {
    const std::string account(id.substr(0, id.find('/')));
    ASSERT_TRUE(db().write([&](store::Connection& c) {
      return store::testing::run_sql(c, "INSERT INTO folder (id, accountID, name, role, highestUID) VALUES (?, ?, ?, ?, 9)",
                                     id, account, id.substr(id.find('/') + 1), role);
    }));
  }
  void put(const Row& r) {
    const std::string account = r.folder.substr(0, r.folder.find('/'));
    ASSERT_TRUE(db().write([&](store::Connection& c) {
      return store::testing::run_sql(
          c,
          "INSERT INTO message (id, accountID, folderID, uid, threadID, subject, fromName, fromAddress, \"to\", cc, "
          "date, isSeen, isFlagged, isAnswered, hasAttachments, bodyText, bodyHTML, isBodyLoaded, categoryID, "
          "senderText, recipientsText, messageID, isBulk, expectsReply, snippet) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
          "?, 1, 0, 0, 0, 'Hello there.', NULL, 1, 'primary', ?, ?, ?, ?, ?, 'Hello')",
          r.id, account, r.folder, r.uid, r.thread, r.subject, r.from_name, r.from, r.to, r.cc, r.date_ms,
          r.from_name + " " + r.from, r.to, r.message_id, r.is_bulk ? 1 : 0, r.expects_reply);
    }));
  }
  // A stored draft of account "a" in `state`.
  core::Draft draft(std::string_view id, core::DraftState state = core::DraftState::editing) {
    core::Draft d = core::Draft::make("a");
    d.id = std::string(id);
    d.to = {{"Bo", "bo@example.com"}};
    d.subject = "Hi";
    d.body = "<p>Hello</p>";
    d.state = state;
    if (state != core::DraftState::editing) d.sendAt = core::Instant{1'900'000'000, 0};
    EXPECT_TRUE(store::save_draft(db(), d));
    return d;
  }
  std::optional<core::Draft> stored(std::string_view id) {
    auto d = store::draft(db(), id);
    EXPECT_TRUE(d);
    return d ? *d : std::nullopt;
  }
  void set_now(core::Instant at) {
    db().set_wall_clock([at] { return at; });
  }

  Json ok(std::string_view name, const Json& args = nullptr) {
    auto answer = call(rt, core, name, args.dump());
    EXPECT_TRUE(answer) << name << ": " << (answer ? "" : answer.error().message);
    return answer ? Json::parse(*answer) : Json();
  }
  std::string fails(std::string_view name, const Json& args = nullptr) {
    auto answer = call(rt, core, name, args.dump());
    EXPECT_FALSE(answer) << name << " answered " << (answer ? *answer : "");
    return answer ? "" : answer.error().message;
  }
  // The kinds of the events sent since the last look.
  std::vector<std::string> event_kinds() {
    std::vector<std::string> kinds;
    for (const auto& e : take_ready_events(events)) kinds.push_back(Json::parse(to_json(e))["kind"]);
    return kinds;
  }
  // The window's copy of a stored draft, as compose.open answers it.
  Json window(std::string_view id) { return ok("compose.open", {{"id", id}}); }
};

}  // namespace qm::api::compose::testing
