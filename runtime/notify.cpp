/*
 * Builds a one-permit signal and a lasting flag on a shared WaitState. The signalling calls change
 * the flag or collect waiters under the state's mutex, then run the wakes after releasing it. The
 * waits hand the state a condition that ends them at once when it already holds.
 */
#include "runtime/notify.hpp"

namespace qm::runtime {
namespace {

struct NotifyState final : WaitState {
  bool permit = false;
};

// The cast is unchecked; it holds because the Notify constructor creates a NotifyState.
NotifyState& as_notify(WaitState& s) { return static_cast<NotifyState&>(s); }

struct EventState final : WaitState {
  bool set = false;
};

EventState& as_event(WaitState& s) { return static_cast<EventState&>(s); }

}  // namespace

Notify::Notify() : state_(std::make_shared<NotifyState>()) {}

void Notify::notify_one() {
  WaitState::Wake wake;
  {
    std::lock_guard lock(state_->mu);
    wake = state_->wake_one_locked();
    if (!wake.handler) as_notify(*state_).permit = true;
  }
  wake();
}

void Notify::notify_waiters() {
  std::list<WaitState::Wake> wakes;
  {
    std::lock_guard lock(state_->mu);
    wakes = state_->wake_all_locked();
  }
  for (auto& w : wakes) w();
}

asio::awaitable<void> Notify::notified() {
  // The coroutine's own reference keeps the state alive if the Notify is destroyed during the
  // wait.
  auto state = state_;
  // Reading and clearing the permit in one step lets a single wait use it up.
  const error_code ec = co_await state->wait([&] { return std::exchange(as_notify(*state).permit, false); });
  if (ec) throw boost::system::system_error(ec);
}

asio::awaitable<bool> Notify::wait_until(Clock& clock, Instant deadline) {
  auto state = state_;
  const error_code ec =
      co_await state->wait([&] { return std::exchange(as_notify(*state).permit, false); }, &clock, deadline);
  // Only a timeout becomes false; other errors, cancellation included, are thrown.
  if (ec == asio::error::timed_out) co_return false;
  if (ec) throw boost::system::system_error(ec);
  co_return true;
}

Event::Event() : state_(std::make_shared<EventState>()) {}

void Event::set() {
  std::list<WaitState::Wake> wakes;
  {
    std::lock_guard lock(state_->mu);
    as_event(*state_).set = true;
    wakes = state_->wake_all_locked();
  }
  for (auto& w : wakes) w();
}

bool Event::is_set() const {
  std::lock_guard lock(state_->mu);
  return as_event(*state_).set;
}

asio::awaitable<void> Event::wait() {
  auto state = state_;
  // Reads the flag without clearing it, so later waits pass too.
  const error_code ec = co_await state->wait([&] { return as_event(*state).set; });
  if (ec) throw boost::system::system_error(ec);
}

}  // namespace qm::runtime
