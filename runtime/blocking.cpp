#include "runtime/blocking.hpp"

namespace qm::runtime {

BlockingPool::BlockingPool(unsigned threads) : pool_(threads == 0 ? 1 : threads) {}

// Without stop(), join() first lets every call already posted run to its end, so no awaiting
// coroutine is left suspended for ever.
BlockingPool::~BlockingPool() { pool_.join(); }

}  // namespace qm::runtime
