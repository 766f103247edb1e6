#pragma once
// The Today view's sections and trips from the store: the needs-reply and waiting-on lists,
// the detected items of a window around today, the meetings, deadlines and parcels sections,
// and the current trips with their titles (the grouping is intel/ai/trips).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "records/app_views.hpp"
#include "core/detected_item.hpp"
#include "core/time.hpp"
#include "store/db/store.hpp"

namespace date {
class time_zone;
}

namespace qm::api {

// Conversations read per thread list, and entries shown per section.
inline constexpr std::uint64_t today_list_limit = 100;
inline constexpr std::size_t today_section_shown = 6;

// An item as the Today view shows it, with its source message id.
records::DetectedItemView today_item_view(const core::DetectedItem& item);

using TodayParts = std::pair<std::vector<records::TodaySectionView>, std::vector<records::TodayTripView>>;

// Sections and trips at `now` in `zone` (the computer's zone when null); a store failure
// answers "The mail database couldn't be read: " and the store's sentence.
std::expected<TodayParts, std::string> build_trips(store::Store& store, core::Instant now,
                                                   const std::optional<core::Instant>& horizon,
                                                   const date::time_zone* zone = nullptr);

}  // namespace qm::api
