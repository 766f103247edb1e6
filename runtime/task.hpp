#pragma once
// Tasks: coroutines started on the runtime with a handle to cancel them and to learn that they
// finished.
//
// Each task runs on a strand of its own, so its steps never run on two threads at once, and
// cancel() reaches it on that strand: the task's current (or next) cancellable wait ends with
// operation_aborted. Dropping the handle does not cancel the task. An exception that escapes the
// task ends it; the handle then reports it finished.

#include <atomic>
#include <functional>
#include <memory>

#include "runtime/notify.hpp"

namespace qm::runtime {

class TaskHandle {
 public:
  TaskHandle() = default;
  // Asks the task to stop. Safe from any thread, also after it finished.
  void cancel() const;
  bool finished() const;
  // Waits until the task has finished (at once when it already has).
  asio::awaitable<void> join() const;
  // For tests and shutdown on a thread outside the runtime: blocks until finished or `limit` passed.
  bool wait_finished(std::chrono::milliseconds limit) const;
  bool valid() const { return state_ != nullptr; }

  struct State;

 private:
  friend TaskHandle spawn(asio::any_io_executor ex, std::function<asio::awaitable<void>()> body);
  std::shared_ptr<State> state_;
};

// Starts `body()` as a task on `ex` (an io_context executor or a strand of one).
TaskHandle spawn(asio::any_io_executor ex, std::function<asio::awaitable<void>()> body);

}  // namespace qm::runtime
