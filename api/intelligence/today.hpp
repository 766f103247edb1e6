#pragma once
// "today.get": the Today view (sections, trips and the kept morning brief), built anew from
// the store, the kept brief and the clock on every call; optionally widened so that one
// detected item is included.

#include <memory>

#include "api/commands.hpp"
#include "records/app_views.hpp"
#include "records/intelligence_args.hpp"

namespace qm::api {

HandlerResult<records::TodayView> handle_today_get(std::shared_ptr<ApiCore> core, records::TodayArgs args);

}  // namespace qm::api
