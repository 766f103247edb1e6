#pragma once
// Monotonic time and timers behind one interface, so that tests can drive time.
//
// Every wait with a time limit in the program goes through a `Clock`: `SystemClock` is the real
// one; `ManualClock` moves only when a test calls advance(); `ScaledClock` runs real time faster
// by a factor, for end-to-end tests against a peer that stalls for "30 seconds".

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/asio.hpp"

namespace qm::runtime {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;
using WaitHandler = asio::any_completion_handler<void(error_code)>;

// A started one-shot timer. cancel() may be called from any thread, any number of times; after
// it the handler completes with operation_aborted unless it had already fired.
class TimerHandle {
 public:
  virtual ~TimerHandle();
  virtual void cancel() = 0;
};

class Clock {
 public:
  virtual ~Clock();
  virtual Instant now() const = 0;
  // Starts a timer: `done` runs on its associated executor (else `ex`) with success once
  // `deadline` is reached, or with operation_aborted after cancel(). Exactly one completion.
  virtual std::shared_ptr<TimerHandle> start_timer(asio::any_io_executor ex, Instant deadline, WaitHandler done) = 0;
};

// The process's real monotonic clock.
Clock& system_clock();

class SystemClock final : public Clock {
 public:
  Instant now() const override;
  std::shared_ptr<TimerHandle> start_timer(asio::any_io_executor ex, Instant deadline, WaitHandler done) override;
};

// Time stands still until advance(). Timers due at or before the new time complete in deadline
// order. Thread-safe; the waiting helpers let a test thread wait for a condition, not a spin.
class ManualClock final : public Clock {
 public:
  ManualClock();
  Instant now() const override;
  std::shared_ptr<TimerHandle> start_timer(asio::any_io_executor ex, Instant deadline, WaitHandler done) override;

  void advance(Duration d);
  // Timers started and neither fired nor cancelled.
  std::size_t pending_timers() const;
  // Blocks the calling (test) thread until at least `n` timers are pending, or `real_limit` of
  // real time passed. Returns whether the condition was met.
  bool wait_for_pending(std::size_t n, std::chrono::milliseconds real_limit = std::chrono::seconds(10)) const;
  // Blocks the calling (test) thread until a pending timer is due exactly at `deadline` (a
  // waiter has started the wait a test expects), or `real_limit` of real time passed.
  bool wait_for_deadline(Instant deadline, std::chrono::milliseconds real_limit = std::chrono::seconds(10)) const;

 private:
  struct Entry;
  class Handle;
  void cancel_entry(std::uint64_t id);

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  Instant now_;
  std::uint64_t next_id_ = 1;
  std::vector<std::shared_ptr<Entry>> entries_;
};

// Real time multiplied by `factor` (factor 100: a 30-second limit passes in 0.3 s).
class ScaledClock final : public Clock {
 public:
  explicit ScaledClock(double factor);
  Instant now() const override;
  std::shared_ptr<TimerHandle> start_timer(asio::any_io_executor ex, Instant deadline, WaitHandler done) override;

 private:
  double factor_;
  Instant real_start_;
};

// Suspends until `deadline` on `clock`. Returns success, or operation_aborted when the await is
// cancelled first.
asio::awaitable<error_code> sleep_until(Clock& clock, Instant deadline);
asio::awaitable<error_code> sleep_for(Clock& clock, Duration d);

}  // namespace qm::runtime
