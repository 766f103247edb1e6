#pragma once
// A bounded channel from any number of senders to one receiver.
//
// send() waits while the channel is full; it fails (returns false) once the receiver is gone, so a
// producer task can stop by itself when nobody listens any more. receive() gives values in order
// and nothing once every sender is gone and the queue is drained.
//
// A receive() under way holds the channel itself, never the receiver object: the receiver may be
// moved while a receive() waits (the waiting receive() still takes the next value; the new
// owner receives the ones after it), and dropping the receiver ends a waiting receive() with
// nothing.

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include <boost/system/system_error.hpp>

#include "runtime/wait_queue.hpp"

namespace qm::runtime {

namespace detail {
template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}
  std::size_t capacity;
  std::deque<T> queue;
  std::size_t senders = 0;
  bool receiver_gone = false;
  // One waiting room each for "room to send" and "something to receive"; `room` guards all fields.
  std::shared_ptr<WaitState> room = std::make_shared<WaitState>();
  std::shared_ptr<WaitState> items = std::make_shared<WaitState>();
  // Woken (all at once) only when the receiver goes; lock order: gone, then room.
  std::shared_ptr<WaitState> gone = std::make_shared<WaitState>();
};
}  // namespace detail

enum class TrySend { sent, full, closed };

template <class T>
class ChannelSender {
 public:
  explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {
    std::lock_guard lock(s_->room->mu);
    ++s_->senders;
  }
  ChannelSender(const ChannelSender& o) : ChannelSender(o.s_) {}
  ChannelSender(ChannelSender&&) noexcept = default;
  ChannelSender& operator=(ChannelSender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~ChannelSender() {
    if (!s_) return;
    bool last;
    {
      std::lock_guard lock(s_->room->mu);
      last = --s_->senders == 0;
    }
    if (last) wake_receiver();
  }

  // Waits for room; false when the receiver is gone (the value is dropped). Throws
  // operation_aborted when cancelled.
  asio::awaitable<bool> send(T value) {
    auto s = s_;
    for (;;) {
      switch (try_send(value)) {
        case TrySend::sent: co_return true;
        case TrySend::closed: co_return false;
        case TrySend::full: break;
      }
      // Wait under the channel's lock: a pop between try_send and here would otherwise be missed.
      const error_code ec = co_await s->room->wait(
          [&] { return s->receiver_gone || s->queue.size() < s->capacity; });
      if (ec) throw boost::system::system_error(ec);
    }
  }
  TrySend try_send(T& value) {
    {
      std::lock_guard lock(s_->room->mu);
      if (s_->receiver_gone) return TrySend::closed;
      if (s_->queue.size() >= s_->capacity) return TrySend::full;
      s_->queue.push_back(std::move(value));
    }
    wake_receiver();
    return TrySend::sent;
  }
  bool receiver_gone() const {
    std::lock_guard lock(s_->room->mu);
    return s_->receiver_gone;
  }
  // Completes once the receiver is gone (at once when it already is). Throws operation_aborted
  // when cancelled, so it can be raced against other waits.
  asio::awaitable<void> receiver_dropped() {
    auto s = s_;
    const error_code ec = co_await s->gone->wait([&] {
      std::lock_guard lock(s->room->mu);
      return s->receiver_gone;
    });
    if (ec) throw boost::system::system_error(ec);
  }

 private:
  void wake_receiver() {
    WaitState::Wake w;
    {
      std::lock_guard lock(s_->items->mu);
      w = s_->items->wake_one_locked();
    }
    w();
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class ChannelReceiver {
 public:
  // A receiver of no channel (the channel it was moved out of, or none yet): receives nothing.
  ChannelReceiver() = default;
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&&) noexcept = default;
  ~ChannelReceiver() {
    if (!s_) return;
    std::list<WaitState::Wake> wakes;
    {
      std::lock_guard lock(s_->room->mu);
      s_->receiver_gone = true;
      s_->queue.clear();
      wakes = s_->room->wake_all_locked();
    }
    {
      std::lock_guard lock(s_->gone->mu);
      wakes.splice(wakes.end(), s_->gone->wake_all_locked());
    }
    {
      // A receive() still waiting (its receiver was dropped under it) ends with nothing.
      std::lock_guard lock(s_->items->mu);
      wakes.splice(wakes.end(), s_->items->wake_all_locked());
    }
    for (auto& w : wakes) w();
  }

  // The next value; nothing once all senders are gone and the queue is empty, or once the
  // receiver is dropped. Uses only the channel after it suspends (see the file's comment).
  asio::awaitable<std::optional<T>> receive() {
    auto s = s_;
    if (!s) co_return std::nullopt;
    for (;;) {
      if (auto v = take(*s)) co_return v;
      {
        std::lock_guard lock(s->room->mu);
        if (s->receiver_gone || (s->senders == 0 && s->queue.empty())) co_return std::nullopt;
      }
      const error_code ec = co_await s->items->wait([&] {
        std::lock_guard lock(s->room->mu);  // lock order: items, then room
        return !s->queue.empty() || s->senders == 0 || s->receiver_gone;
      });
      if (ec) throw boost::system::system_error(ec);
    }
  }
  std::optional<T> try_receive() {
    if (!s_) return std::nullopt;
    return take(*s_);
  }

 private:
  static std::optional<T> take(detail::ChannelState<T>& s) {
    std::optional<T> v;
    WaitState::Wake w;
    {
      std::lock_guard lock(s.room->mu);
      if (s.queue.empty()) return std::nullopt;
      v = std::move(s.queue.front());
      s.queue.pop_front();
      w = s.room->wake_one_locked();
    }
    w();
    return v;
  }

  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel(std::size_t capacity) {
  auto s = std::make_shared<detail::ChannelState<T>>(capacity < 1 ? 1 : capacity);
  return {ChannelSender<T>(s), ChannelReceiver<T>(s)};
}

}  // namespace qm::runtime
