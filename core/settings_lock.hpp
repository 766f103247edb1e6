#pragma once
// The intelligence settings lock and its check in debug builds (the tests run them): the lock
// is held only to copy or change settings, never across work that may wait (a store
// transaction, the password store, a network request), which would stall every other reader
// of the settings behind a slow disk, a keyring prompt or a model server. The lock counts
// itself per thread, and the places that may wait call `expect_no_settings_lock`, which ends
// the program when the calling thread holds it. Release builds leave the check out.

#include <mutex>

namespace qm::core {

// A mutex (usable with std::lock_guard) that tells `expect_no_settings_lock` it is held.
class SettingsMutex {
 public:
  void lock();
  bool try_lock();
  void unlock();

 private:
  std::mutex mu_;
};

// Debug builds: writes "The settings lock is held across <what>." to standard error and aborts
// when the calling thread holds a SettingsMutex. Does nothing otherwise.
void expect_no_settings_lock(const char* what) noexcept;

}  // namespace qm::core
