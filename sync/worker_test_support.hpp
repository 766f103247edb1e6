/*
 * Tests seed the server's folders or the store's rows, run one worker step to its end, then read
 * back rows, notices and callback records. The store and the worker take wall time from the same
 * counter, so an age written by queue() is measured against the time the worker sees. The worker
 * reports through lambdas that capture the rig, and one mutex guards the two lists they fill.
 */
#pragma once
// The rig of the worker tests: a real store in a temporary folder, a scripted server, a worker
// of account "a" on both, and clocks the test drives. Test code only.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "runtime/runtime.hpp"
#include "store/changes/pending_actions.hpp"
#include "store/db/test_support.hpp"
#include "store/sync/store_folder_sync.hpp"
#include "sync/fake_provider.hpp"
#include "sync/worker.hpp"

namespace qm::sync::testing {

class WorkerRig {
 public:
  runtime::Runtime rt{2};
  store::testing::TempStore temp;
  // Members initialise in the order declared: this needs temp above it, as provider needs server.
  std::shared_ptr<store::StoreFolderSync> sync_store = std::make_shared<store::StoreFolderSync>(temp.store());
  std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>();
  FakeProvider provider{server};
  runtime::ManualClock clock;
  // Atomic because the store's and worker's clock callbacks read it while the test moves it.
  std::atomic<std::int64_t> wall_ms{1'800'000'000'000};
  std::mutex reports_mu;
  std::vector<std::vector<std::string>> reports;
  std::vector<std::size_t> announced;  // the Inbox's stored messages at each mailbox-changed call
  // Declared last, so the rig drops its reference to the worker before the clock, lists and mutex
  // that the worker's callbacks use.
  std::shared_ptr<SyncWorker> worker;

  explicit WorkerRig(SyncSettings settings = {}) {
    EXPECT_TRUE(temp.store());
    temp->set_wall_clock([this] { return now(); });
    EXPECT_TRUE(temp->write([](store::Connection& c) { return store::testing::insert_account(c, "a"); }));
    store::AccountConnection account;
    account.id = "a";
    account.address = "me@example.com";
    WorkerCallbacks callbacks;
    callbacks.on_new_mail = [this](std::vector<std::string> ids) {
      std::lock_guard lock(reports_mu);
      reports.push_back(std::move(ids));
    };
    callbacks.on_mailbox_changed = [this] {
      // Counted before the lock is taken, so the mutex isn't held during a database read. The
      // count shows whether the messages were already stored when the worker announced them.
      const std::size_t stored = stored_uids("INBOX").size();
      std::lock_guard lock(reports_mu);
      announced.push_back(stored);
    };
    WorkerEnvironment env;
    env.clock = &clock;
    env.wall_clock = [this] { return now(); };
    worker = std::make_shared<SyncWorker>(account, settings, imap::MailCredential{imap::MailCredential::Password{"pw"}},
                                          sync_store, std::make_shared<FakeProviderFactory>(server), callbacks, env);
  }

  core::Instant now() const { return *core::instant_from_ms(wall_ms.load()); }
  void pass_time(std::chrono::milliseconds d) {
    // Wall time moves first: when clock.advance() runs, now() already gives the later time. Five
    // seconds add 5000 here.
    wall_ms += d.count();
    clock.advance(d);
  }

  template <class T>
  T run(asio::awaitable<T> aw) {
    return runtime::block_on(rt.executor(), std::move(aw));
  }

  // The folders as the server lists them, stored.
  std::vector<store::Folder> list_folders() {
    std::vector<store::ListedFolder> listed;
    for (const auto& [name, f] : server->folders) listed.push_back({name, store_role(f.role)});
    auto out = sync_store->upsert_folder("a", listed);
    EXPECT_TRUE(out) << out.error();
    return out ? *out : std::vector<store::Folder>{};
  }
  store::Folder folder(const std::string& name) {
    // Ids are the account, a slash and the name, as in "a/INBOX". Only a miss lists the server's
    // folders, so a role changed on the server later needs a list_folders() call.
    auto f = sync_store->folder("a/" + name);
    if (!f || !*f) {
      list_folders();
      f = sync_store->folder("a/" + name);
    }
    EXPECT_TRUE(f && *f) << name;
    return **f;
  }
  // The folder row is read anew for each call, so a second sync starts from what the first one
  // stored.
  SyncResult<void> sync(const std::string& name) { return run(worker->sync_folder(provider, folder(name))); }
  SyncResult<void> push_flags() { return run(worker->push_flag_changes(provider)); }
  SyncResult<std::vector<store::Folder>> replay() { return run(worker->push_pending_actions(provider)); }

  // The stored UIDs of a folder, ascending.
  std::vector<std::int64_t> stored_uids(const std::string& name) {
    std::vector<std::int64_t> out;
    auto done = temp->read([&](store::Connection& c) -> store::StoreResult<void> {
      auto st = c.prepare("SELECT uid FROM message WHERE folderID = ? ORDER BY uid");
      if (!st) return std::unexpected(store::StoreError(st.error()));
      if (auto b = st->bind_all("a/" + name); !b) return std::unexpected(store::StoreError(b.error()));
      while (true) {
        auto row = st->step();
        if (!row) return std::unexpected(store::StoreError(row.error()));
        if (!*row) break;
        out.push_back(*st->column_int64(0));
      }
      return {};
    });
    EXPECT_TRUE(done);
    return out;
  }
  std::optional<store::SyncMessage> message(const std::string& id) {
    auto m = sync_store->message_for_sync(id);
    EXPECT_TRUE(m);
    // An unknown id and a failed read both give nullopt, but only the failure fails the test.
    return m ? *m : std::nullopt;
  }
  template <class... Args>
  void sql(std::string_view statement, const Args&... args) {
    auto done = temp->write([&](store::Connection& c) { return store::testing::run_sql(c, statement, args...); });
    // ASSERT_TRUE leaves only this function; the calling test continues with the failure recorded.
    ASSERT_TRUE(done);
  }
  // A local move or deletion queued `age` ago.
  void queue(const std::string& id, const std::string& action, std::chrono::milliseconds age = {}) {
    // At the starting time, an age of one minute stores 1'800'000'000'000 - 60'000 =
    // 1'799'999'940'000.
    sql("UPDATE message SET pendingAction = ?, pendingSince = ? WHERE id = ?", action, wall_ms.load() - age.count(),
        id);
  }
  void change_flags(const std::string& id, bool seen, bool flagged) {
    // Both flags are overwritten, so pass the current value of the one that should stay.
    sql("UPDATE message SET isSeen = ?, isFlagged = ?, hasPendingFlags = 1 WHERE id = ?", seen, flagged, id);
  }
  std::vector<std::string> notices() {
    return worker->with_status([](WorkerStatus& s) { return s.notices; });
  }
  std::vector<std::vector<std::string>> new_mail() {
    std::lock_guard lock(reports_mu);
    return reports;
  }
  std::vector<std::size_t> announcements() {
    std::lock_guard lock(reports_mu);
    return announced;
  }
};

}  // namespace qm::sync::testing
