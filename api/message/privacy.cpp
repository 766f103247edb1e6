/*
 * Sums the tally's daily counts into one week, holding the record's lock while it reads.
 */
#include "api/message/privacy.hpp"

#include "api/command_helpers.hpp"

namespace qm::api {

CalendarDate date_minus_six_days(CalendarDate date) { return records::add_days(date, -6).value_or(date); }

records::PrivacyWeek privacy_week(const records::PrivacyTally& tally, CalendarDate today) {
  records::PrivacyWeek week;
  // With today on 10 March the sum starts at 4 March. If that day has no entry, lower_bound starts
  // at the next one present.
  for (auto it = tally.days.lower_bound(date_minus_six_days(today)); it != tally.days.end(); ++it) {
    // Unsigned arithmetic: each sum wraps around at 2^32.
    week.trackers += it->second.trackers;
    week.links += it->second.links;
    week.imageMessages += it->second.imageMessages;
    week.failedSenders += it->second.failedSenders;
  }
  return week;
}

HandlerResult<records::PrivacyWeek> handle_privacy_week(std::shared_ptr<ApiCore> core) {
  const CalendarDate today = local_now();
  std::lock_guard lock(core->privacy.mu);
  co_return privacy_week(core->privacy.record, today);
}

}  // namespace qm::api
