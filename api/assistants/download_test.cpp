// The body download for the screening against a scripted server whose answer stalls: the wait
// ends at its limit, the message in flight is read to its end, no further message is started,
// and the account's next job on the same connection gets its own answer.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "api/assistants/visibility.hpp"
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
