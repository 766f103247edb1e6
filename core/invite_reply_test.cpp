/*
 * Checks the calendar text, subject and body that answer an invitation. Some tests hand event
 * lines straight to build_invite_reply; others first run a calendar through parse_invite_in_zone,
 * so that reader and writer are checked as a pair, with the event and zone lines passing from one
 * to the other. Where the exact layout matters the whole reply is compared. Elsewhere
 * expect_folded checks the physical lines, and copied_lines or unfold_ics_lines undoes the folding
 * so that the content can be compared.
 */
#include <gtest/gtest.h>

#include "core/invite.hpp"

#include <algorithm>

#include "core/strings.hpp"

namespace qm::core {
namespace {

// Passed as the reply's time throughout these tests, so each full expected reply holds
// DTSTAMP:20250307T093000Z. A change of the value has to be carried into those texts.
const Instant stamp{1741339800, 0};  // 2025-03-07T09:30:00Z

TEST(InviteReply, CopiesTheEventsOwnLinesInOrder) {
  const std::string event_text =
      "BEGIN:VEVENT\r\n"
      "ORGANIZER;CN=Boss:mailto:boss@x\r\n"
      "dtstart;tzid=Europe/Berlin:20250110T100000\r\n"
      "DTEND;TZID=Europe/Berlin:20250110T110000\r\n"
      "SUMMARY:Plan\\, review\r\n"
      "DESCRIPTION:not copied\r\n"
      "UID:u-1\r\n"
      "RECURRENCE-ID;TZID=Europe/Berlin:20250110T100000\r\n"
      "SEQUENCE:2\r\n"
      "ATTENDEE;RSVP=TRUE:mailto:me@x\r\n"
      "DTSTAMP:20250101T000000Z\r\n"
      "UIDX:not copied either\r\n"
      "SUMMARY:a second summary is not the event's\r\n"
      "END:VEVENT";
  // The copied lines keep the event's order and spelling, even the lower-case dtstart. The old
  // DTSTAMP and ATTENDEE lines give way to new ones at the end. UIDX shows that a name must match
  // as a whole, not by its beginning.
  EXPECT_EQ(build_invite_reply(event_text, InviteResponse::Accepted, {"Me", "me@x"}, stamp),
            "BEGIN:VCALENDAR\r\n"
            "PRODID:-//Quillmarch//Mail//EN\r\n"
            "VERSION:2.0\r\n"
            "METHOD:REPLY\r\n"
            "BEGIN:VEVENT\r\n"
            "ORGANIZER;CN=Boss:mailto:boss@x\r\n"
            "dtstart;tzid=Europe/Berlin:20250110T100000\r\n"
            "DTEND;TZID=Europe/Berlin:20250110T110000\r\n"
            "SUMMARY:Plan\\, review\r\n"
            "UID:u-1\r\n"
            "RECURRENCE-ID;TZID=Europe/Berlin:20250110T100000\r\n"
            "SEQUENCE:2\r\n"
            "DTSTAMP:20250307T093000Z\r\n"
            "ATTENDEE;PARTSTAT=ACCEPTED;CN=\"Me\":mailto:me@x\r\n"
            "END:VEVENT\r\n"
            "END:VCALENDAR\r\n");
}

TEST(InviteReply, FromAnInvitationAsRead) {
  // A folded line is read whole and written folded again at 75 octets.
  const std::string long_summary(120, 's');
  // The sender's fold comes after 60 of the 120 letters and the reply's must come after 67, so a
  // fold carried over from the input would fail the comparison.
  const auto invite = parse_invite_in_zone(
      "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:u\r\nSUMMARY:" + long_summary.substr(0, 60) + "\r\n " +
          long_summary.substr(60) + "\r\nDTSTART:20250307\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
      utc_zone());
  ASSERT_TRUE(invite);
  // "SUMMARY:" is 8 octets, so 67 letters fill the first line to 75 and the other 53 follow the
  // fold's blank. The quotes inside the name are dropped, because CN is written as a quoted string
  // that a quote would end early. The address keeps its case.
  EXPECT_EQ(build_invite_reply(invite->event_text, InviteResponse::Declined, {"Ann \"The\" Lee", "Ann@X.org"}, stamp),
            "BEGIN:VCALENDAR\r\nPRODID:-//Quillmarch//Mail//EN\r\nVERSION:2.0\r\nMETHOD:REPLY\r\nBEGIN:VEVENT\r\n"
            "UID:u\r\nSUMMARY:" +
                long_summary.substr(0, 67) + "\r\n " + long_summary.substr(67) +
                "\r\nDTSTART:20250307\r\nDTSTAMP:20250307T093000Z\r\n"
                "ATTENDEE;PARTSTAT=DECLINED;CN=\"Ann The Lee\":mailto:Ann@X.org\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
}

// Every physical line of `reply` holds at most 75 octets and ends with CR LF, and no fold
// falls inside a character (a continuation line never starts with a UTF-8 continuation byte).
void expect_folded(const std::string& reply) {
  // ASSERT needs a function returning void, and it leaves just this helper, not the test that
  // called it.
  std::size_t start = 0;
  while (start < reply.size()) {
    const std::size_t end = reply.find("\r\n", start);
    ASSERT_NE(end, std::string::npos) << "the reply doesn't end with CR LF";
    const std::string_view line(reply.data() + start, end - start);
    // The size includes a continuation line's leading blank, so such a line carries at most 74
    // octets of content.
    EXPECT_LE(line.size(), ics_fold_octets) << line;
    // The search for CR LF runs past a lone CR or LF, which would then sit inside the line.
    EXPECT_EQ(line.find_first_of("\r\n"), std::string_view::npos) << line;
    if (line.starts_with(' ')) {
      ASSERT_GT(line.size(), 1u) << "an empty continuation";
      // Continuation bytes have the bit form 10xxxxxx, which the mask 0xC0 reduces to 0x80. A euro
      // sign (E2 82 AC) cut after its first octet would put 0x82 here, and 0x82 & 0xC0 is 0x80.
      EXPECT_NE(static_cast<unsigned char>(line[1]) & 0xC0, 0x80) << "a fold inside a character: " << line;
    }
    start = end + 2;
  }
}

// The reply's lines as a calendar reader unfolds them, from after METHOD:REPLY up to DTSTAMP.
std::vector<std::string> copied_lines(const std::string& reply) {
  const auto lines = unfold_ics_lines(reply);
  const auto from = std::find(lines.begin(), lines.end(), "METHOD:REPLY");
  const auto to = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("DTSTAMP:"); });
  // Without both marks in this order the range below would be invalid. The empty list returned
  // instead fails the comparison, as each case expects at least BEGIN:VEVENT.
  if (from == lines.end() || to == lines.end() || to < from) return {};
  return {from + 1, to};
}

TEST(InviteReply, OnlyTheEventsOwnLinesAndTheZonesTheyName) {
  const std::string zone =
      "BEGIN:VTIMEZONE\r\nTZID:W. Europe Standard Time\r\nBEGIN:STANDARD\r\nDTSTART:16010101T030000\r\n"
      "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nRRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=10\r\nEND:STANDARD\r\n"
      "BEGIN:DAYLIGHT\r\nDTSTART:16010101T020000\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\n"
      "RRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=3\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n";
  const std::vector<std::string> zone_lines = unfold_ics_lines(zone);
  const std::string other_zone =
      "BEGIN:VTIMEZONE\r\nTZID:Other\r\nBEGIN:STANDARD\r\nDTSTART:16010101T000000\r\nTZOFFSETFROM:+0300\r\n"
      "TZOFFSETTO:+0300\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
  const std::string alarm =
      "BEGIN:VALARM\r\nACTION:EMAIL\r\nSUMMARY:Reminder\r\nDESCRIPTION:Soon\r\nATTENDEE:mailto:me@x\r\n"
      "TRIGGER:-PT15M\r\nEND:VALARM\r\n";
  // `before` and `after` stand outside the event, on either side of it, since a zone definition
  // may come in both places.
  const auto calendar = [](const std::string& before, const std::string& event, const std::string& after = "") {
    return "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\n" + before + "BEGIN:VEVENT\r\n" + event + "END:VEVENT\r\n" + after +
           "END:VCALENDAR\r\n";
  };
  // `a` is taken by value, so appending to it leaves the shared zone lines as they are for the
  // next case.
  const auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<std::string> event_lines{"BEGIN:VEVENT", "UID:u", "SUMMARY:Review", "DTSTART:20250310T090000Z"};
  // DTSTART names the zone bare and DTEND in quotes. Both mean the same definition, which must
  // still be copied just once.
  const std::string timed = "UID:u\r\nSUMMARY:Review\r\nDTSTART;TZID=W. Europe Standard Time:20250310T090000\r\n"
                            "DTEND;TZID=\"W. Europe Standard Time\":20250310T100000\r\n";
  const std::vector<std::string> timed_lines{"BEGIN:VEVENT", "UID:u", "SUMMARY:Review",
                                             "DTSTART;TZID=W. Europe Standard Time:20250310T090000",
                                             "DTEND;TZID=\"W. Europe Standard Time\":20250310T100000"};
  // The broken zone has lost its END:DAYLIGHT, so its parts don't close properly and none of it is
  // copied. The event can still be read, since its TZID is also a Windows zone name.
  struct Case {
    const char* name;
    std::string calendar;
    std::vector<std::string> lines;  // from after METHOD:REPLY up to DTSTAMP
  } cases[] = {
      {"an alarm after the event's lines", calendar("", "UID:u\r\nSUMMARY:Review\r\nDTSTART:20250310T090000Z\r\n" + alarm),
       event_lines},
      {"an alarm before them", calendar("", alarm + "UID:u\r\nSUMMARY:Review\r\nDTSTART:20250310T090000Z\r\n"),
       event_lines},
      {"components inside components",
       calendar("", "UID:u\r\nBEGIN:X-OUTER\r\nSUMMARY:outer\r\nBEGIN:VALARM\r\nSUMMARY:inner\r\nEND:VALARM\r\n"
                    "ORGANIZER:mailto:x@x\r\nEND:X-OUTER\r\nSUMMARY:Review\r\nDTSTART:20250310T090000Z\r\n"),
       event_lines},
      {"the event's own second SUMMARY",
       calendar("", "UID:u\r\nSUMMARY:Review\r\nDTSTART:20250310T090000Z\r\nSUMMARY:again\r\nUID:v\r\n"), event_lines},
      {"an END without its BEGIN", calendar("", "UID:u\r\nEND:VALARM\r\nSUMMARY:Review\r\nDTSTART:20250310T090000Z\r\n"),
       event_lines},
      {"the zone a TZID names, once", calendar(other_zone + zone, timed), with(zone_lines, timed_lines)},
      {"a zone defined after the event", calendar("", timed, zone), with(zone_lines, timed_lines)},
      {"a zone the database knows, not defined",
       calendar(other_zone, "UID:u\r\nDTSTART;TZID=Europe/Berlin:20250310T090000\r\n"),
       {"BEGIN:VEVENT", "UID:u", "DTSTART;TZID=Europe/Berlin:20250310T090000"}},
      {"a broken zone is left out",
       calendar(replace_all(zone, "END:DAYLIGHT\r\n", ""), timed, other_zone), timed_lines},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto invite = parse_invite_in_zone(c.calendar, utc_zone());
    ASSERT_TRUE(invite);
    // The zone lines travel apart from the event's and have to be passed too; with the parameter's
    // empty default no definition would be copied.
    const std::string reply =
        build_invite_reply(invite->event_text, InviteResponse::Accepted, {"Me", "me@x"}, stamp, invite->zone_text);
    EXPECT_EQ(copied_lines(reply), c.lines) << reply;
    expect_folded(reply);
  }
}

TEST(InviteReply, LongLinesFoldAtCharacterBoundaries) {
  const std::string euro = "\xE2\x82\xAC", smile = "\xF0\x9F\x98\x80";
  // An emoji is four octets: after "SUMMARY:" 16 of them reach octet 72 and a 17th would end at
  // 76, so the fold must come at 72. The long name starts after 31 octets, its euro sign takes
  // octets 72 to 74, and one M completes the line.
  struct Case {
    const char* name;
    std::string summary;
    InvitePerson replier;
  } cases[] = {
      {"short lines stay whole", "Review", {"Me", "me@x"}},
      {"ASCII over three lines", std::string(200, 's'), {"Me", "me@x"}},
      // "SUMMARY:" and 66 letters fill 74 octets: the next euro sign would end at 77.
      {"a three-octet character at the 75th octet", std::string(66, 'a') + euro + euro, {"Me", "me@x"}},
      {"four-octet characters throughout", [&] {
         // Built in place by a lambda called at once, because std::string's fill constructor
         // repeats a single char, not a four-octet sequence.
         std::string s;
         for (int i = 0; i < 60; ++i) s += smile;
         return s;
       }(),
       {"Me", "me@x"}},
      {"a long name of the replier", "Review", {std::string(40, 'J') + euro + std::string(40, 'M'), "me@x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto invite = parse_invite_in_zone(
        "BEGIN:VEVENT\r\nUID:u\r\nSUMMARY:" + c.summary + "\r\nDTSTART:20250310T090000Z\r\nEND:VEVENT\r\n", utc_zone());
    ASSERT_TRUE(invite);
    const std::string reply = build_invite_reply(invite->event_text, InviteResponse::Declined, c.replier, stamp);
    expect_folded(reply);
    const auto lines = unfold_ics_lines(reply);
    // The whole line has to come back from unfolding, so an octet lost, added or moved at a fold
    // is noticed.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "SUMMARY:" + c.summary), lines.end()) << reply;
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "ATTENDEE;PARTSTAT=DECLINED;CN=\"" + c.replier.name + "\":mailto:" + c.replier.address),
              lines.end())
        << reply;
  }
}

TEST(InviteReply, NothingFromOutsideSplitsALine) {
  // A lone CR or other control in a copied line, or in the replier's name or address,
  // would let some readers see an ATTENDEE line of the sender's making.
  const std::string event_text =
      "BEGIN:VEVENT\r\nSUMMARY:x\rATTENDEE;PARTSTAT=ACCEPTED:mailto:boss@x\r\nUID:a\x0B" "b\r\nEND:VEVENT";
  // A run of control characters becomes one blank: the CR LF in the name turns "Me\r\nX-EVIL:1"
  // into "Me X-EVIL:1".
  const std::string reply =
      build_invite_reply(event_text, InviteResponse::Tentative, {"Me\r\nX-EVIL:1", "me@x\rEND:VEVENT"}, stamp);
  // The planted words stay as plain text within SUMMARY, CN and the address. What counts is that
  // none of them starts a line.
  EXPECT_EQ(reply,
            "BEGIN:VCALENDAR\r\nPRODID:-//Quillmarch//Mail//EN\r\nVERSION:2.0\r\nMETHOD:REPLY\r\nBEGIN:VEVENT\r\n"
            "SUMMARY:x ATTENDEE;PARTSTAT=ACCEPTED:mailto:boss@x\r\nUID:a b\r\nDTSTAMP:20250307T093000Z\r\n"
            "ATTENDEE;PARTSTAT=TENTATIVE;CN=\"Me X-EVIL:1\":mailto:me@x END:VEVENT\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
}

TEST(InviteReply, ResponsesSubjectsAndBodies) {
  struct Case {
    InviteResponse response;
    std::string_view partstat, subject, body;
  } cases[] = {
      {InviteResponse::Accepted, "ACCEPTED", "Accepted: Review", "Ann accepted this invitation."},
      {InviteResponse::Tentative, "TENTATIVE", "Tentatively accepted: Review", "Ann tentatively accepted this invitation."},
      {InviteResponse::Declined, "DECLINED", "Declined: Review", "Ann declined this invitation."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(invite_partstat(c.response), c.partstat);
    EXPECT_EQ(invite_reply_subject(c.response, "Review"), c.subject);
    EXPECT_EQ(invite_reply_body(c.response, "Ann"), c.body);
    // With no event text there is nothing to copy, yet the replier's line must be written. The CR
    // LF on both sides of the searched text proves that it is a line of its own.
    const std::string reply = build_invite_reply("", c.response, {"Ann", "a@x"}, stamp);
    EXPECT_NE(reply.find("\r\nATTENDEE;PARTSTAT=" + std::string(c.partstat) + ";CN=\"Ann\":mailto:a@x\r\n"),
              std::string::npos);
  }
  // Pins the enumerator's number, so that reordering the enumeration is noticed.
  EXPECT_EQ(static_cast<int>(InviteResponse::Tentative), 1);
  // An empty summary leaves the prefix with its trailing blank.
  EXPECT_EQ(invite_reply_subject(InviteResponse::Accepted, ""), "Accepted: ");
}

TEST(InviteReply, SubjectStaysOnOneLine) {
  // The summary is unescaped text from the sender: "\n" in it is a real line feed.
  struct Case {
    // "nul\x01\x1Fdel\x7F" has two runs of controls and gives "nul del ", whose last blank isn't
    // trimmed. Its literal is written in two parts because d and e are hex digits and would be
    // read into the \x1F escape.
    std::string_view summary, subject;
  } cases[] = {
      {"Q3\r\nBcc: all@example.org", "Declined: Q3 Bcc: all@example.org"},
      {"a\nb\rc", "Declined: a b c"},
      {"nul\x01\x1F" "del\x7F", "Declined: nul del "},
      {"tab\tgoes", "Declined: tab goes"},
  };
  for (const auto& c : cases) EXPECT_EQ(invite_reply_subject(InviteResponse::Declined, c.summary), c.subject);
  // The calendar holds a backslash and an n, which the reader turns into a line feed and the
  // subject then into a blank. The event has bare LF line ends and no END:VEVENT, both of which
  // the reader accepts.
  const auto invite = parse_invite_in_zone("BEGIN:VEVENT\nSUMMARY:Plan\\nBcc: x@y\nDTSTART:20250307\n", utc_zone());
  ASSERT_TRUE(invite);
  EXPECT_EQ(invite_reply_subject(InviteResponse::Accepted, invite->summary), "Accepted: Plan Bcc: x@y");
}

}  // namespace
}  // namespace qm::core
