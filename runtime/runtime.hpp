#pragma once
// The asynchronous runtime: one io_context served by a small pool of threads.

#include <future>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/asio.hpp"

namespace qm::runtime {

class Runtime {
 public:
  explicit Runtime(unsigned threads = 2);
  ~Runtime();  // stops the context and joins the threads
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() { return ctx_.get_executor(); }
  asio::io_context& context() { return ctx_; }

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Runs `aw` on `ex` and blocks the calling thread (which must not be one of the runtime's) until
// it finishes; rethrows what it threw. For the developer tool, tests and start-up code.
template <class T>
T block_on(asio::any_io_executor ex, asio::awaitable<T> aw) {
  return asio::co_spawn(ex, std::move(aw), asio::use_future).get();
}

}  // namespace qm::runtime
