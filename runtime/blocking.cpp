#include "runtime/blocking.hpp"

#include <algorithm>
#include <thread>

namespace qm::runtime {

BlockingPool::BlockingPool(unsigned threads) : size_(std::max(1u, threads)), pool_(size_) {}

// Without stop(), join() first lets every call already posted run to its end, so no awaiting
// coroutine is left suspended for ever.
BlockingPool::~BlockingPool() { pool_.join(); }

void BlockingPool::post(std::function<void()> fn) { asio::post(pool_, std::move(fn)); }

BlockingPool& blocking_pool() {
  static BlockingPool* pool = new BlockingPool(std::max(2u, std::thread::hardware_concurrency()));
  return *pool;
}

}  // namespace qm::runtime
