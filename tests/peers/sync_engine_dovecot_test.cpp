// The sync engine against real Dovecot servers: each test signs in as a mail user of its own
// (added to the server's user file), so that its inbox is its own; doveadm delivers mail and
// drops connections as another client and the server's administrator would. The engine runs
// on the real clock with short waits; the tests wait on what the engine reports, never on
// how long something takes.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <unistd.h>

#include <condition_variable>
#include <fstream>

#include "runtime/test_support.hpp"
#include "store/db/test_support.hpp"
#include "store/records/account.hpp"
#include "store/sync/store_folder_sync.hpp"
#include "sync/engine.hpp"
#include "tests/peers/dovecot_peer.hpp"

namespace qm::sync {
namespace {

using namespace std::chrono_literals;
using imap::peers::Peer;
using imap::peers::shell_word;

std::string rfc_message(const std::string& id, const std::string& subject) {
  return "From: Bob <bob@example.com>\r\nTo: carol@example.com\r\nSubject: " + subject + "\r\nMessage-ID: <" + id +
         "@example.com>\r\nDate: Mon, 4 Mar 2024 10:00:00 +0000\r\n\r\nHello from " + subject + ".\r\n";
}

int run_shell(const std::string& line, const std::string& input = {}) {
  FILE* f = ::popen((line + " >/dev/null 2>&1").c_str(), "w");
  if (!f) return -1;
  if (!input.empty()) std::fwrite(input.data(), 1, input.size(), f);
  return ::pclose(f);
}

struct EnginePeer {
  Peer p;
  std::string user;
  std::string password = "engine pass";
  runtime::Runtime rt{2};
  store::testing::TempStore temp;
  std::shared_ptr<store::StoreFolderSync> folders = std::make_shared<store::StoreFolderSync>(temp.store());
  std::shared_ptr<SyncEngineCore> core;
  std::shared_ptr<SyncEngine> engine;
  std::mutex mu;
  std::condition_variable changed;
  std::vector<SyncEvent> events;
  std::vector<WorkerState> states;
  int serial = 0;
  runtime::ManualClock* manual = nullptr;

  // `clock`: the one the workers wait on (the system's when null); a test that drives it
  // declares it before the rig, so that it outlives the runtime.
  EnginePeer(const std::string& variant, SyncSettings settings, runtime::Clock* clock = nullptr)
      : p(imap::peers::peer(variant)) {
    static int made = 0;
    user = "engine" + std::to_string(::getpid()) + "x" + std::to_string(++made);
    add_mail_user(p, user, password);  // a user of this test's own
    deliver();  // creates the user's mail folders

    EXPECT_TRUE(temp->write([](store::Connection& c) { return store::testing::insert_account(c, "a"); }));
    WorkerEnvironment env;
    if (clock) env.clock = clock;
    manual = dynamic_cast<runtime::ManualClock*>(clock);
    auto factory = std::make_shared<imap::ImapClientFactory>(
        rt.executor(), false, false, std::nullopt,
        imap::ImapClientEnvironment{.tls = *runtime::make_tls_client_context(p.env.at("QM_PEER_CA"))});
    core = std::make_shared<SyncEngineCore>(
        settings, folders, factory,
        [this](SyncEvent e) {
          std::lock_guard lock(mu);
          events.push_back(std::move(e));
          changed.notify_all();
        },
        rt.executor(), env);
    core->set_state_observer([this](const std::string&, const WorkerState& s) {
      std::lock_guard lock(mu);
      states.push_back(s);
      changed.notify_all();
    });
    engine = std::make_shared<SyncEngine>(core);
  }
  ~EnginePeer() {
    runtime::block_on(rt.executor(), engine->stop_account("a"));
    core->set_state_observer(nullptr);
    // A wait on a driven clock ends only when the clock moves: every one left is run out here,
    // while the runtime its handlers belong to is still there (the clock outlives the rig).
    if (manual) {
      manual->advance(std::chrono::hours(1));
      EXPECT_TRUE(runtime::testing::eventually([&] { return manual->pending_timers() == 0; }));
    }
  }

  std::string doveadm_line(const std::string& command) {
    return "doveadm -c " + shell_word(p.config()) + " " + command;
  }
  std::string deliver() {
    const std::string id = user + "-" + std::to_string(++serial);
    // The server's sign-in service notices a user just added to its file when it next reads
    // the file, which with other tests appending at the same moment can be a little later:
    // "no such user" (exit 67) is asked again for a while.
    int status = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
      status = run_shell(doveadm_line("save -u " + shell_word(user) + " -m INBOX"), rfc_message(id, "Message " + id));
      if (status != 67 << 8) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(status, 0);
    return "<" + id + "@example.com>";
  }
  // Drops every connection of the user, as a server restart would.
  void kick() { EXPECT_EQ(run_shell(doveadm_line("kick " + shell_word(user))), 0); }
  // A doveadm command on the user's mail, as another client would make it.
  void change(const std::string& command, const std::vector<std::string>& args) {
    std::string line = doveadm_line(command + " -u " + shell_word(user));
    for (const auto& a : args) line += " " + shell_word(a);
    EXPECT_EQ(run_shell(line), 0) << line;
  }
  std::optional<store::SyncMessage> message(const std::string& id) {
    auto m = folders->message_for_sync(id);
    return m ? *m : std::nullopt;
  }

  void start(std::string pw = {}) {
    store::AccountConnection a;
    a.id = "a";
    a.address = user + "@quillmarch.test";
    a.username = user;
    a.imap = {"127.0.0.1", p.port("QM_PEER_PORT_IMAPS"), core::Security::tls};
    engine->start_account(a, imap::MailCredential{imap::MailCredential::Password{pw.empty() ? password : pw}});
  }
  // Waits (up to a minute, for a loaded machine) until `done` holds over the events and states.
  bool wait(const std::function<bool()>& done) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, 60s, done);
  }
  std::size_t count_states(auto pred) {
    return static_cast<std::size_t>(std::ranges::count_if(states, [&](const WorkerState& s) { return pred(s); }));
  }
  static bool is_idle(const WorkerState& s) { return std::holds_alternative<WorkerState::Idle>(s.value); }
  static bool is_sign_in(const WorkerState& s) { return std::holds_alternative<WorkerState::NeedsSignIn>(s.value); }
  static bool is_failed(const WorkerState& s) { return std::holds_alternative<WorkerState::Failed>(s.value); }
  // Every message id reported as new mail, in order (with repeats, if any).
  std::vector<std::string> new_mail() {
    std::vector<std::string> out;
    for (const auto& e : events)
      if (const auto* m = std::get_if<SyncEvent::NewMail>(&e.value))
        out.insert(out.end(), m->message_ids.begin(), m->message_ids.end());
    return out;
  }
  std::uint32_t inbox_count() {
    auto n = folders->message_count("a/INBOX");
    return n ? *n : 0;
  }
};

SyncSettings quick_settings() {
  SyncSettings s;
  s.reconnect_base = Millis{1'000};
  return s;
}

class SyncEngineDovecot : public ::testing::TestWithParam<const char*> {};

// The first pass fills the folders; mail another client delivers is reported once, through
// IDLE where the server has it and by the regular check where it doesn't.
TEST_P(SyncEngineDovecot, FirstPassThenNewMailReportedOnce) {
  const bool idle = std::string(GetParam()) != "no-idle";
  SyncSettings settings = quick_settings();
  if (!idle) settings.idle_interval = Millis{2'000};  // the check that stands in for IDLE
  EnginePeer rig(GetParam(), settings);
  rig.deliver();
  rig.start();
  ASSERT_TRUE(rig.wait([&] { return rig.count_states(EnginePeer::is_idle) >= 1; }));
  EXPECT_EQ(rig.inbox_count(), 2u);
  auto stored = rig.folders->folders("a");
  ASSERT_TRUE(stored);
  EXPECT_GE(stored->size(), 2u);  // INBOX and the server's special folders
  {
    std::lock_guard lock(rig.mu);
    EXPECT_TRUE(rig.new_mail().empty());  // a first fill is no new mail
  }

  rig.deliver();
  ASSERT_TRUE(rig.wait([&] { return rig.new_mail().size() >= 1; }));
  // Later passes (the regular check, the IDLE watcher's reconnects) report nothing again.
  const auto passes = [&] { return rig.count_states(EnginePeer::is_idle); };
  std::size_t now;
  {
    std::lock_guard lock(rig.mu);
    now = passes();
  }
  rig.engine->worker("a")->worker()->request_sync(request_full_pass | request_no_delay);
  ASSERT_TRUE(rig.wait([&] { return passes() > now; }));
  std::lock_guard lock(rig.mu);
  EXPECT_EQ(rig.new_mail(), (std::vector<std::string>{"a/INBOX#3"}));
  EXPECT_EQ(rig.count_states(EnginePeer::is_failed), 0u);
}

// The server drops the connections: the IDLE watcher reconnects, the next pass connects
// afresh (one failure in a row shows nothing), and new mail still arrives.
TEST_P(SyncEngineDovecot, ADroppedConnectionReconnectsAndSyncResumes) {
  SyncSettings settings = quick_settings();
  settings.idle_interval = Millis{2'000};
  EnginePeer rig(GetParam(), settings);
  rig.start();
  ASSERT_TRUE(rig.wait([&] { return rig.count_states(EnginePeer::is_idle) >= 1; }));
  rig.kick();
  rig.deliver();
  ASSERT_TRUE(rig.wait([&] { return rig.new_mail().size() >= 1; }));
  std::lock_guard lock(rig.mu);
  EXPECT_EQ(rig.new_mail(), (std::vector<std::string>{"a/INBOX#2"}));
  EXPECT_EQ(rig.count_states(EnginePeer::is_failed), 0u);
}

INSTANTIATE_TEST_SUITE_P(Variants, SyncEngineDovecot, ::testing::Values("default", "no-idle"),
                         [](const auto& info) {
                           std::string name = info.param;
                           std::erase(name, '-');
                           return name;
                         });

// The IDLE link drops; while it is down another client flags UID 2 and expunges UID 3, both
// below the newest message that a quick pass compares. The watcher's reconnection brings both
// in, not the full pass ten minutes later. The workers wait on a clock the test drives: the
// watcher's 30-second back-off and the settle waits pass at once.
TEST(SyncEngineDovecotIdle, ChangesMadeWhileTheLinkWasDownAreAppliedAfterTheReconnection) {
  runtime::ManualClock clock;
  SyncSettings settings;
  settings.idle_interval = Millis{360'000'000};
  settings.flag_window = 1;
  EnginePeer rig("default", settings, &clock);
  for (int i = 0; i < 3; ++i) rig.deliver();  // UIDs 2 to 4 beside the first
  rig.start();
  // Driven time passes a second at a time whenever a worker waits on the clock, until `done`
  // holds (up to two minutes of real time, for a loaded machine). A report wakes the
  // worker out of its idle wait, so the settle wait that follows is the only timer pending then;
  // the idle wait itself is far too long for these steps to reach.
  auto drive = [&](const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + 120s;
    std::unique_lock lock(rig.mu);
    while (!done()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      lock.unlock();
      if (clock.wait_for_pending(1, 50ms)) clock.advance(1s);
      lock.lock();
      rig.changed.wait_for(lock, 50ms);
    }
    return true;
  };
  ASSERT_TRUE(drive([&] { return rig.count_states(EnginePeer::is_idle) >= 1; }));
  ASSERT_EQ(rig.inbox_count(), 4u);
  // New mail announced through IDLE: the watcher is listening.
  rig.deliver();
  ASSERT_TRUE(drive([&] { return !rig.new_mail().empty(); }));
  ASSERT_FALSE(rig.message("a/INBOX#2")->isFlagged);

  rig.kick();
  // The watcher sleeps before it reconnects: its back-off timer beside the worker's.
  ASSERT_TRUE(clock.wait_for_pending(2, 60s));
  rig.change("flags add", {"\\Flagged", "mailbox", "INBOX", "uid", "2"});
  rig.change("expunge", {"mailbox", "INBOX", "uid", "3"});
  ASSERT_TRUE(drive([&] {
    auto flagged = rig.message("a/INBOX#2");
    return flagged && flagged->isFlagged && !rig.message("a/INBOX#3");
  })) << "flagged: " << rig.message("a/INBOX#2")->isFlagged
      << ", expunged one still stored: " << rig.message("a/INBOX#3").has_value();
  EXPECT_TRUE(rig.message("a/INBOX#4").has_value());
  std::lock_guard lock(rig.mu);
  EXPECT_EQ(rig.count_states(EnginePeer::is_failed), 0u);
}

// A wrong password: needsSignIn with the server's sentence, no retry on any timer, and one
// attempt for each refresh the user asks for.
TEST(SyncEngineDovecotSignIn, AWrongPasswordWaitsForTheUser) {
  SyncSettings settings = quick_settings();
  settings.idle_interval = Millis{1'000};
  settings.first_retry_delay = Millis{200};
  EnginePeer rig("default", settings);
  rig.start("not the password");
  ASSERT_TRUE(rig.wait([&] { return rig.count_states(EnginePeer::is_sign_in) == 1; }));
  {
    std::lock_guard lock(rig.mu);
    EXPECT_EQ(std::get<WorkerState::NeedsSignIn>(rig.states.back().value).message,
              "The server rejected the user name or password.");
  }
  // Background requests (as IDLE reports or the regular check would make) start nothing.
  auto worker = rig.engine->worker("a")->worker();
  worker->request_sync(request_full_pass);
  worker->request_sync(request_full_pass | request_no_delay);
  // Each refresh: exactly one more attempt. The next refresh goes only after the attempt
  // before it was answered, so that the counts show attempts, not merged requests.
  for (std::size_t refresh = 1; refresh <= 2; ++refresh) {
    worker->request_sync(request_full_pass | request_no_delay | request_show_progress);
    ASSERT_TRUE(rig.wait([&] { return rig.count_states(EnginePeer::is_sign_in) == 1 + refresh; }));
  }
  std::lock_guard lock(rig.mu);
  EXPECT_EQ(rig.count_states(EnginePeer::is_sign_in), 3u);
  EXPECT_EQ(rig.count_states(EnginePeer::is_idle), 0u);
}

}  // namespace
}  // namespace qm::sync
