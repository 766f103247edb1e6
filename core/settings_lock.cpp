/*
 * Keeps a per-thread count beside the mutex in debug builds, so a wait under the lock can be
 * caught.
 */
#include "core/settings_lock.hpp"

#include <cstdio>
#include <cstdlib>

namespace qm::core {

namespace {
#ifndef NDEBUG
// Per thread, so a lock held by another thread doesn't trigger the abort.
thread_local unsigned settings_locks_held = 0;
#endif
}  // namespace

void SettingsMutex::lock() {
  mu_.lock();
#ifndef NDEBUG
  ++settings_locks_held;
#endif
}

bool SettingsMutex::try_lock() {
  // A failed try isn't counted, as no unlock follows it.
  if (!mu_.try_lock()) return false;
#ifndef NDEBUG
  ++settings_locks_held;
#endif
  return true;
}

void SettingsMutex::unlock() {
#ifndef NDEBUG
  --settings_locks_held;
#endif
  mu_.unlock();
}

void expect_no_settings_lock([[maybe_unused]] const char* what) noexcept {
#ifndef NDEBUG
  if (settings_locks_held == 0) return;
  std::fprintf(stderr, "The settings lock is held across %s.\n", what);
  std::abort();
#endif
}

}  // namespace qm::core
