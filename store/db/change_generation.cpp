#include "store/db/change_generation.hpp"

#include <sqlite3.h>

namespace qm::store {

StoreResult<std::uint64_t> ChangeGeneration::current(Connection& c) {
  auto data_version = c.query_int64("PRAGMA data_version");
  if (!data_version) return std::unexpected(StoreError(data_version.error()));
  // data_version counts the commits of other connections; the connection's own changes count
  // too where reads share the writer (a store without a file).
  const Seen now{*data_version, sqlite3_total_changes64(c.handle())};
  std::lock_guard lock(mu_);
  const auto [seen, added] = seen_.try_emplace(c.serial(), now);
  if (added || seen->second != now) {
    seen->second = now;
    ++generation_;
  }
  return generation_;
}

}  // namespace qm::store
