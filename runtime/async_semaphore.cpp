/*
 * Implements the coroutine semaphore as a count of free permits beside a queue of waiters, both
 * guarded by the state's mu. Permits share ownership of that state and can be given back after the
 * AsyncSemaphore is gone.
 */
#include "runtime/async_semaphore.hpp"

#include <boost/system/system_error.hpp>

namespace qm::runtime {
namespace {

struct SemaphoreState final : WaitState {
  std::size_t free = 0;
};

SemaphoreState& as_semaphore(WaitState& s) { return static_cast<SemaphoreState&>(s); }

void give_back(const std::shared_ptr<WaitState>& state) {
  WaitState::Wake next;
  {
    std::lock_guard lock(state->mu);
    // The permit passes to the oldest waiter directly; only when nobody waits does it go free.
    next = state->wake_one_locked();
    // With one permit, held, and one waiter, the first release hands it over and free stays 0; the
    // next release finds no waiter and makes it 1.
    if (!next.handler) ++as_semaphore(*state).free;
  }
  next();
}

}  // namespace

AsyncSemaphore::AsyncSemaphore(std::size_t permits) : state_(std::make_shared<SemaphoreState>()) {
  as_semaphore(*state_).free = permits;
}

AsyncSemaphore::Permit& AsyncSemaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    // Gives back the permit already held before taking the other, which would otherwise be lost
    // from the count.
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

AsyncSemaphore::Permit::~Permit() { release(); }

void AsyncSemaphore::Permit::release() {
  if (auto s = std::move(state_)) give_back(s);
}

asio::awaitable<AsyncSemaphore::Permit> AsyncSemaphore::acquire() {
  auto state = state_;
  const error_code ec = co_await state->wait([&] {
    auto& s = as_semaphore(*state);
    // Free permits exist only while nobody waits (give_back hands them over first).
    if (s.free == 0) return false;
    // Taken in the same step as the check, so one permit cannot be counted out twice.
    --s.free;
    return true;
  });
  if (ec) throw boost::system::system_error(ec);
  co_return Permit(state);
}

AsyncSemaphore::Permit AsyncSemaphore::try_acquire() {
  std::lock_guard lock(state_->mu);
  auto& s = as_semaphore(*state_);
  if (s.free == 0 || state_->has_waiters_locked()) return {};
  --s.free;
  return Permit(state_);
}

std::size_t AsyncSemaphore::available() const {
  std::lock_guard lock(state_->mu);
  // A permit handed to a waiter never shows up here.
  return as_semaphore(*state_).free;
}

std::size_t AsyncSemaphore::waiting() const {
  std::lock_guard lock(state_->mu);
  return state_->waiter_count_locked();
}

}  // namespace qm::runtime
