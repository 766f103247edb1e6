#pragma once
// For tests: the checkout's root, which ctest passes to every test in QM_SOURCE_DIR. Read at
// run time rather than compiled in, so that a clone in another folder reuses the build cache.
#include <cstdlib>
#include <string>

namespace qm::core {

inline std::string source_dir() {
  const char* dir = std::getenv("QM_SOURCE_DIR");
  return dir && *dir ? dir : ".";
}

}  // namespace qm::core
