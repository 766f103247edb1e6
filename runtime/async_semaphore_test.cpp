#include "runtime/async_semaphore.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "runtime/notify.hpp"
#include "runtime/test_support.hpp"

namespace qm::runtime {
namespace {

using testing::eventually;
using namespace std::chrono_literals;

TEST(AsyncSemaphore, NeverMoreHoldersThanPermitsAndWaitersServedInOrder) {
  // One thread: waiters woken in turn also run in turn, so the order they record is the order
  // the permits were handed over.
  Runtime rt(1);
  AsyncSemaphore sem(2);
  auto a = sem.try_acquire();
  auto b = sem.try_acquire();
  ASSERT_TRUE(a.owns() && b.owns());
  EXPECT_FALSE(sem.try_acquire().owns());

  std::mutex order_mu;
  std::vector<int> order;
  std::atomic<int> holding{0}, most{0};
  Event gate;  // holders keep their permit until it opens
  std::vector<TaskHandle> tasks;
  constexpr int kWaiters = 8;
  for (int i = 0; i < kWaiters; ++i) {
    tasks.push_back(spawn(rt.executor(), [&, i]() -> asio::awaitable<void> {
      auto p = co_await sem.acquire();
      {
        std::lock_guard lock(order_mu);
        order.push_back(i);
      }
      const int now = ++holding;
      for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      co_await gate.wait();
      --holding;
    }));
    ASSERT_TRUE(eventually([&] { return sem.waiting() == static_cast<std::size_t>(i + 1); }));
  }
  // A permit that comes back goes to the oldest waiter, not to a newcomer that only tries.
  a.release();
  ASSERT_TRUE(eventually([&] { return holding == 1; }));
  EXPECT_FALSE(sem.try_acquire().owns());
  EXPECT_EQ(sem.waiting(), static_cast<std::size_t>(kWaiters - 1));
  b.release();
  ASSERT_TRUE(eventually([&] { return holding == 2; }));
  gate.set();
  for (auto& t : tasks) ASSERT_TRUE(t.wait_finished(10s));
  std::vector<int> expected(kWaiters);
  for (int i = 0; i < kWaiters; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
  EXPECT_LE(most.load(), 2);
  EXPECT_EQ(sem.available(), 2u);
}

TEST(AsyncSemaphore, CancelledWaiterGivesNothingAway) {
  Runtime rt(4);
  for (int iteration = 0; iteration < 500; ++iteration) {
    AsyncSemaphore sem(1);
    auto holder = sem.try_acquire();
    auto waiter = spawn(rt.executor(), [&]() -> asio::awaitable<void> { auto p = co_await sem.acquire(); });
    ASSERT_TRUE(eventually([&] { return sem.waiting() == 1; }));
    // Either the waiter never gets the permit, or it gets it and gives it back.
    if (iteration % 2 == 0) {
      waiter.cancel();
      holder.release();
    } else {
      holder.release();
      waiter.cancel();
    }
    ASSERT_TRUE(waiter.wait_finished(10s));
    ASSERT_TRUE(eventually([&] { return sem.available() == 1; })) << "iteration " << iteration;
    EXPECT_EQ(sem.waiting(), 0u);
  }
}

}  // namespace
}  // namespace qm::runtime
