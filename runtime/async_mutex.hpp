#pragma once
// A mutual-exclusion lock for coroutines, held across waits.
//
// Waiters are served strictly in the order they asked (FIFO): unlock hands the lock directly to
// the oldest waiter, so a stream of newcomers can never overtake it. A waiter cancelled before
// its turn leaves the queue and never holds the lock; one cancelled after the lock was handed to
// it receives the Guard anyway and releases it when the Guard goes out of scope. Waiting blocks
// no thread.

#include <memory>

#include "runtime/wait_queue.hpp"

namespace qm::runtime {

class AsyncMutex {
 public:
  AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Ownership of the lock; releases it on destruction. Move-only.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&& other) noexcept;
    ~Guard();
    bool owns() const { return state_ != nullptr; }
    void unlock();

   private:
    friend class AsyncMutex;
    struct Releaser;
    explicit Guard(std::shared_ptr<WaitState> state) : state_(std::move(state)) {}
    std::shared_ptr<WaitState> state_;
  };

  // Waits for the lock. Throws boost::system::system_error(operation_aborted) when cancelled
  // before the lock was handed over (the lock is then not held).
  asio::awaitable<Guard> lock();
  // Takes the lock when it is free and nobody waits; otherwise an empty Guard.
  Guard try_lock();
  bool is_locked() const;
  // How many wait for the lock now (for tests and diagnostics).
  std::size_t waiting() const;

 private:
  std::shared_ptr<WaitState> state_;
};

}  // namespace qm::runtime
