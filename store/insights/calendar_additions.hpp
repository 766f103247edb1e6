#pragma once
// Items the user added to a calendar (`addedToCalendar`), so the interface can show what
// was added before: found again by the item's key, or by the same title (compared by its
// words) and start.


#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/time.hpp"
#include "store/db/store.hpp"

namespace qm::store {

struct CalendarAddition {
  std::string key;
  std::string title;
  core::Instant startsAt;
  bool toReminders = false;  // destination "reminders", else "calendar"
  bool allDay = false;
};

struct PriorAddition {
  std::string title;  // as stored
  core::Instant addedAt;
  bool byKey = false;  // found under the same key, not by title and start

  friend bool operator==(const PriorAddition&, const PriorAddition&) = default;
};

// The body of added_to_calendar on the connection of the caller's read transaction.
StoreResult<std::optional<PriorAddition>> added_to_calendar_query(Connection& c, const CalendarAddition& addition,
                                                                  const date::time_zone* zone);

// The added time of each key that has a row, 500 keys per statement; in the caller's
// transaction. A stored time out of range fails with StoreError::Invalid.
StoreResult<std::map<std::string, core::Instant>> calendar_keys_added(Connection& c,
                                                                      std::span<const std::string> keys);


// In one read: the earlier addition under the same key; else the first with the same
// destination, a start in the addition's window (all-day: the local day of its start in
// `zone`, a fixed 86,400 seconds long; timed: 59 seconds before to 60 seconds after its
// start, the end excluded) and the same title words. `zone` null means the computer's zone.
StoreResult<std::optional<PriorAddition>> added_to_calendar(Store& store, const CalendarAddition& addition,
                                                            const date::time_zone* zone);

// Inserts or replaces the key's row.
StoreResult<void> record_added_to_calendar(Store& store, const CalendarAddition& addition, core::Instant now);

}  // namespace qm::store
