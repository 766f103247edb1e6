#include "runtime/runtime.hpp"

namespace qm::runtime {

Runtime::Runtime(unsigned threads) : work_(asio::make_work_guard(ctx_)) {
  if (threads == 0) threads = 1;
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { ctx_.run(); });
}

Runtime::~Runtime() {
  work_.reset();
  ctx_.stop();
  for (auto& t : threads_) t.join();
}

}  // namespace qm::runtime
