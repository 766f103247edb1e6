#pragma once
// A read that passes once over far more rows than a connection's page cache holds (a whole
// list, the whole inbox) runs faster with a small cache: the large one would only keep pages
// that are never read again, and every page it takes is fresh memory the system has to map
// on first touch, which costs more than reading the page again from the file. The bound sets
// a small cache for its lifetime and puts the connection's own size back afterwards.

#include <cstdint>
#include <optional>
#include <string>

#include "store/db/sqlite.hpp"
#include "store/db/store.hpp"

namespace qm::store {

class PageCacheBound {
 public:
  static constexpr int walk_cache_kib = 2'048;

  explicit PageCacheBound(Connection& c) : c_(c) {}
  PageCacheBound(const PageCacheBound&) = delete;
  PageCacheBound& operator=(const PageCacheBound&) = delete;
  ~PageCacheBound() {
    if (previous_) (void)c_.execute("PRAGMA cache_size = " + std::to_string(*previous_));
  }

  StoreResult<void> begin() {
    auto size = c_.query_int64("PRAGMA cache_size");
    if (!size) return std::unexpected(StoreError(std::move(size.error())));
    if (*size < 0 && -*size <= walk_cache_kib) return {};  // small already
    // The value is our own number; a pragma takes no bound value.
    if (auto set = c_.execute("PRAGMA cache_size = -" + std::to_string(walk_cache_kib)); !set)
      return std::unexpected(StoreError(std::move(set.error())));
    previous_ = *size;
    return {};
  }

 private:
  Connection& c_;
  std::optional<std::int64_t> previous_;
};

}  // namespace qm::store
