/*
 * Works out which accounts outside assistants may see and keeps the marks of the drafts they
 * write. Checking a named account starts from the full visible set, so the exclusions are applied
 * in one place; marks are changed, pruned and saved under a single hold of the lock.
 */
#include "api/assistants/access.hpp"

#include "store/accounts/account_store.hpp"

namespace qm::api::assistants {

records::AssistantsFile assistants_state_snapshot(const ApiCore& core) {
  std::lock_guard lock(core.assistants.mu);
  return core.assistants.record;
}

std::set<std::string> assistant_accounts(ApiCore& core) {
  if (!core.opened || !core.opened->store) return {};
  // Copied first, so the lock isn't held during the store read.
  const auto excluded = assistants_state_snapshot(core).settings.excludedAccounts;
  auto accounts = store::accounts(*core.opened->store);
  if (!accounts) return {};
  std::set<std::string> visible;
  for (const auto& account : *accounts)
    if (!excluded.contains(account.id)) visible.insert(account.id);
  return visible;
}

std::expected<std::set<std::string>, std::string> assistant_account(ApiCore& core,
                                                                    const std::optional<std::string>& account_id) {
  auto visible = assistant_accounts(core);
  if (!account_id) return visible;
  if (!visible.contains(*account_id)) return std::unexpected(std::string(account_not_available_text));
  return std::set<std::string>{*account_id};
}

void record_draft_mark(ApiCore& core, const std::string& draft_id, records::DraftMark mark) {
  std::lock_guard lock(core.assistants.mu);
  auto& marks = core.assistants.record.marks.marks;
  // Read before the move below empties mark.
  const core::Instant saved = mark.savedAt;
  marks.insert_or_assign(draft_id, std::move(mark));
  // Age is measured from the new mark, not the clock. Exactly 7,776,000 seconds apart, the
  // nanoseconds decide: an old mark at 0 ns goes, one at 1 ns stays when the new one is at 0. The
  // new mark has gap 0 and survives.
  std::erase_if(marks, [&](const auto& entry) {
    // saved - entry.savedAt >= 90 days, without overflow at the ends of the range.
    const auto& at = entry.second.savedAt;
    if (at.seconds > saved.seconds) return false;
    const std::int64_t gap = saved.seconds - at.seconds;
    return gap > draft_mark_keep_seconds || (gap == draft_mark_keep_seconds && at.nanos <= saved.nanos);
  });
  records::save_assistants_locked(core.assistants);
}

}  // namespace qm::api::assistants
