/*
 * Implements the coroutine lock as a flag beside a queue of waiters, both guarded by the state's
 * mu. Guards share ownership of that state, so releasing one works even after the AsyncMutex is
 * gone.
 */
#include "runtime/async_mutex.hpp"

#include <boost/system/system_error.hpp>

namespace qm::runtime {
namespace {

struct MutexState final : WaitState {
  bool locked = false;
};

MutexState& as_mutex(WaitState& s) { return static_cast<MutexState&>(s); }

void release(const std::shared_ptr<WaitState>& state) {
  WaitState::Wake next;
  {
    std::lock_guard lock(state->mu);
    // Hand over while still locked: the next owner is chosen here, not by whoever runs first.
    next = state->wake_one_locked();
    // With a waiter chosen, locked stays true throughout, so no try_lock can slip in between.
    if (!next.handler) as_mutex(*state).locked = false;
  }
  // Runs outside mu, so whatever it resumes can take mu again.
  next();
}

}  // namespace

AsyncMutex::AsyncMutex() : state_(std::make_shared<MutexState>()) {}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

AsyncMutex::Guard::~Guard() { unlock(); }

void AsyncMutex::Guard::unlock() {
  // Moving state_ out first leaves it null, which makes a second unlock or the destructor do
  // nothing.
  if (auto s = std::move(state_)) release(s);
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  // The coroutine's own copy keeps the state alive while it is suspended.
  auto state = state_;
  const error_code ec = co_await state->wait([&] {
    auto& m = as_mutex(*state);
    if (m.locked) return false;
    m.locked = true;
    return true;
  });
  if (ec) throw boost::system::system_error(ec);
  co_return Guard(state);
}

AsyncMutex::Guard AsyncMutex::try_lock() {
  std::lock_guard lock(state_->mu);
  auto& m = as_mutex(*state_);
  if (m.locked || state_->has_waiters_locked()) return {};
  m.locked = true;
  return Guard(state_);
}

bool AsyncMutex::is_locked() const {
  std::lock_guard lock(state_->mu);
  return as_mutex(*state_).locked;
}

std::size_t AsyncMutex::waiting() const {
  std::lock_guard lock(state_->mu);
  return state_->waiter_count_locked();
}

}  // namespace qm::runtime
