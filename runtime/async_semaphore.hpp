#pragma once
// A counting semaphore for coroutines: at most `permits` holders at once, waiters served
// strictly in the order they asked (FIFO).
//
// A released permit goes straight to the oldest waiter, so newcomers never overtake the queue.
// A waiter cancelled before its turn leaves the queue and holds nothing; one cancelled after a
// permit was handed to it still receives the Permit and gives it back when the Permit goes out
// of scope. Waiting blocks no thread.

#include <cstddef>
#include <memory>

#include "runtime/wait_queue.hpp"

namespace qm::runtime {

class AsyncSemaphore {
 public:
  explicit AsyncSemaphore(std::size_t permits);
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // One permit; given back on destruction. Move-only.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&& other) noexcept;
    ~Permit();
    bool owns() const { return state_ != nullptr; }
    void release();

   private:
    friend class AsyncSemaphore;
    explicit Permit(std::shared_ptr<WaitState> state) : state_(std::move(state)) {}
    std::shared_ptr<WaitState> state_;
  };

  // Waits for a permit. Throws boost::system::system_error(operation_aborted) when cancelled
  // before one was handed over (nothing is then held).
  asio::awaitable<Permit> acquire();
  // A permit when one is free and nobody waits; otherwise an empty Permit.
  Permit try_acquire();
  // Permits free now, and how many wait (for tests and diagnostics).
  std::size_t available() const;
  std::size_t waiting() const;

 private:
  std::shared_ptr<WaitState> state_;
};

}  // namespace qm::runtime
