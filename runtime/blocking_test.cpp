#include "runtime/blocking.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace qm::runtime {
namespace {

using namespace std::chrono_literals;

TEST(Blocking, ResultsVoidAndExceptionsComeBackToTheAwaitingCoroutine) {
  Runtime rt(1);
  BlockingPool pool(2);
  EXPECT_EQ(block_on(rt.executor(), run_blocking(pool, [] { return 6 * 7; })), 42);
  int touched = 0;
  block_on(rt.executor(), run_blocking(pool, [&] { touched = 1; }));
  EXPECT_EQ(touched, 1);
  EXPECT_THROW(block_on(rt.executor(), run_blocking(pool, []() -> int { throw std::runtime_error("no"); })),
               std::runtime_error);
}

// The call runs on a pool thread while the runtime's only thread goes on serving other tasks;
// the awaiting coroutine resumes on the runtime, not on the pool.
TEST(Blocking, TheRuntimeThreadStaysFreeWhileTheCallRuns) {
  Runtime rt(1);
  BlockingPool pool(1);
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  std::thread::id runtime_thread, call_thread, resumed_thread;
  auto waiting = spawn(rt.executor(), [&]() -> asio::awaitable<void> {
    runtime_thread = std::this_thread::get_id();
    co_await run_blocking(pool, [&] {
      call_thread = std::this_thread::get_id();
      opened.wait();
    });
    resumed_thread = std::this_thread::get_id();
  });
  // Another task on the same single thread finishes while the call is still blocked.
  EXPECT_EQ(block_on(rt.executor(), []() -> asio::awaitable<int> { co_return 7; }()), 7);
  EXPECT_FALSE(waiting.finished());
  gate.set_value();
  ASSERT_TRUE(waiting.wait_finished(10s));
  EXPECT_NE(call_thread, runtime_thread);
  EXPECT_EQ(resumed_thread, runtime_thread);
}

}  // namespace
}  // namespace qm::runtime
