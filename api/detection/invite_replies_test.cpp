/*
 * Runs the invitation answer through the command interface and checks the answer, the message
 * columns, the queued draft and the events. Each test stores an invitation under the same message
 * id, sends a JSON command and then reads back what was saved. The cases cover the ordinary reply,
 * a save that fails halfway, subject templates, unusable organisers, the choice of identity and
 * the reading of the organiser's name. The status test calls its function directly with a list
 * that collects events, so no outbox has to run.
 */
#include "api/detection/invite_replies.hpp"

#include <gtest/gtest.h>

#include "api/detection/detection_test_rig.hpp"
#include "store/accounts/account_store.hpp"
#include "store/accounts/draft_store.hpp"

namespace qm::api {
namespace {

using testing::now_ms;

class InviteRespond : public testing::DetectionRig {
 protected:
  void invitation(const std::string& ics) {
    add_loaded("A1/INBOX#1", "t1", 0, [&](store::Message& m) { m.calendarICS = ics; });
    (void)changed();
  }
  // A read error and a missing draft both come back as nullopt, so tests assert that a draft is
  // there before they use it.
  std::optional<core::Draft> draft(const std::string& id) {
    auto d = store::draft(db(), id);
    return d ? *d : std::nullopt;
  }
  std::vector<AppEvent> all_events() { return take_ready_events(*events); }
};

TEST_F(InviteRespond, QueuesTheReplyAndRecordsTheAnswerTogether) {
  invitation(testing::invitation_ics());
  const auto got = read_answer<records::InviteReplyResult>("invite.respond",
                                                          R"({"messageId":"A1/INBOX#1","answer":"tentative"})");
  EXPECT_TRUE(got.told);
  EXPECT_EQ(got.organizer, "Olga");
  ASSERT_TRUE(got.draftId);
  // The helper joins the columns with commas and shows a NULL as a dash, as the "-,-,-" further
  // down relies on.
  EXPECT_EQ(text("SELECT inviteResponse, inviteReplyStatus, inviteReplyDraftID FROM message"),
            "TENTATIVE,sending," + *got.draftId);
  const auto d = draft(*got.draftId);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->state, core::DraftState::queued);
  // No template was given, so this is the default subject, made from the answer and the
  // invitation's SUMMARY, Budget.
  EXPECT_EQ(d->subject, "Tentatively accepted: Budget");
  EXPECT_TRUE(d->isPlainText);
  ASSERT_EQ(d->to.size(), 1u);
  EXPECT_EQ(d->to[0].address, "olga@x.test");
  ASSERT_EQ(d->attachments.size(), 1u);
  EXPECT_EQ(d->attachments[0].filename, "reply.ics");
  EXPECT_EQ(d->attachments[0].mimeType, "text/calendar; method=REPLY; charset=utf-8");
  // The attachment holds std::byte values, so they are viewed as characters to search the calendar
  // text.
  const std::string ics(reinterpret_cast<const char*>(d->attachments[0].data.data()), d->attachments[0].data.size());
  EXPECT_NE(ics.find("METHOD:REPLY"), std::string::npos) << ics;
  EXPECT_NE(ics.find("PARTSTAT=TENTATIVE"), std::string::npos) << ics;
  const auto sent = all_events();
  // Exactly two events, in the order the handler sends them: the outbox first, then the mailbox.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<event::OutboxChanged>(sent[0].value));
  EXPECT_EQ(sent[1], AppEvent{event::MailboxChanged{"A1"}});
}

TEST_F(InviteRespond, FailedDraftSaveLeavesTheEarlierAnswer) {
  invitation(testing::invitation_ics());
  // The handler updates the message before it inserts the draft, so this trigger fails the
  // transaction after the answer was already set. The dashes below show that the update was rolled
  // back.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON draft BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  const std::string a = answer("invite.respond", R"({"messageId":"A1/INBOX#1","answer":"accepted"})");
  // Only the general opening of the message is compared; the database's own text follows it.
  EXPECT_TRUE(a.starts_with("error: The mail database couldn't be read: ")) << a;
  EXPECT_EQ(text("SELECT inviteResponse, inviteReplyStatus, inviteReplyDraftID FROM message"), "-,-,-");
  // Events go out only after a successful save, so a failed one must not announce anything.
  EXPECT_TRUE(all_events().empty());
}

TEST_F(InviteRespond, TemplatesAndOrganisers) {
  struct Case {
    const char* name;
    std::string ics;
    std::string args;
    std::string expected;  // subject, or the error
  };
  // 102,400 characters, to show that a long template arrives in the draft uncut.
  const std::string big(100 * 1024, 's');
  // Each args entry is a fragment of JSON, and an empty one means no template. In "%1$@ and %@"
  // only the numbered placeholder is filled, which leaves "Budget and %@". CR LF becomes two
  // blanks, so the "Bcc:" stays inside the subject and doesn't become a header of its own.
  const std::vector<Case> cases{
      {"blank template", testing::invitation_ics(), R"("subject":"   ")", "Accepted: Budget"},
      {"%@ template", testing::invitation_ics(), R"x("subject":"%@ (reply)")x", "Budget (reply)"},
      {"%1$@ wins", testing::invitation_ics(), R"("subject":"%1$@ and %@")", "Budget and %@"},
      {"CR LF in the template", testing::invitation_ics(), R"("subject":"a\r\nBcc: x@y.test %@")",
       "a  Bcc: x@y.test Budget"},
      {"100 KiB template", testing::invitation_ics(), R"("subject":")" + big + R"(")", big},
      {"a list as organiser", testing::invitation_ics("", "REQUEST", "ORGANIZER:mailto:a@x.test,b@y.test"), "",
       "error: This invitation has no organiser to reply to."},
      {"no organiser", testing::invitation_ics("", "REQUEST", "X-NONE:1"), "",
       "error: This invitation has no organiser to reply to."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case uses the same message id, so each starts over before it adds its invitation.
    open(TestMode{});
    invitation(c.ics);
    // The comma is added only with a fragment, which keeps the command valid JSON when there is
    // none.
    const std::string args =
        R"({"messageId":"A1/INBOX#1","answer":"accepted")" + (c.args.empty() ? "" : "," + c.args) + "}";
    auto a = run("invite.respond", args);
    // The prefix marks a case that must be refused. It is put back in front of the message for the
    // comparison, and the draft checks are skipped.
    if (c.expected.starts_with("error: ")) {
      ASSERT_FALSE(a);
      EXPECT_EQ("error: " + a.error().message, c.expected);
      continue;
    }
    ASSERT_TRUE(a) << a.error().message;
    auto got = core::json::read_json<records::InviteReplyResult>(*a);
    ASSERT_TRUE(got && got->draftId);
    EXPECT_EQ(draft(*got->draftId)->subject, c.expected);
  }
}

TEST_F(InviteRespond, NoReplyWantedAndTheAnsweringIdentity) {
  // RSVP=FALSE on the attendee is what makes the handler record the answer without a reply.
  invitation(testing::invitation_ics(";RSVP=FALSE"));
  EXPECT_EQ(answer("invite.respond", R"({"messageId":"A1/INBOX#1","answer":"declined"})"),
            R"({"draftId":null,"organizer":null,"told":false})");
  EXPECT_EQ(text("SELECT inviteResponse, inviteReplyStatus, inviteReplyDraftID FROM message"), "DECLINED,notRequested,-");
  // The answer is stored, but nothing may wait in the outbox.
  EXPECT_EQ(text("SELECT count(*) FROM draft"), "0");

  // Two identities: the second is the invited attendee (other letter case) and answers.
  open(TestMode{});
  for (auto identity : {store::Identity::make("A1", "Work", "work@example.com"),
                        store::Identity::make("A1", "Me", "ME@example.COM")}) {
    identity.isDefault = identity.name == "Work";
    identity.id = identity.name == "Work" ? "I1" : "I2";
    ASSERT_TRUE(store::save_identity(db(), identity));
  }
  // This organiser has an address but no CN, so the answer has no name to report.
  invitation(testing::invitation_ics("", "REQUEST", "ORGANIZER:mailto:olga@x.test"));
  const auto got = read_answer<records::InviteReplyResult>("invite.respond",
                                                          R"({"messageId":"A1/INBOX#1","answer":"accepted","text":"%@ will come"})");
  EXPECT_FALSE(got.organizer);  // no name: null, still sent to the address
  ASSERT_TRUE(got.draftId);
  const auto d = draft(*got.draftId);
  EXPECT_EQ(d->identityId, "I2");
  // The body's placeholder takes the name of the chosen identity, so this line also shows that Me
  // answered and not Work.
  EXPECT_NE(d->body.find("Me will come"), std::string::npos) << d->body;
}

// The conversation's detections and the answer to the invitation read the organiser's name
// the same way: the CN, and no name at all without one (the reader names such a person by
// the address).
TEST_F(InviteRespond, OneReadingOfTheOrganisersName) {
  // A CN of blanks and a CN that only repeats the address both count as no name. The view and the
  // draft's recipient then show an empty string, while the command's answer gives null.
  const struct {
    const char* line;
    std::string shown;                // thread.detections: organizer.name
    std::optional<std::string> told;  // invite.respond: organizer
  } cases[] = {
      {"ORGANIZER;CN=Olga:mailto:olga@x.test", "Olga", "Olga"},
      {"ORGANIZER:mailto:olga@x.test", "", std::nullopt},
      {"ORGANIZER;CN=\"  \":mailto:olga@x.test", "", std::nullopt},
      {"ORGANIZER;CN=olga@x.test:mailto:olga@x.test", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    open(TestMode{});
    invitation(testing::invitation_ics("", "REQUEST", c.line));
    const auto view = read_answer<records::DetectionsView>("thread.detections", R"({"id":"t1"})");
    ASSERT_EQ(view.invitations.size(), 1u);
    ASSERT_TRUE(view.invitations[0].organizer);
    EXPECT_EQ(view.invitations[0].organizer->name, c.shown);
    EXPECT_EQ(view.invitations[0].organizer->address, "olga@x.test");
    const auto got = read_answer<records::InviteReplyResult>("invite.respond",
                                                            R"({"messageId":"A1/INBOX#1","answer":"accepted"})");
    EXPECT_EQ(got.organizer, c.told);
    ASSERT_TRUE(got.draftId);
    const auto d = draft(*got.draftId);
    ASSERT_TRUE(d && d->to.size() == 1u);
    EXPECT_EQ(d->to[0].name, c.shown);
  }
}

TEST_F(InviteRespond, StatusFollowsTheOutbox) {
  invitation(testing::invitation_ics());
  // The link to the draft is set by hand; the status function goes by this column alone and needs
  // no draft row.
  exec("UPDATE message SET inviteReplyStatus = 'sending', inviteReplyDraftID = 'D1'");
  std::vector<AppEvent> sent;
  auto send = [&](AppEvent e) { sent.push_back(std::move(e)); };
  // No message names this draft, so neither the status nor the event list may change.
  set_invite_reply_status(db(), send, InviteReplyOutcome::sent, "other");
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(text("SELECT inviteReplyStatus FROM message"), "sending");
  set_invite_reply_status(db(), send, InviteReplyOutcome::failed, "D1");
  EXPECT_EQ(text("SELECT inviteReplyStatus FROM message"), "failed");
  // A failed reply can still become sent; the function doesn't look at the earlier status.
  set_invite_reply_status(db(), send, InviteReplyOutcome::sent, "D1");
  EXPECT_EQ(text("SELECT inviteReplyStatus FROM message"), "sent");
  // One event for each of the two calls that matched a message, and none for the unknown draft.
  EXPECT_EQ(sent, (std::vector<AppEvent>{AppEvent{event::MailboxChanged{"A1"}}, AppEvent{event::MailboxChanged{"A1"}}}));
}

TEST_F(InviteRespond, Refusals) {
  // Added without calendar data, so the second command finds the message but no invitation in it,
  // while the first names an id that doesn't exist.
  add_loaded("A1/INBOX#1", "t1", 0);
  EXPECT_EQ(answer("invite.respond", R"({"messageId":"gone","answer":"accepted"})"),
            "error: This message isn't here any more.");
  EXPECT_EQ(answer("invite.respond", R"({"messageId":"A1/INBOX#1","answer":"accepted"})"),
            "error: This message has no invitation.");
}

}  // namespace
}  // namespace qm::api
