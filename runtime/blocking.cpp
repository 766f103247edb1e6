#include "runtime/blocking.hpp"

#include <algorithm>
#include <thread>
#include <vector>

namespace qm::runtime {

BlockingPool::BlockingPool(unsigned threads) : size_(std::max(1u, threads)), pool_(size_) {}

// Without stop(), join() first lets every call already posted run to its end, so no awaiting
// coroutine is left suspended for ever.
BlockingPool::~BlockingPool() { pool_.join(); }

void BlockingPool::post(std::function<void()> fn) { asio::post(pool_, std::move(fn)); }

namespace detail {

void BlockingCallsInFlight::Count::begin() {
  std::lock_guard lock(mutex);
  ++calls;
}

void BlockingCallsInFlight::Count::end() {
  std::lock_guard lock(mutex);
  if (--calls == 0) none.notify_all();
}

void BlockingCallsInFlight::Count::wait_none() {
  std::unique_lock lock(mutex);
  none.wait(lock, [this] { return calls == 0; });
}

std::uint64_t BlockingCallsInFlight::Count::begin_stoppable(std::function<bool()> stop) {
  std::lock_guard lock(mutex);
  ++calls;
  const auto token = next_stopper++;
  stoppers.emplace(token, std::move(stop));
  return token;
}

void BlockingCallsInFlight::Count::end_stoppable(std::uint64_t token) {
  std::lock_guard lock(mutex);
  if (stoppers.erase(token) == 0) return;  // counted out already
  if (--calls == 0) none.notify_all();
}

void BlockingCallsInFlight::Count::stop_all() {
  std::vector<std::pair<std::uint64_t, std::function<bool()>>> now;
  {
    std::lock_guard lock(mutex);
    now.assign(stoppers.begin(), stoppers.end());
  }
  // Outside the lock: a call stopped here may end on another thread at once.
  for (auto& [token, stop] : now)
    if (!stop()) end_stoppable(token);
}

}  // namespace detail

BlockingPool& blocking_pool() {
  static BlockingPool* pool = new BlockingPool(std::max(2u, std::thread::hardware_concurrency()));
  return *pool;
}

}  // namespace qm::runtime
