// The body download for the screening against a server whose answer stalls: the wait ends at
// its limit, the message in flight is read to its end, no further message is started, and the
// account's next job on the same connection gets its own answer. Once against the engine's
// stand-in server, once with the real IMAP client against a scripted server that stalls in the
// middle of the message's bytes.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "api/assistants/visibility.hpp"
#include "imap/fake_imap_server.hpp"
#include "sync/engine_test_rig.hpp"
#include "sync/jobs.hpp"

namespace qm::api::assistants {
namespace {

using namespace std::chrono_literals;
using runtime::testing::eventually;
using sync::testing::EngineRig;

// The server's stalled answer: held until the test lets it go. Declared before the rig, so
// that it outlives every call the server still makes while the rig winds down.
struct Stall {
  std::mutex mu;
  std::condition_variable changed;
  bool stalled = false;
  bool released = false;
};

sync::SyncSettings without_bodies() {
  sync::SyncSettings s;
  s.bodies_per_pass = 0;
  return s;
}

TEST(AssistantDownload, AStalledFetchIsFinishedNotAbandonedWhenTheLimitPasses) {
  Stall stall;
  EngineRig rig(without_bodies());
  rig.server->deliver("INBOX", "second");
  rig.start();
  ASSERT_TRUE(eventually([&] { return rig.stored_count() == 2; }));
  const std::string first = "a/INBOX#1", second = "a/INBOX#2";
  ASSERT_TRUE(rig.stored(first) && rig.stored(second));

  // The first body's answer stalls until the test lets it go.
  rig.server->fail_next = [&stall](const std::string& line) -> std::optional<imap::ImapError> {
    if (line != "body INBOX 1") return std::nullopt;
    std::unique_lock lock(stall.mu);
    stall.stalled = true;
    stall.changed.notify_all();
    stall.changed.wait(lock, [&] { return stall.released; });
    return std::nullopt;
  };

  const std::size_t changes_before = rig.mailbox_changes();
  auto finished = std::async(std::launch::async, [&] {
    return runtime::block_on(rig.rt.executor(),
                             download_missing_bodies(rig.engine, rig.clock, {first, second}, std::chrono::seconds(25)));
  });
  {
    std::unique_lock lock(stall.mu);
    ASSERT_TRUE(stall.changed.wait_for(lock, 10s, [&] { return stall.stalled; }));
  }
  ASSERT_TRUE(rig.clock.wait_for_deadline(rig.clock.now() + 25s));
  rig.clock.advance(25s);
  ASSERT_EQ(finished.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(finished.get());  // ran out of time

  {
    std::lock_guard lock(stall.mu);
    stall.released = true;
  }
  stall.changed.notify_all();
  // The answer in flight is read and stored, and the download ends (it announces the
  // account's change) without starting the second message. The first pass's own announcement
  // may also come after the count was taken, so the body is waited for itself.
  ASSERT_TRUE(eventually([&] {
    auto m = rig.sync_store->message_for_sync(first);
    return m && *m && (*m)->isBodyLoaded;
  }));
  ASSERT_TRUE(eventually([&] { return rig.mailbox_changes() > changes_before; }));
  auto untouched = rig.sync_store->message_for_sync(second);
  ASSERT_TRUE(untouched && *untouched);
  EXPECT_FALSE((*untouched)->isBodyLoaded);
  EXPECT_EQ(rig.server->count("body INBOX 2"), 0u);
  // The next job on the worker's connection gets its own answer.
  runtime::block_on(rig.rt.executor(), sync::fetch_body(*rig.engine, {second}));
  auto m = rig.sync_store->message_for_sync(second);
  ASSERT_TRUE(m && *m);
  EXPECT_TRUE((*m)->isBodyLoaded);
  EXPECT_EQ(rig.server->count("body INBOX 2"), 1u);
  EXPECT_EQ(rig.server->count("body INBOX 1"), 1u);
}

// The real IMAP client against the scripted server. The account's sync pass finds the server
// gone at once (and keeps retrying on the driven clock the same way), so the worker's only
// live connection is the one its body fetches use.
namespace wire {

using namespace imap::testing;

Script operator+(Script a, const Script& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Greeting, LOGIN, CAPABILITY, NOOP (tags a1 to a3).
Script signed_in() {
  return {send("* OK ready"), expect("a1 LOGIN \"user\" \"pw\""), send("a1 OK logged in"), expect("a2 CAPABILITY"),
          send("* CAPABILITY IMAP4rev1"), send("a2 OK"), expect("a3 NOOP"), send("a3 OK")};
}

std::string raw_message(int n) {
  return "From: Bob <bob@example.com>\r\nSubject: Message " + std::to_string(n) +
         "\r\nMessage-ID: <m" + std::to_string(n) + "@example.com>\r\n\r\nThe body of message " + std::to_string(n) +
         ", long enough to be cut in two.\r\n";
}

// The whole-message fetch of UID `uid` with tags `t` and `t + 1` (the structure answer names
// none, so the client asks for the whole message), its literal sent in two pieces with
// `gate` between them when one is given.
Script fetch_of(int uid, int t, std::shared_ptr<runtime::Event> gate = nullptr) {
  const std::string u = std::to_string(uid), first = "a" + std::to_string(t), second = "a" + std::to_string(t + 1);
  const std::string raw = raw_message(uid);
  const std::string head = "* " + u + " FETCH (UID " + u + " BODY[] {" + std::to_string(raw.size()) + "}\r\n";
  Script s{expect(first + " UID FETCH " + u + " (UID BODYSTRUCTURE)"), send("* " + u + " FETCH (UID " + u + " FLAGS ())"),
           send(first + " OK"), expect(second + " UID FETCH " + u + " (UID BODY.PEEK[])")};
  if (gate) {
    s.push_back(send_raw(head + raw.substr(0, raw.size() / 2)));
    s.push_back(wait_for(gate));
    s.push_back(send_raw(raw.substr(raw.size() / 2) + ")\r\n"));
  } else {
    s.push_back(send_raw(head + raw + ")\r\n"));
  }
  s.push_back(send(second + " OK done"));
  return s;
}

struct WireRig {
  runtime::ManualClock clock;  // outlives the runtime threads that may still cancel its timers
  runtime::Runtime rt{2};
  store::testing::TempStore temp;
  std::shared_ptr<store::StoreFolderSync> sync_store = std::make_shared<store::StoreFolderSync>(temp.store());
  std::unique_ptr<FakeImapServer> server;
  std::shared_ptr<sync::SyncEngine> engine;
  std::mutex mu;
  std::size_t changes = 0;

  // `fetches`: what the body fetches' connection answers, one script per job, in order.
  explicit WireRig(const std::vector<Script>& fetches) {
    EXPECT_TRUE(temp->write([](store::Connection& c) { return store::testing::insert_account(c, "a"); }));
    seed();
    // The pass's connections end at once; the second is the body fetches'.
    Script fetching = signed_in() + Script{expect("a4 SELECT \"INBOX\""), send("* 2 EXISTS"),
                                           send("* OK [UIDVALIDITY 1] ok"), send("a4 OK [READ-WRITE] done")};
    for (const Script& job : fetches) fetching = fetching + job;
    // The worker logs out of it when the account stops.
    const std::string logout = "a" + std::to_string(4 + 2 * fetches.size() + 1);
    fetching = fetching + Script{expect(logout + " LOGOUT"), send("* BYE logging out"), send(logout + " OK done")};
    std::vector<Script> scripts{Script{close()}, fetching};
    for (int retry = 0; retry < 20; ++retry) scripts.push_back(Script{close()});
    server = std::make_unique<FakeImapServer>(rt.executor(), std::move(scripts));
    sync::SyncSettings settings;
    settings.bodies_per_pass = 0;
    sync::WorkerEnvironment env;
    env.clock = &clock;
    auto factory = std::make_shared<imap::ImapClientFactory>(rt.executor(), false, false, std::nullopt,
                                                             imap::ImapClientEnvironment{.clock = &clock});
    auto core = std::make_shared<sync::SyncEngineCore>(
        settings, sync_store, factory,
        [this](sync::SyncEvent e) {
          if (!std::holds_alternative<sync::SyncEvent::MailboxChanged>(e.value)) return;
          std::lock_guard lock(mu);
          ++changes;
        },
        rt.executor(), env);
    engine = std::make_shared<sync::SyncEngine>(core);
  }
  ~WireRig() {
    runtime::block_on(rt.executor(), engine->stop_account("a"));
    clock.advance(std::chrono::hours(1));
    EXPECT_TRUE(eventually([&] { return clock.pending_timers() == 0; }));
  }
  void seed() {
    ASSERT_TRUE(sync_store->upsert_folder("a", std::vector<store::ListedFolder>{{"INBOX", store::FolderRole::inbox}}));
    ASSERT_TRUE(sync_store->reset_folder("a/INBOX", 1));
    auto folder = sync_store->folder("a/INBOX");
    ASSERT_TRUE(folder && *folder);
    std::vector<mime::MessageHeader> headers;
    for (std::uint32_t u = 1; u <= 2; ++u)
      headers.push_back(mime::MessageHeader::placeholder(u, "Message " + std::to_string(u),
                                                         mime::Contact::make("Bob", "bob@example.com"), core::now()));
    ASSERT_TRUE(sync_store->save_fetched_headers(**folder, headers));
  }
  void start() {
    store::AccountConnection a;
    a.id = "a";
    a.address = "user@quillmarch.test";
    a.username = "user";
    a.imap = {"127.0.0.1", server->port(), core::Security::none};
    engine->start_account(a, imap::MailCredential{imap::MailCredential::Password{"pw"}});
  }
  std::size_t mailbox_changes() {
    std::lock_guard lock(mu);
    return changes;
  }
  std::optional<std::string> body(const std::string& id) {
    auto m = sync_store->message_for_sync(id);
    if (!m || !*m || !(*m)->isBodyLoaded) return std::nullopt;
    auto full = temp->read([&](store::Connection& c) -> store::StoreResult<std::string> {
      auto st = c.prepare("SELECT coalesce(bodyText, '') FROM message WHERE id = ?");
      if (!st) return std::unexpected(store::StoreError(st.error()));
      if (auto b = st->bind_all(id); !b) return std::unexpected(store::StoreError(b.error()));
      auto row = st->step();
      if (!row || !*row) return std::string();
      auto text = st->column_text(0);
      return text ? std::string(*text) : std::string();
    });
    return full ? std::optional<std::string>(*full) : std::nullopt;
  }
  // The lines the body fetches' connection got so far.
  std::vector<std::string> fetch_lines() {
    const auto got = server->received();
    return got.size() >= 2 ? got[1] : std::vector<std::string>{};
  }
  std::string transcript() {
    std::string out;
    for (const auto& p : server->problems()) out += "problem: " + p + "\n";
    for (const auto& l : fetch_lines()) out += "  " + l + "\n";
    return out;
  }
};

}  // namespace wire

TEST(AssistantDownload, AFetchStalledInTheMiddleOfTheMessageIsReadToItsEndAndTheNextJobGetsItsOwnAnswer) {
  auto gate = std::make_shared<runtime::Event>();
  wire::WireRig rig({wire::fetch_of(1, 5, gate), wire::fetch_of(2, 7)});
  rig.start();
  const std::string first = "a/INBOX#1", second = "a/INBOX#2";
  ASSERT_TRUE(eventually([&] { return rig.server->finished() >= 1; }));  // the pass found the server gone

  const auto limit_at = rig.clock.now() + 25s;
  auto finished = std::async(std::launch::async, [&] {
    return runtime::block_on(rig.rt.executor(),
                             download_missing_bodies(rig.engine, rig.clock, {first, second}, std::chrono::seconds(25)));
  });
  // Half of the first message's bytes are out; the rest waits for the gate.
  ASSERT_TRUE(eventually([&] {
    const auto lines = rig.fetch_lines();
    return !lines.empty() && lines.back() == "a6 UID FETCH 1 (UID BODY.PEEK[])";
  })) << rig.transcript();
  ASSERT_TRUE(rig.clock.wait_for_deadline(limit_at, std::chrono::seconds(120)));
  const std::size_t changes_before = rig.mailbox_changes();
  rig.clock.advance(25s);
  ASSERT_EQ(finished.wait_for(120s), std::future_status::ready);
  EXPECT_FALSE(finished.get());  // ran out of time
  EXPECT_FALSE(rig.body(first));

  // The rest of the answer comes: the message in flight is read to its end and stored, and
  // the download ends (it announces the account's change) without starting the second one.
  gate->set();
  ASSERT_TRUE(eventually([&] { return rig.body(first).has_value(); })) << rig.transcript();
  EXPECT_NE(rig.body(first)->find("The body of message 1,"), std::string::npos);
  ASSERT_TRUE(eventually([&] { return rig.mailbox_changes() > changes_before; }));
  EXPECT_FALSE(rig.body(second));

  // The account's next job on the same connection reads its own answer, nothing left over.
  runtime::block_on(rig.rt.executor(), sync::fetch_body(*rig.engine, {second}));
  ASSERT_TRUE(rig.body(second)) << rig.transcript();
  EXPECT_NE(rig.body(second)->find("The body of message 2,"), std::string::npos);
  EXPECT_EQ(rig.server->problems(), std::vector<std::string>{}) << rig.transcript();
  EXPECT_EQ(rig.fetch_lines().back(), "a8 UID FETCH 2 (UID BODY.PEEK[])");
}

TEST(AssistantDownload, WithoutARunningWorkerTheDownloadEndsAtOnce) {
  EngineRig rig(without_bodies());
  // Not started: no worker. The limit's timer is never reached.
  EXPECT_TRUE(runtime::block_on(rig.rt.executor(),
                                download_missing_bodies(rig.engine, rig.clock, {"a/INBOX#1"}, std::chrono::hours(1))));
  // A limit too large to add to the clock's time waits without a timer.
  EXPECT_TRUE(runtime::block_on(
      rig.rt.executor(), download_missing_bodies(rig.engine, rig.clock, {"a/INBOX#1"}, runtime::Duration::max())));
}

}  // namespace
}  // namespace qm::api::assistants
