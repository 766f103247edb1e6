/*
 * Translates between the stored compose preferences and the settings record that callers see, and
 * answers the commands that read or change them. Both changing handlers run inside in_store, lock
 * core->compose.mu, edit core->compose.record in place and return what write_compose_file returns,
 * so the edit is already in memory when a write fails. The reading handler builds its answer from
 * a snapshot.
 */
#include "api/compose/compose_settings.hpp"

#include <algorithm>
#include <limits>

#include "api/compose/compose_common.hpp"
#include "core/unicode.hpp"

namespace qm::api {

namespace compose {

records::ComposeSettings compose_settings_view(const records::ComposePrefs& prefs) {
  records::ComposeSettings out;
  out.undoSendSeconds = clamped_undo_seconds(prefs.undoSendSeconds);
  out.checksOff.assign(prefs.sendChecks.off.kinds.begin(), prefs.sendChecks.off.kinds.end());
  const std::int64_t limit = prefs.sendChecks.replyAllLimit.value;
  // The stored limit is a signed 64-bit number, so its range is checked before narrowing: -4 and
  // 4294967296 both give 10, where a bare cast would turn the latter into 0.
  out.replyAllLimit = limit >= 0 && limit <= std::numeric_limits<std::uint32_t>::max()
                          ? static_cast<std::uint32_t>(limit)
                          : 10;
  out.quietCount = static_cast<std::uint32_t>(
      std::min<std::size_t>(prefs.sendChecks.quiet.entries.size(), std::numeric_limits<std::uint32_t>::max()));
  return out;
}

void apply_compose_settings(records::ComposePrefs& prefs, const records::ComposeSettings& wanted) {
  prefs.undoSendSeconds = clamped_undo_seconds(wanted.undoSendSeconds);
  prefs.sendChecks.off.kinds = {wanted.checksOff.begin(), wanted.checksOff.end()};
  // Zero is raised to 1; larger limits are stored as they come.
  prefs.sendChecks.replyAllLimit.value = wanted.replyAllLimit == 0 ? 1 : wanted.replyAllLimit;
  // The count acts only as a switch: 0 forgets the quieted entries, while another number, such as
  // the one just read, leaves them alone.
  if (wanted.quietCount == 0) prefs.sendChecks.quiet.entries.clear();
}

void add_quiet_checks(records::ComposePrefs& prefs, const std::vector<records::SendIssueView>& issues) {
  // An issue without recipients adds nothing.
  for (const auto& issue : issues)
    for (const auto& recipient : issue.recipients)
      prefs.sendChecks.quiet.entries[core::to_lower(recipient)].kinds.insert(issue.check);
}

}  // namespace compose

HandlerResult<void> handle_compose_quiet_checks(std::shared_ptr<ApiCore> core, records::QuietChecksArgs args) {
  // The lambda may capture by reference because core and args live in this coroutine's frame until
  // the awaited work ends.
  co_return co_await compose::in_store([&]() -> std::expected<void, ApiError> {
    std::lock_guard lock(core->compose.mu);
    compose::add_quiet_checks(core->compose.record, args.issues);
    return compose::write_compose_file(*core);
  });
}

HandlerResult<records::ComposeSettings> handle_settings_compose(std::shared_ptr<ApiCore> core) {
  co_return compose::compose_settings_view(compose::compose_prefs_snapshot(*core));
}

HandlerResult<void> handle_settings_set_compose(std::shared_ptr<ApiCore> core, records::ComposeSettings args) {
  co_return co_await compose::in_store([&]() -> std::expected<void, ApiError> {
    std::lock_guard lock(core->compose.mu);
    compose::apply_compose_settings(core->compose.record, args);
    return compose::write_compose_file(*core);
  });
}

}  // namespace qm::api
