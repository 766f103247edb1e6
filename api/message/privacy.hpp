#pragma once
// "privacy.week": what the reading view protected the user from during the last seven days,
// added up from the privacy tally's days.

#include <memory>

#include "api/api_core.hpp"
#include "api/commands.hpp"
#include "records/message_views.hpp"

namespace qm::api {

// The first day of the seven-day week that ends on `date` (six days before); `date` itself
// when that day can't be formed.
CalendarDate date_minus_six_days(CalendarDate date);

// The sums of every tallied day from date_minus_six_days(today) on (later days too: the clock
// may have been set back), each wrapping at 2^32.
records::PrivacyWeek privacy_week(const records::PrivacyTally& tally, CalendarDate today);

// Needs no store: answers even while the back end isn't ready.
HandlerResult<records::PrivacyWeek> handle_privacy_week(std::shared_ptr<ApiCore> core);

}  // namespace qm::api
