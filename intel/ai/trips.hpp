#pragma once
// The Today view's arithmetic over detected items: day marks in the computer's zone, the
// filters of the meetings, deadlines and parcels sections, and trips: travel items grouped by
// the places they share and the return leg that closes them, with a title. Pure.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/detected_item.hpp"
#include "core/time.hpp"

namespace date {
class time_zone;
}

namespace qm::intel::ai {

// Midnight at the start of the local date of `now` moved by `days` calendar days.
core::Instant start_of_day(core::Instant now, int days, const date::time_zone* zone);
// `at` moved by `days` calendar days, keeping its local wall-clock time.
core::Instant plus_days(core::Instant at, int days, const date::time_zone* zone);

// The place's comparison words of 3 characters or more that are no stop word, and its code.
std::set<std::string> place_words(const core::Place& place);
// The town of a location written "hotel, street, town, country": one piece gives it, two
// the second, more the second to last.
std::optional<std::string> location_city(const std::optional<std::string>& location);

// An item's end, or its start when it has none.
std::optional<core::Instant> item_end_or_start(const core::DetectedItem& item);
std::optional<core::Instant> earliest_start(const std::vector<core::DetectedItem>& items);
std::optional<core::Instant> latest_end(const std::vector<core::DetectedItem>& items);

// The section filters.
bool is_meeting_today(const core::DetectedItem& item, core::Instant now, const date::time_zone* zone);
bool is_coming_deadline(const core::DetectedItem& item, core::Instant now, const date::time_zone* zone);
bool is_parcel_on_its_way(const core::DetectedItem& item, core::Instant now, const date::time_zone* zone);
// The items by start, earliest first, those without a start last (stable).
void sort_by_start(std::vector<core::DetectedItem>& items);

struct Trip {
  std::vector<core::DetectedItem> items;  // in join order
  std::set<std::string> places;
  std::set<std::string> origin;
  std::set<std::string> destination;
  core::Instant last;
  bool closed = false;
};

// The travel items (flight, stay, train, car rental, reservation) that are not cancelled and
// have a start, grouped into trips in the order the trips were started.
std::vector<Trip> group_trips(const std::vector<core::DetectedItem>& items, const date::time_zone* zone);
// Trips still running or starting before `until` (the later of day +30 and the horizon).
std::vector<Trip> current_trips(std::vector<Trip> trips, core::Instant now, core::Instant until);
std::string trip_title(const Trip& trip);

}  // namespace qm::intel::ai
