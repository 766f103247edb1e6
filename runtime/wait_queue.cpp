#include "runtime/wait_queue.hpp"

#include <algorithm>
#include <unordered_map>
#include <vector>

namespace qm::runtime {

void post_completion(WaitHandler handler, const asio::any_io_executor& fallback, error_code ec) {
  // Posted through `fallback`, then dispatched to the handler's own executor when it has one.
  auto ex = asio::get_associated_executor(handler, fallback);
  asio::post(fallback, asio::bind_executor(ex, [h = std::move(handler), ec]() mutable { std::move(h)(ec); }));
}

// The primitives that had waiters on one execution context, for its shutdown: each once, by
// address; entries of primitives already gone are pruned as the table grows.
class PendingWaits final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit PendingWaits(asio::execution_context& context) : asio::execution_context::service(context) {}

  void add(const WaitState* key, std::weak_ptr<WaitState> state) {
    std::lock_guard lock(mu_);
    auto [it, inserted] = states_.try_emplace(key, state);
    if (!inserted) {
      if (it->second.expired()) it->second = std::move(state);  // a new primitive at a freed address
      return;
    }
    if (states_.size() >= prune_at_) {
      std::erase_if(states_, [](const auto& entry) { return entry.second.expired(); });
      prune_at_ = std::max<std::size_t>(64, 2 * states_.size());
    }
  }

 private:
  // Runs once no thread runs the context any more. Destroying a handler destroys its suspended
  // coroutine (through the handler's executor), which may wake or drop further primitives:
  // nothing is locked meanwhile.
  void shutdown() override {
    std::unordered_map<const WaitState*, std::weak_ptr<WaitState>> states;
    {
      std::lock_guard lock(mu_);
      states.swap(states_);
    }
    for (auto& [key, weak] : states)
      if (auto state = weak.lock()) state->drop_waiters(context());
  }

  std::mutex mu_;
  std::unordered_map<const WaitState*, std::weak_ptr<WaitState>> states_;
  std::size_t prune_at_ = 64;
};

asio::execution_context::id PendingWaits::id;

WaitState::~WaitState() = default;

void WaitState::drop_waiters(const asio::execution_context& context) {
  std::list<Waiter> dropped;
  {
    std::lock_guard lock(mu);
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      auto next = std::next(it);
      if (&asio::query(it->executor, asio::execution::context) == &context) dropped.splice(dropped.end(), waiters_, it);
      it = next;
    }
  }
  for (auto& w : dropped)
    if (w.timer) w.timer->cancel();
}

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
  asio::use_service<PendingWaits>(asio::query(ex, asio::execution::context)).add(this, weak);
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
