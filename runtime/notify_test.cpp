#include "runtime/notify.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "runtime/clock.hpp"
#include "runtime/test_support.hpp"

namespace qm::runtime {
namespace {

using testing::eventually;
using namespace std::chrono_literals;

TEST(Notify, PermitBeforeWaitIsKeptAndCountsOnce) {
  ManualClock clock;  // outlives the runtime threads that may still cancel its timers
  Runtime rt(2);
  Notify n;
  n.notify_one();
  n.notify_one();
  block_on(rt.executor(), n.notified());
  // The second notification was folded into the first: the next wait times out.
  auto woke = std::async(std::launch::async, [&] {
    return block_on(rt.executor(), n.wait_until(clock, clock.now() + 1s));
  });
  ASSERT_TRUE(clock.wait_for_pending(1));
  clock.advance(1s);
  EXPECT_FALSE(woke.get());
}

// A wake-up raced against a deadline is never lost: either the wait reports it, or the wait timed
// out first and the wake-up is still there for the next wait. Thousands of runs with real timing
// noise (two threads, deadlines of a few microseconds).
TEST(Notify, WakeUpRacedAgainstATimerIsNeverLost) {
  ManualClock clock;  // outlives the runtime threads that may still cancel its timers
  Runtime rt(4);
  constexpr int kIterations = 3000;
  int woke_in_race = 0;
  for (int i = 0; i < kIterations; ++i) {
    Notify n;
    std::atomic<bool> started{false};
    auto first = asio::co_spawn(
        rt.executor(),
        [&]() -> asio::awaitable<bool> {
          started = true;
          const auto deadline = system_clock().now() + std::chrono::microseconds(i % 50);
          co_return co_await n.wait_until(system_clock(), deadline);
        },
        asio::use_future);
    while (!started) std::this_thread::yield();
    n.notify_one();
    if (first.get()) {
      ++woke_in_race;
      continue;
    }
    // Timed out first: the notification must be waiting as the permit.
    EXPECT_TRUE(block_on(rt.executor(), n.wait_until(clock, clock.now() + 1s))) << "iteration " << i;
  }
  RecordProperty("woke_in_race", woke_in_race);
}

TEST(Notify, NotifyWaitersWakesEveryoneAndStoresNothing) {
  Runtime rt(4);
  Notify n;
  std::atomic<int> woken{0};
  std::vector<TaskHandle> tasks;
  for (int i = 0; i < 5; ++i)
    tasks.push_back(spawn(rt.executor(), [&]() -> asio::awaitable<void> {
      co_await n.notified();
      ++woken;
    }));
  // Wait until all five are queued, by waking them only once they wait (notify_waiters stores no
  // permit, so a task not yet waiting would hang the test rather than pass it).
  ASSERT_TRUE(eventually([&] {
    n.notify_waiters();
    return woken.load() == 5;
  }));
  for (auto& t : tasks) ASSERT_TRUE(t.wait_finished(10s));
}

TEST(Event, WaitersBeforeAndAfterSetAllPass) {
  Runtime rt(2);
  Event e;
  auto early = spawn(rt.executor(), [&]() -> asio::awaitable<void> { co_await e.wait(); });
  EXPECT_FALSE(early.wait_finished(20ms));
  e.set();
  EXPECT_TRUE(early.wait_finished(10s));
  block_on(rt.executor(), e.wait());
  EXPECT_TRUE(e.is_set());
}

TEST(Oneshot, DeliversTheValueOrReportsTheDroppedSender) {
  Runtime rt(2);
  {
    auto [tx, rx] = make_oneshot<int>();
    auto got = std::async(std::launch::async, [&rx = rx, &rt] { return block_on(rt.executor(), rx.receive()); });
    EXPECT_TRUE(tx.send(7));
    EXPECT_EQ(got.get(), 7);
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    { auto dropped = std::move(tx); }
    EXPECT_EQ(block_on(rt.executor(), rx.receive()), std::nullopt);
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    { auto dropped = std::move(rx); }
    EXPECT_TRUE(tx.receiver_gone());
    EXPECT_FALSE(tx.send(1));
  }
}

TEST(Task, CancelEndsTheTaskAtItsWaitAndFinishedTellsIt) {
  ManualClock clock;  // outlives the runtime threads that may still cancel its timers
  Runtime rt(2);
  std::atomic<bool> aborted{false};
  auto task = spawn(rt.executor(), [&]() -> asio::awaitable<void> {
    try {
      Notify never;
      co_await never.notified();
    } catch (const boost::system::system_error& e) {
      aborted = e.code() == asio::error::operation_aborted;
    }
  });
  EXPECT_FALSE(task.finished());
  task.cancel();
  ASSERT_TRUE(task.wait_finished(10s));
  EXPECT_TRUE(aborted);
  task.cancel();  // harmless after the end
  block_on(rt.executor(), task.join());
}

TEST(Task, AnEscapingExceptionStillFinishesTheTask) {
  Runtime rt(1);
  auto task = spawn(rt.executor(), []() -> asio::awaitable<void> {
    throw std::runtime_error("boom");
    co_return;
  });
  EXPECT_TRUE(task.wait_finished(10s));
}

// A task that waits on a primitive it owns itself, still waiting when the runtime goes: its
// frame holds the primitive and the primitive holds the frame's handler. Shutting the runtime
// down destroys the wait and with it the task's frame and what it owns, with a deadline or
// without, on its own strand or not.
TEST(Task, AWaitStillPendingAtShutdownIsFreedWithItsTask) {
  struct Owned {
    explicit Owned(std::shared_ptr<std::atomic<int>> f) : freed(std::move(f)) {}
    ~Owned() { ++*freed; }
    std::shared_ptr<std::atomic<int>> freed;
    Notify own;
  };
  ManualClock clock;  // outlives the runtime threads that may still cancel its timers
  auto freed = std::make_shared<std::atomic<int>>(0);
  {
    Runtime rt(2);
    auto started = std::make_shared<std::atomic<int>>(0);
    spawn(rt.executor(), [freed, started, &clock]() -> asio::awaitable<void> {
      auto owned = std::make_shared<Owned>(freed);
      ++*started;
      (void)co_await owned->own.wait_until(clock, clock.now() + 1s);
    });
    asio::co_spawn(rt.executor(), [freed, started]() -> asio::awaitable<void> {
      auto owned = std::make_shared<Owned>(freed);
      ++*started;
      co_await owned->own.notified();
    }, asio::detached);
    ASSERT_TRUE(eventually([&] { return started->load() == 2; }));
    ASSERT_TRUE(clock.wait_for_pending(1));
    EXPECT_EQ(freed->load(), 0);
  }
  EXPECT_EQ(freed->load(), 2);
}

}  // namespace
}  // namespace qm::runtime
