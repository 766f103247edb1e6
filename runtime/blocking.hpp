#pragma once
// Blocking work off the I/O threads.
//
// A `BlockingPool` is a small set of threads for calls that take long or block: parsing large
// batches, libsecret, long SQLite writes. `run_blocking(pool, fn)` runs `fn()` there and resumes
// the awaiting coroutine on its own executor with the result (or rethrows what `fn` threw); the
// coroutine's thread is free meanwhile. `post(fn)` hands a call over without waiting for it, for
// code that collects results itself (it must not touch an executor that may be gone by then).

#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/thread_pool.hpp>

#include "runtime/asio.hpp"

namespace qm::runtime {

class BlockingPool {
 public:
  explicit BlockingPool(unsigned threads);  // at least 1
  ~BlockingPool();                          // waits for the calls already handed over
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  unsigned size() const { return size_; }
  void post(std::function<void()> fn);
  asio::thread_pool& pool() { return pool_; }

 private:
  unsigned size_;
  asio::thread_pool pool_;
};

// The process's pool: one thread per core, at least 2; made on first use, never torn down (its
// threads end with the process).
BlockingPool& blocking_pool();

template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(BlockingPool& pool, F fn) {
  using R = std::invoke_result_t<F&>;
  using Held = std::conditional_t<std::is_void_v<R>, bool, R>;
  auto ex = co_await asio::this_coro::executor;
  std::optional<Held> result;
  std::exception_ptr failure;
  // The locals live in this suspended frame until the handler resumes it.
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        pool.post([&, ex, h = std::make_shared<decltype(handler)>(std::move(handler))]() mutable {
          try {
            if constexpr (std::is_void_v<R>) {
              fn();
              result.emplace(true);
            } else {
              result.emplace(fn());
            }
          } catch (...) {
            failure = std::current_exception();
          }
          auto target = asio::get_associated_executor(*h, ex);
          asio::post(target, [h]() mutable { std::move (*h)(); });
        });
      },
      asio::use_awaitable);
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

}  // namespace qm::runtime
