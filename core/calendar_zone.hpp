#pragma once
// Time zones an invitation names that the time-zone database does not know: Windows zone
// names ("Pacific Standard Time", as Outlook and Exchange write them), mapped to IANA zones
// through ICU's copy of the CLDR table, and the calendar's own VTIMEZONE definitions, read
// for their standard and daylight offsets and the yearly rules that switch between them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ics_lines.hpp"
#include "core/time.hpp"

namespace qm::core {

// The zone a Windows zone name stands for (its territory-neutral IANA zone), or null.
const date::time_zone* find_windows_zone(std::string_view windows_name);

// The VTIMEZONE definitions of one calendar text, fed its content lines in order. Every
// definition and every observance is kept (a desktop calendar's zone can carry its whole
// history, a hundred observances and more); what bounds them is the size of the calendar
// text, which the callers bound.
class CalendarZones {
 public:
  // Takes one unfolded content line; lines outside a VTIMEZONE are ignored. Definitions may
  // come anywhere in the text, before or after the events that name them.
  void line(std::string_view line);

  // The instant of a local time in the zone the calendar defines as `tzid`; nothing when it
  // defines no such zone or gives no usable offsets. In a gap or an overlap the offset in
  // force before the transition applies.
  std::optional<Instant> to_instant(std::string_view tzid, const LocalDateTime& local) const;

 private:
  struct Observance {
    std::optional<LocalDateTime> start;
    std::optional<std::int64_t> offset_from;  // seconds east of UTC
    std::optional<std::int64_t> offset_to;
    // A yearly rule: the month, and the n-th (n < 0: from the end) weekday (0 = Sunday), or
    // the first such weekday on or after a day of the month.
    bool yearly = false;
    unsigned month = 0;
    int week = 0;
    unsigned weekday = 0;
    unsigned month_day = 0;  // BYMONTHDAY's smallest day; 0: none
    std::optional<LocalDateTime> until;
    bool until_utc = false;  // UNTIL written in UTC ("Z"), as it should be in a VTIMEZONE
    std::vector<LocalDateTime> dates;  // onsets listed by RDATE
  };
  struct Zone {
    std::string tzid;
    std::vector<Observance> observances;
  };
  static void read_rule(Observance& observance, std::string_view rule);
  static void read_dates(Observance& observance, std::string_view value);

  std::vector<Zone> zones_;
  bool in_zone_ = false;
  bool in_observance_ = false;
};

}  // namespace qm::core
