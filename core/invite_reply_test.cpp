#include <gtest/gtest.h>

#include "core/invite.hpp"

namespace qm::core {
namespace {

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
      "SUMMARY:a second summary is copied too\r\n"
      "END:VEVENT";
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
            "SUMMARY:a second summary is copied too\r\n"
            "DTSTAMP:20250307T093000Z\r\n"
            "ATTENDEE;PARTSTAT=ACCEPTED;CN=\"Me\":mailto:me@x\r\n"
            "END:VEVENT\r\n"
            "END:VCALENDAR\r\n");
}

TEST(InviteReply, FromAnInvitationAsRead) {
  // Folded lines are copied unfolded and long lines are not folded again.
  const std::string long_summary(120, 's');
  const auto invite = parse_invite_in_zone(
      "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:u\r\nSUMMARY:" + long_summary.substr(0, 60) + "\r\n " +
          long_summary.substr(60) + "\r\nDTSTART:20250307\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
      utc_zone());
  ASSERT_TRUE(invite);
  EXPECT_EQ(build_invite_reply(invite->event_text, InviteResponse::Declined, {"Ann \"The\" Lee", "Ann@X.org"}, stamp),
            "BEGIN:VCALENDAR\r\nPRODID:-//Quillmarch//Mail//EN\r\nVERSION:2.0\r\nMETHOD:REPLY\r\nBEGIN:VEVENT\r\n"
            "UID:u\r\nSUMMARY:" +
                long_summary +
                "\r\nDTSTART:20250307\r\nDTSTAMP:20250307T093000Z\r\n"
                "ATTENDEE;PARTSTAT=DECLINED;CN=\"Ann The Lee\":mailto:Ann@X.org\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
}

TEST(InviteReply, NothingFromOutsideSplitsALine) {
  // A lone CR or other control in a copied line, or in the replier's name or address,
  // would let some readers see an ATTENDEE line of the sender's making.
  const std::string event_text =
      "BEGIN:VEVENT\r\nSUMMARY:x\rATTENDEE;PARTSTAT=ACCEPTED:mailto:boss@x\r\nUID:a\x0B" "b\r\nEND:VEVENT";
  const std::string reply =
      build_invite_reply(event_text, InviteResponse::Tentative, {"Me\r\nX-EVIL:1", "me@x\rEND:VEVENT"}, stamp);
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
    const std::string reply = build_invite_reply("", c.response, {"Ann", "a@x"}, stamp);
    EXPECT_NE(reply.find("\r\nATTENDEE;PARTSTAT=" + std::string(c.partstat) + ";CN=\"Ann\":mailto:a@x\r\n"),
              std::string::npos);
  }
  EXPECT_EQ(static_cast<int>(InviteResponse::Tentative), 1);
  EXPECT_EQ(invite_reply_subject(InviteResponse::Accepted, ""), "Accepted: ");
}

TEST(InviteReply, SubjectStaysOnOneLine) {
  // The summary is unescaped text from the sender: "\n" in it is a real line feed.
  struct Case {
    std::string_view summary, subject;
  } cases[] = {
      {"Q3\r\nBcc: all@example.org", "Declined: Q3 Bcc: all@example.org"},
      {"a\nb\rc", "Declined: a b c"},
      {"nul\x01\x1F" "del\x7F", "Declined: nul del "},
      {"tab\tgoes", "Declined: tab goes"},
  };
  for (const auto& c : cases) EXPECT_EQ(invite_reply_subject(InviteResponse::Declined, c.summary), c.subject);
  const auto invite = parse_invite_in_zone("BEGIN:VEVENT\nSUMMARY:Plan\\nBcc: x@y\nDTSTART:20250307\n", utc_zone());
  ASSERT_TRUE(invite);
  EXPECT_EQ(invite_reply_subject(InviteResponse::Accepted, invite->summary), "Accepted: Plan Bcc: x@y");
}

}  // namespace
}  // namespace qm::core
