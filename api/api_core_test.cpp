#include "api/api_core.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "api/test_support.hpp"
#include "store/accounts/account_store.hpp"

namespace qm::api {
namespace {

namespace fs = std::filesystem;
using testing::open_core;
using testing::TempFolder;
using testing::write_file;

std::vector<std::string> set_aside_files(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().starts_with("mail-unopened-")) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ApiCoreOpen, WithoutADataFolderEverythingLivesInMemory) {
  auto core = open_core();
  ASSERT_TRUE(core);
  ASSERT_TRUE(core->opened);
  EXPECT_FALSE(core->opened->store->path());
  EXPECT_FALSE(core->hygiene_file_path());
  EXPECT_FALSE(core->compose.path);
  EXPECT_FALSE(core->privacy.path);
  EXPECT_EQ(core->compose.record, ComposePrefs{});
  EXPECT_EQ(core->remote_images.record, RemoteImagesPrefs{});
  EXPECT_EQ(core->opened->picture_proxy_prefix, "qm-img://localhost/?u=");
  EXPECT_FALSE(core->microsoft_oauth_config().client_id);
  EXPECT_EQ(core->microsoft_oauth_config().authority, "https://login.microsoftonline.com/common/oauth2/v2.0");
  EXPECT_NE(core->opened->engine->parts().claim_id, 0u);
}

TEST(ApiCoreOpen, AFolderThatDoesNotExistIsCreatedWithItsParents) {
  TempFolder temp;
  const auto folder = temp.path() / "a" / "b";
  auto core = open_core(folder);
  ASSERT_TRUE(core);
  EXPECT_TRUE(fs::exists(folder / "mail.sqlite"));
  EXPECT_EQ(core->hygiene_file_path(), folder / "hygiene.json");
  EXPECT_EQ(core->privacy.path, folder / "privacy.json");
  // Nothing is written while opening.
  EXPECT_FALSE(fs::exists(folder / "compose.json"));
}

TEST(ApiCoreOpen, AFolderThatCannotBeCreatedFailsWithTheSystemsText) {
  TempFolder temp;
  write_file(temp.path() / "file", "x");
  auto core = ApiCore::open(TestMode{}, temp.path() / "file" / "data", temp.path(), nullptr, SyncSettings{},
                            OpenOptions{{}, std::make_shared<sync::MemorySecrets>()});
  ASSERT_FALSE(core);
  EXPECT_EQ(core.error(), std::make_error_code(std::errc::not_a_directory).message());
}

TEST(ApiCoreOpen, AnUnreadableDatabaseIsSetAsideAndAFreshOneTakesItsPlace) {
  TempFolder temp;
  write_file(temp.path() / "mail.sqlite", std::string(4096, 'x'));
  write_file(temp.path() / "mail.sqlite-wal", "wal");
  auto core = open_core(temp.path());
  ASSERT_TRUE(core);
  const auto set_aside = set_aside_files(temp.path());
  // The database and its "-wal" file (and the "-shm" file SQLite made while trying).
  ASSERT_GE(set_aside.size(), 2u);
  EXPECT_TRUE(set_aside[0].ends_with(".sqlite"));
  EXPECT_TRUE(set_aside[1].ends_with(".sqlite-shm") || set_aside[1].ends_with(".sqlite-wal"));
  EXPECT_EQ(store::testing::file_bytes(temp.path() / (set_aside[0] + "-wal")), "wal");
  EXPECT_EQ(store::testing::file_bytes(temp.path() / set_aside[0]), std::string(4096, 'x'));
  auto accounts = store::accounts(*core->opened->store);
  ASSERT_TRUE(accounts);
  EXPECT_TRUE(accounts->empty());
}

TEST(ApiCoreOpen, TwoOpeningsOfOneFolderAtOnceBothSucceed) {
  TempFolder temp;
  std::shared_ptr<ApiCore> a, b;
  std::thread other([&] { a = open_core(temp.path()); });
  b = open_core(temp.path());
  other.join();
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  ASSERT_TRUE(testing::add_account(*a->opened->store, "x", "x@example.test", 1));
  auto seen = store::accounts(*b->opened->store);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->size(), 1u);
  EXPECT_TRUE(set_aside_files(temp.path()).empty());
}

struct SettingsCase {
  const char* file;
  const char* text;
  std::function<void(const ApiCore&)> check;
};

TEST(ApiCoreOpen, SettingsFilesGiveTheirRecordOrItsDefaultsSilently) {
  const SettingsCase cases[] = {
      {"compose.json", R"({"undoSendSeconds": 5})",
       [](const ApiCore& c) {
         EXPECT_EQ(c.compose.record.undoSendSeconds, 5u);
         EXPECT_EQ(c.compose.record.sendChecks, SendChecksSaved{});
       }},
      {"compose.json", R"({"undoSendSeconds": 5)", [](const ApiCore& c) { EXPECT_EQ(c.compose.record, ComposePrefs{}); }},
      {"compose.json", R"({"undoSendSeconds": 5, "undoSendSeconds": 6})",
       [](const ApiCore& c) { EXPECT_EQ(c.compose.record, ComposePrefs{}); }},
      {"compose.json", R"({"undoSendSeconds": 7, "sendChecks": {"off": "replyAll", "replyAllLimit": null,
                           "quiet": {"a@x": ["sensitive"], "b@x": ["nothing"]}}})",
       [](const ApiCore& c) {
         EXPECT_EQ(c.compose.record.undoSendSeconds, 7u);
         EXPECT_TRUE(c.compose.record.sendChecks.off.kinds.empty());
         EXPECT_EQ(c.compose.record.sendChecks.replyAllLimit.value, 10);
         ASSERT_EQ(c.compose.record.sendChecks.quiet.entries.size(), 1u);
         EXPECT_TRUE(c.compose.record.sendChecks.quiet.entries.contains("a@x"));
       }},
      {"compose.json", R"({"undoSendSeconds": 7, "sendChecks": {"replyAllLimit": "10"}})",
       [](const ApiCore& c) { EXPECT_EQ(c.compose.record, ComposePrefs{}); }},
      {"desktop.json", R"({"settings": {"openAtSignIn": true}})",
       [](const ApiCore& c) {
         EXPECT_TRUE(c.desktop.record.kept.settings.openAtSignIn);
         EXPECT_TRUE(c.desktop.record.kept.settings.keepRunning);
         EXPECT_FALSE(c.desktop.record.kept.lastUpdateCheckMs);
       }},
      {"desktop.json", R"({"settings": null, "toldStillRunning": true})",
       [](const ApiCore& c) { EXPECT_EQ(c.desktop.record.kept, DesktopKept{}); }},
      {"assistants.json", R"({"settings": {"isOn": true, "excludedAccounts": ["b", "a", "b"]}})",
       [](const ApiCore& c) {
         EXPECT_TRUE(c.assistants.record.settings.isOn);
         EXPECT_EQ(c.assistants.record.settings.excludedAccounts, (std::vector<std::string>{"a", "b"}));
       }},
      {"assistants.json", R"({"settings": {"isOn": true}, "marks": {"marks": {"d": {"client": "x"}}}})",
       [](const ApiCore& c) { EXPECT_EQ(c.assistants.record, AssistantsKept{}); }},
      {"reader.json", R"({"remoteImages": "ask", "reader.remoteContentSenders": ["b@x", "a@x"],
                          "reader.remoteContentMessages": null})",
       [](const ApiCore& c) {
         EXPECT_EQ(c.remote_images.record.remoteImages, RemoteImagesMode::ask);
         EXPECT_EQ(c.remote_images.record.remoteContentSenders.items, (std::vector<std::string>{"a@x", "b@x"}));
       }},
      {"reader.json", R"({"remoteImages": "Ask", "reader.remoteContentSenders": ["a@x"]})",
       [](const ApiCore& c) { EXPECT_EQ(c.remote_images.record, RemoteImagesPrefs{}); }},
      {"privacy.json",
       R"({"days": {"2026-12-13": {"trackers": 1, "links": 2, "imageMessages": 3, "failedSenders": 4}},
           "seen": {"abc": "2026-12-13"}})",
       [](const ApiCore& c) {
         ASSERT_EQ(c.privacy.record.days.size(), 1u);
         EXPECT_EQ(c.privacy.record.days.begin()->second.failedSenders, 4u);
         EXPECT_EQ(c.privacy.record.seen.at("abc"), (CalendarDate{2026, 12, 13}));
       }},
      {"privacy.json", R"({"days": {}})", [](const ApiCore& c) { EXPECT_EQ(c.privacy.record, PrivacyTally{}); }},
      {"privacy.json", R"({"days": {"2026-02-30": {"trackers": 1, "links": 2, "imageMessages": 3, "failedSenders": 4}},
                           "seen": {}})",
       [](const ApiCore& c) { EXPECT_EQ(c.privacy.record, PrivacyTally{}); }},
      {"privacy.json", "{\"days\":{},\"seen\":{}} {}", [](const ApiCore& c) { EXPECT_EQ(c.privacy.record, PrivacyTally{}); }},
      {"reader.json", "\xEF\xBB\xBF{\"remoteImages\":\"always\"}",
       [](const ApiCore& c) { EXPECT_EQ(c.remote_images.record, RemoteImagesPrefs{}); }},
  };
  for (const auto& c : cases) {
    TempFolder temp;
    write_file(temp.path() / c.file, c.text);
    auto core = open_core(temp.path());
    ASSERT_TRUE(core) << c.file;
    SCOPED_TRACE(std::string(c.file) + ": " + c.text);
    c.check(*core);
    EXPECT_EQ(store::testing::file_bytes(temp.path() / c.file), c.text);  // never rewritten while opening
  }
}

TEST(ApiCoreOpen, SyncNoticesBecomeEventsAndAreDroppedWithoutSubscribers) {
  SyncEventSink sink;
  OpenOptions options;
  options.build_engine = [&](SyncEngineParts parts) {
    sink = parts.on_event;
    return build_idle_sync_engine(std::move(parts));
  };
  auto core = open_core(std::nullopt, std::move(options));
  ASSERT_TRUE(core && sink);
  sink(notice::OutboxChanged{});  // nobody listens yet: dropped
  auto events = core->subscribe_events();
  sink(notice::AccountStates{{{"b", SyncState::failed("No")}, {"a", SyncState::idle()}}});
  sink(notice::NewMail{"a", {"a/INBOX#1"}});
  sink(notice::SendWaiting{"d", "Waiting", true});
  sink(notice::SendFailed{"d", "Failed"});
  std::vector<std::string> texts;
  for (const auto& e : take_ready_events(events)) texts.push_back(to_json(e));
  EXPECT_EQ(texts, (std::vector<std::string>{
                       R"({"kind":"accounts","states":[{"accountId":"b","state":{"kind":"failed","message":"No"}},)"
                       R"({"accountId":"a","state":{"kind":"idle"}}]})",
                       R"({"kind":"newMail","accountId":"a","messageIds":["a/INBOX#1"]})",
                       R"({"kind":"sendWaiting","draftId":"d","message":"Waiting","announce":true})",
                       R"({"kind":"sendFailed","draftId":"d","message":"Failed"})"}));
}

TEST(ApiCoreOpen, TestOnlyModeKeepsDownloadsInItsOwnFolder) {
  TestMode mode;
  mode.active = true;
  mode.scratch = fs::temp_directory_path() / "QuillmarchTestOnly-apitest";
  auto core = ApiCore::open(mode, std::nullopt, "/elsewhere", nullptr, SyncSettings{}, {});
  ASSERT_TRUE(core);
  EXPECT_EQ((*core)->opened->downloads, mode.scratch / "Downloads");
  EXPECT_EQ(sync::describe(*(*core)->opened->secrets).rfind("MemorySecrets", 0), 0u);
}

}  // namespace
}  // namespace qm::api
