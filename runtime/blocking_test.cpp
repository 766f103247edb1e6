#include "runtime/blocking.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "runtime/test_support.hpp"

namespace qm::runtime {
namespace {

using testing::eventually;
using namespace std::chrono_literals;

// With a single I/O thread, a second task still runs while the first waits on a blocked call:
// the call holds a pool thread, not the runtime's.
TEST(BlockingPool, ABlockedCallLeavesTheIoThreadFree) {
  BlockingPool pool(1);
  Runtime rt(1);  // its threads end first: none of them may still be handing the pool a call
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> call_started{false}, other_ran{false};
  std::atomic<std::thread::id> call_thread{}, resumed_thread{}, io_thread{};

  auto first = spawn(rt.executor(), [&]() -> asio::awaitable<void> {
    io_thread = std::this_thread::get_id();
    const int got = co_await run_blocking(pool, [&] {
      call_thread = std::this_thread::get_id();
      call_started = true;
      released.wait();
      return 7;
    });
    resumed_thread = std::this_thread::get_id();
    EXPECT_EQ(got, 7);
  });
  ASSERT_TRUE(eventually([&] { return call_started.load(); }));
  auto second = spawn(rt.executor(), [&]() -> asio::awaitable<void> {
    other_ran = true;
    co_return;
  });
  ASSERT_TRUE(second.wait_finished(10s));
  EXPECT_TRUE(other_ran);
  EXPECT_FALSE(first.finished());

  release.set_value();
  ASSERT_TRUE(first.wait_finished(10s));
  EXPECT_NE(call_thread.load(), io_thread.load());
  EXPECT_EQ(resumed_thread.load(), io_thread.load());
}

TEST(BlockingPool, ResultsMoveOnlyValuesVoidAndExceptionsReachTheCoroutine) {
  BlockingPool pool(2);
  Runtime rt(2);  // its threads end first: none of them may still be handing the pool a call
  auto text = block_on(rt.executor(), run_blocking(pool, [] { return std::make_unique<std::string>("kept"); }));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "kept");

  std::atomic<int> calls{0};
  block_on(rt.executor(), run_blocking(pool, [&] { ++calls; }));
  EXPECT_EQ(calls, 1);

  auto failing = [&]() -> asio::awaitable<std::string> {
    try {
      co_return co_await run_blocking(pool, []() -> std::string { throw std::runtime_error("refused"); });
    } catch (const std::runtime_error& e) {
      co_return std::string("caught ") + e.what();
    }
  };
  EXPECT_EQ(block_on(rt.executor(), failing()), "caught refused");
}

// The pool finishes what it was handed before it goes, so no coroutine is left waiting.
TEST(BlockingPool, DestroyingThePoolFinishesCallsAlreadyStarted) {
  Runtime rt(1);
  std::atomic<bool> resumed{false};
  TaskHandle task;
  {
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> started{false};
    BlockingPool pool(1);  // declared last: its end waits for the call that uses the others
    task = spawn(rt.executor(), [&]() -> asio::awaitable<void> {
      co_await run_blocking(pool, [&] {
        started = true;
        released.wait();
      });
      resumed = true;
    });
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    // The runtime's one thread posted the call and may still be inside that post (waking a pool
    // thread) when the call starts: a round trip through it makes sure it has left the pool
    // before the pool is destroyed.
    auto round_trip = []() -> asio::awaitable<void> { co_return; };
    block_on(rt.executor(), round_trip());
    release.set_value();
  }
  ASSERT_TRUE(task.wait_finished(10s));
  EXPECT_TRUE(resumed);
}

// A runtime stopped while one of its coroutines waits on a call keeps its context until the call
// has handed its answer back (the answer then goes with the context's other pending work); before,
// the context could be gone when the answer was posted to it.
TEST(BlockingPool, ARuntimeStoppedDuringACallOutlivesTheCall) {
  BlockingPool pool(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> started{false}, resumed{false};
  auto rt = std::make_unique<Runtime>(1);
  // The call is let go however the test ends, so the runtime's end never waits for good.
  struct LetGo {
    std::promise<void>& release;
    bool done = false;
    void now() {
      if (!std::exchange(done, true)) release.set_value();
    }
    ~LetGo() { now(); }
  } let_go{release};
  asio::io_context& context = rt->context();
  // A strand, as the sync workers use: its handing back also needs the context's services.
  asio::co_spawn(asio::make_strand(rt->executor()), [&]() -> asio::awaitable<void> {
    co_await run_blocking(pool, [&] {
      started = true;
      released.wait();
    });
    resumed = true;
  }, asio::detached);
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  std::thread owner([&] { rt.reset(); });
  // The runtime's threads have ended; the context is still there, waiting for the call.
  EXPECT_TRUE(eventually([&] { return context.stopped(); }));
  let_go.now();
  owner.join();
  EXPECT_FALSE(resumed);
}

}  // namespace
}  // namespace qm::runtime
