#pragma once
// Opening one conversation, and the time arithmetic of the waiting-on rule.
#include <cstdint>

#include "core/time.hpp"
#include "store/thread_loader.hpp"

namespace qm::store {

// `at` minus `days` times 24 hours; the earliest Instant when that lies before it.
core::Instant days_before(core::Instant at, std::uint64_t days);

}  // namespace qm::store
