// What we write must be read by someone else's iCalendar reader: python3-icalendar reads
// each file and reports what it understood (core/testdata/ics_reader.py).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/source_dir.hpp"
#include "core/detected.hpp"
#include "core/invite.hpp"
#include "core/strings.hpp"

namespace qm::core {
namespace {

using nlohmann::json;

// Writes the text to a temporary file, runs the reader script on it and parses the JSON it prints.
// A failure comes back as a text with the script's output in it, so that the calling test can show
// why the reader refused.
std::expected<json, std::string> read_with_python(std::string_view calendar_text) {
  // A writable array, because mkstemp replaces the X characters in place with the name it chose.
  char path[] = "/tmp/qm-ics-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return std::unexpected("mkstemp failed");
  // mkstemp has already created the file; the stream below opens it again by name, so the
  // descriptor is not needed.
  close(fd);
  // The stream is a temporary that ends with this statement, which flushes and closes the file
  // before the reader is started.
  std::ofstream(path, std::ios::binary) << calendar_text;
  // Error output is sent into the same pipe, so a Python traceback ends up in the failure text
  // instead of being lost.
  const std::string command =
      std::string("/usr/bin/python3 ") + source_dir() + "/core/testdata/ics_reader.py " + path + " 2>&1";
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return std::unexpected("popen failed");
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  // pclose waits for the script to end and gives its status, so the file is removed only after the
  // script is done with it.
  const int status = pclose(pipe);
  std::remove(path);
  if (status != 0) return std::unexpected("the reader refused the file: " + output);
  // With exceptions turned off, nlohmann returns a discarded value for text that is not JSON,
  // which is tested next.
  json parsed = json::parse(output, nullptr, false);
  if (parsed.is_discarded()) return std::unexpected("the reader printed no JSON: " + output);
  return parsed;
}

// A fixed time instead of the clock, so DTSTAMP can be compared with a literal.
const Instant stamp{1741339800, 0};  // 2025-03-07T09:30:00Z

// Each invitation is parsed by our code, answered with build_invite_reply and read back by the
// other reader. The result is checked against the literal in the row and against what our own
// parser understood, so an error shared by our reading and writing still shows.
TEST(IcsInterop, RepliesReadBack) {
  struct Case {
    const char* name;
    std::string invite;
    InvitePerson replier;
    InviteResponse response;
    std::string dtstart;  // as the other reader gives it
    bool same_as_ours;    // and whether that must equal our own reading
  } cases[] = {
      {"UTC with recurrence",
       "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\nUID:040000008200E00074C5B7101A82E008@x\r\n"
       "SEQUENCE:4\r\nRECURRENCE-ID:20250314T093000Z\r\nDTSTART:20250307T093000Z\r\nDTEND:20250307T103000Z\r\n"
       "SUMMARY:Weekly sync\r\nORGANIZER;CN=\"Boss, The\":mailto:boss@example.org\r\n"
       "ATTENDEE;RSVP=TRUE:mailto:me@example.org\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
       {"Me", "me@example.org"}, InviteResponse::Accepted, "2025-03-07T09:30:00Z", true},
      {"Berlin winter, folded",
       "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:w@x\r\nDTSTART;TZID=Europe/Berlin:2025\r\n 0110T100000\r\n"
       "SUMMARY:Caf\xC3\xA9 \\, Kuchen\\; und \\\\ mehr\\nzweite Zeile\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
       {"J\xC3\xBCrgen \"J\" M\xC3\xBCller; Chef: IT", "j@x"}, InviteResponse::Tentative, "2025-01-10T09:00:00Z",
       true},
      {"Berlin summer", "BEGIN:VEVENT\r\nUID:s@x\r\nDTSTART;TZID=\"Europe/Berlin\":20250710T100000\r\nEND:VEVENT\r\n",
       {"Me", "me@x"}, InviteResponse::Declined, "2025-07-10T08:00:00Z", true},
      // That reader matches TZID only on an upper-case DTSTART; the copied line is ours all the same.
      {"lower-case line", "BEGIN:VEVENT\r\nUID:l@x\r\ndtstart;tzid=Europe/Berlin:20250710T100000\r\nEND:VEVENT\r\n",
       {"Me", "me@x"}, InviteResponse::Accepted, "local:2025-07-10T10:00:00", false},
      {"all day", "BEGIN:VEVENT\r\nUID:d@x\r\nDTSTART;VALUE=DATE:20250307\r\nDTEND;VALUE=DATE:20250308\r\nEND:VEVENT\r\n",
       {"Me", "me@x"}, InviteResponse::Accepted, "date:2025-03-07", false},
      {"unknown zone",
       "BEGIN:VEVENT\r\nUID:u@x\r\nDTSTART;TZID=Mars/Olympus_Mons:20250110T100000\r\nEND:VEVENT\r\n",
       {"Me", "me@x"}, InviteResponse::Declined, "local:2025-01-10T10:00:00", false},
      // A zone only the calendar defines, an alarm with a SUMMARY of its own, and a summary
      // that must be folded: the reply carries the zone, one SUMMARY and lines of 75 octets.
      {"own zone, alarm, long summary",
       "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nBEGIN:VTIMEZONE\r\nTZID:Quillmarch Plus Zone\r\nBEGIN:STANDARD\r\n"
       "DTSTART:16010101T030000\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nRRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=10\r\n"
       "END:STANDARD\r\nBEGIN:DAYLIGHT\r\nDTSTART:16010101T020000\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\n"
       "RRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=3\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\nBEGIN:VEVENT\r\nUID:z@x\r\n"
       "DTSTART;TZID=Quillmarch Plus Zone:20250710T100000\r\nSUMMARY:" +
           [] {
             // One round is 10 octets, as "é" takes two and "€" three, so the summary has 300 and
             // needs several folds. None of them may cut a character in two.
             std::string s;
             for (int i = 0; i < 30; ++i) s += "Caf\xC3\xA9 \xE2\x82\xAC ";
             return s;
           }() +
           "\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\nSUMMARY:Reminder\r\nDESCRIPTION:Reminder\r\nTRIGGER:-PT15M\r\n"
           "END:VALARM\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
       {"Me", "me@x"}, InviteResponse::Accepted, "2025-07-10T08:00:00Z", true},
      {"long summary, hostile name",
       "BEGIN:VEVENT\r\nUID:h@x\r\nDTSTART:20250307T093000Z\r\nSUMMARY:" + std::string(300, 'x') +
           "\r\nEND:VEVENT\r\n",
       {"Eve\r\nATTENDEE;PARTSTAT=ACCEPTED:mailto:boss@x", "eve@x"}, InviteResponse::Declined,
       "2025-03-07T09:30:00Z", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The zone given here is UTC, so the Berlin rows can reach their expected instants only
    // through the TZID of the event: 10:00 is 09:00Z in January and 08:00Z in July.
    const auto invite = parse_invite_in_zone(c.invite, utc_zone());
    ASSERT_TRUE(invite);
    // The zone text travels along with the event text: a reader can resolve a TZID that only the
    // calendar defines only if the reply carries that definition too.
    const auto read =
        read_with_python(build_invite_reply(invite->event_text, c.response, c.replier, stamp, invite->zone_text));
    ASSERT_TRUE(read) << read.error();
    const json& r = *read;
    EXPECT_EQ(r["errors"], json::array());
    EXPECT_TRUE(r["crlf_only"]);
    EXPECT_LE(r["max_octets"].get<std::size_t>(), ics_fold_octets);
    EXPECT_EQ(r["method"], "REPLY");
    EXPECT_EQ(r["events"], 1);
    const json& event = r["event"];
    EXPECT_EQ(event["UID"], invite->uid);
    EXPECT_EQ(event["DTSTART"], c.dtstart);
    // The rows with false are those where the reader reports a "local:" or "date:" value, which
    // can't equal the UTC time formatted from our instant.
    if (c.same_as_ours) {
      EXPECT_EQ(event["DTSTART"], format_rfc3339(invite->start));
    }
    EXPECT_EQ(event["DTSTAMP"], "2025-03-07T09:30:00Z");
    // Not every invitation has a summary. The key is asked for first because nlohmann's const
    // operator[] requires it to exist.
    if (event.contains("SUMMARY")) {
      EXPECT_EQ(event["SUMMARY"], invite->summary);
    }
    // The hostile name holds a line break followed by a whole ATTENDEE line. If the break got into
    // the reply as it is, a second attendee would be read here.
    ASSERT_EQ(event["ATTENDEE"].size(), 1u);
    const json& attendee = event["ATTENDEE"][0];
    EXPECT_EQ(attendee["PARTSTAT"], invite_partstat(c.response));
    EXPECT_EQ(attendee["value"], "mailto:" + c.replier.address);
    std::string name = c.replier.name;
    // RFC 5545 allows no double quote inside a quoted parameter value, so the expected name is
    // compared without its quotes. Its line breaks are settled by single_line_text.
    std::erase(name, '"');
    EXPECT_EQ(attendee["CN"], single_line_text(name));
  }
}

TEST(IcsInterop, FoldedEscapedLinesReadBack) {
  std::string summary;
  // Characters of two, three and four octets are mixed with each sign that needs a backslash. A
  // round is 15 octets, 18 once escaped, so the folds fall at changing places in the pattern.
  for (int i = 0; i < 40; ++i) summary += "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80, a;b\\";
  // (That reader turns an escaped backslash before "n" into a line break, so none here.)
  const std::string description = "first line\nsecond, with comma\r\nthird; a back\\slash";
  // With "LOCATION:" in front the line has 159 octets, which gives lines of 75, 75 and 11 octets,
  // the blank at the start of a continued line included.
  const std::string location(150, 'L');
  std::string text;
  for (std::string_view line : {"BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//Quillmarch//Mail//EN",
                                "METHOD:PUBLISH", "BEGIN:VEVENT", "UID:fold@x"})
    append_folded_ics_line(text, line);
  append_folded_ics_line(text, "DTSTAMP:" + ics_utc_stamp(stamp));
  append_folded_ics_line(text, "DTSTART:" + ics_utc_stamp(stamp));
  // The text is escaped before the line is folded. The other way round, the added backslashes
  // would make lines too long and the fold's own line breaks would be escaped.
  append_folded_ics_line(text, "SUMMARY:" + ics_escape_text(summary));
  append_folded_ics_line(text, "LOCATION:" + ics_escape_text(location));
  append_folded_ics_line(text, "DESCRIPTION:" + ics_escape_text(description));
  append_folded_ics_line(text, "END:VEVENT");
  append_folded_ics_line(text, "END:VCALENDAR");

  const auto read = read_with_python(text);
  ASSERT_TRUE(read) << read.error();
  const json& r = *read;
  EXPECT_EQ(r["errors"], json::array());
  EXPECT_TRUE(r["crlf_only"]);
  EXPECT_LE(r["max_octets"].get<std::size_t>(), ics_fold_octets);
  EXPECT_EQ(r["event"]["SUMMARY"], summary);
  EXPECT_EQ(r["event"]["LOCATION"], location);
  // The CRLF in the description comes back as a single line feed, because the escaping writes one
  // "\n" for the pair.
  EXPECT_EQ(r["event"]["DESCRIPTION"], "first line\nsecond, with comma\nthird; a back\\slash");
  EXPECT_EQ(r["event"]["DTSTART"], "2025-03-07T09:30:00Z");
}

TEST(IcsInterop, ExportedEventsReadBack) {
  const Instant start{1741339800, 0};  // 2025-03-07T09:30:00Z
  DetectedItem base;
  base.source = Source{"A1", "M1", "T-1", stamp, "Ann", DetectionOrigin::rules};
  base.start = start;

  std::string long_title;
  for (int i = 0; i < 30; ++i) long_title += "Caf\xC3\xA9 \xE2\x82\xAC\xF0\x9F\x98\x80, a;b ";
  DetectedItem flight = base;
  flight.id = "flight|LH1|2025-03-07|@A1";
  flight.kind = DetectedKind::flight;
  flight.title = long_title;
  flight.end = Instant{1741350600, 0};
  flight.travel = Travel{"LH1", "LH", Place{"Frankfurt", "FRA"}, Place{"Lisbon", "LIS"}, "ABC", "12A"};

  DetectedItem stay = base;
  stay.id = "stay|ADLON|@A1";
  stay.kind = DetectedKind::stay;
  stay.title = "Hotel";
  stay.isAllDay = true;
  stay.start = Instant{1741300200, 0};  // 2025-03-06T22:30:00Z: the 7th at GMT+05:30
  // 2025-03-08T22:13:20Z, already the 9th at GMT+05:30. Dates taken in UTC would give the 6th and
  // the 8th, so this stay shows whether the item's own zone is used.
  stay.end = Instant{1741472000, 0};
  stay.timeZone = "GMT+05:30";
  stay.location = "Unter den Linden 77, Berlin";

  DetectedItem hostile = base;
  hostile.id = "task|x|-|T-1|@A1";
  hostile.kind = DetectedKind::task;
  // The two control characters become one blank, which with the blank after them gives "Pay  now".
  // The CRLF must stay a line break inside the summary and not start an ATTENDEE line.
  hostile.title = "Pay\x01\x1b now\r\nATTENDEE:mailto:boss@x";
  hostile.notes = "a\\nb";

  Invite invite;
  invite.uid = "040000008200E00074C5B7101A82E008";
  invite.summary = "Review";
  invite.start = start;
  // No end is set. DTEND is exclusive for whole days, so an event on the 7th is expected to end on
  // the 8th.
  invite.all_day = true;
  invite.organizer = InvitePerson{"Boss, The", "boss@example.org"};

  struct Case {
    const char* name;
    CalendarEntry entry;
    // For detected items the UID comes from the id: the closing "|@A1" is dropped and each other
    // "|" becomes "-", so "task|x|-|T-1|@A1" gives "task-x---T-1". An invitation keeps the UID it
    // came with.
    std::string uid, summary, dtstart;
    std::optional<std::string> dtend;
  } cases[] = {
      {"timed, long folded summary", calendar_entry_from_item(flight, stamp), "flight-LH1-2025-03-07@quillmarch.app",
       long_title, "2025-03-07T09:30:00Z", "2025-03-07T12:30:00Z"},
      {"all day in a fixed offset", calendar_entry_from_item(stay, stamp), "stay-ADLON@quillmarch.app", "Hotel",
       "date:2025-03-07", "date:2025-03-09"},
      {"hostile texts", calendar_entry_from_item(hostile, stamp), "task-x---T-1@quillmarch.app",
       "Pay  now\nATTENDEE:mailto:boss@x", "2025-03-07T09:30:00Z", std::nullopt},
      {"invitation", calendar_entry_from_invite(invite, "T-1"), invite.uid, "Review", "date:2025-03-07",
       "date:2025-03-08"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_with_python(export_detected_ics(c.entry, stamp));
    ASSERT_TRUE(read) << read.error();
    const json& r = *read;
    EXPECT_EQ(r["errors"], json::array());
    EXPECT_TRUE(r["crlf_only"]);
    EXPECT_LE(r["max_octets"].get<std::size_t>(), ics_fold_octets);
    EXPECT_EQ(r["method"], "PUBLISH");
    EXPECT_EQ(r["events"], 1);
    const json& event = r["event"];
    EXPECT_EQ(event["UID"], c.uid);
    EXPECT_EQ(event["SUMMARY"], c.summary);
    EXPECT_EQ(event["DTSTAMP"], "2025-03-07T09:30:00Z");
    EXPECT_EQ(event["DTSTART"], c.dtstart);
    if (c.dtend) {
      EXPECT_EQ(event["DTEND"], *c.dtend);
    } else {
      // An item without an end must get no DTEND at all, not one equal to its start.
      EXPECT_FALSE(event.contains("DTEND"));
    }
    // The cases all belong to thread "T-1", whose hyphen is percent-encoded in the link.
    EXPECT_EQ(event["URL"], "quillmarch://thread?id=T%2D1");
    if (!c.entry.description.empty()) {
      EXPECT_EQ(event["DESCRIPTION"].get<std::string>().find('\x01'), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace qm::core
