/*
 * Checks how detected items and invitations become calendar entries and how those entries become
 * calendar text. The tests run in two stages: a record is turned into an entry whose fields are
 * compared directly, or the entry goes on through the export and the resulting lines are compared.
 * A shared base item, start and stamp keep the expected strings fixed, and each test changes only
 * the fields it is about. The expected dates of the all-day cases also depend on the computer's
 * zone wherever a zone name is not accepted.
 */
#include <gtest/gtest.h>

#include "core/detected.hpp"
#include "core/strings.hpp"

namespace qm::core {
namespace {

// Plays three parts: the date of the source message, the fallback for a missing start, and the
// DTSTAMP of the exported event.
const Instant stamp = *parse_rfc3339("2025-03-01T12:00:00Z");
const Instant start = *parse_rfc3339("2025-03-07T09:30:00Z");

// The id and title stay the same for every kind, so a test that looks at the UID or the title has
// to set its own. There is no end, location or zone until a test adds one.
DetectedItem item(DetectedKind kind) {
  DetectedItem i;
  i.id = "task|call back|2025-03-07|T-1|@A1";
  i.kind = kind;
  i.title = "Call back";
  i.start = start;
  i.source = Source{"A1", "M1", "T-1", stamp, "Ann", DetectionOrigin::rules};
  return i;
}

// The event's lines between BEGIN:VEVENT and END:VEVENT, unfolded.
std::vector<std::string> event_lines(const std::string& text) {
  std::vector<std::string> lines;
  bool inside = false;
  for (const std::string& line : unfold_ics_lines(text)) {
    // The end is tested before the push and the beginning after it, which keeps both marker lines
    // out of the result. Index 0 is therefore the UID line.
    if (line == "END:VEVENT") inside = false;
    if (inside) lines.push_back(line);
    if (line == "BEGIN:VEVENT") inside = true;
  }
  return lines;
}

TEST(CalendarEntry, FromItems) {
  DetectedItem task = item(DetectedKind::task);
  // Without a start the fallback serves as both start and end, and noEnd marks the end as not to
  // be written.
  task.start.reset();
  const CalendarEntry t = calendar_entry_from_item(task, stamp);
  EXPECT_EQ(t.start, stamp);
  EXPECT_EQ(t.end, stamp);
  EXPECT_TRUE(t.noEnd);
  EXPECT_EQ(t.description, "From Ann");
  EXPECT_EQ(t.sourceLine, "From Ann");
  EXPECT_EQ(t.link, "quillmarch://thread?id=T%2D1");
  EXPECT_EQ(t.id, task.id);

  DetectedItem flight = item(DetectedKind::flight);
  flight.travel = Travel{"LH1", "LH", Place{"Frankfurt", "FRA"}, Place{"Lisbon"}, std::nullopt, "12A"};
  flight.videoLink = "https://v.example";
  flight.timeZone = "Europe/Berlin";
  const CalendarEntry f = calendar_entry_from_item(flight, stamp);
  // A timed item without an end gets one hour.
  EXPECT_EQ(f.end, *add_seconds(start, 3600));
  EXPECT_FALSE(f.noEnd);
  // With no location of its own, the flight takes its place of departure, code included.
  EXPECT_EQ(f.location, "Frankfurt (FRA)");
  EXPECT_EQ(f.description, "Frankfurt (FRA) \u2192 Lisbon\nSeat 12A\nVideo call\nhttps://v.example\nFrom Ann");
  EXPECT_EQ(f.timeZone, "Europe/Berlin");

  DetectedItem parcel = item(DetectedKind::delivery);
  parcel.delivery = Delivery{"DHL", std::nullopt, std::nullopt, std::nullopt, DeliveryStatus::shipped, "Shoes"};
  parcel.location = "Locker 5";
  // The end 100 seconds later must be ignored: a delivery is a point in time, so its entry ends
  // where it starts. The title comes from the delivered item, not from the record's own title.
  parcel.end = *add_seconds(start, 100);
  const CalendarEntry p = calendar_entry_from_item(parcel, stamp);
  EXPECT_EQ(p.title, "Shoes arrives");
  EXPECT_EQ(p.end, start);
  EXPECT_EQ(p.location, "Locker 5");

  DetectedItem day = item(DetectedKind::stay);
  day.isAllDay = true;
  // The entry keeps end equal to start here; the following day appears only at export, as the
  // all-day rows of StartAndEndLines show.
  EXPECT_EQ(calendar_entry_from_item(day, stamp).end, start);
}

TEST(CalendarEntry, FromInvitations) {
  Invite invite;
  invite.uid = "040000008200E00074C5B7101A82E008";
  invite.summary = "Plan";
  invite.location = "Room 1";
  invite.start = start;
  invite.organizer = InvitePerson{"Boss", "boss@example.org"};
  const CalendarEntry e = calendar_entry_from_invite(invite, "T 1");
  EXPECT_EQ(e.id, "meeting|uid:040000008200E00074C5B7101A82E008");
  EXPECT_EQ(e.description, "Invitation from Boss <boss@example.org>");
  EXPECT_EQ(e.sourceLine, "Invitation from Boss");
  EXPECT_EQ(e.end, *add_seconds(start, 3600));
  EXPECT_EQ(e.link, "quillmarch://thread?id=T%201");
  EXPECT_FALSE(e.timeZone || e.noEnd);

  invite.organizer.reset();
  invite.all_day = true;
  invite.location.reset();
  const CalendarEntry d = calendar_entry_from_invite(invite, std::nullopt);
  EXPECT_EQ(d.description, "");
  EXPECT_EQ(d.sourceLine, "Invitation");
  EXPECT_EQ(d.location, "");
  // Unlike an all-day item, an all-day invitation without an end already carries the next day
  // (86400 seconds later) in its entry.
  EXPECT_EQ(d.end, *add_seconds(start, 86400));
  EXPECT_FALSE(d.link);
  // The "meeting|uid:" prefix is cut off again and no domain is added, so the event keeps the UID
  // the invitation came with.
  EXPECT_EQ(event_lines(export_detected_ics(d, stamp))[0], "UID:040000008200E00074C5B7101A82E008");
}

TEST(CalendarExport, WholeFileOfATimedItem) {
  DetectedItem meeting = item(DetectedKind::meeting);
  // Each replaced character gives its own "-", so ", " and "; " become "--", while the account
  // part "|@A1" does not reach the UID.
  meeting.id = "meeting|plan, review; go|2025-03-07T09:30|@A1";
  meeting.title = "Plan, review; a\\b";
  meeting.end = *add_seconds(start, 1800);
  // A bare LF and a CR LF must both come out as one escaped "\n".
  meeting.notes = "line one\nline two\r\nline three";
  EXPECT_EQ(export_detected_ics(calendar_entry_from_item(meeting, stamp), stamp),
            "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Quillmarch//Mail//EN\r\nCALSCALE:GREGORIAN\r\n"
            "METHOD:PUBLISH\r\nBEGIN:VEVENT\r\nUID:meeting-plan--review--go-2025-03-07T09-30@quillmarch.app\r\n"
            "DTSTAMP:20250301T120000Z\r\nDTSTART:20250307T093000Z\r\nDTEND:20250307T100000Z\r\n"
            "SUMMARY:Plan\\, review\\; a\\\\b\r\n"
            "DESCRIPTION:line one\\nline two\\nline three\\nFrom Ann\r\n"
            "URL:quillmarch://thread?id=T%2D1\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
}

TEST(CalendarExport, StartAndEndLines) {
  const auto at = [](const char* text) { return *parse_rfc3339(text); };
  struct Case {
    const char* name;
    DetectedKind kind;
    bool all_day;
    std::optional<Instant> start;
    std::optional<Instant> end;
    std::optional<std::string> zone;
    // The expected DTSTART and DTEND lines in file order; a single entry means that no DTEND may
    // be written.
    std::vector<std::string> lines;
  };
  // An all-day DTEND is the first day after the event, so 7 to 7 March gives the 8th, as does an
  // end before the start, while an end on the 10th stays. The instants lie near midnight so that
  // the offset decides the date: 19:00 UTC at +05:30 is 00:30 on the 7th, and 01:00 UTC at -2 is
  // 23:00 on the 6th. In the fallback rows 23:30 UTC stays on the 6th, whereas an accepted "+5"
  // would give 04:30 on the 7th.
  const Case cases[] = {
      {"task without a start", DetectedKind::task, false, std::nullopt, std::nullopt, {}, {"DTSTART:20250301T120000Z"}},
      {"timed, end equals start", DetectedKind::meeting, false, start, start, {}, {"DTSTART:20250307T093000Z"}},
      {"timed, end before start",
       DetectedKind::meeting,
       false,
       start,
       at("2025-03-07T08:00:00Z"),
       {},
       {"DTSTART:20250307T093000Z"}},
      {"all day, 7 to 7 March",
       DetectedKind::stay,
       true,
       at("2025-03-07T00:00:00Z"),
       at("2025-03-07T00:00:00Z"),
       "UTC",
       {"DTSTART;VALUE=DATE:20250307", "DTEND;VALUE=DATE:20250308"}},
      {"all day over three nights",
       DetectedKind::stay,
       true,
       at("2025-03-07T00:00:00Z"),
       at("2025-03-10T00:00:00Z"),
       "UTC",
       {"DTSTART;VALUE=DATE:20250307", "DTEND;VALUE=DATE:20250310"}},
      {"all day, end before start",
       DetectedKind::stay,
       true,
       at("2025-03-07T00:00:00Z"),
       at("2025-03-01T00:00:00Z"),
       "UTC",
       {"DTSTART;VALUE=DATE:20250307", "DTEND;VALUE=DATE:20250308"}},
      {"all-day task: no end",
       DetectedKind::task,
       true,
       at("2025-03-07T00:00:00Z"),
       std::nullopt,
       "UTC",
       {"DTSTART;VALUE=DATE:20250307"}},
      {"GMT+05:30",
       DetectedKind::stay,
       true,
       at("2025-03-06T19:00:00Z"),
       std::nullopt,
       "GMT+05:30",
       {"DTSTART;VALUE=DATE:20250307", "DTEND;VALUE=DATE:20250308"}},
      {"UTC-2",
       DetectedKind::stay,
       true,
       at("2025-03-07T01:00:00Z"),
       std::nullopt,
       "UTC-2",
       {"DTSTART;VALUE=DATE:20250306", "DTEND;VALUE=DATE:20250307"}},
      {"GMT-0130",
       DetectedKind::stay,
       true,
       at("2025-03-07T01:00:00Z"),
       std::nullopt,
       "GMT-0130",
       {"DTSTART;VALUE=DATE:20250306", "DTEND;VALUE=DATE:20250307"}},
      {"a zone of the database",
       DetectedKind::stay,
       true,
       at("2025-03-06T23:30:00Z"),
       std::nullopt,
       "Europe/Berlin",
       {"DTSTART;VALUE=DATE:20250307", "DTEND;VALUE=DATE:20250308"}},
      // These fall back to the computer's zone: the tests run with TZ=UTC.
      {"UTC+19",
       DetectedKind::stay,
       true,
       at("2025-03-06T23:30:00Z"),
       std::nullopt,
       "UTC+19",
       {"DTSTART;VALUE=DATE:20250306", "DTEND;VALUE=DATE:20250307"}},
      {"GMT+123456",
       DetectedKind::stay,
       true,
       at("2025-03-06T23:30:00Z"),
       std::nullopt,
       "GMT+123456",
       {"DTSTART;VALUE=DATE:20250306", "DTEND;VALUE=DATE:20250307"}},
      {"GMT+0560",
       DetectedKind::stay,
       true,
       at("2025-03-06T23:30:00Z"),
       std::nullopt,
       "GMT+0560",
       {"DTSTART;VALUE=DATE:20250306", "DTEND;VALUE=DATE:20250307"}},
      {"gmt+5, lower case",
       DetectedKind::stay,
       true,
       at("2025-03-06T23:30:00Z"),
       std::nullopt,
       "gmt+5",
       {"DTSTART;VALUE=DATE:20250306", "DTEND;VALUE=DATE:20250307"}},
      {"no such zone",
       DetectedKind::stay,
       true,
       at("2025-03-06T23:30:00Z"),
       std::nullopt,
       "Mars/Olympus",
       {"DTSTART;VALUE=DATE:20250306", "DTEND;VALUE=DATE:20250307"}},
  };
  for (const Case& c : cases) {
    DetectedItem i = item(c.kind);
    i.isAllDay = c.all_day;
    i.start = c.start;
    i.end = c.end;
    i.timeZone = c.zone;
    const auto lines = event_lines(export_detected_ics(calendar_entry_from_item(i, stamp), stamp));
    std::vector<std::string> times;
    for (const std::string& line : lines)
      if (line.starts_with("DTSTART") || line.starts_with("DTEND")) times.push_back(line);
    // Comparing whole lists also catches a surplus or missing DTEND; the name tells which row
    // failed.
    EXPECT_EQ(times, c.lines) << c.name;
  }
}

TEST(CalendarExport, LongAndHostileTextsStayValidLines) {
  DetectedItem i = item(DetectedKind::task);
  i.title = std::string(200, 'x');
  const std::string text = export_detected_ics(calendar_entry_from_item(i, stamp), stamp);
  const std::size_t at = text.find("SUMMARY:");
  ASSERT_NE(at, std::string::npos);
  // Cut just before the CR LF ahead of URL, so the piece holds the folded summary and the
  // description, and its last line has no line end.
  const std::string folded = text.substr(at, text.find("\r\nURL:") - at);
  std::vector<std::size_t> lengths;
  for (std::size_t from = 0;;) {
    const std::size_t end = folded.find("\r\n", from);
    lengths.push_back((end == std::string::npos ? folded.size() : end) - from);
    if (end == std::string::npos) break;
    from = end + 2;
  }
  // A continuation line starts with a blank that counts towards the 75, leaving 74 for text: 75 +
  // 74 + 59 = 208, and the 59 become 60 with their blank. "DESCRIPTION:From Ann" has 20 octets.
  EXPECT_EQ(lengths, (std::vector<std::size_t>{75, 75, 60, 20}));  // SUMMARY's 208 octets, then the description

  i.title = "Caf\xC3\xA9 \x01\x1b[31m bell\x07 \xff";
  // The line break in the name must not start a property of its own; it has to stay inside the
  // description as an escaped "\n".
  i.source.sender = "Eve\r\nATTENDEE:mailto:boss@x";
  const std::string hostile = export_detected_ics(calendar_entry_from_item(i, stamp), stamp);
  const auto lines = event_lines(hostile);
  // Index 3 because a task has no DTEND: UID, DTSTAMP and DTSTART come first. The adjacent \x01
  // and \x1b give one blank beside the title's own, and the invalid byte \xff becomes U+FFFD.
  EXPECT_EQ(lines[3], "SUMMARY:Caf\xC3\xA9  [31m bell  \xEF\xBF\xBD");
  EXPECT_EQ(lines[4], "DESCRIPTION:From Eve\\nATTENDEE:mailto:boss@x");
  // The cast matters where char is signed: the bytes of "é" would be negative and fail the
  // comparison.
  for (char c : hostile) EXPECT_TRUE(c == '\r' || c == '\n' || static_cast<unsigned char>(c) >= 0x20);
}

TEST(CalendarExport, UidsAndLinks) {
  DetectedItem i = item(DetectedKind::meeting);
  i.id = "meeting|uid:abc,1;x@example.org|@A1";  // an item from an invitation, of account A1
  const auto lines = event_lines(export_detected_ics(calendar_entry_from_item(i, stamp), stamp));
  // An invitation's UID keeps its characters, with comma and semicolon escaped as in other text,
  // instead of having them turned into "-".
  EXPECT_EQ(lines[0], "UID:abc\\,1\\;x@example.org");
  i.id = "flight|LH 1|2025-03-07";
  EXPECT_EQ(event_lines(export_detected_ics(calendar_entry_from_item(i, stamp), stamp))[0],
            "UID:flight-LH-1-2025-03-07@quillmarch.app");
  EXPECT_EQ(thread_link("AB-12-cd"), "quillmarch://thread?id=AB%2D12%2Dcd");
  // Encoding works on bytes, so the two UTF-8 bytes of "é" become two separate groups, with
  // upper-case hex digits.
  EXPECT_EQ(thread_link("a/b?c=d&\xC3\xA9"), "quillmarch://thread?id=a%2Fb%3Fc%3Dd%26%C3%A9");
}

}  // namespace
}  // namespace qm::core
