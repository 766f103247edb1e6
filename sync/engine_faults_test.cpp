// The engine with the real IMAP client against a scripted server, on a clock the test drives:
// faults in the middle of a pass (a server that stalls, drops or sends garbage, the database
// locked by another writer, the worker stopped part-way) lose nothing stored and store nothing
// twice, and the next pass carries on from where the store says.
//
// The account's inbox holds UIDs 7 and 8 of the server's 1 to 8, with older mail below 7. Older
// mail comes in batches of 2, so the pass fetches 5:6, 3:4 and 1:2; each fault strikes the
// second batch, while the first is being written.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "imap/fake_imap_server.hpp"
#include "runtime/test_support.hpp"
#include "sync/engine.hpp"
#include "sync/worker_test_support.hpp"

namespace qm::sync {
namespace {

using namespace std::chrono_literals;
using namespace imap::testing;
using runtime::testing::eventually;

Script operator+(Script a, const Script& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Greeting, LOGIN, CAPABILITY, NOOP (tags a1 to a3).
Script signed_in() {
  return {send("* OK ready"), expect("a1 LOGIN \"user\" \"pa\\\"ss\""), send("a1 OK logged in"),
          expect("a2 CAPABILITY"), send("* CAPABILITY IMAP4rev1"), send("a2 OK"), expect("a3 NOOP"), send("a3 OK")};
}

constexpr std::uint32_t kOnServer = 8;
constexpr std::uint32_t kStoredFrom = 7;

std::string header_block(std::uint32_t uid) {
  const auto n = std::to_string(uid);
  return "From: Bob <bob@example.com>\r\nSubject: Message " + n + "\r\nMessage-ID: <m" + n +
         "@example.com>\r\nDate: Mon, 4 Mar 2024 10:00:00 +0000\r\n\r\n";
}

// The full answer of one message to the header fetch (sequence number = UID on this server).
Step header_answer(std::uint32_t uid) {
  const auto n = std::to_string(uid);
  const auto block = header_block(uid);
  return send_raw("* " + n + " FETCH (UID " + n +
                  " FLAGS (\\Seen) INTERNALDATE \"04-Mar-2024 10:00:00 +0000\" RFC822.SIZE 200 BODYSTRUCTURE "
                  "(\"TEXT\" \"PLAIN\" (\"CHARSET\" \"UTF-8\") NIL NIL \"7BIT\" 20 1) BODY[HEADER] {" +
                  std::to_string(block.size()) + "}\r\n" + block + ")\r\n");
}

enum class Fault {
  none,
  stall,           // one answer of the batch, then silence
  drop,            // one answer of the batch, then the connection closes
  garbage,         // an unreadable line in answer to the batch's position probe
  hold,            // the batch's fetch waits for the test's gate (and never goes on unless opened)
  hold_then_stop,  // held at the first batch; the script ends after the second batch's answers
};

// One connection of the worker: a pass from its start (`opening`: the folder list, the inbox,
// its flags), or the client's own retry of a batch on a fresh connection and the rest of the
// pass after it; the older mail taken from `mark` down. The fault, if any, strikes batch `at`
// (1 = the first).
Script pass_from(std::uint32_t mark, Fault fault = Fault::none, int at = 2,
                 std::shared_ptr<runtime::Event> gate = nullptr, bool opening = true) {
  Script s = signed_in();
  int tag = 3;
  auto next = [&] { return "a" + std::to_string(++tag); };
  // The worker logs out when a pass fails on a live connection and when the account stops.
  auto logout = [&] {
    const auto t = next();
    return s + Script{expect(t + " LOGOUT"), send("* BYE logging out"), send(t + " OK done")};
  };
  auto select = [&] {
    const auto t = next();
    s = s + Script{expect(t + " SELECT \"INBOX\""), send("* " + std::to_string(kOnServer) + " EXISTS"),
                   send("* OK [UIDVALIDITY 1] ok"), send("* OK [UIDNEXT " + std::to_string(kOnServer + 1) + "] ok"),
                   send(t + " OK [READ-WRITE] done")};
  };
  // Flags and position probes: every message of the server answers; the client keeps what it asked for.
  auto all_answer = [&](const std::string& t, bool flags) {
    for (std::uint32_t u = 1; u <= kOnServer; ++u)
      s.push_back(send("* " + std::to_string(u) + " FETCH (UID " + std::to_string(u) + (flags ? " FLAGS (\\Seen))" : ")")));
    s.push_back(send(t + " OK done"));
  };
  if (opening) {
    {
      const auto t = next();
      s = s + Script{expect(t + " LIST \"\" *"), send("* LIST () \"/\" INBOX"), send(t + " OK done")};
    }
    select();
    const auto t = next();
    s.push_back(expect_prefix(t + " UID FETCH "));
    all_answer(t, true);
  }
  for (int batch = 1;; ++batch) {
    select();
    if (mark < 2) break;  // nothing below UID 1: no further command
    const bool here = batch == at;
    {
      const auto t = next();
      s.push_back(expect(t + " UID FETCH " + std::to_string(mark) + ":" + std::to_string(mark + 1999) + " (UID)"));
      if (here && fault == Fault::garbage) {
        s.push_back(send(")(garbage"));
        return s;
      }
      all_answer(t, false);
    }
    const std::uint32_t last = mark - 1;
    const std::uint32_t first = last >= 2 ? mark - 2 : 1;
    const auto t = next();
    s.push_back(expect(t + " FETCH " + std::to_string(first) + ":" + std::to_string(last) +
                       " (UID FLAGS INTERNALDATE RFC822.SIZE BODYSTRUCTURE BODY.PEEK[HEADER])"));
    if (here && (fault == Fault::hold || fault == Fault::hold_then_stop)) s.push_back(wait_for(gate));
    if (here && (fault == Fault::stall || fault == Fault::drop)) {
      s.push_back(header_answer(first));
      s.push_back(fault == Fault::stall ? stall() : close());
      return s;
    }
    for (std::uint32_t u = first; u <= last; ++u) s.push_back(header_answer(u));
    s.push_back(send(t + " OK done"));
    if (fault == Fault::hold_then_stop && batch == at + 1) return logout();
    mark = first;
  }
  return logout();
}

struct FaultRig {
  runtime::ManualClock clock;  // outlives the runtime threads that may still cancel its timers
  runtime::Runtime rt{2};
  store::testing::TempStore temp;
  std::shared_ptr<store::StoreFolderSync> sync_store = std::make_shared<store::StoreFolderSync>(temp.store());
  std::unique_ptr<FakeImapServer> server;
  std::shared_ptr<SyncEngine> engine;
  std::mutex mu;
  std::vector<WorkerState> states;

  explicit FaultRig(std::vector<Script> scripts) {
    EXPECT_TRUE(temp->write([](store::Connection& c) { return store::testing::insert_account(c, "a"); }));
    seed();
    server = std::make_unique<FakeImapServer>(rt.executor(), std::move(scripts));
    SyncSettings settings;
    settings.older_mail_batch = 2;
    settings.bodies_per_pass = 0;
    WorkerEnvironment env;
    env.clock = &clock;
    auto factory = std::make_shared<imap::ImapClientFactory>(rt.executor(), false, false, std::nullopt,
                                                             imap::ImapClientEnvironment{.clock = &clock});
    auto core = std::make_shared<SyncEngineCore>(settings, sync_store, factory, [](SyncEvent) {}, rt.executor(), env);
    core->set_state_observer([this](const std::string&, const WorkerState& s) {
      std::lock_guard lock(mu);
      states.push_back(s);
    });
    engine = std::make_shared<SyncEngine>(core);
  }
  ~FaultRig() {
    runtime::block_on(rt.executor(), engine->stop_account("a"));
    clock.advance(1h);
    EXPECT_TRUE(eventually([&] { return clock.pending_timers() == 0; }));
  }
  // UIDs 7 and 8 stored, older mail on the server below 7.
  void seed() {
    ASSERT_TRUE(sync_store->upsert_folder("a", std::vector<store::ListedFolder>{{"INBOX", store::FolderRole::inbox}}));
    ASSERT_TRUE(sync_store->reset_folder("a/INBOX", 1));
    auto folder = sync_store->folder("a/INBOX");
    ASSERT_TRUE(folder && *folder);
    std::vector<mime::MessageHeader> headers;
    for (std::uint32_t u = kStoredFrom; u <= kOnServer; ++u)
      headers.push_back(mime::MessageHeader::placeholder(u, "Message " + std::to_string(u),
                                                         mime::Contact::make("Bob", "bob@example.com"), core::now()));
    ASSERT_TRUE(sync_store->save_fetched_headers(**folder, headers));
    ASSERT_TRUE(sync_store->set_backfill_state("a/INBOX", headers, kOnServer));
  }
  void start() {
    store::AccountConnection a;
    a.id = "a";
    a.address = "user@quillmarch.test";
    a.username = "user";
    a.imap = {"127.0.0.1", server->port(), core::Security::none};
    engine->start_account(a, imap::MailCredential{imap::MailCredential::Password{"pa\"ss"}});
  }
  std::size_t idle_reports() {
    std::lock_guard lock(mu);
    return static_cast<std::size_t>(std::ranges::count_if(
        states, [](const WorkerState& s) { return std::holds_alternative<WorkerState::Idle>(s.value); }));
  }
  // The passes begun: each reports its first step before it connects.
  std::size_t passes_begun() {
    std::lock_guard lock(mu);
    return static_cast<std::size_t>(std::ranges::count_if(states, [](const WorkerState& s) {
      const auto* syncing = std::get_if<WorkerState::Syncing>(&s.value);
      return syncing && syncing->step == "Checking for new mail";
    }));
  }
  // Whether the first connection's last line from the client starts with `prefix`.
  bool first_connection_at(const std::string& prefix) {
    const auto got = server->received();
    return !got.empty() && !got[0].empty() && got[0].back().find(prefix) != std::string::npos;
  }
  // The stored UIDs of the inbox, in order, repeats kept.
  std::vector<std::int64_t> stored_uids() {
    std::vector<std::int64_t> out;
    auto done = temp->read([&](store::Connection& c) -> store::StoreResult<void> {
      auto st = c.prepare("SELECT uid FROM message WHERE folderID = 'a/INBOX' ORDER BY uid");
      if (!st) return std::unexpected(store::StoreError(st.error()));
      while (true) {
        auto row = st->step();
        if (!row) return std::unexpected(store::StoreError(row.error()));
        if (!*row) break;
        out.push_back(st->column_int64(0).value_or(-1));
      }
      return {};
    });
    EXPECT_TRUE(done);
    return out;
  }
  // What the server saw, for a failure's message.
  std::string transcript() {
    std::string out;
    for (const auto& p : server->problems()) out += "problem: " + p + "\n";
    for (const auto& lines : server->received()) {
      out += "connection:\n";
      for (const auto& l : lines) out += "  " + l + "\n";
    }
    return out;
  }
  std::vector<std::string> script_problems() {
    auto p = server->problems();
    // The IDLE watcher's connection after the good pass has no script of its own.
    std::erase(p, "unexpected connection");
    return p;
  }
};

// Holds the database's write lock from another connection, as another program writing would.
struct WriteLock {
  std::unique_ptr<store::Connection> connection;
  explicit WriteLock(const std::filesystem::path& folder) {
    auto opened = store::Connection::open((folder / "mail.sqlite").string(), SQLITE_OPEN_READWRITE);
    EXPECT_TRUE(opened);
    if (!opened) return;
    connection = std::move(*opened);
    EXPECT_TRUE(connection->execute("BEGIN IMMEDIATE"));
  }
  void release() {
    if (connection) {
      EXPECT_TRUE(connection->execute("ROLLBACK"));
    }
    connection.reset();
  }
};

TEST(SyncEngineFaults, AFaultMidPassLosesNothingAndStoresNothingTwice) {
  struct Case {
    const char* name;
    Fault fault;
    std::uint32_t retry_from;  // where the older mail of the second connection starts: what the store kept
    bool same_pass;            // the client retries the batch itself; otherwise the pass fails
  };
  const Case cases[] = {
      // A time-out or a lost connection: the client asks again once, on a fresh connection.
      {"a server that stalls", Fault::stall, 5, true},
      {"a server that drops the connection", Fault::drop, 5, true},
      // An unreadable answer fails the pass; the next pass goes on from the stored mark.
      {"a server that sends garbage", Fault::garbage, 5, false},
      // The first batch can't be written: its headers wait for the next pass, fetched again.
      {"the database locked by another writer", Fault::hold_then_stop, kStoredFrom, false},
      {"the worker stopped mid-batch and started again", Fault::hold, 5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto gate = std::make_shared<runtime::Event>();
    const int at = c.fault == Fault::hold_then_stop ? 1 : 2;
    FaultRig rig({pass_from(kStoredFrom, c.fault, at, gate), pass_from(c.retry_from, Fault::none, 0, nullptr, !c.same_pass)});
    std::optional<WriteLock> lock;
    rig.start();
    switch (c.fault) {
      case Fault::hold_then_stop:
        // Locked once the first batch is being fetched, so that its write finds the lock.
        ASSERT_TRUE(eventually([&] { return rig.first_connection_at(" FETCH 5:6 "); }));
        lock.emplace(rig.temp.folder());
        gate->set();
        // The failed pass logs out; then the lock goes, and the retry may write.
        ASSERT_TRUE(eventually([&] { return rig.server->finished() >= 1; }, 60s));
        lock->release();
        break;
      case Fault::hold:
        // Stopped while the second batch is fetched and the first is written.
        ASSERT_TRUE(eventually([&] { return rig.first_connection_at(" FETCH 3:4 "); }));
        ASSERT_TRUE(eventually([&] { return rig.stored_uids().size() == 4; }));
        runtime::block_on(rig.rt.executor(), rig.engine->stop_account("a"));
        rig.start();
        break;
      default: break;
    }
    // Time passes only while the client waits on the stalled server, or while the worker waits
    // for its next pass. A retry within the pass connects again at once: moving the clock then
    // could only run out the new connection's own limits on a slow machine. So could moving it
    // once the next pass has begun and before the server has counted its connection.
    ASSERT_TRUE(eventually([&] {
      if (rig.server->connections() >= 2) return true;
      const bool waiting = c.fault == Fault::stall
                               ? rig.server->finished() == 0 && rig.first_connection_at(" FETCH 3:4 ")
                               : !c.same_pass && rig.server->finished() >= 1 && rig.passes_begun() < 2;
      if (waiting && rig.clock.wait_for_pending(1, 50ms)) rig.clock.advance(1s);
      return false;
    }, 60s));
    ASSERT_TRUE(eventually([&] { return rig.idle_reports() >= 1; }, 20s)) << rig.transcript();
    EXPECT_EQ(rig.stored_uids(), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    auto folder = rig.sync_store->folder("a/INBOX");
    ASSERT_TRUE(folder && *folder);
    EXPECT_TRUE((*folder)->historyComplete);
    EXPECT_EQ(rig.script_problems(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace qm::sync
