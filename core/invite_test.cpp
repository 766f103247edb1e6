/*
 * Checks how the first event of a calendar text is read: its start in zones of the database,
 * Windows zones and zones the text defines itself, then its people, texts, defaults and limits.
 * Most tests are tables whose rows build a text, run it through parse_invite_in_zone and compare
 * the start as a UTC string. The default zone is usually chosen so that falling back to it gives
 * another hour than the right one. The zone tests also write definitions from the database's own
 * history and expect the reader to agree with the database. The last tests feed oversized, random
 * and truncated texts.
 */
#include "core/invite.hpp"

#include <gtest/gtest.h>

#include <date/tz.h>
#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <span>

#include "core/regex.hpp"
#include "core/source_dir.hpp"

namespace qm::core {
namespace {

// A calendar around the given event lines, CR LF throughout.
std::string calendar(std::initializer_list<std::string_view> event_lines) {
  // Callers pass bare content lines; the CR LF is added here. METHOD stands before the event,
  // where the reader takes it from.
  std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\n";
  for (auto line : event_lines) {
    text += line;
    text += "\r\n";
  }
  return text + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

// EXPECT is used because ASSERT can't be used in a function that returns a value. After a failure
// the null goes on to the caller, and the reader takes a null zone as UTC.
const date::time_zone* zone(std::string_view name) {
  const auto* z = find_zone(name);
  EXPECT_NE(z, nullptr) << name;
  return z;
}

// A zone the database does not know is read from the calendar's own VTIMEZONE: the offsets
// of its standard and daylight parts and the yearly rules between them.
TEST(Invite, CalendarsOwnZoneDefinitions) {
  // Three definitions under names the database doesn't have: a fixed offset, a pair of rules
  // starting in 1601, and a pair whose parts start in 1981 and 1996. The calendar is left open, so
  // that each case can add its event and the end.
  const std::string zones =
      "BEGIN:VCALENDAR\r\nBEGIN:VTIMEZONE\r\nTZID:(UTC-03:00) Brasília\r\nBEGIN:STANDARD\r\n"
      "DTSTART:16010101T000000\r\nTZOFFSETFROM:-0300\r\nTZOFFSETTO:-0300\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"
      "BEGIN:VTIMEZONE\r\nTZID:Custom West\r\nBEGIN:STANDARD\r\nDTSTART:16010101T020000\r\nTZOFFSETFROM:-0700\r\n"
      "TZOFFSETTO:-0800\r\nRRULE:FREQ=YEARLY;INTERVAL=1;BYDAY=1SU;BYMONTH=11\r\nEND:STANDARD\r\nBEGIN:DAYLIGHT\r\n"
      "DTSTART:16010101T020000\r\nTZOFFSETFROM:-0800\r\nTZOFFSETTO:-0700\r\n"
      "RRULE:FREQ=YEARLY;INTERVAL=1;BYDAY=2SU;BYMONTH=3\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n"
      "BEGIN:VTIMEZONE\r\nTZID:Custom Europe\r\nBEGIN:DAYLIGHT\r\nDTSTART:19810329T020000\r\n"
      "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nEND:DAYLIGHT\r\n"
      "BEGIN:STANDARD\r\nDTSTART:19961027T030000\r\nRRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\n"
      "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
  // Custom West goes from -08 to -07 at 02:00 on 9 March 2025, so 02:30 that day doesn't exist;
  // with the offset before, it is 02:30 + 8 h = 10:30Z. On 2 November 01:30 comes twice, and the
  // first, still at -07, is 08:30Z. In 1980 no part of Custom Europe has begun, so the earliest
  // one's TZOFFSETFROM, +01, applies.
  struct Case {
    const char* name;
    std::string_view dtstart;
    std::string_view utc;
  } cases[] = {
      {"a fixed offset, quoted TZID with a colon", "DTSTART;TZID=\"(UTC-03:00) Brasília\":20170511T133000",
       "2017-05-11T16:30:00Z"},
      {"daylight part", "DTSTART;TZID=Custom West:20250710T100000", "2025-07-10T17:00:00Z"},
      {"standard part", "DTSTART;TZID=Custom West:20250110T100000", "2025-01-10T18:00:00Z"},
      {"a skipped spring time keeps the offset before", "DTSTART;TZID=Custom West:20250309T023000",
       "2025-03-09T10:30:00Z"},
      {"a repeated autumn time is its first occurrence", "DTSTART;TZID=Custom West:20251102T013000",
       "2025-11-02T08:30:00Z"},
      {"last Sunday rules, summer", "DTSTART;TZID=Custom Europe:20250710T100000", "2025-07-10T08:00:00Z"},
      {"last Sunday rules, the day after the change", "DTSTART;TZID=Custom Europe:20251027T100000",
       "2025-10-27T09:00:00Z"},
      {"last Sunday rules, before the first change", "DTSTART;TZID=Custom Europe:19800110T100000",
       "1980-01-10T09:00:00Z"},
  };
  for (const auto& c : cases) {
    const std::string text = zones + "BEGIN:VEVENT\r\n" + std::string(c.dtstart) + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    // Tokyo is nine hours ahead of UTC, an offset none of the definitions uses. A definition that
    // was ignored would turn 10:00 into 01:00Z and fail.
    const auto invite = parse_invite_in_zone(text, zone("Asia/Tokyo"));
    ASSERT_TRUE(invite) << c.name;
    EXPECT_EQ(format_rfc3339(invite->start), c.utc) << c.name;
  }
  // Without a definition, a name no one knows is read in the default zone.
  const auto invite = parse_invite_in_zone("BEGIN:VEVENT\r\nDTSTART;TZID=Custom West:20250710T100000\r\nEND:VEVENT",
                                           zone("Asia/Tokyo"));
  ASSERT_TRUE(invite);
  // The same TZID as above, now without its VTIMEZONE: 10:00 in Tokyo is 01:00Z.
  EXPECT_EQ(format_rfc3339(invite->start), "2025-07-10T01:00:00Z");
}

// Zones a calendar defines wherever it puts them, with every way of listing its changes;
// the expected times are python3-icalendar's reading of the same texts.
TEST(Invite, CalendarZonesAnywhereWithListedChangesAndLongHistories) {
  // The event comes before the zone it names, so its start can't be settled until the rest of the
  // text has been searched for zones. 14:00 at +02 is 12:00Z.
  const std::string after =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\nUID:after@x\r\n"
      "DTSTART;TZID=Custom Europe:20250710T140000\r\nSUMMARY:After\r\nEND:VEVENT\r\n"
      "BEGIN:VTIMEZONE\r\nTZID:Custom Europe\r\nBEGIN:DAYLIGHT\r\nDTSTART:19810329T020000\r\n"
      "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nEND:DAYLIGHT\r\n"
      "BEGIN:STANDARD\r\nDTSTART:19961027T030000\r\nRRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\n"
      "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\nEND:VCALENDAR\r\n";
  // The changes are given by DTSTART and RDATE, without a rule. On 10 July 2026 the last one
  // passed is 20260329, the second date in a comma list. Were it overlooked, the change of October
  // 2025 would still hold and 10:00 would be 09:00Z instead of 08:00Z.
  auto listed = [](std::string_view day) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VTIMEZONE\r\nTZID:Listed\r\nBEGIN:STANDARD\r\n"
           "DTSTART:20241027T030000\r\nRDATE:20251026T030000\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\n"
           "END:STANDARD\r\nBEGIN:DAYLIGHT\r\nDTSTART:20240331T020000\r\nRDATE:20250330T020000,20260329T020000\r\n"
           "TZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\nBEGIN:VEVENT\r\nUID:r@x\r\n"
           "DTSTART;TZID=Listed:" +
           std::string(day) + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  };
  // A desktop calendar's zone with its whole history under a name of its own: 42 summer
  // changes listed first, then 43 winter ones, 85 observances.
  auto history = [](std::string_view day) {
    // The name has umlauts, blanks and brackets, and must match the quoted TZID of the event
    // written at the end.
    std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VTIMEZONE\r\nTZID:Mitteleuropäische Zeit (Büro)\r\n";
    // Since all summer parts come before the winter ones, the order in the text says nothing about
    // which is in force; the latest onset before the event does. For July 1990 that is 28 March
    // 1990, at +02, which makes 10:00 into 08:00Z.
    for (int year = 1982; year < 2024; ++year) {
      text += "BEGIN:DAYLIGHT\r\nDTSTART:" + std::to_string(year) +
              "0328T020000\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nTZNAME:CEST\r\nEND:DAYLIGHT\r\n";
    }
    // Runs one year longer than the loop above, so the last change is 26 September 2024, back to
    // +01. A reader that stopped after some number of parts would lose these and get January 2025
    // wrong.
    for (int year = 1982; year < 2025; ++year) {
      text += "BEGIN:STANDARD\r\nDTSTART:" + std::to_string(year) +
              "0926T030000\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nTZNAME:CET\r\nEND:STANDARD\r\n";
    }
    return text + "END:VTIMEZONE\r\nBEGIN:VEVENT\r\nUID:h@x\r\nDTSTART;TZID=\"Mitteleuropäische Zeit (Büro)\":" +
           std::string(day) + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  };
  struct Case {
    const char* name;
    std::string text;
    std::string_view utc;
  } cases[] = {
      {"a definition after the event", after, "2025-07-10T12:00:00Z"},
      {"listed changes, winter", listed("20250110T100000"), "2025-01-10T09:00:00Z"},
      {"listed changes, summer", listed("20250710T100000"), "2025-07-10T08:00:00Z"},
      {"listed changes, the second winter", listed("20251110T100000"), "2025-11-10T09:00:00Z"},
      {"the second of two listed dates", listed("20260710T100000"), "2026-07-10T08:00:00Z"},
      {"85 observances, January", history("20250115T100000"), "2025-01-15T09:00:00Z"},
      {"85 observances, an early summer", history("19900715T100000"), "1990-07-15T08:00:00Z"},
  };
  for (const auto& c : cases) {
    const auto invite = parse_invite_in_zone(c.text, zone("Asia/Tokyo"));
    ASSERT_TRUE(invite) << c.name;
    EXPECT_EQ(format_rfc3339(invite->start), c.utc) << c.name;
  }
  // The event read is still the first; what follows it adds only zones.
  const auto invite = parse_invite_in_zone(after + "BEGIN:VEVENT\r\nUID:second\r\nDTSTART:20300101T000000Z\r\nEND:VEVENT\r\n",
                                           zone("UTC"));
  ASSERT_TRUE(invite);
  // The second event stands after END:VCALENDAR and has a UID and start of its own; neither may
  // replace those of the first.
  EXPECT_EQ(invite->uid, "after@x");
  EXPECT_FALSE(invite->event_text.contains("second"));
}

// Opened in binary, so that CR LF arrives unchanged on every platform. A file that can't be opened
// is recorded as a failure and gives an empty string.
std::string read_testdata(std::string_view name) {
  std::ifstream in(source_dir() + "/core/testdata/" + std::string(name), std::ios::binary);
  EXPECT_TRUE(in) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Closes a VCALENDAR it doesn't open, so the text put before it must have begun one and not ended
// it. The TZID is quoted, which allows names with a colon, semicolon or comma.
std::string event_in(std::string_view tzid, std::string_view local) {
  return "BEGIN:VEVENT\r\nUID:z@x\r\nDTSTART;TZID=\"" + std::string(tzid) + "\":" + std::string(local) +
         "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

// Writes seconds east of UTC as TZOFFSETFROM and TZOFFSETTO want them. The sign is taken off
// first, since / and % on a negative number would give every part a minus. -12600 becomes -0330;
// the seconds are added just when there are some, so 3208 becomes +005328.
std::string ics_offset(std::int64_t seconds) {
  const char sign = seconds < 0 ? '-' : '+';
  seconds = seconds < 0 ? -seconds : seconds;
  std::string text = fmt::format("{}{:02}{:02}", sign, seconds / 3600, seconds / 60 % 60);
  if (seconds % 60 != 0) text += fmt::format("{:02}", seconds % 60);
  return text;
}

std::string ics_local(const date::local_seconds& at) {
  const auto day = date::floor<date::days>(at);
  // floor goes to the earlier day for times before 1970 as well, where a truncating cast would
  // give the later one and leave a negative time of day.
  const date::year_month_day ymd{day};
  const date::hh_mm_ss time{at - day};
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count());
}

// A zone's whole history from the time-zone database written as a desktop calendar writes
// it: changes that recur on the same weekday of the same month in consecutive years become
// one yearly rule (ended by an UNTIL in UTC unless it still runs), every other change an
// observance of its own.
std::string history_from_database(const date::time_zone& zone, std::string_view tzid) {
  using namespace std::chrono;
  constexpr int last_year = 2037;  // rules the database still runs past this year have no end
  // One observance to be written. `from` and `to` are the offsets in seconds before and after the
  // change, `first` and `last` its earliest and latest onset in local time. The fields from `from`
  // to `time_of_day` say what must be equal for a change to join the run; the rest grow with it.
  struct Run {
    std::int64_t from, to;
    bool daylight;
    unsigned month, weekday;
    int week;
    seconds time_of_day;
    date::local_seconds first, last;
    int last_year;
    int count;
  };
  std::vector<Run> runs;
  // Starts in 1800 so that the early local mean times, with offsets in odd seconds, are part of
  // the history too.
  auto info = zone.get_info(date::sys_days{date::year{1800} / 1 / 1});
  // Each step moves to the period that begins where the present one ends. The loop stops at the
  // first period reaching into 2038 or later, which is also how it ends for a zone that has
  // stopped changing.
  while (info.end < date::sys_days{date::year{last_year + 1} / 1 / 1}) {
    // A period's end isn't part of it, so asking for that very instant gives the next period.
    const auto next = zone.get_info(info.end);
    // An observance's DTSTART is local time in the offset before the change. Berlin's change at
    // 01:00Z on 27 October 1996 happens at +02 and is therefore written 03:00.
    const date::local_seconds onset{(info.end + info.offset).time_since_epoch()};
    const auto day = date::floor<date::days>(onset);
    const date::year_month_day ymd{day};
    // Needed to tell a month's last weekday from a counted one. In a month of 31 days the 25th
    // gives 25 + 7 = 32 > 31, so week -1; the 22nd gives 29, so week (22 - 1) / 7 + 1 = 4. The
    // week is thus 1 to 4 or -1, and a fifth one is always written as the last.
    const unsigned length = unsigned((ymd.year() / ymd.month() / date::last).day());
    Run change{info.offset.count(),
               next.offset.count(),
               next.save != minutes{0},
               unsigned(ymd.month()),
               date::weekday{day}.c_encoding(),
               unsigned(ymd.day()) + 7 > length ? -1 : int((unsigned(ymd.day()) - 1) / 7 + 1),
               onset - day,
               onset,
               onset,
               int(ymd.year()),
               1};
    // The year must follow directly on the run's last one. After a gap, or when the date, hour or
    // offsets differ, a new run begins, because a yearly rule can't skip years.
    const auto run = std::find_if(runs.begin(), runs.end(), [&](const Run& r) {
      return r.from == change.from && r.to == change.to && r.daylight == change.daylight && r.month == change.month &&
             r.weekday == change.weekday && r.week == change.week && r.time_of_day == change.time_of_day &&
             r.last_year == change.last_year - 1;
    });
    if (run != runs.end()) {
      // `first` stays as it was, since it becomes the DTSTART from which the yearly rule counts.
      run->last = onset, run->last_year = change.last_year, ++run->count;
    } else {
      runs.push_back(change);
    }
    info = next;
  }
  if (runs.empty()) {  // a zone that never changed: one observance with its offset
    const date::local_seconds epoch{};
    // Equal offsets on both sides make this a part that changes nothing. Its count of 1 keeps it
    // from getting a rule; the 4 is Thursday, the weekday of 1 January 1970.
    runs.push_back({info.offset.count(), info.offset.count(), false, 1, 4, 1, seconds{0}, epoch, epoch, 1970, 1});
  }
  // In the order of date's c_encoding, which counts from Sunday as 0, so that the run's weekday
  // can index it.
  constexpr const char* days[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
  std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VTIMEZONE\r\nTZID:" + std::string(tzid) + "\r\n";
  for (const Run& r : runs) {
    const char* kind = r.daylight ? "DAYLIGHT" : "STANDARD";
    text += fmt::format("BEGIN:{}\r\nDTSTART:{}\r\n", kind, ics_local(r.first));
    // A change that happened once is complete with its DTSTART; a rule would repeat it.
    if (r.count > 1) {
      text += fmt::format("RRULE:FREQ=YEARLY;BYMONTH={};BYDAY={}{}", r.month, r.week, days[r.weekday]);
      // UNTIL is in UTC, so the offset before the change is taken off the last local onset: 03:00
      // on 24 September 1995 at +02 gives 19950924T010000Z. The rule then ends exactly on its last
      // onset, which still counts.
      if (r.last_year < last_year) text += ";UNTIL=" + ics_local(r.last - seconds{r.from}) + "Z";
      text += "\r\n";
    }
    text += fmt::format("TZOFFSETFROM:{}\r\nTZOFFSETTO:{}\r\nEND:{}\r\n", ics_offset(r.from), ics_offset(r.to), kind);
  }
  // VCALENDAR stays open, so the caller has to add an event or the closing line.
  return text + "END:VTIMEZONE\r\n";
}

// A zone whose yearly rules ended long ago still changed at their last onset: Buenos Aires
// has kept -03 since the last change of 2009, written by a rule that ended with it.
TEST(Invite, CalendarZonesWhoseLastRuleEndedYearsAgo) {
  // A complete calendar, closing line included; strip_end takes that line off before an event is
  // added. The Berlin and 1951 texts below are left open instead.
  const std::string buenos_aires = read_testdata("buenos_aires_history.ics");
  // Berlin as a calendar writes it: the autumn rule of 1981-1995 (September) ended, the
  // October one and the spring one still run.
  const std::string berlin =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VTIMEZONE\r\nTZID:Berlin (calendar)\r\n"
      "BEGIN:STANDARD\r\nDTSTART:19800928T030000\r\nRRULE:FREQ=YEARLY;BYMONTH=9;BYDAY=-1SU;UNTIL=19950924T010000Z\r\n"
      "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nEND:STANDARD\r\n"
      "BEGIN:DAYLIGHT\r\nDTSTART:19810329T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\n"
      "TZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nEND:DAYLIGHT\r\n"
      "BEGIN:STANDARD\r\nDTSTART:19961027T030000\r\nRRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\n"
      "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
  // Summer time from 1946 to 1951, its rules ended by UNTIL dates without a time on the day
  // of their last change.
  const std::string ended_1951 =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VTIMEZONE\r\nTZID:Ended 1951 (calendar)\r\n"
      "BEGIN:DAYLIGHT\r\nDTSTART:19460505T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=5;BYDAY=1SU;UNTIL=19510506\r\n"
      "TZOFFSETFROM:-0500\r\nTZOFFSETTO:-0400\r\nEND:DAYLIGHT\r\n"
      "BEGIN:STANDARD\r\nDTSTART:19460929T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=9;BYDAY=-1SU;UNTIL=19510930\r\n"
      "TZOFFSETFROM:-0400\r\nTZOFFSETTO:-0500\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
  // Closed here and opened again by strip_end, so that it has the same form as the text read from
  // the file.
  const std::string cairo = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n" +
                            history_from_database(*zone("Africa/Cairo"), "Cairo (calendar)") + "END:VCALENDAR\r\n";
  // Cuts at the last END:VCALENDAR. When there is none, rfind gives npos and substr returns the
  // whole text.
  auto strip_end = [](std::string text) { return text.substr(0, text.rfind("END:VCALENDAR")); };
  // Berlin's September rule ended in 1995; were it still applied, 15 October 2026 would already be
  // winter and 10:00 would be 09:00Z, not 08:00Z. The 1951 rules last take effect at 02:00 on
  // their UNTIL days. With UNTIL read as midnight that May's change would be lost, and July 1951
  // would be 15:00Z at -05 instead of 14:00Z at -04.
  struct Case {
    const char* name;
    std::string text;
    std::string_view utc;
  } cases[] = {
      {"Buenos Aires, January", strip_end(buenos_aires) + event_in("Buenos Aires (full history)", "20260115T100000"),
       "2026-01-15T13:00:00Z"},
      {"Buenos Aires, July", strip_end(buenos_aires) + event_in("Buenos Aires (full history)", "20260715T100000"),
       "2026-07-15T13:00:00Z"},
      {"Buenos Aires, summer 2008-2009", strip_end(buenos_aires) + event_in("Buenos Aires (full history)", "20090115T100000"),
       "2009-01-15T12:00:00Z"},
      {"Buenos Aires, the day the last rule ended", strip_end(buenos_aires) + event_in("Buenos Aires (full history)", "20090315T100000"),
       "2009-03-15T13:00:00Z"},
      {"Berlin, January", berlin + event_in("Berlin (calendar)", "20260115T100000"), "2026-01-15T09:00:00Z"},
      {"Berlin, July", berlin + event_in("Berlin (calendar)", "20260715T100000"), "2026-07-15T08:00:00Z"},
      {"Berlin, October before the change", berlin + event_in("Berlin (calendar)", "20261015T100000"),
       "2026-10-15T08:00:00Z"},
      {"rules ended by a date alone, July long after", ended_1951 + event_in("Ended 1951 (calendar)", "20260715T100000"),
       "2026-07-15T15:00:00Z"},
      {"rules ended by a date alone, their last summer", ended_1951 + event_in("Ended 1951 (calendar)", "19510715T100000"),
       "1951-07-15T14:00:00Z"},
      {"rules ended by a date alone, after their last change", ended_1951 + event_in("Ended 1951 (calendar)", "19511015T100000"),
       "1951-10-15T15:00:00Z"},
      {"Cairo, January", strip_end(cairo) + event_in("Cairo (calendar)", "20260115T100000"), "2026-01-15T08:00:00Z"},
  };
  for (const auto& c : cases) {
    const auto invite = parse_invite_in_zone(c.text, zone("Asia/Tokyo"));
    ASSERT_TRUE(invite) << c.name;
    EXPECT_EQ(format_rfc3339(invite->start), c.utc) << c.name;
  }
}

// Rules ended by an UNTIL written as a UTC date without its time ("20091231Z"): each ends
// at the end of that day in UTC, so the zone keeps its last change and stops changing.
TEST(Invite, CalendarZonesWhoseRulesEndOnAUtcDate) {
  // Both last changes fall on the UNTIL day itself: 00:00 on 19 October 2008 at -03 is 03:00Z, and
  // 00:00 on 15 March 2009 at -02 is 02:00Z. An UNTIL taken as the start of its day in UTC would
  // drop them. The summer part's DTSTART in December doesn't fit its October rule, yet it is an
  // onset all the same.
  const std::string ended_2009 =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VTIMEZONE\r\nTZID:Ended 2009 (calendar)\r\n"
      "BEGIN:DAYLIGHT\r\nDTSTART:20071230T000000\r\nRRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=3SU;UNTIL=20081019Z\r\n"
      "TZOFFSETFROM:-0300\r\nTZOFFSETTO:-0200\r\nEND:DAYLIGHT\r\n"
      "BEGIN:STANDARD\r\nDTSTART:20080316T000000\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=3SU;UNTIL=20090315Z\r\n"
      "TZOFFSETFROM:-0200\r\nTZOFFSETTO:-0300\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
  // 10:00 is 12:00Z in the last summer, at -02, and 13:00Z from 15 March 2009 on, at -03. Without
  // the October 2008 change the November row would also give 13:00Z.
  const struct {
    const char* local;
    std::string_view utc;
  } cases[] = {
      {"20260115T100000", "2026-01-15T13:00:00Z"},  // long after: no summer time any more
      {"20260715T100000", "2026-07-15T13:00:00Z"},
      {"20081115T100000", "2008-11-15T12:00:00Z"},  // the last summer, begun on the UNTIL day
      {"20090115T100000", "2009-01-15T12:00:00Z"},
      {"20090315T100000", "2009-03-15T13:00:00Z"},  // the last change, on the UNTIL day itself
  };
  for (const auto& c : cases) {
    const auto invite = parse_invite_in_zone(ended_2009 + event_in("Ended 2009 (calendar)", c.local), zone("Asia/Tokyo"));
    ASSERT_TRUE(invite) << c.local;
    EXPECT_EQ(format_rfc3339(invite->start), c.utc) << c.local;
  }
}

// A signed number where a definition's field wants digits (an hour of -1, an offset of "+-100")
// is malformed like an hour of 25: the observance is not used, and a zone without a usable
// one is read as a name no one knows, in the default zone.
TEST(Invite, CalendarZoneFieldsWithASignAreMalformed) {
  // Both offsets are normally equal, so the part's start date has no influence on the result and a
  // wrong hour can come just from the part being refused.
  const auto fixed = [](std::string_view dtstart, std::string_view from, std::string_view to) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VTIMEZONE\r\nTZID:Fixed\r\nBEGIN:STANDARD\r\nDTSTART:" +
           std::string(dtstart) + "\r\nTZOFFSETFROM:" + std::string(from) + "\r\nTZOFFSETTO:" + std::string(to) +
           "\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n" + event_in("Fixed", "20260115T100000");
  };
  // At -05 the event's 10:00 is 15:00Z; once the part is refused Tokyo applies and it is 01:00Z.
  // The signed fields keep the length of proper ones ("T-10000" is as long as "T000000"), so a
  // check of the length alone would let them pass. At the limits, 10:00 is 22:00Z at -12 and
  // 20:00Z of the day before at +14.
  const struct {
    const char* name;
    std::string text;
    std::string_view utc;
  } cases[] = {
      {"well formed", fixed("19700101T000000", "-0500", "-0500"), "2026-01-15T15:00:00Z"},
      {"hour out of range", fixed("19700101T250000", "-0500", "-0500"), "2026-01-15T01:00:00Z"},
      {"minutes out of range", fixed("19700101T000000", "-0360", "-0360"), "2026-01-15T01:00:00Z"},
      {"hour of -1", fixed("19700101T-10000", "-0500", "-0500"), "2026-01-15T01:00:00Z"},
      {"minute of -1", fixed("19700101T00-100", "-0500", "-0500"), "2026-01-15T01:00:00Z"},
      {"second of -1", fixed("19700101T0000-1", "-0500", "-0500"), "2026-01-15T01:00:00Z"},
      {"year with a sign", fixed("-9700101T000000", "-0500", "-0500"), "2026-01-15T01:00:00Z"},
      {"offset hours with a sign", fixed("19700101T000000", "+-100", "+-100"), "2026-01-15T01:00:00Z"},
      {"offset minutes with a sign", fixed("19700101T000000", "-05-1", "-05-1"), "2026-01-15T01:00:00Z"},
      {"offset seconds with a sign", fixed("19700101T000000", "-0500-1", "-0500-1"), "2026-01-15T01:00:00Z"},
      // No place is more than 12 hours west or 14 hours east of UTC.
      {"westmost offset", fixed("19700101T000000", "-1200", "-1200"), "2026-01-15T22:00:00Z"},
      {"eastmost offset", fixed("19700101T000000", "+1400", "+1400"), "2026-01-14T20:00:00Z"},
      {"offset west of -1200", fixed("19700101T000000", "-1400", "-1400"), "2026-01-15T01:00:00Z"},
      {"offset west of -1200 by a second", fixed("19700101T000000", "-120001", "-120001"), "2026-01-15T01:00:00Z"},
      {"offset east of +1400", fixed("19700101T000000", "+1500", "+1500"), "2026-01-15T01:00:00Z"},
      {"offset east of +1400 by a minute", fixed("19700101T000000", "+1401", "+1401"), "2026-01-15T01:00:00Z"},
  };
  for (const auto& c : cases) {
    const auto invite = parse_invite_in_zone(c.text, zone("Asia/Tokyo"));
    ASSERT_TRUE(invite) << c.name;
    EXPECT_EQ(format_rfc3339(invite->start), c.utc) << c.name;
  }
}

// The event's own start is read as strictly as a zone's fields: a sign in any field makes it
// malformed, in a zone of the database, one the calendar defines, or none.
TEST(Invite, EventStartFieldsWithASignAreMalformed) {
  // Put into the calendar of every case, though just the rows with TZID=Fixed name it. There 10:00
  // at -05 is 15:00Z.
  const std::string fixed_zone =
      "BEGIN:VTIMEZONE\r\nTZID:Fixed\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\nTZOFFSETFROM:-0500\r\n"
      "TZOFFSETTO:-0500\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
  // An empty `utc` means no invitation at all: a bad start can't be replaced by a default, unlike
  // a bad zone part. "-0" is the telling case, since as a number it is 0 and in range; it must be
  // refused for its sign.
  const struct {
    const char* name;
    std::string dtstart;
    std::optional<std::string_view> utc;
  } cases[] = {
      {"well formed", "DTSTART;TZID=Europe/Berlin:20260715T100000", "2026-07-15T08:00:00Z"},
      {"minute of -0", "DTSTART;TZID=Europe/Berlin:20260715T10-000", std::nullopt},
      {"year with a plus", "DTSTART;TZID=Europe/Berlin:+0260715T100000", std::nullopt},
      {"month with a plus", "DTSTART:2026+715T100000Z", std::nullopt},
      {"day with a plus", "DTSTART:202607+1T100000Z", std::nullopt},
      {"hour with a plus", "DTSTART:20260715T+10000Z", std::nullopt},
      {"second with a minus", "DTSTART;TZID=Europe/Berlin:20260715T1000-0", std::nullopt},
      {"date with a plus", "DTSTART;VALUE=DATE:2026+715", std::nullopt},
      {"year of a date with a plus", "DTSTART;VALUE=DATE:+0260715", std::nullopt},
      {"calendar's zone, well formed", "DTSTART;TZID=Fixed:20260715T100000", "2026-07-15T15:00:00Z"},
      {"calendar's zone, minute of -0", "DTSTART;TZID=Fixed:20260715T10-000", std::nullopt},
      {"calendar's zone, year with a plus", "DTSTART;TZID=Fixed:+0260715T100000", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n" + fixed_zone +
                             "BEGIN:VEVENT\r\nUID:1\r\n" + c.dtstart + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    const auto invite = parse_invite_in_zone(text, zone("UTC"));
    EXPECT_EQ(invite.has_value(), c.utc.has_value()) << c.name;
    // A mismatch has been recorded above. Going on here avoids reading an empty optional and lets
    // the other rows run.
    if (!invite || !c.utc) continue;
    EXPECT_EQ(format_rfc3339(invite->start), *c.utc) << c.name;
  }
}

// Every zone of the database, its history written as a calendar would write it, read in
// January and July: the calendar's definition gives the hour the database gives.
TEST(Invite, CalendarZonesAgreeWithTheDatabaseForEveryZone) {
  // Disagreements are collected rather than asserted one by one, so a single run names all the
  // zones concerned.
  std::vector<std::string> wrong;
  int compared = 0;
  for (const auto& db_zone : date::get_tzdb().zones) {
    // The prefix makes a name that neither the database nor the Windows names know. Under its own
    // name the zone would be found in the database and the definition wouldn't be tested.
    const std::string tzid = "Calendar " + db_zone.name();
    const std::string definition = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n" + history_from_database(db_zone, tzid);
    // One date on each side of the year, so that zones with summer time are read at both of their
    // offsets, in either hemisphere.
    for (const LocalDateTime local : {LocalDateTime{2026, 1, 15, 10, 0, 0}, LocalDateTime{2026, 7, 15, 10, 0, 0}}) {
      // The database's own answer for the same local time, which the text written from its history
      // has to reproduce.
      const auto expected = local_to_instant(&db_zone, local);
      ASSERT_TRUE(expected) << db_zone.name();
      const auto invite = parse_invite_in_zone(
          definition + event_in(tzid, fmt::format("2026{:02}15T100000", local.month)), zone("UTC"));
      ++compared;
      // An event that can't be read counts as a disagreement too, and is listed as "none".
      if (!invite || invite->start != *expected) {
        wrong.push_back(db_zone.name() + " " + std::to_string(local.month) + ": " +
                        (invite ? format_rfc3339(invite->start) : std::string("none")) + ", not " +
                        format_rfc3339(*expected));
      }
    }
  }
  // Two comparisons for each zone, so this asks for more than 500 zones. With an empty or much
  // reduced database the test would otherwise pass without having compared anything.
  EXPECT_GT(compared, 1000);
  std::string listed;
  for (const auto& line : wrong) listed += "\n  " + line;
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " of " << compared << " read wrong:" << listed;
}

TEST(Invite, StartTimes) {
  // An empty `utc` stands for no invitation. A date is midnight in the default zone: 7 March is
  // 05:00Z in New York, but 23:00Z on the 6th in Berlin. In Berlin's spring gap 02:30 keeps +01
  // and is 01:30Z; in the autumn overlap it takes +02, the offset before the change, and is
  // 00:30Z.
  struct Case {
    const char* name;
    std::string_view dtstart;
    std::string_view zone;  // the default zone
    std::optional<std::string_view> utc;
    // False by default, so that just the rows with a date have to give it.
    bool all_day = false;
  } cases[] = {
      {"VALUE=DATE", "DTSTART;VALUE=DATE:20250307", "America/New_York", "2025-03-07T05:00:00Z", true},
      {"eight digits alone", "DTSTART:20250307", "Europe/Berlin", "2025-03-06T23:00:00Z", true},
      {"date ignores TZID", "DTSTART;TZID=Asia/Tokyo;VALUE=DATE:20250307", "UTC", "2025-03-07T00:00:00Z", true},
      {"date ignores what follows", "DTSTART;VALUE=DATE:20250307T101010Z", "UTC", "2025-03-07T00:00:00Z", true},
      {"VALUE is case sensitive", "DTSTART;VALUE=date:20250307T100000Z", "UTC", "2025-03-07T10:00:00Z"},
      {"UTC", "DTSTART:20250307T093000Z", "Europe/Berlin", "2025-03-07T09:30:00Z"},
      {"Berlin winter", "DTSTART;TZID=Europe/Berlin:20250110T100000", "UTC", "2025-01-10T09:00:00Z"},
      {"Berlin summer", "DTSTART;TZID=Europe/Berlin:20250710T100000", "UTC", "2025-07-10T08:00:00Z"},
      {"quoted TZID", "DTSTART;TZID=\"Europe/Berlin\":20250710T100000", "UTC", "2025-07-10T08:00:00Z"},
      {"unknown TZID", "DTSTART;TZID=Mars Standard Time:20250110T100000", "America/New_York",
       "2025-01-10T15:00:00Z"},
      // Outlook and Exchange name Windows zones; read in the zone they stand for.
      {"Windows zone, winter", "DTSTART;TZID=W. Europe Standard Time:20250110T100000", "America/New_York",
       "2025-01-10T09:00:00Z"},
      {"Windows zone, summer", "DTSTART;TZID=Pacific Standard Time:20250710T100000", "UTC", "2025-07-10T17:00:00Z"},
      {"Windows zone, east", "DTSTART;TZID=Eastern Standard Time:20250110T100000", "UTC", "2025-01-10T15:00:00Z"},
      {"Windows zone, no daylight time", "DTSTART;TZID=\"Tokyo Standard Time\":20250710T100000", "UTC",
       "2025-07-10T01:00:00Z"},
      {"no TZID", "DTSTART:20250710T100000", "America/New_York", "2025-07-10T14:00:00Z"},
      {"TZID with Z", "DTSTART;TZID=Europe/Berlin:20250710T100000Z", "America/New_York", "2025-07-10T10:00:00Z"},
      {"spring gap", "DTSTART;TZID=Europe/Berlin:20250330T023000", "UTC", "2025-03-30T01:30:00Z"},
      {"autumn overlap", "DTSTART;TZID=Europe/Berlin:20251026T023000", "UTC", "2025-10-26T00:30:00Z"},
      {"blanks around value", "DTSTART: 20250307T093000Z", "UTC", "2025-03-07T09:30:00Z"},
      {"leap day", "DTSTART:20240229T120000Z", "UTC", "2024-02-29T12:00:00Z"},
      {"four digits of time", "DTSTART:20250307T0930", "UTC", std::nullopt},
      {"numeric offset", "DTSTART:20250307T093000+0100", "UTC", std::nullopt},
      {"fraction", "DTSTART:20250307T093000.5Z", "UTC", std::nullopt},
      {"lower-case z", "DTSTART:20250307T093000z", "UTC", std::nullopt},
      {"30 February", "DTSTART;VALUE=DATE:20250230", "UTC", std::nullopt},
      {"29 February 2023", "DTSTART:20230229T100000Z", "UTC", std::nullopt},
      {"hour 24", "DTSTART:20250307T240000Z", "UTC", std::nullopt},
      {"letter in date", "DTSTART:2025O307", "UTC", std::nullopt},
      {"short date", "DTSTART;VALUE=DATE:202503", "UTC", std::nullopt},
      {"blank for T", "DTSTART:20250307 093000Z", "UTC", std::nullopt},
      {"beyond the time range", "DTSTART:99991231T235959Z", "UTC", std::nullopt},
      {"empty", "DTSTART:", "UTC", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto invite = parse_invite_in_zone(calendar({"UID:1", c.dtstart}), zone(c.zone));
    ASSERT_EQ(invite.has_value(), c.utc.has_value()) << c.name;
    // Reached without an invitation just where none was expected, as the ASSERT above ends the
    // test on a mismatch.
    if (!invite) continue;
    EXPECT_EQ(format_rfc3339(invite->start), *c.utc) << c.name;
    EXPECT_EQ(invite->all_day, c.all_day) << c.name;
  }
}

TEST(Invite, TimeValuesAlone) {
  const auto* berlin = zone("Europe/Berlin");
  // DTEND and the reply's callers read times with the same routine.
  EXPECT_EQ(parse_ics_time("20250110T100000", std::nullopt, "Europe/Berlin", nullptr), (Instant{1736499600, 0}));
  // Midnight of 10 January in Berlin is 23:00Z on the 9th, ten hours before the 09:00Z of the
  // value above.
  EXPECT_EQ(parse_ics_time("20250110", "DATE", std::nullopt, berlin), (Instant{1736463600, 0}));
  // An empty TZID counts as a name no one knows and leaves the default zone in charge.
  EXPECT_EQ(parse_ics_time("20250110T100000", std::nullopt, "", berlin), (Instant{1736499600, 0}));
  // Seven digits: a date needs all eight, even with VALUE=DATE.
  EXPECT_FALSE(parse_ics_time("2025011", "DATE", std::nullopt, berlin));
}

TEST(Invite, NoInvitation) {
  // Most rows do hold a readable DTSTART, but in a place that isn't the first event's own: the
  // calendar, a time zone, a second event or an alarm. None of these may stand in for the event's
  // start.
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"no event", "BEGIN:VCALENDAR\r\nDTSTART:20250307T093000Z\r\nEND:VCALENDAR\r\n"},
      {"no DTSTART", calendar({"UID:1", "SUMMARY:x", "DTEND:20250307T093000Z"})},
      {"DTSTART only in a time zone",
       "BEGIN:VTIMEZONE\r\nBEGIN:STANDARD\r\nDTSTART:19701025T030000\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"
       "BEGIN:VEVENT\r\nUID:1\r\nEND:VEVENT\r\n"},
      {"DTSTART only in a second event", calendar({"UID:1"}) + calendar({"DTSTART:20250307T093000Z"})},
      {"DTSTART only in a nested component",
       calendar({"UID:1", "BEGIN:VALARM", "DTSTART:20250307T093000Z", "TRIGGER:-PT15M", "END:VALARM"})},
      {"empty", ""},
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_invite_in_zone(c.text, utc_zone())) << c.name;
}

TEST(Invite, ReadsTheFirstEventOnly) {
  // METHOD appears four times. The second is the last one before the event and wins, its name
  // being matched in any case; those inside and after the event are passed over. UID and SUMMARY
  // appear twice with different values, to show that the first counts.
  const std::string text =
      "BEGIN:VCALENDAR\r\n"
      "METHOD:PUBLISH\r\n"
      "method: Request \r\n"
      "BEGIN:VEVENT\r\n"
      "METHOD:CANCEL\r\n"
      "UID:first@example.org\r\n"
      "UID:second@example.org\r\n"
      "SEQUENCE: 3 \r\n"
      "SUMMARY:Plan\\, then review\r\n"
      "SUMMARY:Other\r\n"
      "LOCATION:\r\n"
      "no colon on this line\r\n"
      "DTSTART;TZID=Europe/Berlin:20250110T100000\r\n"
      "DTEND:not a time\r\n"
      "DESCRIPTION:long\r\n"
      " er text\r\n"
      "BEGIN:VALARM\r\n"
      "TRIGGER:-PT15M\r\n"
      "END:VALARM\r\n"
      "END:VEVENT\r\n"
      "BEGIN:VEVENT\r\n"
      "DTSTART:20300101T000000Z\r\n"
      "ATTENDEE:mailto:late@example.org\r\n"
      "END:VEVENT\r\n"
      "METHOD:CANCEL\r\n"
      "END:VCALENDAR\r\n";
  const auto invite = parse_invite_in_zone(text, utc_zone());
  ASSERT_TRUE(invite);
  // The blanks around the value are gone, but its case is as written.
  EXPECT_EQ(invite->method, "Request");
  EXPECT_FALSE(is_cancel_method(invite->method));
  EXPECT_EQ(invite->uid, "first@example.org");
  EXPECT_EQ(invite->sequence, 3);
  EXPECT_EQ(invite->summary, "Plan, then review");
  // LOCATION is there with an empty value, which is treated like no location.
  EXPECT_FALSE(invite->location);
  EXPECT_EQ(format_rfc3339(invite->start), "2025-01-10T09:00:00Z");
  EXPECT_FALSE(invite->end);  // an unreadable end leaves the invitation standing
  // The only ATTENDEE line belongs to the second event.
  EXPECT_TRUE(invite->attendees.empty());
  // The second UID and SUMMARY and the alarm are kept although no field uses them. The line
  // without a colon is left out, the folded DESCRIPTION is joined, and SEQUENCE loses its trailing
  // blank but not the leading one.
  EXPECT_EQ(invite->event_text,
            "BEGIN:VEVENT\r\nMETHOD:CANCEL\r\nUID:first@example.org\r\nUID:second@example.org\r\nSEQUENCE: 3\r\n"
            "SUMMARY:Plan\\, then review\r\nSUMMARY:Other\r\nLOCATION:\r\n"
            "DTSTART;TZID=Europe/Berlin:20250110T100000\r\nDTEND:not a time\r\nDESCRIPTION:longer text\r\n"
            "BEGIN:VALARM\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\nEND:VEVENT");
}

TEST(Invite, DefaultsAndUnterminatedEvent) {
  // Without END:VEVENT the event runs to the end of the text.
  const auto invite = parse_invite_in_zone("BEGIN:VEVENT\nDTSTART:20250307T093000Z\nDTEND:20250307T103000Z",
                                           utc_zone());
  ASSERT_TRUE(invite);
  EXPECT_EQ(invite->method, "PUBLISH");
  EXPECT_EQ(invite->summary, "Event");
  EXPECT_EQ(invite->sequence, 0);
  EXPECT_FALSE(invite->organizer);
  // One hour after the start: 1741339800 + 3600, that is 10:30Z.
  EXPECT_EQ(invite->end, (Instant{1741343400, 0}));
  // A random UUID has version 4 at the start of its third group and 8, 9, a or b at the start of
  // the fourth. The classes have no capitals, as the UID is promised in lower case.
  static const Regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  EXPECT_TRUE(uuid.search(invite->uid)) << invite->uid;
  // Lines that came with bare LF are joined with CR LF, and no END:VEVENT is made up for the one
  // that wasn't there.
  EXPECT_EQ(invite->event_text, "BEGIN:VEVENT\r\nDTSTART:20250307T093000Z\r\nDTEND:20250307T103000Z");
}

TEST(Invite, SequenceAndTexts) {
  // One sign is allowed, two aren't. The number of twenty digits doesn't fit 64 bits and gives 0,
  // not the nearest limit.
  struct Case {
    std::string_view line;
    std::int64_t sequence;
  } sequences[] = {{"SEQUENCE:abc", 0}, {"SEQUENCE:+4", 4},  {"SEQUENCE:-2", -2},
                   {"SEQUENCE:", 0},    {"SEQUENCE:+-1", 0}, {"SEQUENCE:99999999999999999999", 0}};
  for (const auto& c : sequences) {
    // The SEQUENCE:7 that follows shows that the first line decides even when it can't be read:
    // "abc" gives 0, not 7.
    const auto invite = parse_invite_in_zone(calendar({c.line, "SEQUENCE:7", "DTSTART:20250307"}), utc_zone());
    ASSERT_TRUE(invite) << c.line;
    EXPECT_EQ(invite->sequence, c.sequence) << c.line;
  }
  const auto invite = parse_invite_in_zone(
      calendar({"SUMMARY:", "LOCATION:Room 4\\; floor 2\\nBerlin", "DTSTART:20250307"}), utc_zone());
  ASSERT_TRUE(invite);
  // A SUMMARY that is present but empty stays empty. "Event" is for an event without the line.
  EXPECT_EQ(invite->summary, "");
  // The calendar's escapes are undone: "\;" becomes a semicolon and "\n" a line feed.
  EXPECT_EQ(invite->location, "Room 4; floor 2\nBerlin");
}

TEST(Invite, People) {
  // Each "mailto:" is taken out wherever it stands, but blanks stay, so "MaIlTo:c@x mailto:" gives
  // "c@x ". Without a CN the name is that address; an empty CN gives an empty name instead. The
  // two controls in "e@x\x01\x02y" form one run and leave one blank.
  struct Case {
    const char* name;
    std::string_view line;
    InvitePerson person;
    bool rsvp_false;
  } cases[] = {
      {"quoted CN, RSVP in lower case", "ATTENDEE;CN=\"Ann Lee\";RSVP=false:MAILTO:Ann@Example.org",
       {"Ann Lee", "Ann@Example.org"}, true},
      {"no CN", "ATTENDEE;RSVP=TRUE:mailto:bob@example.org", {"bob@example.org", "bob@example.org"}, false},
      {"every mailto, untrimmed", "ATTENDEE:MaIlTo:c@x mailto:", {"c@x ", "c@x "}, false},
      {"empty CN", "ATTENDEE;CN=;RSVP=FaLsE:d@x", {"", "d@x"}, true},
      {"organizer is never an attendee", "ORGANIZER;RSVP=FALSE;CN=Boss:mailto:boss@x", {"Boss", "boss@x"}, false},
      // A CR or other control character must not reach the header this lands in.
      {"controls become blanks", "ATTENDEE;CN=\"Eve\rBcc all@x\":mailto:e@x\x01\x02y",
       {"Eve Bcc all@x", "e@x y"}, false},
  };
  for (const auto& c : cases) {
    const auto property = parse_ics_content_line(c.line);
    ASSERT_TRUE(property) << c.name;
    EXPECT_EQ(attendee_address(*property), c.person) << c.name;
    EXPECT_EQ(attendee_rsvp_false(*property), c.rsvp_false) << c.name;
  }

  const auto invite = parse_invite_in_zone(
      calendar({"ORGANIZER;CN=Boss:mailto:boss@x", "ORGANIZER:mailto:other@x", "DTSTART:20250307",
                "ATTENDEE;CN=\"Ann Lee\";RSVP=false:MAILTO:Ann@Example.org", "ATTENDEE:mailto:me@x",
                "ATTENDEE;RSVP=FALSE:mailto:\xC3\x84RGER@x"}),
      utc_zone());
  ASSERT_TRUE(invite);
  // The first ORGANIZER line wins, as with the event's other single fields.
  EXPECT_EQ(invite->organizer, (InvitePerson{"Boss", "boss@x"}));
  ASSERT_EQ(invite->attendees.size(), 3u);
  // An attendee who asked for no reply is still an attendee; the list keeps the order of the
  // lines.
  EXPECT_EQ(invite->attendees[1], (InvitePerson{"me@x", "me@x"}));
  // Just the addresses with RSVP=FALSE, in lower case. C3 84 is a capital A with umlaut and
  // becomes C3 A4, so the lower-casing goes beyond ASCII.
  EXPECT_EQ(invite->no_reply_addresses, (std::vector<std::string>{"ann@example.org", "\xC3\xA4rger@x"}));
}

TEST(Invite, ReplyWantedAndCancel) {
  const std::vector<std::string> no_reply = {"ann@example.org", "\xC3\xA4rger@x"};
  EXPECT_FALSE(reply_wanted_from(no_reply, "Ann@Example.ORG"));
  EXPECT_FALSE(reply_wanted_from(no_reply, "\xC3\x84rger@x"));  // full lower-casing, not ASCII only
  // The address is compared without trimming, so a trailing blank makes it another one.
  EXPECT_TRUE(reply_wanted_from(no_reply, "ann@example.org "));
  EXPECT_TRUE(reply_wanted_from({}, "x@y"));
  EXPECT_TRUE(is_cancel_method("cAnCeL"));
  // The method isn't trimmed here. The reader has already done that for an Invite; other callers
  // have to do it themselves.
  EXPECT_FALSE(is_cancel_method("CANCEL "));
}

// A component nested in the event (a reminder, anything else) has lines of its own, often of
// the same names; only the event's own lines describe it, wherever the nested one stands.
TEST(Invite, NestedComponentsLinesAreNotTheEvents) {
  const std::string_view alarm[] = {"BEGIN:VALARM", "ACTION:DISPLAY", "SUMMARY:Reminder", "DESCRIPTION:Reminder",
                                    "TRIGGER:-PT15M", "END:VALARM"};
  // Its ATTENDEE and LOCATION are lines an event has too. Read as the event's, they would add an
  // attendee or, standing first, take the place of the room.
  const std::string_view mail_alarm[] = {"BEGIN:VALARM",  "ACTION:EMAIL",  "SUMMARY:Reminder",
                                         "ATTENDEE:mailto:alarm@x", "LOCATION:Nowhere", "TRIGGER:-PT1H",
                                         "END:VALARM"};
  // Gives a different value for each of the fields checked below that decide time and identity, so
  // one line taken by mistake shows up at once.
  const std::string_view nested_times[] = {"BEGIN:X-ITEM", "UID:nested", "DTSTART:20300101T000000Z",
                                           "DTEND:20300101T010000Z", "ORGANIZER;CN=Eve:mailto:eve@x",
                                           "SEQUENCE:9", "END:X-ITEM"};
  // "SUMMARY:outer" comes after the inner component has closed. A reader that merely noted being
  // inside something, without counting the depth, would take it for the event's.
  const std::string_view twice_nested[] = {"BEGIN:X-OUTER", "BEGIN:VALARM", "SUMMARY:inner", "END:VALARM",
                                           "SUMMARY:outer", "LOCATION:outer", "END:X-OUTER"};
  const std::string_view stray_end[] = {"END:VALARM"};
  const std::string_view own[] = {"UID:event@x",         "SEQUENCE:2",
                                  "SUMMARY:Team review", "LOCATION:Room 4",
                                  "DTSTART:20250310T090000Z", "DTEND:20250310T100000Z",
                                  "ORGANIZER;CN=Ann:mailto:ann@x", "ATTENDEE:mailto:me@x"};
  using Lines = std::vector<std::string_view>;
  // The parts are views of string literals, so the joined lists can be copied freely and nothing
  // they point at goes away.
  const auto joined = [](std::initializer_list<std::span<const std::string_view>> parts) {
    Lines out;
    for (auto part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
  };
  struct Case {
    const char* name;
    Lines lines;
  } cases[] = {
      {"a reminder before the event's lines", joined({alarm, own})},
      {"a reminder after the event's lines", joined({own, alarm})},
      {"a mail reminder with its own attendee and location", joined({mail_alarm, own})},
      {"a nested component with its own times, UID, organizer", joined({nested_times, own})},
      {"components nested twice", joined({twice_nested, own})},
      {"an END without its BEGIN closes nothing", joined({stray_end, own})},
  };
  for (const auto& c : cases) {
    std::string text = "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\n";
    for (auto line : c.lines) text.append(line).append("\r\n");
    text += "END:VEVENT\r\nEND:VCALENDAR\r\n";
    const auto invite = parse_invite_in_zone(text, utc_zone());
    ASSERT_TRUE(invite) << c.name;
    EXPECT_EQ(invite->summary, "Team review") << c.name;
    // Follows the summary into the reply's subject, where a reminder's text would otherwise be
    // seen by the organizer.
    EXPECT_EQ(invite_reply_subject(InviteResponse::Accepted, invite->summary), "Accepted: Team review") << c.name;
    EXPECT_EQ(invite->location, "Room 4") << c.name;
    EXPECT_EQ(invite->uid, "event@x") << c.name;
    EXPECT_EQ(invite->sequence, 2) << c.name;
    EXPECT_EQ(format_rfc3339(invite->start), "2025-03-10T09:00:00Z") << c.name;
    ASSERT_TRUE(invite->end) << c.name;
    EXPECT_EQ(format_rfc3339(*invite->end), "2025-03-10T10:00:00Z") << c.name;
    EXPECT_EQ(invite->organizer, (InvitePerson{"Ann", "ann@x"})) << c.name;
    EXPECT_EQ(invite->attendees, (std::vector<InvitePerson>{{"me@x", "me@x"}})) << c.name;
  }

  // A reminder left open runs to the event's end: nothing after its BEGIN is the event's.
  const auto invite = parse_invite_in_zone(
      calendar({"DTSTART:20250310T090000Z", "BEGIN:VALARM", "SUMMARY:Reminder", "LOCATION:Nowhere"}), utc_zone());
  ASSERT_TRUE(invite);
  // The alarm's SUMMARY isn't used, so the default stands. The END:VEVENT that calendar() adds
  // ends both the open alarm and the event.
  EXPECT_EQ(invite->summary, "Event");
  EXPECT_FALSE(invite->location);
}

TEST(Invite, SecondBeginStartsTheEventOver) {
  // A VEVENT inside a VEVENT isn't treated as a nested component: what was read of the first is
  // thrown away.
  const auto invite = parse_invite_in_zone(
      "BEGIN:VEVENT\r\nUID:a\r\nDTSTART:20250101\r\nBEGIN:VEVENT\r\nDTSTART:20250202\r\nEND:VEVENT\r\n", utc_zone());
  ASSERT_TRUE(invite);
  EXPECT_EQ(format_rfc3339(invite->start), "2025-02-02T00:00:00Z");
  // Neither UID:a nor the first DTSTART is left in the kept lines, so a reply can't mix the two
  // events.
  EXPECT_EQ(invite->event_text, "BEGIN:VEVENT\r\nDTSTART:20250202\r\nEND:VEVENT");
}

// --- Hostile input ---------------------------------------------------------------------

TEST(Invite, OversizedTextIsNotRead) {
  std::string text = calendar({"DTSTART:20250307"});
  EXPECT_TRUE(parse_invite_in_zone(text, utc_zone()));
  // Filled up with blanks after END:VCALENDAR to exactly the bound, which is still read.
  text.append(max_invite_text_bytes - text.size(), ' ');
  EXPECT_TRUE(parse_invite_in_zone(text, utc_zone()));
  // One octet over the bound. The blank adds nothing to the content, so the length alone makes the
  // difference.
  text += ' ';
  EXPECT_FALSE(parse_invite_in_zone(text, utc_zone()));
}

TEST(Invite, AttendeeListsAreBounded) {
  std::string text = "BEGIN:VEVENT\r\n";
  for (std::size_t i = 0; i < max_invite_attendees + 500; ++i)
    text += "ATTENDEE;RSVP=FALSE:mailto:p" + std::to_string(i) + "@x\r\n";
  // The start comes after 10,500 attendee lines. A reader that stopped at the bound would find no
  // DTSTART and yield no invitation.
  text += "DTSTART:20250307\r\nEND:VEVENT\r\n";
  const auto invite = parse_invite_in_zone(text, utc_zone());
  ASSERT_TRUE(invite);  // lines past the bound are still read for the other fields
  EXPECT_EQ(invite->attendees.size(), max_invite_attendees);
  EXPECT_EQ(invite->no_reply_addresses.size(), max_invite_attendees);
  // The people are numbered from 0 and the first 10,000 are kept, so the last is p9999; the 500
  // beyond are dropped.
  EXPECT_EQ(invite->attendees.back().address, "p9999@x");
}

TEST(Invite, PathologicalLinesStayLinear) {
  // Millions of folds, blanks and separators in a text at the size bound; quadratic work
  // here would not finish under the sanitizers.
  const std::size_t n = max_invite_text_bytes / 4;
  std::string folds = "BEGIN:VEVENT\r\nDTSTART:20250307\r\nDESCRIPTION:";
  // Alternates the two kinds of fold, LF with a tab and CR LF with a blank, each leaving one
  // letter of content. The 4 is the longer piece's length, which keeps the text below the bound,
  // as a longer one wouldn't be read at all.
  for (std::size_t i = 0; folds.size() + 4 < max_invite_text_bytes; ++i) folds += i % 2 ? "\r\n a" : "\n\tb";
  auto invite = parse_invite_in_zone(folds, utc_zone());
  ASSERT_TRUE(invite);
  // Two folds take 7 octets and leave 2 letters, so about two sevenths of the text remain, more
  // than the quarter asked for. The line was therefore unfolded to its end.
  EXPECT_GT(invite->event_text.size(), n);

  // About a million empty parameters stand before VALUE=DATE, which must still be found behind
  // them. The second run of semicolons is on a line without a colon.
  std::string semicolons = "BEGIN:VEVENT\r\nDTSTART" + std::string(n, ';') + "VALUE=DATE:20250307\r\nX";
  semicolons += std::string(n, ';') + "\r\n";
  invite = parse_invite_in_zone(semicolons, utc_zone());
  ASSERT_TRUE(invite);
  EXPECT_TRUE(invite->all_day);

  std::string mailtos = "BEGIN:VEVENT\r\nDTSTART:20250307\r\nORGANIZER:";
  while (mailtos.size() + 8 < max_invite_text_bytes) mailtos += "mAiLtO:";
  invite = parse_invite_in_zone(mailtos, utc_zone());
  ASSERT_TRUE(invite && invite->organizer);
  // Taking out each "mailto:" leaves nothing, but the organizer's line was there, so there is an
  // organizer with an empty address.
  EXPECT_EQ(invite->organizer->address, "");
}

TEST(Invite, GarbageNeverBreaksTheReader) {
  // Words of the format mixed with stray separators, lone CR and LF, and broken UTF-8. The NUL
  // needs an explicit length, because a view made from the literal alone would end before it.
  const std::string_view pieces[] = {"BEGIN:VEVENT", "END:VEVENT", "DTSTART", "DTEND", ";TZID=", "Europe/Berlin",
                                     ";VALUE=DATE", ":", ";", "=", "\"", "\r\n", "\n", "\r", " ", "\t", "20250307",
                                     "T093000", "Z", "ATTENDEE", "RSVP=FALSE", "CN=", "mailto:", "\\", "\\n", "\xC3",
                                     "\xE2\x82\xAC", "\xFF", std::string_view("\0", 1), "SUMMARY", "METHOD"};
  // With a fixed seed mt19937 gives the same numbers on every run, so a failing text comes up
  // again.
  std::mt19937 random(20250307);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int count = static_cast<int>(random() % 60);
    for (int i = 0; i < count; ++i) text += pieces[random() % std::size(pieces)];
    const auto invite = parse_invite_in_zone(text, zone("Europe/Berlin"));
    if (!invite) continue;
    // Kept lines begin with the event's BEGIN line, whatever came before it.
    EXPECT_TRUE(invite->event_text.starts_with("BEGIN:VEVENT") || invite->event_text.starts_with("begin:vevent"))
        << text;
    // Whatever was read, a reply to it is whole lines only: no CR or LF outside a CR LF.
    const std::string reply = build_invite_reply(invite->event_text, InviteResponse::Declined,
                                                 {invite->summary, invite->summary}, invite->start);
    // The summary, sender's text that may hold line feeds, was passed as the replier's name and
    // address, so this also checks that those are cleaned on their way into the ATTENDEE line.
    for (std::size_t i = 0; i < reply.size(); ++i) {
      if (reply[i] == '\r') {
        // If the reply ended with a lone CR, i + 1 would equal its size; std::string gives '\0'
        // there, and the check fails as it should.
        ASSERT_EQ(reply[i + 1], '\n') << text;
      }
      if (reply[i] == '\n') {
        ASSERT_EQ(reply[i - 1], '\r') << text;
      }
    }
  }
}

TEST(Invite, EveryCutOfAnInvitationReadsOrNot) {
  const std::string text = calendar({"UID:u", "SUMMARY:Caf\xC3\xA9 \\, review", "DTSTART;TZID=Europe/Berlin:20250110T100000",
                                     "ATTENDEE;CN=\"A\";RSVP=FALSE:mailto:a@x"});
  // Goes up to the size itself, so the whole text is tried as well. One of the cuts falls between
  // the two octets of the accented letter.
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    const auto invite = parse_invite_in_zone(std::string_view(text).substr(0, cut), utc_zone());
    if (invite) {
      // Holds because the input already uses CR LF. Lines with bare LF are joined with CR LF, so
      // their kept text could be longer than what was read.
      EXPECT_LE(invite->event_text.size(), cut) << cut;
    }
  }
}

}  // namespace
}  // namespace qm::core
