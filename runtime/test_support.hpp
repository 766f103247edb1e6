#pragma once
// Helpers shared by the kit's tests: a multi-threaded runtime and blocking waits on conditions.

#include <chrono>
#include <functional>
#include <thread>

#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace qm::runtime::testing {

// Polls `cond` from the test thread until it holds or `limit` passed; the runtime's own threads
// make progress meanwhile (the poll sleeps a little between looks, so a waiting test doesn't take
// a core from them on a loaded machine). Returns whether it held.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(120)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace qm::runtime::testing
