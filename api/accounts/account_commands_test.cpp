// "accounts.add", "accounts.remove", "accounts.signIn" and "accounts.settings" through the
// dispatcher, on an ApiCore whose IMAP factory reaches a scripted server; the real engine runs
// the workers.
#include <gtest/gtest.h>

#include <fstream>

#include "api/accounts/account_edit.hpp"
#include "api/accounts/account_test_rig.hpp"
#include "api/command_helpers.hpp"
#include "api/microsoft/token_source.hpp"
#include "api/password_workers.hpp"
#include "runtime/test_support.hpp"
#include "store/accounts/account_store.hpp"

namespace qm::api {
namespace {

using testing::Json;

using AccountCommands = testing::AccountRig;

// Both texts are spelled out here instead of being read from the code under test, so a change of
// wording there shows up as a failure. Each case appends the refused address or host and a full
// stop.
const std::string not_test_account =
    "Test-only mode (an AI agent is running Quillmarch): only test accounts at @quillmarch.test are allowed, not ";
const std::string not_test_server =
    "Test-only mode (an AI agent is running Quillmarch): only local test servers are allowed, not ";

// One bad form for "accounts.add": the label printed when the case fails, the change that makes
// the form bad, and the exact message expected.
struct RefusedAdd {
  std::string what;
  Json patch;  // merged into the default form
  std::string message;
};

// Every refusal answers its message and leaves no account, no password and no worker behind.
void expect_refused(testing::AccountRig& rig, const std::vector<RefusedAdd>& cases) {
  // The cases share one rig, so the three checks for leftovers run after each case. A form that
  // stored something is then reported under its own label, before the next case runs.
  for (const auto& c : cases) {
    Json form = testing::AccountRig::new_account();
    // A JSON merge patch goes into nested objects, so {"imap": {"port": 0}} changes the port and
    // keeps the form's host and security. A null in a patch would remove the key instead of
    // setting it.
    form.merge_patch(c.patch);
    EXPECT_EQ(rig.error("accounts.add", form), c.message) << c.what;
    EXPECT_EQ(rig.list(), Json::array()) << c.what;
    EXPECT_TRUE(rig.secrets->keys().empty()) << c.what;
    EXPECT_TRUE(rig.workers->started.empty()) << c.what;
  }
}

// The forms with two faults pin the order of the checks. A blank address with an empty password
// must answer the address text, which holds only while the address is tested first.
TEST_F(AccountCommands, AddRefusalsComeInOrderAndStoreNothing) {
  // The scripted server accepts connections during these cases, so a refusal has to come from the
  // checks that run before the connection is tried.
  refuse_connect = false;
  expect_refused(*this, {
      {"no @", {{"address", "me.quillmarch.test"}}, std::string(address_text)},
      {"blanks only, before the empty password", {{"address", " \t "}, {"password", ""}}, std::string(address_text)},
      {"no @, before the empty password", {{"address", "me"}, {"password", ""}}, std::string(address_text)},
      {"a control inside", {{"address", "me\u0007@quillmarch.test"}}, std::string(address_text)},
      {"a line break inside", {{"address", "me@quillmarch.test\r\nRCPT TO:<x@y>"}}, std::string(address_text)},
      {"a blank inside", {{"address", "m e@quillmarch.test"}}, std::string(address_text)},
      {"longer than an address can be", {{"address", std::string(300, 'a') + "@quillmarch.test"}},
       std::string(address_text)},
      {"empty password", {{"password", ""}}, std::string(password_text)},
      {"not a test account", {{"address", "me@example.com"}}, not_test_account + "me@example.com."},
      {"not a test IMAP server", {{"imap", {{"host", "imap.example.com"}}}}, not_test_server + "imap.example.com."},
      {"not a test SMTP server", {{"smtp", {{"host", "smtp.example.com"}}}}, not_test_server + "smtp.example.com."},
      {"IMAP port 0", {{"imap", {{"port", 0}}}}, std::string(server_port_text)},
      {"SMTP port 0", {{"smtp", {{"port", 0}}}}, std::string(server_port_text)},
  });
  // Now the default form, left unchanged by the empty patch, passes the field checks and fails at
  // the sign-in. That happens before the password or the row is saved, so the same empty leftovers
  // are expected.
  refuse_connect = true;
  // The server test's failure is the IMAP error's text alone: no prefix, no help.
  expect_refused(*this, {{"server refuses", Json::object(), "The server refused the password."}});
}

// "accounts.add" runs the test-server check before the host name check. The mode has to be off
// here, so that the host name check is the one that answers.
TEST_F(AccountCommands, AddRefusesHostsThatCantBeOneOutsideTestOnlyMode) {
  core.reset();
  open(false);
  // The NUL case gives its length because the text would otherwise end at the NUL: 4 bytes of
  // "imap", 1 NUL and 12 bytes of ".example.com" make 17.
  expect_refused(*this, {
      {"blank host", {{"imap", {{"host", "  "}}}}, std::string(server_name_text)},
      {"blank inside", {{"imap", {{"host", "imap .example.com"}}}}, std::string(server_name_text)},
      {"line break inside", {{"smtp", {{"host", "smtp.example.com\r\nQUIT"}}}}, std::string(server_name_text)},
      {"NUL inside", {{"imap", {{"host", std::string("imap\0.example.com", 17)}}}}, std::string(server_name_text)},
      {"longer than a host name", {{"imap", {{"host", std::string(254, 'a')}}}}, std::string(server_name_text)},
  });
}

TEST_F(AccountCommands, AddStoresTheAccountAndItsPasswordAndStartsItsWorker) {
  workers->run_engine = false;  // no worker's own announcements
  auto events = core->subscribe_events();
  Json form = new_account(" Me@Quillmarch.test ");
  form["name"] = "   ";
  form["username"] = " \t ";
  form["password"] = "  ";  // blanks are a password
  // This port is looked for twice below, in the settings the server test connected with and in the
  // stored settings, which shows that the form's value reaches both.
  form["imap"]["port"] = 2993;
  const Json view = ok("accounts.add", form);
  const std::string id = view["id"];
  // A UUID written as text has 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(id.size(), 36u);
  // The blank name falls back to the trimmed address. The state is idle because the handler builds
  // its answer without a sync state, even though the worker has just been started.
  EXPECT_EQ(view, (Json{{"id", id},
                        {"name", "Me@Quillmarch.test"},
                        {"address", "Me@Quillmarch.test"},
                        {"provider", "custom"},
                        {"color", nullptr},
                        {"state", {{"kind", "idle"}}}}));
  // The password is filed under the account's id, and its blanks are not trimmed as the address's
  // are.
  EXPECT_EQ(secrets->value(id), "  ");
  // A fatal check, because the next lines index the first start and would read past the end of an
  // empty list.
  ASSERT_EQ(workers->started.size(), 1u);
  EXPECT_EQ(workers->started[0].id, id);
  EXPECT_EQ(workers->started_password(0), "  ");
  {
    // The server test signed in with the trimmed address as the user name.
    std::lock_guard lock(factory->mu);
    ASSERT_FALSE(factory->made.empty());
    EXPECT_EQ(factory->made[0].settings.username, "Me@Quillmarch.test");
    EXPECT_EQ(factory->made[0].settings.endpoint, (core::ServerEndpoint{"127.0.0.1", 2993, core::Security::tls}));
    EXPECT_EQ(std::get<imap::MailCredential::Password>(factory->made[0].credential.value).text, "  ");
  }
  EXPECT_TRUE(events_but_states(events).empty());  // adding announces nothing

  // The settings are read back from the stored row, so these checks cover what was saved and not
  // just the view that the add returned. The blank user name has become the address.
  const Json settings = ok("accounts.settings", {{"id", id}});
  EXPECT_EQ(settings["username"], "Me@Quillmarch.test");
  EXPECT_EQ(settings["signsInWithMicrosoft"], false);
  EXPECT_EQ(settings["imap"], (Json{{"host", "127.0.0.1"}, {"port", 2993}, {"security", "tls"}}));

  // A second and third account: a user name with blanks around it is kept as typed, a long name
  // is cut to 100 characters, and each takes the next colour.
  Json second = new_account("two@quillmarch.test");
  second["username"] = " user two ";
  second["name"] = std::string(150, 'n');
  const std::string id2 = add(second);
  EXPECT_EQ(ok("accounts.settings", {{"id", id2}})["username"], " user two ");
  EXPECT_EQ(ok("accounts.settings", {{"id", id2}})["name"], std::string(100, 'n'));
  const std::string id3 = add(new_account("three@quillmarch.test"));
  auto stored = store::accounts(*core->opened->store);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 3u);
  // The colour index is the number of accounts stored before the add, so three adds in a row give
  // 0, 1 and 2.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ((*stored)[i].colorIndex, static_cast<std::int64_t>(i));
  EXPECT_EQ((*stored)[2].id, id3);

  // The same address in other ASCII capitals is the same account; the first keeps its capitals.
  EXPECT_EQ(error("accounts.add", new_account("me@QUILLMARCH.TEST")), account_added_text);
  EXPECT_EQ(list().size(), 3u);
  EXPECT_EQ(list()[0]["address"], "Me@Quillmarch.test");
  // Three entries for three accounts: the refused duplicate was turned away before a password was
  // saved for it.
  EXPECT_EQ(secrets->keys().size(), 3u);
}

// The password is saved before the row is written and the worker started, so a refusal by the
// password store must leave neither of them behind.
TEST_F(AccountCommands, APasswordStoreRefusalStoresNothing) {
  secrets->refuse = true;
  EXPECT_EQ(error("accounts.add", new_account()), "The system's password store refused: the keyring said no");
  EXPECT_EQ(list(), Json::array());
  EXPECT_TRUE(workers->started.empty());
}

// A keyring still locked when the workers start is not a missing password: the account says
// the store is locked, and a refresh after it opens starts the worker with the saved password.
TEST_F(AccountCommands, ALockedKeyringAtStartSaysSoAndARefreshStartsTheWorkerOnceItOpens) {
  workers->run_engine = false;  // starts are recorded only
  const std::string id = add(new_account());
  auto stored = store::accounts(*core->opened->store);
  ASSERT_TRUE(stored && stored->size() == 1u);
  const auto account = stored->front();
  // The count is read under the workers' lock, because the refresh further down may start a worker
  // on another thread while this test is polling.
  const auto started = [&] {
    std::lock_guard lock(workers->mu);
    return workers->started.size();
  };
  // Adding the account has already recorded one start, so the test compares with this count and
  // not with zero.
  const auto before = started();
  secrets->locked = true;
  runtime::block_on(rt.executor(), start_password_worker(core, account));
  EXPECT_EQ(started(), before);
  const auto locked = sync::SyncState{sync::SyncState::Kind::failed, std::string(keyring_locked_state_text)};
  EXPECT_EQ(core->opened->engine->account_states().at(id), locked);
  // A retry while the store is still locked must change nothing: no start is recorded and the
  // account keeps its locked state.
  runtime::block_on(rt.executor(), retry_locked_password_workers(core));  // still locked
  EXPECT_EQ(started(), before);
  EXPECT_EQ(core->opened->engine->account_states().at(id), locked);

  secrets->locked = false;
  ASSERT_EQ(testing::call(rt, core, "sync.refresh", "{}"), "null");
  // The start may come after the refresh has answered, so the count is polled instead of being
  // read once.
  ASSERT_TRUE(runtime::testing::eventually([&] { return started() == before + 1; }));
  // The old count serves as the index of the new start: with one start before, the refresh's start
  // is entry 1, counted from zero.
  EXPECT_EQ(workers->started_password(before), "pw");
}

TEST_F(AccountCommands, RemoveTakesTheAccountWithItsPasswordsCopiesAndTokenSource) {
  workers->run_engine = false;  // no worker's own announcements
  const std::string id = add(new_account());
  // The second account must survive with its password, which shows that the removal keeps to the
  // id it was given.
  const std::string other = add(new_account("other@quillmarch.test"));
  auto& db = *core->opened->store;
  // A saved attachment copy in a folder of its own under the attachments folder.
  const auto copy_folder = *db.attachments_folder() / "copy-1";
  std::filesystem::create_directories(copy_folder);
  std::ofstream(copy_folder / "a.txt") << "saved";
  // The folder, the message and the attachment are inserted parent first in one write. The
  // attachment row's localPath names the file on disk, and the removal learns from the stored rows
  // which copies to delete.
  ASSERT_TRUE(db.write([&](store::Connection& c) -> store::StoreResult<void> {
    if (auto r = store::testing::insert_folder(c, id + "/INBOX", id, "inbox"); !r) return r;
    if (auto r = store::testing::insert_message(c, {.id = id + "/INBOX#1", .account = id, .folder = id + "/INBOX"}); !r)
      return r;
    return store::testing::run_sql(
        c, "INSERT INTO attachment (id, messageRowID, filename, mimeType, size, isInline, localPath) "
           "VALUES (?, ?, 'a.txt', 'text/plain', 5, 0, ?)",
        id + "/INBOX#1@0", id + "/INBOX#1", (copy_folder / "a.txt").string());
  }));
  const auto alias = store::Identity::make(id, "Alias", "alias@quillmarch.test");
  ASSERT_TRUE(store::save_identity(db, alias));
  // This entry belongs to an identity of the removed account and must go with it. The next two
  // have keys of similar shape but don't belong to the account, so they must stay.
  ASSERT_TRUE(secrets->set("identity:" + alias.id, "relay"));
  ASSERT_TRUE(secrets->set("identity:kept", "other relay"));
  ASSERT_TRUE(secrets->set("ai-key.openai", "model key"));
  // The token source is put in by hand for a password account. The handler drops the source by id
  // without looking at how the account signs in.
  core->microsoft_state.put_token_source(
      id, std::make_shared<microsoft::AccountTokenSource>(microsoft::MicrosoftOAuthConfig{}, id, secrets, std::nullopt));

  auto events = core->subscribe_events();
  ASSERT_EQ(testing::call(rt, core, "accounts.remove", Json{{"id", id}}.dump()), "null");
  EXPECT_EQ(workers->stopped, std::vector<std::string>{id});
  ASSERT_EQ(list().size(), 1u);
  EXPECT_EQ(list()[0]["id"], other);
  EXPECT_EQ(secret_keys(), (std::set<std::string>{"ai-key.openai", "identity:kept", other}));
  // The copy's own folder must be gone too, not just the file inside it.
  EXPECT_FALSE(std::filesystem::exists(copy_folder));
  EXPECT_EQ(core->microsoft_state.token_source(id), nullptr);
  // The whole list is compared, so a second announcement or one for another account would fail
  // here.
  EXPECT_EQ(events_but_states(events), std::vector<AppEvent>{AppEvent{event::MailboxChanged{id}}});
  EXPECT_EQ(error("accounts.settings", {{"id", id}}), account_missing_text);
}

// An id that names no account answers null and announces it, but deletes nothing: not even an
// entry of the password store whose key happens to be that text.
TEST_F(AccountCommands, RemovingAnIdThatNamesNoAccountDeletesNothing) {
  // The engine stays on in this test, unlike in its neighbours, so that the last line can ask it
  // whether the stored account's worker is still there.
  const std::string id = add(new_account());
  ASSERT_TRUE(secrets->set("identity:relay", "relay"));
  ASSERT_TRUE(secrets->set("ai-key.openai", "model key"));
  auto events = core->subscribe_events();
  // The first two ids are existing keys of the password store. The handler deletes entries only
  // when the row's removal reports that the account existed, and that condition protects them
  // here.
  for (const std::string& gone : std::vector<std::string>{"identity:relay", "ai-key.openai", "", std::string(100'000, 'x')}) {
    ASSERT_EQ(testing::call(rt, core, "accounts.remove", Json{{"id", gone}}.dump()), "null");
    // The running worker may announce its own account meanwhile.
    const auto sent = events_but_states(events);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), AppEvent{event::MailboxChanged{gone}}), 1);
  }
  EXPECT_EQ(secret_keys(), (std::set<std::string>{"ai-key.openai", id, "identity:relay"}));
  EXPECT_EQ(list().size(), 1u);
  EXPECT_TRUE(core->opened->engine->worker(id));
}

TEST_F(AccountCommands, SignInTriesTheNewPasswordBeforeKeepingIt) {
  workers->run_engine = false;  // no worker's own announcements
  const std::string id = add(new_account());
  // A missing account is reported before the password is tried against a server.
  EXPECT_EQ(error("accounts.signIn", {{"id", "nobody"}, {"password", "x"}}), account_missing_text);
  EXPECT_EQ(error("accounts.signIn", {{"id", std::string(100'000, 'i')}, {"password", "x"}}), account_missing_text);
  EXPECT_EQ(error("accounts.signIn", {{"id", id}, {"password", ""}}), password_text);

  refuse_connect = true;
  EXPECT_EQ(error("accounts.signIn", {{"id", id}, {"password", "wrong"}}), "The server refused the password.");
  // "pw" is the password the account was added with. A refused sign-in ends before the save and
  // before the worker is stopped, so entry and worker are both as they were.
  EXPECT_EQ(secrets->value(id), "pw");
  EXPECT_TRUE(workers->stopped.empty());
  EXPECT_EQ(workers->started.size(), 1u);

  refuse_connect = false;
  auto events = core->subscribe_events();
  const Json view = ok("accounts.signIn", {{"id", id}, {"password", "new"}});
  EXPECT_EQ(view["id"], id);
  EXPECT_EQ(view["state"], (Json{{"kind", "idle"}}));
  EXPECT_EQ(secrets->value(id), "new");
  // The old worker is stopped once and a second start follows with the new password, so the
  // account doesn't get two workers.
  EXPECT_EQ(workers->stopped, std::vector<std::string>{id});
  ASSERT_EQ(workers->started.size(), 2u);
  EXPECT_EQ(workers->started_password(1), "new");
  EXPECT_TRUE(events_but_states(events).empty());

  // Here the server accepts "newer" and the password store refuses it. The save comes before the
  // restart, so the old password stays and no further start is recorded.
  secrets->refuse = true;
  EXPECT_EQ(error("accounts.signIn", {{"id", id}, {"password", "newer"}}), "The system's password store refused: the keyring said no");
  EXPECT_EQ(secrets->value(id), "new");
  EXPECT_EQ(workers->started.size(), 2u);
}

TEST_F(AccountCommands, MicrosoftAccountsSignInOnlyWithMicrosoft) {
  store::Account account;
  account.id = "ms-1";
  account.name = "Work";
  account.address = "ms@quillmarch.test";
  account.configuration.provider = core::ProviderKind::outlook;
  account.configuration.username = account.address;
  account.configuration.imap = {"127.0.0.1", 993, core::Security::tls};
  account.configuration.smtp = {"127.0.0.1", 587, core::Security::startTls};
  account.configuration.auth = store::AuthMethod::microsoftOAuth;
  // The row is written straight into the store, because "accounts.add" gives every account it
  // makes password sign-in.
  ASSERT_TRUE(store::insert_account(*core->opened->store, account));
  // The password is empty as well, yet the Microsoft text is expected: the kind of account is
  // checked before the password.
  EXPECT_EQ(error("accounts.signIn", {{"id", "ms-1"}, {"password", ""}}), microsoft_not_password_text);
  EXPECT_EQ(ok("accounts.settings", {{"id", "ms-1"}}),
            (Json{{"id", "ms-1"},
                  {"name", "Work"},
                  {"address", "ms@quillmarch.test"},
                  {"provider", "outlook"},
                  {"color", nullptr},
                  {"signsInWithMicrosoft", true},
                  {"username", "ms@quillmarch.test"},
                  {"imap", {{"host", "127.0.0.1"}, {"port", 993}, {"security", "tls"}}},
                  {"smtp", {{"host", "127.0.0.1"}, {"port", 587}, {"security", "startTls"}}}}));
  EXPECT_TRUE(workers->started.empty());
}

TEST_F(AccountCommands, EveryCommandButTheFormsNeedsTheOpenedParts) {
  // Without the opened parts each command must answer that it isn't ready. The id "x" names no
  // account, so a handler that looked it up first would give a different message.
  core->opened.reset();
  for (const auto& [name, args] : std::vector<std::pair<std::string, Json>>{
           {"accounts.add", new_account()},
           {"accounts.remove", {{"id", "x"}}},
           {"accounts.signIn", {{"id", "x"}, {"password", "p"}}},
           {"accounts.settings", {{"id", "x"}}},
           {"accounts.update", {{"id", "x"}, {"name", "n"}, {"color", nullptr}}}})
    EXPECT_EQ(error(name, args), not_ready_text) << name;
}

}  // namespace
}  // namespace qm::api
