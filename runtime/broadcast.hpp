#pragma once
// A broadcast channel: every receiver sees every value sent after it subscribed.
//
// The channel keeps the last `capacity` values (256 by default). Sending never waits: a receiver
// that falls further behind than that loses the oldest values it had not read, and its next
// receive() reports how many it missed (lagged) before going on with the oldest value still kept.
// A value sent while nobody subscribes is dropped; the sender is not told of it as a failure.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>
#include <variant>

#include <boost/system/system_error.hpp>

#include "runtime/wait_queue.hpp"

namespace qm::runtime {

struct Lagged {
  std::uint64_t missed = 0;
  bool operator==(const Lagged&) const = default;
};
struct Closed {
  bool operator==(const Closed&) const = default;
};

namespace detail {
template <class T>
struct BroadcastState final : WaitState {
  explicit BroadcastState(std::size_t cap) : capacity(cap) {}
  std::size_t capacity;
  std::deque<T> ring;       // values with sequence numbers [next_seq - ring.size(), next_seq)
  std::uint64_t next_seq = 0;
  std::size_t receivers = 0;
  std::size_t senders = 0;
};
}  // namespace detail

template <class T>
class BroadcastReceiver {
 public:
  using Result = std::variant<T, Lagged, Closed>;

  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s, std::uint64_t pos) : s_(std::move(s)), pos_(pos) {}
  BroadcastReceiver(BroadcastReceiver&& o) noexcept : s_(std::move(o.s_)), pos_(o.pos_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&&) = delete;
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    --s_->receivers;
  }

  // The next value, Lagged{n} once after n values were lost, or Closed when every sender is gone
  // and nothing is left to read. Throws operation_aborted when cancelled.
  asio::awaitable<Result> receive() {
    auto s = s_;
    std::optional<Result> out;
    for (;;) {
      // A wake-up only says "look again": the value is taken under the lock by the check itself.
      const error_code ec = co_await s->wait([&] {
        out = take_locked();
        return out.has_value();
      });
      if (ec) throw boost::system::system_error(ec);
      if (out) co_return std::move(*out);
    }
  }
  // As receive(), but never waits: nothing when no value is ready.
  std::optional<Result> try_receive() {
    std::lock_guard lock(s_->mu);
    return take_locked();
  }

 private:
  std::optional<Result> take_locked() {
    const std::uint64_t oldest = s_->next_seq - s_->ring.size();
    if (pos_ < oldest) {
      const auto missed = oldest - pos_;
      pos_ = oldest;
      return Result(Lagged{missed});
    }
    if (pos_ < s_->next_seq) return Result(s_->ring[pos_++ - oldest]);
    if (s_->senders == 0) return Result(Closed{});
    return std::nullopt;
  }
  std::shared_ptr<detail::BroadcastState<T>> s_;
  std::uint64_t pos_;
};

template <class T>
class Broadcast {
 public:
  explicit Broadcast(std::size_t capacity = 256)
      : s_(std::make_shared<detail::BroadcastState<T>>(capacity < 1 ? 1 : capacity)) {
    s_->senders = 1;
  }
  Broadcast(const Broadcast& o) : s_(o.s_) {
    std::lock_guard lock(s_->mu);
    ++s_->senders;
  }
  Broadcast& operator=(const Broadcast&) = delete;
  ~Broadcast() {
    std::list<WaitState::Wake> wakes;
    {
      std::lock_guard lock(s_->mu);
      if (--s_->senders == 0) wakes = s_->wake_all_locked();
    }
    for (auto& w : wakes) w();
  }

  // Returns the number of receivers the value reached (0: dropped).
  std::size_t send(T value) {
    std::list<WaitState::Wake> wakes;
    std::size_t receivers;
    {
      std::lock_guard lock(s_->mu);
      receivers = s_->receivers;
      if (receivers == 0) return 0;
      s_->ring.push_back(std::move(value));
      if (s_->ring.size() > s_->capacity) s_->ring.pop_front();
      ++s_->next_seq;
      wakes = s_->wake_all_locked();
    }
    for (auto& w : wakes) w();
    return receivers;
  }

  BroadcastReceiver<T> subscribe() {
    std::lock_guard lock(s_->mu);
    ++s_->receivers;
    return BroadcastReceiver<T>(s_, s_->next_seq);
  }

 private:
  std::shared_ptr<detail::BroadcastState<T>> s_;
};

}  // namespace qm::runtime
