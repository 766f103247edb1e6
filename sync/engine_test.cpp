// The engine and the worker loop on the scripted server, with the clock driven by the test.
#include <gtest/gtest.h>

#include "runtime/test_support.hpp"
#include "sync/engine.hpp"
#include "sync/jobs.hpp"
#include "sync/engine_test_rig.hpp"

namespace qm::sync {
namespace {

using namespace std::chrono_literals;
using runtime::testing::eventually;
using testing::EngineRig;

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

// A folder with no backfill mark and no stored message: where mail was stored before (a stop
// between the first fill and its mark, then the messages went), what lies below it is still
// fetched; a folder never filled waits for its first fill. Neither is taken for complete.
TEST(SyncWorkerLoop, OlderMailWithoutAMarkOrAStoredMessage) {
  struct Case {
    const char* name;
    const char* folder;
    std::uint32_t highest_uid;
    std::size_t asked_below;
    std::uint32_t stored;
    bool complete;
  };
  const Case cases[] = {
      {"the inbox, filled up to UID 10 before", "INBOX", 10, 1, 10, true},
      {"a second Sent folder, never filled", "Sent Items", 0, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineRig rig;
    for (int i = 0; i < 9; ++i) rig.server->deliver("INBOX", "m");
    rig.server->folders["Sent"].role = imap::FolderRole::sent;
    rig.server->folders["Sent Items"].role = imap::FolderRole::sent;
    for (int i = 0; i < 3; ++i) rig.server->deliver("Sent Items", "s");
    ASSERT_TRUE(rig.sync_store->upsert_folder(
        "a", std::vector<store::ListedFolder>{{"INBOX", store::FolderRole::inbox},
                                              {"Sent", store::FolderRole::sent},
                                              {"Sent Items", store::FolderRole::sent}}));
    const std::string id = std::string("a/") + c.folder;
    ASSERT_TRUE(rig.temp->write([&](store::Connection& conn) {
      return store::testing::run_sql(conn,
                                     "UPDATE folder SET uidValidity = 1, highestUID = ?, backfillBelowUID = NULL, "
                                     "olderOnServer = 1 WHERE id = ?",
                                     c.highest_uid, id);
    }));
    rig.start();
    ASSERT_TRUE(eventually([&] { return rig.last_state() == SyncState{SyncState::Kind::idle, ""}; }));
    ASSERT_TRUE(rig.clock.wait_for_pending(1));
    EXPECT_EQ(rig.server_count("below"), c.asked_below);
    EXPECT_EQ(*rig.sync_store->message_count(id), c.stored);
    auto folder = rig.sync_store->folder(id);
    ASSERT_TRUE(folder && *folder);
    EXPECT_EQ((*folder)->historyComplete, c.complete);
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
  // From now on every full pass brings the folder in step, as it does the inbox.
  rig.server->deliver("Projects", "later");
  worker->request_sync(request_full_pass | request_no_delay);
  ASSERT_TRUE(eventually([&] { return rig.server_count("select Projects") == 2; }));
  ASSERT_TRUE(eventually([&] { return *rig.sync_store->message_count("a/Projects") == 2u; }));
}

TEST(WatchInbox, ReconnectsOnTheBackOffSchedule) {
  // A server without IDLE refuses every watch; the watcher waits base x 2^(n-1), capped at
  // 30 minutes, while the passes go on.
  struct Case {
    Millis base;
    Millis step;
    std::vector<runtime::Duration> gaps;
  };
  for (const auto& c : {Case{1s, 1s, {1s, 2s, 4s, 8s, 16s, 32s, 32s}},
                        Case{400s, 100s, {400s, 800s, 1600s, 1800s, 1800s}}}) {
    SCOPED_TRACE(c.base.count());
    SyncSettings settings;
    settings.reconnect_base = c.base;
    settings.idle_interval = 100h;
    EngineRig rig(settings);
    rig.on_line("watch INBOX", [] { return std::nullopt; });
    rig.start();
    // Two timers: the worker's idle wait and the watcher's back-off sleep.
    ASSERT_TRUE(rig.run_until([&] { return rig.connect_times().size() > c.gaps.size(); }, 400, c.step, 2));
    const auto at = rig.connect_times();
    for (std::size_t i = 0; i < c.gaps.size(); ++i) EXPECT_EQ(at[i + 1] - at[i], c.gaps[i]) << i;
    EXPECT_EQ(rig.last_state(), (SyncState{SyncState::Kind::idle, ""}));
  }
}

TEST(WatchInbox, ReportsAndTheEchoWindow) {
  struct Case {
    std::string name;
    runtime::Duration after_write;
    imap::WatchReport report;
    bool asks_for_pass;
  };
  const imap::WatchReport echo = imap::watch_report(imap::FolderChange::FlagsChanged);
  const std::vector<Case> cases{
      {"echo 3 s after a write", 3s, echo, false},
      {"echo 5 s after a write", 5s, echo, true},
      {"echo 6 s after a write", 6s, echo, true},
      {"new mail at once", 0s, imap::watch_report(imap::FolderChange::NewMail), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncSettings settings;
    settings.idle_interval = 100h;
    EngineRig rig(settings);
    rig.server->idle = true;
    rig.start();
    ASSERT_TRUE(eventually([&] { return rig.server->watch_count() == 1; }));
    ASSERT_TRUE(eventually([&] { return rig.last_state() == SyncState{SyncState::Kind::idle, ""}; }));
    ASSERT_TRUE(rig.clock.wait_for_pending(1));
    auto worker = rig.engine->worker("a")->worker();
    EXPECT_FALSE(rig.pass_requested());  // the inbox was in step when the watch began
    worker->note_server_write();
    rig.clock.advance(c.after_write);
    rig.server->clear_log();
    ASSERT_TRUE(rig.feed(c.report));
    if (c.asks_for_pass) {
      ASSERT_TRUE(eventually([&] { return rig.pass_requested(); }));
      // A quick pass after the settle delay. On a loaded machine the worker may set its delay only
      // after many steps, so the clock moves whenever something waits, bounded by real time.
      const auto deadline = std::chrono::steady_clock::now() + 120s;
      bool selected = false;
      while (!(selected = rig.server_count("select INBOX") == 1) && std::chrono::steady_clock::now() < deadline)
        if (rig.clock.wait_for_pending(1, 1s)) rig.clock.advance(1s);
      ASSERT_TRUE(selected);
      EXPECT_EQ(rig.server_count("list"), 0u);
    } else {
      // Each stream holds one report: once two more went in, the first one was dealt with.
      ASSERT_TRUE(rig.feed(c.report));
      ASSERT_TRUE(rig.feed(c.report));
      EXPECT_FALSE(rig.pass_requested());
    }
  }
}

TEST(WatchInbox, MailThatCameWhileNobodyWatchedAsksForAPass) {
  SyncSettings settings;
  settings.idle_interval = 100h;
  EngineRig rig(settings);
  rig.server->idle = true;
  rig.on_line("watch INBOX", [] { return std::nullopt; });
  rig.start();
  ASSERT_TRUE(eventually([&] { return rig.server->watch_count() == 1; }));
  ASSERT_TRUE(eventually([&] { return rig.last_state() == SyncState{SyncState::Kind::idle, ""}; }));
  // The stream ends (the server dropped the connection); meanwhile mail arrives.
  rig.server->deliver("INBOX", "while away");
  rig.server->end_watches();
  ASSERT_TRUE(rig.run_until([&] { return rig.connect_times().size() == 2; }, 400, 1s, 2));
  EXPECT_EQ(rig.connect_times()[1] - rig.connect_times()[0], 30s);
  ASSERT_TRUE(eventually([&] { return rig.pass_requested(); }));
  ASSERT_TRUE(rig.run_until([&] { return rig.stored_count() == 2; }));
  // The watch came back, so the next drop waits the first step of the schedule again.
  ASSERT_TRUE(eventually([&] { return rig.server->watch_count() == 1; }));
  ASSERT_TRUE(rig.clock.wait_for_pending(1));
  const auto ended = rig.clock.now();
  rig.server->end_watches();
  ASSERT_TRUE(rig.run_until([&] { return rig.connect_times().size() == 3; }, 400, 1s, 2));
  EXPECT_EQ(rig.connect_times()[2] - ended, 30s);
}

// While the IDLE link is down another client flags an old message and expunges another (both
// below the newest UIDs that a quick pass compares): the reconnection brings both in at once,
// not at the next full pass, unless the server's HIGHESTMODSEQ shows that nothing changed.
TEST(WatchInbox, ChangesMadeWhileTheLinkWasDownAreAppliedAfterTheReconnection) {
  struct Case {
    const char* name;
    std::uint64_t modseq;  // 0: no CONDSTORE
    bool changed;
  };
  const Case cases[] = {
      {"a server without CONDSTORE", 0, true},
      {"HIGHESTMODSEQ moved on", 7, true},
      {"HIGHESTMODSEQ unchanged", 7, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncSettings settings;
    settings.idle_interval = 100h;
    settings.flag_window = 1;
    EngineRig rig(settings);
    rig.server->idle = true;
    for (int i = 0; i < 3; ++i) rig.server->deliver("INBOX", "more");
    rig.server->folders["INBOX"].highest_modseq = c.modseq;
    rig.on_line("watch INBOX", [] { return std::nullopt; });
    rig.start();
    ASSERT_TRUE(eventually([&] { return rig.server->watch_count() == 1; }));
    ASSERT_TRUE(eventually([&] { return rig.last_state() == SyncState{SyncState::Kind::idle, ""}; }));
    ASSERT_TRUE(rig.clock.wait_for_pending(1));
    ASSERT_TRUE(rig.stored("a/INBOX#3"));
    auto flagged = [&] {
      auto m = rig.sync_store->message_for_sync("a/INBOX#2");
      return m && *m && (*m)->isFlagged;
    };
    ASSERT_FALSE(flagged());
    if (c.changed) {
      rig.server->find("INBOX", 2)->header.is_flagged = true;
      rig.server->expunge("INBOX", 3);
      if (c.modseq != 0) rig.server->folders["INBOX"].highest_modseq += 2;
    }
    rig.server->end_watches();  // the link drops
    ASSERT_TRUE(rig.run_until([&] { return rig.connect_times().size() == 2; }, 400, 1s, 2));
    if (c.changed) {
      ASSERT_TRUE(rig.run_until([&] { return flagged() && !rig.stored("a/INBOX#3"); }));
      EXPECT_TRUE(rig.stored("a/INBOX#4"));
      continue;
    }
    // Once the new stream has taken a report, the watcher has made up its mind.
    auto worker = rig.engine->worker("a")->worker();
    worker->note_server_write();
    const imap::WatchReport echo = imap::watch_report(imap::FolderChange::FlagsChanged);
    ASSERT_TRUE(rig.feed(echo));
    ASSERT_TRUE(rig.feed(echo));
    EXPECT_FALSE(rig.pass_requested());
    EXPECT_TRUE(rig.stored("a/INBOX#3"));
  }
}

TEST(WatchInbox, ASignInRefusalEndsTheWatcherAndReachesTheWorker) {
  SyncSettings settings;
  settings.idle_interval = 100h;
  EngineRig rig(settings);
  rig.server->idle = true;
  rig.start();
  ASSERT_TRUE(eventually([&] { return rig.server->watch_count() == 1; }));
  ASSERT_TRUE(eventually([&] { return rig.last_state() == SyncState{SyncState::Kind::idle, ""}; }));
  rig.on_connect([] { return imap::ImapError{imap::ImapError::SignInRefused{"The password was wrong.", {}}}; });
  rig.server->end_watches();
  // Two timers while the watcher sleeps before it reconnects; then only the worker's.
  ASSERT_TRUE(rig.run_until([&] { return rig.connect_times().size() == 1; }, 400, 1s, 2));
  ASSERT_TRUE(rig.run_until([&] { return rig.last_state()->kind == SyncState::Kind::needsSignIn; }, 40));
  EXPECT_EQ(rig.last_state(), (SyncState{SyncState::Kind::needsSignIn, "The password was wrong."}));
  // The watcher tried once and ended; the worker took the stored refusal without connecting.
  EXPECT_EQ(rig.connect_times().size(), 1u);
  rig.clock.advance(1h);
  EXPECT_FALSE(rig.clock.wait_for_pending(1, 200ms));
  EXPECT_EQ(rig.connect_times().size(), 1u);
}

TEST(WatchInbox, AnAccountStoppedWhileItsWatcherStartsKeepsNoWatcher) {
  // The stop comes while the worker, its pass done, is still looking up the inbox to watch:
  // the stop has waited for the worker's task, and the watcher start that task was in the
  // middle of must not leave a connection signed in for the removed account.
  SyncSettings settings;
  settings.idle_interval = 100h;
  EngineRig rig(settings);
  rig.server->idle = true;
  rig.start();
  ASSERT_TRUE(eventually([&] { return rig.server->watch_count() == 1; }));
  auto worker = rig.engine->worker("a")->worker();
  runtime::block_on(rig.rt.executor(), rig.engine->stop_account("a"));
  EXPECT_EQ(rig.engine->worker("a"), nullptr);
  rig.server->clear_log();
  runtime::block_on(rig.rt.executor(), worker->start_watcher_if_needed());
  auto late = worker->take_watcher();
  EXPECT_FALSE(late.has_value());
  if (late) late->cancel();
  rig.clock.advance(1h);
  EXPECT_EQ(rig.server_count("connect"), 0u);
}

TEST(WorkerJobs, AServerSearchStoresItsHitsWithoutMovingTheSyncMark) {
  SyncSettings settings;
  settings.first_fill_inbox = 2;  // the inbox holds its two newest messages only
  settings.older_mail_cap = 2;
  settings.idle_interval = 100h;
  EngineRig rig(settings);
  for (std::uint32_t uid = 2; uid <= 10; ++uid) rig.server->deliver("INBOX", uid == 3 ? "needle old" : "filler");
  rig.server->folders["Sent"].role = imap::FolderRole::sent;  // empty: nothing fetched yet
  rig.server->deliver("Projects", "needle elsewhere");
  rig.start();
  ASSERT_TRUE(eventually([&] { return rig.last_state() == SyncState{SyncState::Kind::idle, ""}; }));
  ASSERT_FALSE(rig.stored("a/INBOX#3"));
  // Mail that came after the pass: a hit above the stored mark and one beside it.
  rig.server->deliver("INBOX", "needle new");  // 11
  rig.server->deliver("INBOX", "filler");      // 12
  rig.server->clear_log();
  auto worker = rig.engine->worker("a")->worker();
  imap::ServerSearch criteria;
  criteria.text = {"needle"};
  const std::vector<store::FolderRole> roles{store::FolderRole::inbox, store::FolderRole::sent};
  auto hits = runtime::block_on(rig.rt.executor(), server_search_job(*worker, criteria, "needle", roles, 100));
  ASSERT_EQ(hits, std::optional<std::uint32_t>(2));
  EXPECT_EQ(rig.hits("needle"), (std::vector<std::string>{"a/INBOX#11", "a/INBOX#3"}));
  EXPECT_TRUE(rig.stored("a/INBOX#3") && rig.stored("a/INBOX#11"));
  EXPECT_EQ(rig.server_count("search Projects"), 0u);  // not one of the roles
  // The Sent folder had never been fetched, so it was synced before it was searched.
  EXPECT_EQ(rig.server_count("select Sent"), 1u);
  EXPECT_EQ(rig.server_count("search Sent"), 1u);
  EXPECT_EQ((*rig.sync_store->folder("a/INBOX"))->highestUID, 10);
  EXPECT_EQ(rig.last_state(), (SyncState{SyncState::Kind::idle, ""}));
  // The next pass still fetches the mail between the old mark and the hit.
  const auto before_pass = rig.mailbox_changes();
  worker->request_sync(request_no_delay);
  ASSERT_TRUE(eventually([&] { return rig.stored("a/INBOX#12"); }));
  // The pass's report can reach us after the stored row and the idle state do.
  ASSERT_TRUE(eventually([&] { return rig.mailbox_changes() > before_pass; }));

  // A search that fails on a later folder keeps the hits of the earlier ones, gives up the
  // connection and shows the failure.
  rig.server->fail_next = [](const std::string& line) -> std::optional<imap::ImapError> {
    if (line == "search Sent") return imap::ImapError{imap::ImapError::Connection{""}};
    return std::nullopt;
  };
  ASSERT_TRUE(eventually([&] { return rig.last_state() == SyncState{SyncState::Kind::idle, ""}; }));
  rig.server->clear_log();
  const auto changes = rig.mailbox_changes();
  criteria.text = {"filler"};
  auto failed = runtime::block_on(rig.rt.executor(), server_search_job(*worker, criteria, "filler", roles, 100));
  EXPECT_EQ(failed, std::nullopt);
  EXPECT_EQ(rig.hits("filler").size(), 9u);  // the inbox's 2, 4 to 10 and 12
  EXPECT_EQ(rig.server_count("logout"), 1u);
  EXPECT_EQ(rig.last_state(), (SyncState{SyncState::Kind::failed,
                                         "Lost the connection to the mail server. Quillmarch will reconnect."}));
  EXPECT_EQ(rig.mailbox_changes(), changes);
}

TEST(WorkerJobs, AQueuedJobReplaysAndChecksTheTouchedFolders) {
  SyncSettings settings;
  settings.idle_interval = 100h;
  EngineRig rig(settings);
  rig.server->folders["Archive"].role = imap::FolderRole::archive;
  rig.server->deliver("INBOX", "to archive");  // 2
  rig.start();
  ASSERT_TRUE(eventually([&] { return rig.last_state() == SyncState{SyncState::Kind::idle, ""}; }));
  // The first pass stored a message: its report can reach us after the idle state does.
  ASSERT_TRUE(eventually([&] { return rig.mailbox_changes() >= 1; }));
  auto queue = [&](const std::string& id) {
    ASSERT_TRUE(rig.temp->write([&](store::Connection& c) {
      return store::testing::run_sql(c, "UPDATE message SET pendingAction = 'archive', pendingSince = 0 WHERE id = ?",
                                     id);
    }));
  };
  // No running worker: nothing happens.
  runtime::block_on(rig.rt.executor(), run_queued_job(*rig.engine, "nobody"));

  // A failed move is dropped; the connection is given up and the mailbox still reported.
  queue("a/INBOX#2");
  rig.server->clear_log();
  rig.server->fail_next = [](const std::string& line) -> std::optional<imap::ImapError> {
    if (line.starts_with("move")) return imap::ImapError{imap::ImapError::Connection{""}};
    return std::nullopt;
  };
  auto changes = rig.mailbox_changes();
  runtime::block_on(rig.rt.executor(), run_queued_job(*rig.engine, "a"));
  EXPECT_EQ(rig.server_count("logout"), 1u);
  EXPECT_EQ(rig.mailbox_changes(), changes + 1);
  EXPECT_EQ(rig.last_state(), (SyncState{SyncState::Kind::idle, ""}));

  rig.server->fail_next = nullptr;
  rig.server->clear_log();
  runtime::block_on(rig.rt.executor(), run_queued_job(*rig.engine, "a"));
  EXPECT_EQ(rig.server_count("move 2 INBOX>Archive"), 1u);
  EXPECT_EQ(rig.server_count("select Archive"), 1u);
  EXPECT_TRUE(rig.stored("a/Archive#1"));
}

TEST(WorkerJobs, DiscardingADraftRemovesOnlyItsRecordedCopy) {
  EngineRig rig;
  rig.server->folders["Drafts"].role = imap::FolderRole::drafts;
  rig.server->deliver("Drafts", "copy", true, "<d1.0001@example.com>");  // 1
  rig.server->deliver("Drafts", "someone else's", true, "<other@example.com>");  // 2
  rig.server->deliver("Drafts", "old copy", true, "<d1.0002@example.com>");  // 3
  rig.start();
  ASSERT_TRUE(eventually([&] { return rig.last_state() == SyncState{SyncState::Kind::idle, ""}; }));
  ASSERT_TRUE(rig.stored("a/Drafts#1") && rig.stored("a/Drafts#2"));
  // The first pass's report can reach us after the idle state does.
  ASSERT_TRUE(eventually([&] { return rig.mailbox_changes() >= 1; }));
  rig.server->clear_log();
  using Copy = store::ServerDraftCopy;
  std::vector<Copy> copies{
      {"a", 1, "a/Drafts", 1},  // the recorded copy, listed twice
      {"a", 1, "a/Drafts", 1},
      {"a", 2, "a/Drafts", 1},  // a UID that names another message
      {"a", 3, "a/Drafts", 9},  // recorded before the folder was renumbered
      {"a", 3, "", 0},          // recorded without its place
      {"b", 1, "b/Drafts", 1},  // an account without a worker
  };
  const auto changes = rig.mailbox_changes();
  runtime::block_on(rig.rt.executor(), discard_server_draft_job(*rig.engine, "D1", copies));
  EXPECT_EQ(rig.server_count("expunge"), 1u);
  EXPECT_EQ(rig.server_count("expunge-alone Drafts 1"), 1u);
  EXPECT_EQ(rig.server->find("Drafts", 1), nullptr);
  EXPECT_NE(rig.server->find("Drafts", 2), nullptr);
  EXPECT_NE(rig.server->find("Drafts", 3), nullptr);
  EXPECT_FALSE(rig.stored("a/Drafts#1"));
  EXPECT_TRUE(rig.stored("a/Drafts#2"));
  EXPECT_EQ(rig.mailbox_changes(), changes + 1);
}

TEST(WorkerJobs, FlagPushesAndTheRulesTask) {
  EngineRig rig;
  rig.server->folders["Archive"].role = imap::FolderRole::archive;
  rig.start();
  ASSERT_TRUE(eventually([&] { return rig.last_state() == SyncState{SyncState::Kind::idle, ""}; }));
  ASSERT_TRUE(rig.temp->write([&](store::Connection& c) {
    return store::testing::run_sql(c, "UPDATE message SET isFlagged = 1, hasPendingFlags = 1 WHERE id = 'a/INBOX#1'");
  }));
  rig.server->clear_log();
  // An account without a worker is passed over; the other's change reaches the server.
  runtime::block_on(rig.rt.executor(), flag_push_task(rig.engine, {"a", "nobody"}));
  EXPECT_EQ(rig.server_count("store INBOX +flagged 1"), 1u);
  EXPECT_TRUE(rig.server->find("INBOX", 1)->header.is_flagged);
  // The rules task pushes flags, then replays what the rule queued.
  ASSERT_TRUE(rig.temp->write([&](store::Connection& c) {
    return store::testing::run_sql(
        c, "UPDATE message SET pendingAction = 'archive', pendingSince = 0 WHERE id = 'a/INBOX#1'");
  }));
  runtime::block_on(rig.rt.executor(), apply_rules_task(rig.engine, {"nobody", "a"}));
  EXPECT_EQ(rig.server_count("move 1 INBOX>Archive"), 1u);
  EXPECT_NE(rig.server->find("Archive", 1), nullptr);
}

TEST(SyncWorkerLoop, GroupUidsByFolder) {
  EXPECT_EQ(group_uids_by_folder({{"b", 2}, {"a", 5}, {"b", 1}, {"a", 5}, {"a", -1}, {"a", 4294967296}, {"a", 0}}),
            (std::vector<std::pair<std::string, std::vector<std::uint32_t>>>{{"a", {0, 5}}, {"b", {1, 2}}}));
}

}  // namespace
}  // namespace qm::sync
