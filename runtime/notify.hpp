#pragma once
// Wake-up signals between tasks.
//
// `Notify` keeps at most one permit: notify_one() with nobody waiting stores it, and the next
// wait takes it at once; several notifications before a wait count as one. wait_until() races a
// wake-up against a deadline on a `Clock` without ever losing the wake-up: whichever of the two
// reaches the waiter first decides, and a notification that comes after the deadline ended the
// wait is kept as the permit for the next wait.
//
// `Oneshot<T>` carries one value from one task to another; the receiver learns when the sender
// was dropped without sending.

#include <memory>
#include <optional>
#include <utility>

#include <boost/system/system_error.hpp>

#include "runtime/wait_queue.hpp"

namespace qm::runtime {

class Notify {
 public:
  Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // Wakes the oldest waiter, or stores the permit when nobody waits.
  void notify_one();
  // Wakes every current waiter; stores no permit.
  void notify_waiters();

  // Waits for a wake-up (or takes the stored permit). Throws operation_aborted when cancelled.
  asio::awaitable<void> notified();
  // As notified(), but gives up at `deadline`: true when woken, false when the deadline came.
  asio::awaitable<bool> wait_until(Clock& clock, Instant deadline);

 private:
  std::shared_ptr<WaitState> state_;
};

// A flag that is set once and stays set; waiting on it ends as soon as it is set.
class Event {
 public:
  Event();
  void set();
  bool is_set() const;
  // Throws operation_aborted when cancelled.
  asio::awaitable<void> wait();

 private:
  std::shared_ptr<WaitState> state_;
};

namespace detail {
template <class T>
struct OneshotState final : WaitState {
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
};
}  // namespace detail

template <class T>
class OneshotSender {
 public:
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&&) noexcept = default;
  ~OneshotSender() { finish(std::nullopt); }
  // Delivers the value; false when the receiver is gone (the value is dropped).
  bool send(T value) { return finish(std::move(value)); }
  bool receiver_gone() const {
    std::lock_guard lock(s_->mu);
    return s_->receiver_gone;
  }

 private:
  bool finish(std::optional<T> value) {
    if (!s_) return false;
    auto s = std::move(s_);
    WaitState::Wake wake;
    bool delivered;
    {
      std::lock_guard lock(s->mu);
      delivered = !s->receiver_gone && value.has_value();
      if (delivered) s->value = std::move(value);
      s->sender_gone = true;
      wake = s->wake_one_locked();
    }
    wake();
    return delivered;
  }
  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&&) noexcept = default;
  ~OneshotReceiver() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    s_->receiver_gone = true;
  }
  // The value, or nothing when the sender was dropped without sending. Call once.
  asio::awaitable<std::optional<T>> receive() {
    auto s = s_;
    const error_code ec = co_await s->wait([&] { return s->sender_gone; });
    if (ec) throw boost::system::system_error(ec);
    std::lock_guard lock(s->mu);
    co_return std::exchange(s->value, std::nullopt);
  }

 private:
  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto s = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace qm::runtime
