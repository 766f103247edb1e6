#include "runtime/runtime.hpp"

#include "runtime/blocking.hpp"

namespace qm::runtime {

Runtime::Runtime(unsigned threads) : work_(asio::make_work_guard(ctx_)) {
  if (threads == 0) threads = 1;
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { ctx_.run(); });
}

Runtime::~Runtime() {
  work_.reset();
  ctx_.stop();
  for (auto& t : threads_) t.join();
  // A blocking call still running hands its answer to this context when it ends: the context
  // stays until it has (the answer is then destroyed with the rest of its pending work). A web
  // exchange still waiting is stopped first. No new call can start: they start from the
  // context's threads, which have ended.
  if (asio::has_service<detail::BlockingCallsInFlight>(ctx_)) {
    auto& in_flight = *asio::use_service<detail::BlockingCallsInFlight>(ctx_).count;
    in_flight.stop_all();
    in_flight.wait_none();
  }
}

}  // namespace qm::runtime
