#pragma once
// The waiting room shared by the kit's primitives (mutex, notify, channels, broadcast).
//
// A `WaitState` is a std::mutex plus a FIFO of suspended waiters. Owners derive from it, hold it
// by shared_ptr, and decide under `mu` what a wake-up means (a lock handed over, a permit, "look
// again"). A waiter whose await is cancelled (per-operation cancellation, as Asio's awaitable
// operators and task cancellation emit) leaves the queue and completes with operation_aborted;
// a waiter that was already woken completes normally, so nothing handed to it is lost.
// Completions are always posted to the waiter's own executor, never run inside the caller.
// When the waiter's execution context shuts down, its pending waits are destroyed, as Asio's
// own operations are: a coroutine suspended on a primitive that it owns itself (a task waiting
// on its own queue) is otherwise never freed, its frame holding the primitive and the primitive
// holding the frame's handler.

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/asio.hpp"
#include "runtime/clock.hpp"

namespace qm::runtime {


// Runs `handler(ec)` on its associated executor (or `fallback`), never inline.
void post_completion(WaitHandler handler, const asio::any_io_executor& fallback, error_code ec);

class WaitState : public std::enable_shared_from_this<WaitState> {
 public:
  virtual ~WaitState();

  std::mutex mu;

  // With `mu` held: whether anyone waits.
  bool has_waiters_locked() const { return !waiters_.empty(); }
  std::size_t waiter_count_locked() const { return waiters_.size(); }
  // With `mu` held: removes the oldest waiter and returns a thunk that completes it with success.
  // Call the thunk after releasing `mu`. Empty when nobody waits.
  struct Wake {
    std::optional<WaitHandler> handler;
    asio::any_io_executor executor;
    void operator()() {
      if (handler) post_completion(std::move(*handler), executor, {});
    }
  };
  Wake wake_one_locked();
  std::list<Wake> wake_all_locked();

  // Suspends the calling coroutine until woken. `ready_locked` is checked under `mu` first: when it
  // returns true the await completes at once (it may consume the readiness). With a `deadline`,
  // the wait ends with asio::error::timed_out when it passes before a wake-up.
  // Returns success, operation_aborted (cancelled) or timed_out.
  template <class Ready>
  asio::awaitable<error_code> wait(Ready ready_locked, Clock* clock = nullptr, std::optional<Instant> deadline = {});

 private:
  struct Waiter {
    std::uint64_t id;
    WaitHandler handler;
    asio::any_io_executor executor;
    std::shared_ptr<TimerHandle> timer;  // the deadline's timer handle, when there is one
  };
  void enqueue_locked(WaitHandler handler, asio::any_io_executor ex, Clock* clock, std::optional<Instant> deadline);
  void end_wait(std::uint64_t id, error_code ec);  // cancel or deadline: completes the waiter if still queued
  friend class PendingWaits;
  // Destroys, without completing them, the waiters whose executor belongs to `context`.
  void drop_waiters(const asio::execution_context& context);

  std::list<Waiter> waiters_;
  std::uint64_t next_id_ = 1;
};

template <class Ready>
asio::awaitable<error_code> WaitState::wait(Ready ready_locked, Clock* clock, std::optional<Instant> deadline) {
  auto ex = co_await asio::this_coro::executor;
  auto self = shared_from_this();
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(error_code)>(
      [&](auto handler) {
        std::unique_lock lock(self->mu);
        if (ready_locked()) {
          lock.unlock();
          post_completion(WaitHandler(std::move(handler)), ex, {});
          return;
        }
        self->enqueue_locked(WaitHandler(std::move(handler)), ex, clock, deadline);
      },
      token);
  co_return ec;
}

}  // namespace qm::runtime
