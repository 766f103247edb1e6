// The engine and the worker loop on the scripted server, with the clock driven by the test.
#include <gtest/gtest.h>

#include "runtime/test_support.hpp"
#include "sync/engine.hpp"
#include "sync/jobs.hpp"
#include "sync/worker_test_support.hpp"

namespace qm::sync {
namespace {

using namespace std::chrono_literals;
using runtime::testing::eventually;

struct EngineRig {
  runtime::ManualClock clock;  // outlives the runtime threads that may still cancel its timers
  runtime::Runtime rt{2};
  store::testing::TempStore temp;
  std::shared_ptr<store::StoreFolderSync> sync_store = std::make_shared<store::StoreFolderSync>(temp.store());
  std::shared_ptr<testing::FakeServer> server = std::make_shared<testing::FakeServer>();
  std::mutex mu;
  std::vector<SyncEvent> events;
  std::vector<runtime::Instant> connects;
  std::shared_ptr<SyncEngine> engine;

  explicit EngineRig(SyncSettings settings = {}) {
    EXPECT_TRUE(temp->write([](store::Connection& c) { return store::testing::insert_account(c, "a"); }));
    WorkerEnvironment env;
    env.clock = &clock;
    auto core = std::make_shared<SyncEngineCore>(
        settings, sync_store, std::make_shared<testing::FakeProviderFactory>(server),
        [this](SyncEvent e) {
          std::lock_guard lock(mu);
          events.push_back(std::move(e));
        },
        rt.executor(), env);
    engine = std::make_shared<SyncEngine>(core);
    server->deliver("INBOX", "hello");
  }
  ~EngineRig() {
    runtime::block_on(rt.executor(), engine->stop_account("a"));
    // Delayed announcements still asleep end before the runtime goes.
    clock.advance(1h);
    EXPECT_TRUE(eventually([&] { return clock.pending_timers() == 0; }));
  }
  static store::AccountConnection account() {
    store::AccountConnection a;
    a.id = "a";
    a.address = "me@example.com";
    return a;
  }
  void start() { engine->start_account(account(), imap::MailCredential{imap::MailCredential::Password{"pw"}}); }
  // The published tables, in order.
  std::vector<SyncStateTable> tables() {
    std::lock_guard lock(mu);
    std::vector<SyncStateTable> out;
    for (const auto& e : events)
      if (const auto* t = std::get_if<SyncEvent::AccountStates>(&e.value)) out.push_back(t->table);
    return out;
  }
  std::optional<SyncState> last_state() {
    auto t = tables();
    if (t.empty() || !t.back().contains("a")) return std::nullopt;
    return t.back().at("a");
  }
  std::size_t server_count(const std::string& prefix) { return server->count(prefix); }
  std::vector<runtime::Instant> connect_times() {
    std::lock_guard lock(mu);
    return connects;
  }
  // Records when each connection attempt came; `fail` decides whether it fails.
  void on_connect(std::function<std::optional<imap::ImapError>()> fail) {
    server->fail_next = [this, fail](const std::string& line) -> std::optional<imap::ImapError> {
      if (line != "connect") return std::nullopt;
      std::lock_guard lock(mu);
      connects.push_back(clock.now());
      return fail();
    };
  }
  // Lets driven time pass one second at a time, each step only once the worker waits on a
  // timer, until `done` holds.
  bool run_until(const std::function<bool()>& done, int max_steps = 400) {
    for (int i = 0; i < max_steps; ++i) {
      if (done()) return true;
      if (!clock.wait_for_pending(1, 2s)) continue;
      clock.advance(1s);
    }
    return done();
  }
};

TEST(SyncEngine, StartingTwiceKeepsOneWorker) {
  EngineRig rig;
  rig.start();
  auto first = rig.engine->worker("a");
  rig.start();
  EXPECT_EQ(rig.engine->worker("a"), first);
  ASSERT_TRUE(eventually([&] { return rig.last_state() == SyncState{SyncState::Kind::idle, ""} && rig.server_count("list") > 0; }));
  EXPECT_EQ(rig.server_count("list"), 1u);
}

TEST(SyncEngine, NoCredentialAsksForSignIn) {
  EngineRig rig;
  rig.engine->start_account(EngineRig::account(), std::nullopt);
  EXPECT_EQ(rig.engine->worker("a"), nullptr);
  EXPECT_EQ(rig.last_state(),
            (SyncState{SyncState::Kind::needsSignIn, "There's no saved password for this account. Sign in again."}));
  for (const std::string id : {"a/INBOX", "a/Nowhere"}) {
    if (id == "a/INBOX") rig.sync_store->upsert_folder("a", std::vector<store::ListedFolder>{{"INBOX", store::FolderRole::inbox}});
    auto found = runtime::block_on(rig.rt.executor(), rig.engine->folder_worker(id));
    ASSERT_FALSE(found);
    EXPECT_EQ(sync_failure_text(found.error()), "This account isn't connected. Sign in again first.");
  }
}

TEST(SyncEngine, TheDisplayRuleAndEqualTables) {
  EngineRig rig;
  auto& core = *rig.engine->core();
  // A background step shows as idle until it has run for 2 s, then the delayed announcement
  // shows it even without a further step.
  core.set_account_state("b", WorkerState{WorkerState::Syncing{"Checking for new mail", false}});
  EXPECT_EQ(rig.last_state(), std::nullopt);
  ASSERT_EQ(rig.tables().size(), 1u);
  EXPECT_EQ(rig.tables().back().at("b").kind, SyncState::Kind::idle);
  ASSERT_TRUE(rig.clock.wait_for_pending(1));
  rig.clock.advance(2s);
  ASSERT_TRUE(eventually([&] { return rig.tables().size() == 2; }));
  EXPECT_EQ(rig.tables().back().at("b"), (SyncState{SyncState::Kind::syncing, "Checking for new mail"}));
  // The same table again sends nothing.
  core.set_account_state("b", WorkerState{WorkerState::Syncing{"Checking for new mail", false}});
  EXPECT_EQ(rig.tables().size(), 2u);
  // A pass the user asked for shows at its first step.
  core.set_account_state("c", WorkerState{WorkerState::Syncing{"Downloading 1 message", true}});
  EXPECT_EQ(rig.tables().back().at("c"), (SyncState{SyncState::Kind::syncing, "Downloading 1 message"}));
  core.set_account_state("c", WorkerState{WorkerState::Idle{}});
  core.set_account_state("b", WorkerState{WorkerState::Failed{"No."}});
  EXPECT_EQ(rig.tables().back().at("b"), (SyncState{SyncState::Kind::failed, "No."}));
}

TEST(SyncWorkerLoop, ThreeFailuresInARow) {
  EngineRig rig;
  rig.on_connect([] { return imap::ImapError{imap::ImapError::Connection{""}}; });
  rig.start();
  ASSERT_TRUE(rig.run_until([&] { return rig.connect_times().size() >= 4; }));
  const auto at = rig.connect_times();
  EXPECT_EQ(at[1] - at[0], 2s);
  EXPECT_EQ(at[2] - at[1], 15s);
  EXPECT_EQ(at[3] - at[2], 60s);
  EXPECT_EQ(rig.last_state(), (SyncState{SyncState::Kind::failed,
                                         "Lost the connection to the mail server. Quillmarch will reconnect."}));
  // The first failure changed nothing shown: the tables went syncing, then failed.
  for (const auto& t : rig.tables()) {
    if (t.contains("a")) {
      EXPECT_NE(t.at("a").kind, SyncState::Kind::idle);
    }
  }
}

TEST(SyncWorkerLoop, ASignInRefusalWaitsForTheUser) {
  EngineRig rig;
  rig.on_connect([] { return imap::ImapError{imap::ImapError::SignInRefused{"The password was wrong.", {}}}; });
  rig.start();
  ASSERT_TRUE(eventually([&] { return rig.last_state() == SyncState{SyncState::Kind::needsSignIn, "The password was wrong."}; }));
  auto worker = rig.engine->worker("a")->worker();
  worker->request_sync(0);  // an IDLE report or a timer: ignored
  worker->request_sync(request_full_pass);
  EXPECT_FALSE(rig.clock.wait_for_pending(1, 200ms));
  EXPECT_EQ(rig.connect_times().size(), 1u);
  worker->request_sync(request_full_pass | request_no_delay | request_show_progress);
  ASSERT_TRUE(eventually([&] { return rig.connect_times().size() == 2; }));
  ASSERT_TRUE(eventually([&] { return rig.tables().size() >= 3 && rig.last_state()->kind == SyncState::Kind::needsSignIn; }));
  EXPECT_EQ(rig.connect_times().size(), 2u);
}

TEST(SyncWorkerLoop, RequestsSettleIntoOneQuickPass) {
  EngineRig rig;
  rig.start();
  ASSERT_TRUE(eventually([&] { return rig.last_state() == SyncState{SyncState::Kind::idle, ""}; }));
  ASSERT_TRUE(eventually([&] { return rig.server_count("list") == 1; }));
  auto worker = rig.engine->worker("a")->worker();
  // The idle deadline's timer, then the settle wait's.
  ASSERT_TRUE(rig.clock.wait_for_pending(1));
  rig.server->clear_log();
  worker->request_sync(0);
  ASSERT_TRUE(rig.clock.wait_for_deadline(rig.clock.now() + 2s));
  worker->request_sync(0);  // within the settle delay: joins
  rig.clock.advance(2s);
  ASSERT_TRUE(eventually([&] { return rig.server_count("select INBOX") == 1; }));
  ASSERT_TRUE(rig.clock.wait_for_pending(1));
  EXPECT_EQ(rig.server_count("list"), 0u);  // a quick pass: the inbox only
  EXPECT_EQ(rig.server_count("select INBOX"), 1u);

  // "sync.refresh" during a settle wait starts a full pass at once.
  worker->request_sync(0);
  ASSERT_TRUE(rig.clock.wait_for_deadline(rig.clock.now() + 2s));
  worker->request_sync(request_full_pass | request_no_delay | request_show_progress);
  ASSERT_TRUE(eventually([&] { return rig.server_count("list") == 1; }));
}

TEST(SyncWorkerLoop, OlderMailStopsAtTheCap) {
  struct Case {
    std::uint32_t local;
    bool another_batch;
  };
  for (const auto& c : {Case{9, true}, Case{10, false}}) {
    SCOPED_TRACE(c.local);
    SyncSettings settings;
    settings.older_mail_cap = 10;
    settings.older_mail_batch = 4;
    settings.first_fill_inbox = c.local;
    EngineRig rig(settings);
    for (int i = 0; i < 20; ++i) rig.server->deliver("INBOX", "m");
    rig.start();
    ASSERT_TRUE(eventually([&] { return rig.last_state() == SyncState{SyncState::Kind::idle, ""}; }));
    EXPECT_EQ(rig.server_count("below"), c.another_batch ? 1u : 0u);
    auto inbox = rig.sync_store->folder("a/INBOX");
    ASSERT_TRUE(inbox && *inbox);
    EXPECT_TRUE((*inbox)->historyComplete);
    auto count = rig.sync_store->message_count("a/INBOX");
    EXPECT_EQ(*count, c.local + (c.another_batch ? 4u : 0u));
  }
}

TEST(WorkerJobs, BodiesOnTheSecondConnectionWithOneRetry) {
  SyncSettings settings;
  settings.bodies_per_pass = 0;  // the pass leaves the bodies to the job
  EngineRig rig(settings);
  rig.server->deliver("INBOX", "second");
  rig.start();
  ASSERT_TRUE(eventually([&] { return rig.last_state() == SyncState{SyncState::Kind::idle, ""}; }));
  // The first download meets a dropped connection; the retry on a fresh one succeeds.
  int drops = 1;
  rig.server->fail_next = [&](const std::string& line) -> std::optional<imap::ImapError> {
    if (line.starts_with("body") && drops-- > 0) return imap::ImapError{imap::ImapError::Connection{""}};
    return std::nullopt;
  };
  runtime::block_on(rig.rt.executor(), fetch_body(*rig.engine, {"a/INBOX#1", "a/INBOX#9", "a/INBOX#2"}));
  EXPECT_EQ(rig.server_count("body INBOX 1"), 2u);
  EXPECT_EQ(rig.server_count("body INBOX 2"), 1u);
  EXPECT_TRUE((*rig.sync_store->message_for_sync("a/INBOX#1"))->isBodyLoaded);
  // A body stored meanwhile is not fetched again.
  runtime::block_on(rig.rt.executor(), fetch_body(*rig.engine, {"a/INBOX#1"}));
  EXPECT_EQ(rig.server_count("body INBOX 1"), 2u);
}

TEST(WorkerJobs, Attachments) {
  EngineRig rig;
  rig.start();
  ASSERT_TRUE(eventually([&] { return rig.last_state() == SyncState{SyncState::Kind::idle, ""}; }));
  auto bytes = runtime::block_on(rig.rt.executor(), fetch_attachment(*rig.engine, "a/INBOX#1", "2"));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, "bytes");
  EXPECT_EQ(rig.server_count("part INBOX 1 2"), 1u);
  auto missing = runtime::block_on(rig.rt.executor(), fetch_attachment(*rig.engine, "a/INBOX#7", "2"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(sync_failure_text(missing.error()), "This attachment can't be downloaded.");
  runtime::block_on(rig.rt.executor(), rig.engine->stop_account("a"));
  auto stopped = runtime::block_on(rig.rt.executor(), fetch_attachment(*rig.engine, "a/INBOX#1", "2"));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(sync_failure_text(stopped.error()), "This account isn't connected. Sign in again first.");
}

TEST(WorkerJobs, AFolderCheckKeepsTheFolderInStep) {
  EngineRig rig;
  rig.server->deliver("Projects", "p");
  rig.start();
  ASSERT_TRUE(eventually([&] { return rig.last_state() == SyncState{SyncState::Kind::idle, ""}; }));
  EXPECT_EQ(rig.server_count("select Projects"), 0u);  // not kept: full passes leave it
  runtime::block_on(rig.rt.executor(), folder_check_task(*rig.engine, "a/Projects"));
  EXPECT_EQ(rig.server_count("select Projects"), 1u);
  EXPECT_EQ(*rig.sync_store->message_count("a/Projects"), 1u);
  auto worker = rig.engine->worker("a")->worker();
  EXPECT_TRUE(worker->with_status([](WorkerStatus& s) { return s.kept_folders.contains("a/Projects"); }));
}

TEST(SyncWorkerLoop, GroupUidsByFolder) {
  EXPECT_EQ(group_uids_by_folder({{"b", 2}, {"a", 5}, {"b", 1}, {"a", 5}, {"a", -1}, {"a", 4294967296}, {"a", 0}}),
            (std::vector<std::pair<std::string, std::vector<std::uint32_t>>>{{"a", {0, 5}}, {"b", {1, 2}}}));
}

}  // namespace
}  // namespace qm::sync
