/*
 * Writes the block list and the muted marks one row at a time, all rows of a call inside a single
 * store.write. An error returned from the lambda ends the loop at once. The two functions that
 * answer a list also ask SQLite after each statement whether a row really changed, so their
 * statements are built to change nothing where the mark is already set.
 */
#include "store/changes/silencing.hpp"

#include <sqlite3.h>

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

StoreResult<std::vector<std::string>> block_senders(Store& store, std::span<const std::string> addresses,
                                                    core::Instant now) {
  return store.write([&](Connection& c) -> StoreResult<std::vector<std::string>> {
    std::vector<std::string> inserted;
    for (const auto& address : addresses) {
      std::string key = core::to_lower(address);
      if (auto r = steps::run_cached(c, "INSERT OR IGNORE INTO blockedSender (address, createdAt) VALUES (?, ?)", key, now);
          !r)
        return std::unexpected(std::move(r.error()));
      // sqlite3_changes speaks of the latest statement on this connection, so it is read before
      // the next one runs. An ignored insert counts 0: of "A@x" and "a@x" only the first adds
      // "a@x".
      if (sqlite3_changes(c.handle()) > 0) inserted.push_back(std::move(key));
    }
    return inserted;
  });
}

StoreResult<void> set_thread_muted(Store& store, bool muted, std::span<const std::string> thread_ids) {
  return store.write([&](Connection& c) -> StoreResult<void> {
    for (const auto& id : thread_ids) {
      // An upsert rather than INSERT OR REPLACE, which would delete the old row and its snooze and
      // pin with it.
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

StoreResult<std::vector<std::string>> mute_threads(Store& store, std::span<const std::string> thread_ids) {
  return store.write([&](Connection& c) -> StoreResult<std::vector<std::string>> {
    std::vector<std::string> muted;
    for (const auto& id : thread_ids) {
      // The WHERE turns an already muted row into a no-op with 0 changes; without it the update
      // would count 1 and the id would pass for newly muted.
      if (auto r = steps::run_cached(c,
                                     "INSERT INTO threadState (threadID, muted) VALUES (?, 1)\n"
                                     "ON CONFLICT(threadID) DO UPDATE SET muted = 1 WHERE muted = 0",
                                     id);
          !r)
        return std::unexpected(std::move(r.error()));
      if (sqlite3_changes(c.handle()) > 0) muted.push_back(id);
    }
    return muted;
  });
}

}  // namespace qm::store
