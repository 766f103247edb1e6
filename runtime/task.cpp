/*
 * Starts each coroutine on its own strand and tracks it through a State shared by the handles and
 * the completion handler. Completion sets the done flag, then wakes blocked threads through the
 * condition variable and waiting coroutines through the event. Cancellation is posted to the
 * strand, so it never overlaps a step of the task.
 */
#include "runtime/task.hpp"

#include <condition_variable>
#include <mutex>

namespace qm::runtime {

struct TaskHandle::State {
  explicit State(asio::any_io_executor ex) : strand(asio::make_strand(ex)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;  // emitted only on `strand`
  std::atomic<bool> done{false};
  Event finished;
  std::mutex mu;
  std::condition_variable cv;
};

TaskHandle spawn(asio::any_io_executor ex, std::function<asio::awaitable<void>()> body) {
  auto state = std::make_shared<TaskHandle::State>(ex);
  asio::co_spawn(state->strand, std::move(body),
                 asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr) {
                   {
                     // Storing under the mutex keeps wait_finished() from missing the notification
                     // between testing the flag and going to sleep.
                     std::lock_guard lock(state->mu);
                     state->done.store(true);
                   }
                   state->cv.notify_all();
                   state->finished.set();
                 }));
  TaskHandle handle;
  handle.state_ = std::move(state);
  return handle;
}

void TaskHandle::cancel() const {
  if (!state_) return;
  asio::post(state_->strand, [s = state_] {
    // The task may have ended while this was queued; then no signal is emitted.
    if (!s->done.load()) s->signal.emit(asio::cancellation_type::terminal);
  });
}

// An empty handle counts as finished.
bool TaskHandle::finished() const { return !state_ || state_->done.load(); }

asio::awaitable<void> TaskHandle::join() const {
  if (auto s = state_) co_await s->finished.wait();
}

bool TaskHandle::wait_finished(std::chrono::milliseconds limit) const {
  if (!state_) return true;
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, limit, [&] { return state_->done.load(); });
}

}  // namespace qm::runtime
