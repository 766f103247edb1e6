#include "store/changes/silencing.hpp"

#include "core/unicode.hpp"
#include "store/db/statement_steps.hpp"

namespace qm::store {

StoreResult<void> set_sender_blocked(Store& store, bool blocked, std::span<const std::string> addresses,
                                     core::Instant now) {
  return store.write([&](Connection& c) -> StoreResult<void> {
    for (const auto& address : addresses) {
      const std::string key = core::to_lower(address);
      auto r = blocked ? steps::run_cached(c, "INSERT OR IGNORE INTO blockedSender (address, createdAt) VALUES (?, ?)", key,
                                    now)
                       : steps::run_cached(c, "DELETE FROM blockedSender WHERE address = ?", key);
      if (!r) return r;
    }
    return {};
  });
}

StoreResult<void> set_thread_muted(Store& store, bool muted, std::span<const std::string> thread_ids) {
  return store.write([&](Connection& c) -> StoreResult<void> {
    for (const auto& id : thread_ids) {
      if (auto r = steps::run_cached(c,
                              "INSERT INTO threadState (threadID, muted) VALUES (?, ?) ON CONFLICT(threadID) DO "
                              "UPDATE SET muted = excluded.muted",
                              id, muted);
          !r)
        return r;
    }
    return {};
  });
}

}  // namespace qm::store
