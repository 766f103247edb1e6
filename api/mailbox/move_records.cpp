#include "api/mailbox/move_records.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <set>

namespace qm::api {

namespace {

// The records of each back end, keyed by the back end itself: a weak reference compared by owner,
// so a record never outlives its back end's identity, and a new back end starts with none.
struct Books {
  std::mutex mu;
  std::map<std::weak_ptr<ApiCore>, std::deque<MoveRecord>, std::owner_less<std::weak_ptr<ApiCore>>> by_core;
};

Books& books() {
  static Books b;
  return b;
}

bool same_rows(const MoveRecord& r, std::span<const std::string> row_ids) {
  return std::ranges::equal(r.row_ids, row_ids);
}

}  // namespace

void remember_move(const std::shared_ptr<ApiCore>& core, MoveRecord record) {
  auto& b = books();
  std::lock_guard lock(b.mu);
  std::erase_if(b.by_core, [](const auto& entry) { return entry.first.expired(); });
  auto& records = b.by_core[core];
  const std::set<std::string_view> taken(record.row_ids.begin(), record.row_ids.end());
  std::erase_if(records, [&](const MoveRecord& older) {
    return std::ranges::any_of(older.row_ids, [&](const std::string& id) { return taken.contains(id); });
  });
  records.push_back(std::move(record));
  while (records.size() > kept_move_records) records.pop_front();
}

std::optional<MoveRecord> recorded_move(const std::shared_ptr<ApiCore>& core, std::span<const std::string> row_ids,
                                        std::string_view kind) {
  auto& b = books();
  std::lock_guard lock(b.mu);
  auto found = b.by_core.find(core);
  if (found == b.by_core.end()) return std::nullopt;
  for (const auto& r : found->second)
    if (same_rows(r, row_ids)) return kind.empty() || r.kind == kind ? std::optional(r) : std::nullopt;
  return std::nullopt;
}

void forget_move(const std::shared_ptr<ApiCore>& core, std::span<const std::string> row_ids) {
  auto& b = books();
  std::lock_guard lock(b.mu);
  auto found = b.by_core.find(core);
  if (found == b.by_core.end()) return;
  std::erase_if(found->second, [&](const MoveRecord& r) { return same_rows(r, row_ids); });
}

}  // namespace qm::api
