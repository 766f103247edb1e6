/*
 * Opens the core on prepared folders, or on none, and checks what it then holds: the database, the
 * settings records, the engine's hook for notices and the account list. Most tests go through
 * open_core, which hands back a shared pointer; two call ApiCore::open directly, one to read the
 * error and one to pass a test mode. Tests that touch the disk through a TempFolder use a new one
 * per test, or per table row, so nothing carries over. The settings test is driven by a table, and
 * its rows for set-aside files open the same folder twice to prove that the repair holds.
 */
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

// The folder iterator gives no fixed order, so the names are sorted to let callers index the
// result. A name that is the start of another sorts first: the ".sqlite" file comes before its
// "-shm" and "-wal" companions. Bare names are returned, so callers must join them to the folder
// again.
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
  // With no folder there is nowhere to save: the store and the settings records have no path, and
  // the records hold their defaults.
  EXPECT_FALSE(core->opened->store->path());
  EXPECT_FALSE(core->hygiene_file_path());
  EXPECT_FALSE(core->compose.path);
  EXPECT_FALSE(core->privacy.path);
  EXPECT_EQ(core->compose.record, records::ComposePrefs{});
  EXPECT_EQ(core->remote_images.record, records::RemoteImagesPrefs{});
  EXPECT_EQ(core->opened->picture_proxy_prefix, "qm-img://localhost/?u=");
  EXPECT_FALSE(core->microsoft_oauth_config().client_id);
  EXPECT_EQ(core->microsoft_oauth_config().authority, "https://login.microsoftonline.com/common/oauth2/v2.0");
  EXPECT_NE(core->opened->engine->claim_id(), 0u);
  EXPECT_TRUE(core->opened->engine->account_states().empty());
}

TEST(ApiCoreOpen, AFolderThatDoesNotExistIsCreatedWithItsParents) {
  TempFolder temp;
  // Neither "a" nor "b" exists yet, so creating only the last level would fail.
  const auto folder = temp.path() / "a" / "b";
  auto core = open_core(folder);
  ASSERT_TRUE(core);
  EXPECT_TRUE(fs::exists(folder / "mail.sqlite"));
  // The paths are already set although the settings files don't exist, so a later save knows where
  // to write.
  EXPECT_EQ(core->hygiene_file_path(), folder / "hygiene.json");
  EXPECT_EQ(core->privacy.path, folder / "privacy.json");
  // Nothing is written while opening.
  EXPECT_FALSE(fs::exists(folder / "compose.json"));
}

TEST(ApiCoreOpen, AFolderThatCannotBeCreatedFailsWithTheSystemsText) {
  TempFolder temp;
  // A plain file stands where a parent folder is needed. This fails for every user, whereas a
  // folder with its write permission removed would still let an administrator through.
  write_file(temp.path() / "file", "x");
  // open_core returns just a pointer, so the error text can be read only from ApiCore::open
  // itself.
  auto core = ApiCore::open(TestMode{}, temp.path() / "file" / "data", temp.path(), nullptr, SyncSettings{},
                            OpenOptions{std::make_shared<sync::MemorySecrets>(), {}});
  ASSERT_FALSE(core);
  // The expected text comes from the same error code, so the test doesn't depend on the platform's
  // wording.
  EXPECT_EQ(core.error(), std::make_error_code(std::errc::not_a_directory).message());
}

TEST(ApiCoreOpen, AnUnreadableDatabaseIsSetAsideAndAFreshOneTakesItsPlace) {
  TempFolder temp;
  // The content must be wrong rather than missing: SQLite takes an empty file for a new database,
  // but refuses one whose header isn't its own.
  write_file(temp.path() / "mail.sqlite", std::string(4096, 'x'));
  write_file(temp.path() / "mail.sqlite-wal", "wal");
  auto core = open_core(temp.path());
  ASSERT_TRUE(core);
  const auto set_aside = set_aside_files(temp.path());
  // The database and its "-wal" file (and the "-shm" file SQLite made while trying).
  ASSERT_GE(set_aside.size(), 2u);
  EXPECT_TRUE(set_aside[0].ends_with(".sqlite"));
  EXPECT_TRUE(set_aside[1].ends_with(".sqlite-shm") || set_aside[1].ends_with(".sqlite-wal"));
  // The companion keeps the set-aside database's full name plus "-wal", so the two still belong
  // together, and both keep their bytes. Only the first name is used as the base, which is why the
  // sort order matters here.
  EXPECT_EQ(store::testing::file_bytes(temp.path() / (set_aside[0] + "-wal")), "wal");
  EXPECT_EQ(store::testing::file_bytes(temp.path() / set_aside[0]), std::string(4096, 'x'));
  // A query that succeeds shows that the replacement is a working database, and its empty list
  // shows that it is a new one.
  auto accounts = store::accounts(*core->opened->store);
  ASSERT_TRUE(accounts);
  EXPECT_TRUE(accounts->empty());
}

TEST(ApiCoreOpen, TwoOpeningsOfOneFolderAtOnceBothSucceed) {
  TempFolder temp;
  std::shared_ptr<ApiCore> a, b;
  // The thread writes only "a" and this one only "b". "a" may be read only after the join, which
  // orders the thread's write before the checks.
  std::thread other([&] { a = open_core(temp.path()); });
  b = open_core(temp.path());
  other.join();
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  // The account is added through one core and read through the other, which proves that both
  // opened the same database and neither has a private copy.
  ASSERT_TRUE(testing::add_account(*a->opened->store, "x", "x@example.test", 1));
  auto seen = store::accounts(*b->opened->store);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->size(), 1u);
  // An opening that took the other's half-made or locked database for a broken one would have
  // moved it away; the empty list rules that out.
  EXPECT_TRUE(set_aside_files(temp.path()).empty());
}

// One row of the table: the text written to the file before opening, and the check of the record
// it gives. For rows with kept_beside the check runs again after a second start, so it must hold
// for the rewritten file as well.
struct SettingsCase {
  const char* file;
  const char* text;
  // An ASSERT inside a check leaves that function only; the loop then carries on with the row's
  // remaining checks.
  std::function<void(const ApiCore&)> check;
  bool kept_beside = false;  // the text was not usable whole: moved to "<file>.bad-1"
};

// A broken file gives what its reader can make of it (never a looser choice than the user's)
// and is kept beside, so that the record's next save can't overwrite it; a good one is left
// as it is.
TEST(ApiCoreOpen, SettingsFilesGiveTheirRecordOrTheirFallBacks) {
  using records::RemoteImagesMode;
  const SettingsCase cases[] = {
      {"compose.json", R"({"undoSendSeconds": 5})",
       [](const ApiCore& c) {
         EXPECT_EQ(c.compose.record.undoSendSeconds, 5u);
         // A field that is simply absent takes its default and isn't damage, so this file stays
         // where it is.
         EXPECT_EQ(c.compose.record.sendChecks, records::compose::Saved{});
       }},
      {"compose.json", R"({"undoSendSeconds": 5)",
       [](const ApiCore& c) { EXPECT_EQ(c.compose.record, records::ComposePrefs{}); }, true},
      {"compose.json", R"({"undoSendSeconds": 5, "undoSendSeconds": 6})",
       [](const ApiCore& c) { EXPECT_EQ(c.compose.record, records::ComposePrefs{}); }, true},
      {"compose.json", R"({"undoSendSeconds": 7, "sendChecks": {"off": "replyAll", "replyAllLimit": null,
                           "quiet": {"a@x": ["sensitive"], "b@x": ["nothing"]}}})",
       [](const ApiCore& c) {
         EXPECT_EQ(c.compose.record.undoSendSeconds, 7u);
         EXPECT_TRUE(c.compose.record.sendChecks.off.kinds.empty());
         // A null limit is accepted and gives 10. The text "10" in the next row isn't: there the
         // whole record falls back to its defaults and the file is set aside.
         EXPECT_EQ(c.compose.record.sendChecks.replyAllLimit.value, 10);
         // "b@x" lists only "nothing", which isn't a known check, so its entry is dropped while
         // "a@x" stays. The file still counts as good.
         ASSERT_EQ(c.compose.record.sendChecks.quiet.entries.size(), 1u);
         EXPECT_TRUE(c.compose.record.sendChecks.quiet.entries.contains("a@x"));
       }},
      {"compose.json", R"({"undoSendSeconds": 7, "sendChecks": {"replyAllLimit": "10"}})",
       [](const ApiCore& c) { EXPECT_EQ(c.compose.record, records::ComposePrefs{}); }, true},
      {"desktop.json", R"({"settings": {"openAtSignIn": true}})",
       [](const ApiCore& c) {
         EXPECT_TRUE(c.desktop.record.kept.settings.openAtSignIn);
         // keepRunning isn't in the text, so true is its default within a settings object that
         // gives only some of its fields.
         EXPECT_TRUE(c.desktop.record.kept.settings.keepRunning);
         EXPECT_FALSE(c.desktop.record.kept.lastUpdateCheckMs);
         EXPECT_EQ(c.desktop.record.labels, records::ShellLabels{});
       }},
      {"desktop.json", R"({"settings": null, "toldStillRunning": true})",
       [](const ApiCore& c) {
         // The null settings are damage, yet the flag beside them is still read: this file is
         // rescued field by field, unlike compose.json.
         EXPECT_TRUE(c.desktop.record.kept.toldStillRunning);
         EXPECT_TRUE(c.desktop.record.kept.settings.keepRunning);
         EXPECT_FALSE(c.desktop.record.kept.settings.checkForUpdates);  // never on from a damaged file
       },
       true},
      {"assistants.json", R"({"settings": {"isOn": true, "excludedAccounts": ["b", "a", "b"]}})",
       [](const ApiCore& c) {
         EXPECT_TRUE(c.assistants.record.settings.isOn);
         // The list "b", "a", "b" becomes the set "a", "b"; a repeated entry isn't damage.
         EXPECT_EQ(c.assistants.record.settings.excludedAccounts, (records::TextSet{"a", "b"}));
       }},
      // Damage anywhere gives the defaults of the whole file (assistants off); start-up never
      // writes or moves it.
      {"assistants.json", R"({"settings": {"isOn": true}, "marks": {"marks": {"d": {"client": "x"}}}})",
       [](const ApiCore& c) { EXPECT_EQ(c.assistants.record, records::AssistantsFile{}); }},
      {"reader.json", R"({"remoteImages": "ask", "reader.remoteContentSenders": ["b@x", "a@x"],
                          "reader.remoteContentMessages": null})",
       [](const ApiCore& c) {
         EXPECT_EQ(c.remote_images.record.remoteImages, RemoteImagesMode::ask);
         EXPECT_EQ(c.remote_images.record.remoteContentSenders, (records::TextSet{"a@x", "b@x"}));
         // A null list reads as an empty one and leaves the file in place, whereas a wrong
         // element, such as the 7 in a later row, has it set aside.
         EXPECT_TRUE(c.remote_images.record.remoteContentMessages.empty());
       }},
      {"reader.json", R"({"remoteImages": "Ask", "reader.remoteContentSenders": ["a@x"]})",
       [](const ApiCore& c) {
         // Modes are matched by exact case, so "Ask" is unknown. The senders beside it are still
         // read.
         EXPECT_EQ(c.remote_images.record.remoteImages, RemoteImagesMode::ask);  // not the looser "trusted"
         EXPECT_EQ(c.remote_images.record.remoteContentSenders, (records::TextSet{"a@x"}));
       },
       true},
      {"reader.json", R"({"remoteImages": "ask", "reader.remoteContentSenders": ["a@x", 7]})",
       [](const ApiCore& c) { EXPECT_EQ(c.remote_images.record.remoteImages, RemoteImagesMode::ask); }, true},
      {"assistants.json",
       R"({"settings": {"isOn": true, "excludedAccounts": ["a"]}, "marks": {"marks": {"d": {"client": "x"}}}})",
       [](const ApiCore& c) { EXPECT_EQ(c.assistants.record, records::AssistantsFile{}); }},
      {"reader.json", "\xEF\xBB\xBF{\"remoteImages\":\"always\"}",
       [](const ApiCore& c) {
         // The text starts with a UTF-8 byte order mark, which makes the file unusable, so its
         // "always" isn't taken over and the stricter "ask" applies.
         EXPECT_EQ(c.remote_images.record.remoteImages, RemoteImagesMode::ask);
         EXPECT_TRUE(c.remote_images.record.remoteContentSenders.empty());
       },
       true},
      {"privacy.json",
       R"({"days": {"2026-12-13": {"trackers": 1, "links": 2, "imageMessages": 3, "failedSenders": 4}},
           "seen": {"abc": "2026-12-13"}})",
       [](const ApiCore& c) {
         // The size must be checked first, because begin() of an empty map can't be dereferenced.
         ASSERT_EQ(c.privacy.record.days.size(), 1u);
         EXPECT_EQ(c.privacy.record.days.begin()->second.failedSenders, 4u);
         // Days are parsed into real calendar dates. A later row has "2026-02-30", which doesn't
         // exist, and that one key costs the whole tally.
         EXPECT_EQ(c.privacy.record.seen.at("abc"), (CalendarDate{2026, 12, 13}));
       }},
      {"privacy.json", R"({"days": {}})",
       [](const ApiCore& c) { EXPECT_EQ(c.privacy.record, records::PrivacyTally{}); }, true},
      {"privacy.json", R"({"days": {"2026-02-30": {"trackers": 1, "links": 2, "imageMessages": 3, "failedSenders": 4}},
                           "seen": {}})",
       [](const ApiCore& c) { EXPECT_EQ(c.privacy.record, records::PrivacyTally{}); }, true},
      {"privacy.json", "{\"days\":{},\"seen\":{}} {}",
       [](const ApiCore& c) { EXPECT_EQ(c.privacy.record, records::PrivacyTally{}); }, true},
  };
  for (const auto& c : cases) {
    // Each row gets a folder of its own, so a ".bad-1" left by one row can't be mistaken for the
    // result of another.
    TempFolder temp;
    write_file(temp.path() / c.file, c.text);
    auto core = open_core(temp.path());
    ASSERT_TRUE(core) << c.file;
    // Many rows share a file name, so the text is added to tell which of them failed.
    SCOPED_TRACE(std::string(c.file) + ": " + c.text);
    c.check(*core);
    const auto kept = temp.path() / (std::string(c.file) + ".bad-1");
    if (c.kept_beside) {
      EXPECT_EQ(store::testing::file_bytes(kept), c.text);
      // What was chosen in its place is written back at once, so the second start reads the
      // same choice (never the looser defaults of a missing file) and sets nothing more aside.
      EXPECT_TRUE(fs::exists(temp.path() / c.file));
      // The first core is let go before the folder is opened again, so the second start has to
      // read its choice from the disk.
      core.reset();
      auto again = open_core(temp.path());
      ASSERT_TRUE(again);
      SCOPED_TRACE("second start");
      c.check(*again);
      // A ".bad-2" would mean that the file written in place of the broken one was itself judged
      // broken.
      EXPECT_FALSE(fs::exists(temp.path() / (std::string(c.file) + ".bad-2")));
    } else {
      // The damaged assistants.json rows come here too: their record is the default one, but the
      // file keeps its bytes.
      EXPECT_EQ(store::testing::file_bytes(temp.path() / c.file), c.text);  // never rewritten while opening
      EXPECT_FALSE(fs::exists(kept));
    }
  }
}

// The engine's notice function is the one ApiCore::open installed: each notice becomes one
// event on the channel, and the state table goes through the one conversion.
TEST(ApiCoreOpen, SyncNoticesBecomeEventsAndAreDroppedWithoutSubscribers) {
  auto core = open_core();
  ASSERT_TRUE(core);
  auto& engine = *core->opened->engine;
  const auto& notice = engine.core()->notice();
  ASSERT_TRUE(notice);
  using E = sync::SyncEvent;
  notice(E{E::OutboxChanged{}});  // nobody listens yet: dropped
  auto events = core->subscribe_events();
  // "b" is set before "a" on purpose. The second event lists "a" first, which shows that each
  // change sends the whole table, ordered by account id, and not just the account that changed.
  engine.set_account_state("b", sync::WorkerState{sync::WorkerState::Failed{"No"}});
  engine.set_account_state("a", sync::WorkerState{sync::WorkerState::Idle{}});
  notice(E{E::NewMail{"a", {"a/INBOX#1"}}});
  notice(E{E::MailboxChanged{"a"}});
  notice(E{E::Sent{"d"}});
  notice(E{E::SendWaiting{"d", "Waiting", true}});
  notice(E{E::SendFailed{"d", "Failed"}});
  std::vector<std::string> texts;
  // Eight notices were given and seven events are expected, in the order given: the first one had
  // no subscriber and isn't kept for later ones.
  for (const auto& e : take_ready_events(events)) texts.push_back(to_json(e));
  EXPECT_EQ(texts, (std::vector<std::string>{
                       R"({"kind":"accounts","states":[{"accountId":"b","state":{"kind":"failed","message":"No"}}]})",
                       R"({"kind":"accounts","states":[{"accountId":"a","state":{"kind":"idle"}},)"
                       R"({"accountId":"b","state":{"kind":"failed","message":"No"}}]})",
                       R"({"kind":"newMail","accountId":"a","messageIds":["a/INBOX#1"]})",
                       R"({"kind":"mailboxChanged","accountId":"a"})",
                       R"({"kind":"sent","draftId":"d"})",
                       R"({"kind":"sendWaiting","draftId":"d","message":"Waiting","announce":true})",
                       R"({"kind":"sendFailed","draftId":"d","message":"Failed"})"}));
}

// "accounts.list" shows the engine's state of each stored account, idle when it has none.
TEST(ApiCoreOpen, AccountsListShowsTheEnginesStates) {
  runtime::Runtime rt(1);
  auto core = open_core();
  ASSERT_TRUE(core);
  // Account "a" is stored but never handed to the engine, so its idle state below is the fallback
  // for an account without one.
  ASSERT_TRUE(testing::add_account(*core->opened->store, "a", "a@example.test", 1));
  ASSERT_TRUE(testing::add_account(*core->opened->store, "b", "b@example.test", 2));
  // Without a credential the engine starts no worker and shows the account as needing sign-in.
  store::AccountConnection b;
  b.id = "b";
  b.address = "b@example.test";
  core->opened->workers->start_account(b, std::nullopt);
  EXPECT_FALSE(core->opened->engine->worker("b"));
  auto answer = testing::call(rt, core, "accounts.list");
  ASSERT_TRUE(answer) << answer.error().message;
  // Only a fragment of the answer is matched, so fields added elsewhere in it don't break the
  // test.
  EXPECT_NE(answer->find(R"("id":"a","name":"Name","provider":"custom","state":{"kind":"idle"})"), std::string::npos)
      << *answer;
  EXPECT_NE(answer->find(R"("state":{"kind":"needsSignIn","message":"There's no saved password for this account. )"
                         R"(Sign in again."})"),
            std::string::npos)
      << *answer;
}

TEST(ApiCoreOpen, TestOnlyModeKeepsDownloadsInItsOwnFolder) {
  TestMode mode;
  mode.active = true;
  mode.scratch = fs::temp_directory_path() / "QuillmarchTestOnly-apitest";
  auto core = ApiCore::open(mode, std::nullopt, "/elsewhere", nullptr, SyncSettings{}, {});
  ASSERT_TRUE(core);
  // The folder passed to open was "/elsewhere"; the test mode's scratch folder must win over it.
  EXPECT_EQ((*core)->opened->downloads, mode.scratch / "Downloads");
  // rfind with position 0 matches only at the start, so this asks whether the description begins
  // with "MemorySecrets".
  EXPECT_EQ(sync::describe(*(*core)->opened->secrets).rfind("MemorySecrets", 0), 0u);
}

}  // namespace
}  // namespace qm::api
