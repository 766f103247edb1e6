#pragma once
// Opening the shared 100,000-message database (bench/big_store.hpp) inside a benchmark.
// Benchmark code only.

#include <benchmark/benchmark.h>

#include <memory>

#include "bench/big_store.hpp"
#include "store/db/store.hpp"

namespace qm::bench {

// The store on the shared database, or null with the benchmark skipped and the reason given.
inline std::shared_ptr<store::Store> open_big_store(benchmark::State& state) {
  const auto& folder = big_store_folder();
  if (folder.empty()) {
    state.SkipWithError("the 100k database could not be built");
    return nullptr;
  }
  auto opened = store::Store::open(folder);
  if (!opened) {
    state.SkipWithError(opened.error().text().c_str());
    return nullptr;
  }
  return *opened;
}

}  // namespace qm::bench
