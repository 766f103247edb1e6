#pragma once
// The engine on the scripted server with a clock the test drives: one stored account "a"
// (not yet started) whose inbox holds one message, and every event the engine sent.

#include <gtest/gtest.h>

#include <algorithm>

#include "runtime/test_support.hpp"
#include "store/sync/store_outbox.hpp"
#include "sync/engine.hpp"
#include "sync/worker_test_support.hpp"

namespace qm::sync::testing {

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
    engine = std::make_shared<SyncEngine>(core, std::make_shared<store::StoreOutbox>(temp.store()));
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
  // The stored hits of a search, as message ids in order.
  std::vector<std::string> hits(const std::string& query) {
    std::vector<std::string> out;
    auto done = temp->read([&](store::Connection& c) -> store::StoreResult<void> {
      auto st = c.prepare("SELECT messageRowID FROM serverSearchHit WHERE \"query\" = ? ORDER BY messageRowID");
      if (!st) return std::unexpected(store::StoreError(st.error()));
      if (auto b = st->bind_all(query); !b) return std::unexpected(store::StoreError(b.error()));
      while (true) {
        auto row = st->step();
        if (!row) return std::unexpected(store::StoreError(row.error()));
        if (!*row) break;
        out.push_back(std::string(*st->column_text(0)));
      }
      return {};
    });
    EXPECT_TRUE(done);
    return out;
  }
  std::size_t mailbox_changes() {
    std::lock_guard lock(mu);
    return static_cast<std::size_t>(std::ranges::count_if(
        events, [](const SyncEvent& e) { return std::holds_alternative<SyncEvent::MailboxChanged>(e.value); }));
  }
  bool stored(const std::string& id) {
    auto m = sync_store->message_for_sync(id);
    return m && *m;
  }
  std::uint64_t stored_count() {
    auto n = sync_store->message_count("a/INBOX");
    return n ? *n : 0;
  }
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
  // timer, until `done` holds. A pending timer doesn't mean the worker is idle (a connection's
  // own timers wait while a pass runs), so on a loaded machine the steps can run out before the
  // work they started is done: the end waits for it in real time.
  bool run_until(const std::function<bool()>& done, int max_steps = 400, runtime::Duration step = 1s,
                 std::size_t timers = 1) {
    for (int i = 0; i < max_steps; ++i) {
      if (done()) return true;
      if (!clock.wait_for_pending(timers, 2s)) continue;
      clock.advance(step);
    }
    return eventually(done, std::chrono::seconds(60));
  }
  // Records when each line starting with `prefix` reached the server; `fail` decides whether
  // it fails.
  void on_line(std::string prefix, std::function<std::optional<imap::ImapError>()> fail) {
    server->fail_next = [this, prefix, fail](const std::string& line) -> std::optional<imap::ImapError> {
      if (!line.starts_with(prefix)) return std::nullopt;
      std::lock_guard lock(mu);
      connects.push_back(clock.now());
      return fail();
    };
  }
  // Hands a report to the IDLE stream once the watcher has taken the one before.
  bool feed(imap::WatchReport report) { return eventually([&] { return server->report(report); }); }
  bool pass_requested() {
    return engine->worker("a")->worker()->with_status([](WorkerStatus& s) { return s.request.has_value(); });
  }
};

}  // namespace qm::sync::testing
