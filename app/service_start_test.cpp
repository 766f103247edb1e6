// The back end's start: which worker starts with which credential, the test accounts of
// "--dev-imap-account", and the waiting-on window read from "hygiene.json".
#include "app/service_start.hpp"

#include <gtest/gtest.h>

#include "api/intel/intel.hpp"
#include "api/test_support.hpp"
#include "app/dev_password.hpp"
#include "core/json_writer.hpp"
#include "intel/ai/json_value.hpp"
#include "intel/ai/model_peer.hpp"
#include "runtime/clock.hpp"
#include "store/accounts/account_store.hpp"
#include "store/db/test_support.hpp"
#include "store/records/test_support.hpp"

namespace qm::app {
namespace {

using api::testing::TempFolder;

// One recorded start, flattened to text so that the tests can compare it with plain strings.
struct Started {
  std::string id;
  std::string host;
  std::string kind;  // "password:<text>", "token" or "none"
};

// Takes the place of the engine's worker control, so a start opens no connection. Starts are
// appended in call order, which the tests on ordering rely on.
class RecordingWorkers final : public api::AccountWorkerControl {
 public:
  void start_account(const store::AccountConnection& account, std::optional<imap::MailCredential> credential) override {
    std::string kind = "none";
    if (credential) {
      // The credential is a variant: the password alternative is recorded with its text, and every
      // other alternative counts as "token".
      if (auto* p = std::get_if<imap::MailCredential::Password>(&credential->value)) kind = "password:" + p->text;
      else kind = "token";
    }
    started.push_back({account.id, account.imap.host, kind});
  }
  asio::awaitable<void> stop_account(std::string) override { co_return; }
  std::vector<Started> started;
};

// Members are destroyed in reverse order, so the fixture lets go of the core before the runtime
// and the folder that the core was opened in.
struct ServiceStart : ::testing::Test {
  TempFolder folder;
  runtime::Runtime rt{1};
  std::shared_ptr<api::ApiCore> core = api::testing::open_core(folder.path());
  std::shared_ptr<RecordingWorkers> workers = std::make_shared<RecordingWorkers>();
  std::vector<std::string> log;

  // The recorder has to be in place before a test body runs, because the start functions reach the
  // workers through the opened core.
  void SetUp() override {
    ASSERT_TRUE(core);
    core->opened->workers = workers;
  }
  store::Store& db() { return *core->opened->store; }
  // The creation time, in milliseconds, is what "oldest first" sorts by. The id also goes into the
  // host name: "a" gives "imap.a.test".
  void add(const std::string& id, const std::string& address, std::int64_t created,
           store::AuthMethod auth = store::AuthMethod::password) {
    store::Account a;
    a.id = id;
    a.name = id;
    a.address = address;
    a.configuration.username = address;
    a.configuration.imap = {"imap." + id + ".test", 993, core::Security::tls};
    a.configuration.auth = auth;
    a.createdAt = *core::instant_from_ms(created);
    ASSERT_TRUE(store::insert_account(db(), a));
  }
  // The callback keeps a pointer to the fixture, so it must not be called after the test has
  // ended.
  StartLog logger() {
    return [this](const std::string& line) { log.push_back(line); };
  }
};

TEST_F(ServiceStart, EveryStoredAccountStartsOldestFirstWithWhatItSignsInWith) {
  // Inserted as b, a, m with creation times 2, 1, 3, so the expected order a, b, m can't come from
  // the order of insertion.
  add("b", "b@example.test", 2);
  add("a", "a@example.test", 1);
  add("m", "m@example.test", 3, store::AuthMethod::microsoftOAuth);
  ASSERT_TRUE(core->opened->secrets->set("a", "pw of a"));
  // Returns only when the coroutine has finished, so the recorded starts can be read right away.
  runtime::block_on(rt.executor(), start_account_workers(core, logger()));

  ASSERT_EQ(workers->started.size(), 3u);
  EXPECT_EQ(workers->started[0].id, "a");
  EXPECT_EQ(workers->started[0].kind, "password:pw of a");
  // No stored password: the worker starts without one and the engine asks for signing in.
  EXPECT_EQ(workers->started[1].id, "b");
  EXPECT_EQ(workers->started[1].kind, "none");
  EXPECT_EQ(workers->started[2].kind, "token");
  EXPECT_NE(core->microsoft_state.token_source("m"), nullptr) << "the new token source is recorded";
  EXPECT_TRUE(log.empty());
}

// The two detection jobs take the intelligence state: a scan that examined mail wakes the
// background runner, and a sent message whose wording leaves the question open goes to the
// model server. Each job starts once.
TEST_F(ServiceStart, TheDetectionJobsStartOnceWithTheIntelligenceState) {
  intel::ai::testing::ModelPeer peer;
  const auto quoted = [](std::string_view text) {
    std::string out;
    core::json::append_string(out, text);
    return out;
  };
  // The verdict is JSON held as text inside the chat answer, and that answer is in turn held as
  // text inside the peer's script. Each level therefore goes through `quoted` exactly once.
  const std::string answer = R"({"choices":[{"message":{"role":"assistant","content":)" +
                             quoted(R"({"asksQuestion":false,"requestsSomething":false})") +
                             R"(},"finish_reason":"stop"}]})";
  peer.script("[{\"status\":200,\"body\":" + quoted(answer) + "}]");
  // Built before the jobs start, so that the settings below are in place when they first run; the
  // loop further down waits on the wake signal of this same object.
  auto built = runtime::block_on(rt.executor(), core->intel());
  ASSERT_TRUE(built);
  auto intel = *built;
  intel->update([&](api::IntelSettings& s) {
    s.local.serverAddress = peer.base("/v1");
    s.local.model = "llama3.2";
    s.server_answered = true;
  });
  add("A1", "me@example.test", 1);
  const std::int64_t now = core::now().to_ms();
  // The two messages belong to different conversations, t1 and t2, so the received one is no
  // answer to the sent one. The sent message gives the expectation job its question, the received
  // one gives the scan some mail to examine.
  ASSERT_TRUE(db().write([&](store::Connection& c) -> store::StoreResult<void> {
    if (auto r = store::testing::insert_folder(c, "A1/INBOX", "A1", "inbox"); !r) return r;
    if (auto r = store::testing::insert_folder(c, "A1/Sent", "A1", "sent"); !r) return r;
    auto sent = store::testing::sample_message("A1/Sent#1", "t1", now - 60'000, "A1/Sent", 1);
    sent.isBodyLoaded = true;
    sent.bodyText = "Could we meet on Friday?";
    sent.to = {core::Contact{"Bo", "bo@example.test"}};
    sent.fromAddress = "me@example.test";
    if (auto r = store::testing::insert_message_record(c, sent); !r) return r;
    auto received = store::testing::sample_message("A1/INBOX#1", "t2", now - 60'000, "A1/INBOX", 1);
    received.isBodyLoaded = true;
    received.bodyText = "Hello.";
    return store::testing::insert_message_record(c, received);
  }));

  auto housekeeping = runtime::block_on(rt.executor(), start_detection_housekeeping_job(core));
  auto expectation = runtime::block_on(rt.executor(), start_reply_expectation_job(core));
  ASSERT_TRUE(housekeeping.valid());
  ASSERT_TRUE(expectation.valid());
  // A second start, made while the first handles are still held, yields an invalid handle.
  EXPECT_FALSE(runtime::block_on(rt.executor(), start_detection_housekeeping_job(core)).valid());
  EXPECT_FALSE(runtime::block_on(rt.executor(), start_reply_expectation_job(core)).valid());

  // Gives "model" only once the row holds the model's verdict: both scripted answers are false, so
  // expectsReply must be 0. A failed read gives the same empty text as a message not yet judged,
  // so the loop simply tries again.
  const auto verdict = [&] {
    auto r = db().read([](store::Connection& c) -> store::StoreResult<std::string> {
      auto v = c.query_int64("SELECT count(*) FROM message WHERE id = 'A1/Sent#1' AND expectsReply = 0 AND "
                             "expectsReplySource = 'model'");
      if (!v) return std::unexpected(store::StoreError(v.error()));
      return *v ? "model" : "";
    });
    return r ? *r : std::string();
  };
  // With a clock that stands still and a deadline equal to its present time, wait_until only
  // polls; the real pause is the sleep in the loop.
  runtime::ManualClock still;
  bool woken = false;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while ((!woken || verdict().empty()) && std::chrono::steady_clock::now() < limit) {
    // A wake once seen is kept, and the signal isn't asked again while the loop goes on waiting
    // for the verdict.
    woken = woken || runtime::block_on(rt.executor(), intel->wake().wait_until(still, still.now()));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(woken) << "the scan wakes the runner";
  EXPECT_EQ(verdict(), "model");
  // One request in all: the received message caused none, and the sent one was not asked about
  // twice.
  EXPECT_EQ(peer.requests().items.size(), 1u);
  // Both jobs are cancelled before either is waited for, so they wind down together. They must
  // have ended before the peer, a local of this test, is destroyed.
  housekeeping.cancel();
  expectation.cancel();
  EXPECT_TRUE(housekeeping.wait_finished(std::chrono::seconds(120)));
  EXPECT_TRUE(expectation.wait_finished(std::chrono::seconds(120)));
}

TEST(ServiceStartNotReady, AMissingBackEndIsOneLine) {
  runtime::Runtime rt{1};
  auto core = api::testing::open_core();
  ASSERT_TRUE(core);
  // Leaves an ApiCore without its opened part, the state in which there is no store to list
  // accounts from.
  core->opened.reset();
  std::vector<std::string> log;
  runtime::block_on(rt.executor(), start_account_workers(core, [&](const std::string& l) { log.push_back(l); }));
  EXPECT_EQ(log, std::vector<std::string>{"This part of Quillmarch isn't ready yet."});
}

TEST_F(ServiceStart, DevAccountsNeedATestBuildInTestOnlyMode) {
  ServiceStartOptions options;
  options.dev_imap_accounts = {"dev@quillmarch.test"};
  options.test_switch = false;
  runtime::block_on(rt.executor(), add_dev_imap_accounts(core, options, logger()));
  EXPECT_EQ(log, std::vector<std::string>{"--dev-imap-account works only in a test build in test-only mode."});
  EXPECT_TRUE(workers->started.empty());
  EXPECT_TRUE(store::accounts(db())->empty());
}

TEST_F(ServiceStart, DevAccountsAreAddedOnceAndFoundAgainIgnoringCase) {
  // The password is dereferenced below, so the test can run only where one is compiled in.
  if (!fixed_test_password()) GTEST_SKIP() << "the delivered build has no test accounts";
  // Differs from the address in the options only by capitals, so it has to be found and not added
  // again.
  add("old", "Known@QuillMarch.test", 1);
  ServiceStartOptions options;
  options.dev_imap_accounts = {"known@quillmarch.test", "new@quillmarch.test"};
  options.imap_port = 1143;
  options.test_switch = true;
  runtime::block_on(rt.executor(), add_dev_imap_accounts(core, options, logger()));
  EXPECT_TRUE(log.empty()) << log.front();

  auto listed = store::accounts(db());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  const auto& fresh = (*listed)[1];
  EXPECT_EQ(fresh.name, "new");
  // One account was listed before and "new" has place 1, counted from zero, in the options: 1 + 1
  // = 2.
  EXPECT_EQ(fresh.colorIndex, 2) << "accounts listed before, plus the address's place in the list";
  EXPECT_EQ(fresh.configuration.imap, (core::ServerEndpoint{"127.0.0.1", 1143, core::Security::none}));
  EXPECT_EQ(fresh.configuration.smtp, (core::ServerEndpoint{"127.0.0.1", 3025, core::Security::none}));
  EXPECT_EQ(*core->opened->secrets->get(fresh.id), std::string(*fixed_test_password()));
  ASSERT_EQ(workers->started.size(), 2u);
  // Workers start in the order of the option's list.
  EXPECT_EQ(workers->started[0].id, "old") << "the existing account is used unchanged";
  EXPECT_EQ(workers->started[1].id, fresh.id);
  EXPECT_EQ(workers->started[1].kind, "password:" + std::string(*fixed_test_password()));
}

TEST_F(ServiceStart, AnAddressOutsideTheTestDomainStopsTheStep) {
  if (!fixed_test_password()) GTEST_SKIP() << "the delivered build has no test accounts";
  api::TestMode test_only;
  test_only.active = true;
  api::OpenOptions open_options;
  open_options.secrets = std::make_shared<sync::MemorySecrets>();
  // Opened in a subfolder, apart from the database of the fixture's own core, and with test-only
  // mode active.
  auto opened = api::ApiCore::open(test_only, folder.path() / "second", folder.path(), nullptr, api::SyncSettings{},
                                   std::move(open_options));
  ASSERT_TRUE(opened) << opened.error();
  core = *opened;
  // SetUp gave the recorder to the first core only, so the new one needs it again.
  core->opened->workers = workers;
  ServiceStartOptions options;
  // The refused address comes first: with one log line and no worker started, the valid address
  // after it was not reached.
  options.dev_imap_accounts = {"someone@example.com", "dev@quillmarch.test"};
  options.test_switch = true;
  runtime::block_on(rt.executor(), add_dev_imap_accounts(core, options, logger()));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("only test accounts at @quillmarch.test are allowed, not someone@example.com."), std::string::npos)
      << log[0];
  EXPECT_TRUE(workers->started.empty());
}

TEST_F(ServiceStart, TheWaitingOnWindowFollowsTheFileWithinOneToFourteenDays) {
  const auto path = folder.path() / "hygiene.json";
  // The window is 5 before each case, so an expected 5 means "left unchanged". Numbers outside the
  // range are clamped, 0 to 1 and 99 to 14. A bare array counts by its number, while a repeated
  // key makes the whole file count as unreadable.
  struct Case {
    const char* file;  // nullptr: no file
    unsigned expected;
  } cases[] = {
      {nullptr, 5},
      {R"({"waitingOnDays": 7})", 7},
      {R"({"waitingOnDays": 0})", 1},
      {R"({"waitingOnDays": 1})", 1},
      {R"({"waitingOnDays": 99})", 14},
      {R"([9])", 9},
      {R"({"waitingOnDays": null})", 5},
      {R"({"other": 1})", 5},
      {R"({"waitingOnDays": 7, "waitingOnDays": 8})", 5},
      {"not json", 5},
  };
  for (const auto& c : cases) {
    // The store keeps the window between cases; without this reset an ignored file would show the
    // previous case's value.
    db().set_waiting_on_days(5);
    std::filesystem::remove(path);
    if (c.file) api::testing::write_file(path, c.file);
    apply_waiting_on_file(*core);
    EXPECT_EQ(db().waiting_on_days(), c.expected) << (c.file ? c.file : "no file");
    EXPECT_TRUE(std::filesystem::exists(path) == (c.file != nullptr)) << "the file is never moved or made";
  }
}

}  // namespace
}  // namespace qm::app
