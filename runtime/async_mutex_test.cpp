#include "runtime/async_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "runtime/clock.hpp"
#include "runtime/test_support.hpp"

namespace qm::runtime {
namespace {

using testing::eventually;
using namespace std::chrono_literals;

constexpr int kIterations = 2000;

TEST(AsyncMutex, ServesWaitersInTheOrderTheyAsked) {
  Runtime rt(4);
  for (int iteration = 0; iteration < kIterations / 10; ++iteration) {
    AsyncMutex m;
    auto holder = m.try_lock();
    ASSERT_TRUE(holder.owns());
    std::mutex order_mu;
    std::vector<int> order;
    std::vector<TaskHandle> tasks;
    constexpr int kWaiters = 8;
    for (int i = 0; i < kWaiters; ++i) {
      tasks.push_back(spawn(rt.executor(), [&, i]() -> asio::awaitable<void> {
        auto g = co_await m.lock();
        std::lock_guard lock(order_mu);
        order.push_back(i);
      }));
      ASSERT_TRUE(eventually([&] { return m.waiting() == static_cast<std::size_t>(i + 1); }));
    }
    // A newcomer that only tries must not overtake the queue.
    EXPECT_FALSE(m.try_lock().owns());
    holder.unlock();
    for (auto& t : tasks) ASSERT_TRUE(t.wait_finished(10s));
    std::vector<int> expected(kWaiters);
    for (int i = 0; i < kWaiters; ++i) expected[i] = i;
    EXPECT_EQ(order, expected) << "iteration " << iteration;
    EXPECT_FALSE(m.is_locked());
  }
}

TEST(AsyncMutex, ExcludesAcrossThreadsAndWaits) {
  ManualClock never;
  Runtime rt(4);
  AsyncMutex m;
  long counter = 0;  // deliberately not atomic: the lock alone must protect it
  constexpr int kTasks = 8;
  constexpr int kRounds = kIterations / 4;
  std::vector<TaskHandle> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.push_back(spawn(rt.executor(), [&]() -> asio::awaitable<void> {
      for (int i = 0; i < kRounds; ++i) {
        auto g = co_await m.lock();
        const long seen = counter;
        // Hold the lock across a suspension, as sessions hold it across network waits.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        counter = seen + 1;
      }
    }));
  }
  for (auto& t : tasks) ASSERT_TRUE(t.wait_finished(60s));
  EXPECT_EQ(counter, static_cast<long>(kTasks) * kRounds);
  EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, CancelledWaiterLeavesTheLockFree) {
  Runtime rt(4);
  for (int iteration = 0; iteration < kIterations; ++iteration) {
    AsyncMutex m;
    auto holder = m.try_lock();
    std::atomic<bool> got{false};
    auto waiter = spawn(rt.executor(), [&]() -> asio::awaitable<void> {
      auto g = co_await m.lock();
      got = true;
    });
    ASSERT_TRUE(eventually([&] { return m.waiting() == 1; }));
    // Race the cancellation against the release: either the waiter never gets the lock, or it
    // gets it and gives it back. In both cases the lock ends up free.
    if (iteration % 2 == 0) {
      waiter.cancel();
      holder.unlock();
    } else {
      holder.unlock();
      waiter.cancel();
    }
    ASSERT_TRUE(waiter.wait_finished(10s));
    ASSERT_TRUE(eventually([&] { return !m.is_locked(); })) << "iteration " << iteration;
    EXPECT_EQ(m.waiting(), 0u);
    EXPECT_TRUE(m.try_lock().owns());
  }
}

TEST(AsyncMutex, LosingARaceAgainstATimerGivesTheLockBack) {
  using namespace asio::experimental::awaitable_operators;
  ManualClock clock;  // outlives the runtime's threads, which may still cancel its timers
  Runtime rt(2);
  AsyncMutex m;
  auto holder = m.try_lock();
  std::atomic<int> outcome{-1};
  auto task = spawn(rt.executor(), [&]() -> asio::awaitable<void> {
    auto r = co_await (m.lock() || sleep_for(clock, 5s));
    outcome = static_cast<int>(r.index());
  });
  ASSERT_TRUE(clock.wait_for_pending(1));
  ASSERT_TRUE(eventually([&] { return m.waiting() == 1; }));
  clock.advance(5s);
  ASSERT_TRUE(task.wait_finished(10s));
  EXPECT_EQ(outcome, 1);
  EXPECT_EQ(m.waiting(), 0u);
  holder.unlock();
  EXPECT_FALSE(m.is_locked());
}

}  // namespace
}  // namespace qm::runtime
