#include "runtime/wait_queue.hpp"

namespace qm::runtime {

void post_completion(WaitHandler handler, const asio::any_io_executor& fallback, error_code ec) {
  // Posted through `fallback`, then dispatched to the handler's own executor when it has one.
  auto ex = asio::get_associated_executor(handler, fallback);
  asio::post(fallback, asio::bind_executor(ex, [h = std::move(handler), ec]() mutable { std::move(h)(ec); }));
}

WaitState::~WaitState() = default;

void WaitState::enqueue_locked(WaitHandler handler, asio::any_io_executor ex, Clock* clock,
                               std::optional<Instant> deadline) {
  const auto id = next_id_++;
  auto slot = asio::get_associated_cancellation_slot(handler);
  std::weak_ptr<WaitState> weak = shared_from_this();
  if (slot.is_connected()) {
    slot.assign([weak, id](asio::cancellation_type) {
      if (auto self = weak.lock()) self->end_wait(id, asio::error::operation_aborted);
    });
  }
  std::shared_ptr<TimerHandle> timer;
  if (clock && deadline) {
    // The timer's own completion only asks to end the wait; whether it still can is decided
    // under `mu`, so a wake-up that got there first always wins.
    timer = clock->start_timer(ex, *deadline, WaitHandler([weak, id](error_code ec) {
                                 if (ec) return;
                                 if (auto self = weak.lock()) self->end_wait(id, asio::error::timed_out);
                               }));
  }
  waiters_.push_back(Waiter{id, std::move(handler), std::move(ex), std::move(timer)});
}

void WaitState::end_wait(std::uint64_t id, error_code ec) {
  std::unique_lock lock(mu);
  for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
    if (it->id != id) continue;
    Waiter w = std::move(*it);
    waiters_.erase(it);
    lock.unlock();
    if (w.timer && ec != asio::error::timed_out) w.timer->cancel();
    post_completion(std::move(w.handler), w.executor, ec);
    return;
  }
}

WaitState::Wake WaitState::wake_one_locked() {
  if (waiters_.empty()) return {};
  Waiter w = std::move(waiters_.front());
  waiters_.pop_front();
  if (w.timer) w.timer->cancel();
  return Wake{std::move(w.handler), std::move(w.executor)};
}

std::list<WaitState::Wake> WaitState::wake_all_locked() {
  std::list<Wake> out;
  while (!waiters_.empty()) out.push_back(wake_one_locked());
  return out;
}

}  // namespace qm::runtime
