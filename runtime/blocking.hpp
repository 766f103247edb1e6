#pragma once
// A pool of threads for calls that block (the system password store, long store writes), so
// that asynchronous code awaits them without ever holding up one of the runtime's I/O threads.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <memory>
#include <functional>
#include <map>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/thread_pool.hpp>

#include "runtime/asio.hpp"

namespace qm::runtime {

class BlockingPool {
 public:
  explicit BlockingPool(unsigned threads = 2);
  // Finishes the calls already handed to the pool, then joins its threads. Each finished call
  // resumes its coroutine on that coroutine's runtime, so calls in flight need the runtime still
  // running; and no thread may still be handing the pool a call while it goes (a post that is
  // still waking a pool thread would touch the destroyed pool). Owners stop the tasks that use the
  // pool, then destroy the pool, then the runtime; or, with nothing in flight, the runtime first.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  asio::thread_pool::executor_type executor() { return pool_.get_executor(); }
  unsigned size() const { return size_; }
  // Hands `fn` to a pool thread without waiting for it.
  void post(std::function<void()> fn);

 private:
  unsigned size_;
  asio::thread_pool pool_;
};

// The process's pool: one thread per core, at least 2; made on first use, never torn down (its
// threads end with the process, so work handed over late never meets a pool being torn down).
BlockingPool& blocking_pool();

namespace detail {

// The blocking calls started from one execution context whose answer is not yet handed back to
// it. A call still running when its context's owner stops the context must hand its answer to a
// context that is still there (the answer is then destroyed with the context's other pending
// work); Runtime waits for this count to reach zero before its context goes.
//
// Calls done elsewhere that can be stopped early (a web exchange waiting on a server) count here
// too, with a way to stop them: the context's owner stops them before it waits, where their own
// end could be as far off as their time limit.
class BlockingCallsInFlight : public asio::execution_context::service {
 public:
  struct Count {
    std::mutex mutex;
    std::condition_variable none;
    std::size_t calls = 0;
    // Each returns false when the call can no longer end (what runs it is gone): it is then
    // counted out at once.
    std::map<std::uint64_t, std::function<bool()>> stoppers;
    std::uint64_t next_stopper = 0;
    void begin();
    void end();
    void wait_none();
    std::uint64_t begin_stoppable(std::function<bool()> stop);
    void end_stoppable(std::uint64_t token);
    void stop_all();
  };
  inline static asio::execution_context::id id;
  explicit BlockingCallsInFlight(asio::execution_context& context) : service(context) {}
  // Held by each call as well: a context that is not a Runtime's may go first.
  const std::shared_ptr<Count> count = std::make_shared<Count>();

 private:
  void shutdown() override {}
};

}  // namespace detail

// Runs `fn()` on one of `pool`'s threads and resumes the awaiting coroutine on its own executor
// with the result; an exception thrown by `fn` is rethrown in the coroutine. A blocking call
// can't be interrupted: cancelling the awaiting task takes effect once `fn` has returned.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(BlockingPool& pool, F fn) {
  using R = std::invoke_result_t<F&>;
  using Outcome = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
  auto initiate = [ex = pool.executor(), fn = std::move(fn)](auto handler) mutable {
    // The guard keeps the coroutine's context alive while the call runs elsewhere.
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    auto in_flight = asio::use_service<detail::BlockingCallsInFlight>(
                         asio::query(asio::get_associated_executor(handler), asio::execution::context))
                         .count;
    in_flight->begin();
    asio::post(ex, [call = std::optional<F>(std::move(fn)), handler = std::move(handler), work = std::move(work),
                    in_flight = std::move(in_flight)]() mutable {
      std::exception_ptr error;
      Outcome outcome{};
      try {
        if constexpr (std::is_void_v<R>)
          (*call)();
        else
          outcome.emplace((*call)());
      } catch (...) {
        error = std::current_exception();
      }
      call.reset();  // what the call holds goes before the context may
      // Everything moves to the coroutine's side, the work guard too, and the coroutine resumes
      // only once this thread is out of the context's code. Otherwise the coroutine could finish
      // and its owner tear the context down while this thread is still inside the post (waking
      // a context thread) or releasing its hold: both were seen (the sanitizers, a hung exit).
      auto handed = std::make_shared<std::atomic<bool>>(false);
      {
        auto home = asio::get_associated_executor(handler);
        asio::post(home, [handler = std::move(handler), error = std::move(error), outcome = std::move(outcome),
                          work = std::move(work), handed]() mutable {
          handed->wait(false);  // the poster is at most a few instructions from setting it
          auto held = std::move(work);  // released on the coroutine's side once the handler returns
          std::move(handler)(error, std::move(outcome));
        });
      }  // `home` goes before the coroutine may run: its last copy could hold a strand
      handed->store(true);
      handed->notify_one();
      in_flight->end();  // nothing of the context's is left on this thread
    });
  };
  auto outcome = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, Outcome)>(
      std::move(initiate), asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return std::move(*outcome);
}

// The one way asynchronous code runs a blocking store call (or a password-store call): on the
// process's pool unless another is given, so a command, a job or a sync pass never blocks one
// of the runtime's I/O threads, which every connection and timer shares.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> in_store(F fn, BlockingPool& pool = blocking_pool()) {
  return run_blocking(pool, std::move(fn));
}

}  // namespace qm::runtime
