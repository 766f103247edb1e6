/*
 * Checks the conversation answer and the correction commands from end to end. The tests store
 * messages, detection rows and detected items through the rig, send a command by name with its
 * JSON arguments, and compare the answer, the table contents and the accounts reported as changed.
 * Where a test sets results by hand, it marks the received messages examined before it reads the
 * conversation, so the command shows those rows and doesn't start the detection pass. Calling
 * changed() between steps empties the record of reported accounts for the next check.
 */
#include "api/detection/detection_handlers.hpp"

#include <gtest/gtest.h>

#include "api/detection/detection_test_rig.hpp"
#include "core/time.hpp"

namespace qm::api {
namespace {

using testing::DetectionRig;
using testing::now_ms;

// Local midnight of now_ms in the computer's zone, in milliseconds.
std::int64_t today_ms() {
  // Midnight is set on the local clock and converted back, so the offset is the one the zone has
  // at midnight. Cutting now_ms down to whole days would give midnight in UTC instead.
  auto local = core::instant_to_local(core::local_zone(), *core::instant_from_ms(now_ms));
  local.hour = local.minute = local.second = 0;
  return core::local_to_instant(core::local_zone(), local)->to_ms();
}

class ThreadDetections : public DetectionRig {
 protected:
  // The id goes into the JSON unescaped, so it must hold no quotes or backslashes.
  records::DetectionsView view(const std::string& thread) {
    return read_answer<records::DetectionsView>("thread.detections", R"({"id":")" + thread + R"("})");
  }
  // The version the first message was examined by, 0 when never.
  std::string version_of_first() {
    // max() over no rows is NULL, which coalesce turns into 0, so a message never examined still
    // gives a value to compare.
    return text("SELECT coalesce(max(version), 0) FROM detection WHERE messageID = '<A1/INBOX#1@x.test>'");
  }
};

TEST_F(ThreadDetections, RunsThePassOnlyForUnexaminedReceivedMailWithABody) {
  struct Case {
    const char* name;
    std::function<void(ThreadDetections&)> setup;
    bool runs;
  };
  // Only a row of the current version keeps the pass from running; a row of version 1 counts the
  // same as no row at all.
  const std::vector<Case> cases{
      {"all examined by version 2", [](ThreadDetections& t) { t.examined("<A1/INBOX#1@x.test>"); }, false},
      {"an older version", [](ThreadDetections& t) { t.examined("<A1/INBOX#1@x.test>", 1); }, true},
      {"no row", [](ThreadDetections&) {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open(TestMode{});
    add_loaded("A1/INBOX#1", "t1", 0);
    // Mail in Sent and Junk, and mail without its body, never asks for the pass.
    add_loaded("A1/Sent#2", "t1", 1);
    // Stored with add instead of add_loaded, so this message is in the inbox but has no body.
    add("A1/INBOX#3", "t1", 2);
    c.setup(*this);
    // Read before the command, because the pass it may start writes this very row.
    const std::string before = version_of_first();
    const auto v = view("t1");
    EXPECT_EQ(v.threadId, "t1");
    EXPECT_EQ(version_of_first(), c.runs ? std::to_string(store::current_detection_version) : before);
    if (!c.runs) {
      EXPECT_TRUE(changed().empty());
    }
    // Holds in the cases where the pass ran too: it examines the first message and leaves the sent
    // and the bodiless one without a row.
    EXPECT_EQ(text("SELECT count(*) FROM detection WHERE messageID LIKE '%Sent%' OR messageID LIKE '%#3%'"), "0");
  }
}

TEST_F(ThreadDetections, UnknownConversationAndAliasIds) {
  EXPECT_EQ(answer("thread.detections", R"({"id":"nope"})"), "error: This conversation isn't here any more.");
  add_loaded("A1/INBOX#1", "t1", 0);
  examined("<A1/INBOX#1@x.test>");
  // The old id has no messages of its own; the alias row leads to t1, and the answer carries the
  // canonical id, not the one asked for.
  exec("INSERT INTO threadAlias (threadID, canonicalID) VALUES ('old', 't1')");
  EXPECT_EQ(view("old").threadId, "t1");
}

TEST_F(ThreadDetections, PhishingComesFromTheNewestMessageOfOthers) {
  auto phishing = [](store::Message& m) {
    m.isPhishing = true;
    // The literal is split after \x1f because b and a are hex digits and would otherwise be read
    // as part of the escape. The three stored reasons become two: the first splits into a code and
    // a value, the free text keeps an empty code, and the unknown code is dropped.
    m.phishingReasons = std::vector<std::string>{"~known\x1f" "bank.test", "free text", "~unknownkind"};
    m.phishingImpersonating = "Bank";
    m.magicLink = "https://x.test/magic";
  };
  add_loaded("A1/INBOX#1", "t1", 0, phishing);
  // The user's own message is newer, yet it neither clears the warning nor supplies its link.
  add_loaded("A1/Sent#2", "t1", 1, [](store::Message& m) {
    m.fromAddress = "me@example.com";
    m.magicLink = "https://x.test/mine";
  });
  examined("<A1/INBOX#1@x.test>");
  const auto v = view("t1");
  ASSERT_TRUE(v.phishing);
  ASSERT_EQ(v.phishing->reasons.size(), 2u);
  EXPECT_EQ(v.phishing->reasons[0].code, "known");
  EXPECT_EQ(v.phishing->reasons[0].values, std::vector<std::string>{"bank.test"});
  EXPECT_EQ(v.phishing->reasons[1].code, "");
  EXPECT_EQ(v.phishing->impersonating, "Bank");
  // The link stored with the phishing message isn't offered either.
  EXPECT_FALSE(v.magicLink);

  // A newer message from others that is not phishing clears the warning.
  add_loaded("A1/INBOX#3", "t1", 2, [](store::Message& m) { m.magicLink = "https://x.test/new"; });
  examined("<A1/INBOX#3@x.test>");
  const auto later = view("t1");
  EXPECT_FALSE(later.phishing);
  EXPECT_EQ(later.magicLink, "https://x.test/new");
}

TEST_F(ThreadDetections, ItemsByTheirLastTimeAndOnce) {
  add_loaded("A1/INBOX#1", "t1", 0);
  add_loaded("A1/INBOX#2", "t1", 1);
  const std::string k1 = "<A1/INBOX#1@x.test>", k2 = "<A1/INBOX#2@x.test>";
  examined(k1);
  examined(k2);
  // Items are kept or dropped by local midnight, not by the present moment, so the times below are
  // set around it.
  const std::int64_t today = today_ms();
  // Ended an hour before midnight, so it is left out; the next one began at the same time before
  // midnight as this one ended but ran a minute into today, so it stays.
  item(k1, "yesterday", today - 7'200'000, today - 3'600'000);
  item(k1, "earlier-today", today - 3'600'000, today + 60'000);
  item(k1, "no-dates", std::nullopt, std::nullopt);
  // Without an end the start is the last time, here one minute before midnight, so the item is
  // left out.
  item(k1, "start-only-yesterday", today - 60'000, std::nullopt);
  item(k1, "shared", now_ms + 3'600'000, std::nullopt);
  // The same id found in a second message is shown once, under the first message.
  item(k2, "shared", now_ms + 3'600'000, std::nullopt);
  exec("UPDATE detectedItem SET dismissedAt = 1 WHERE id = 'no-dates'");
  item(k2, "dismissed-not", std::nullopt, std::nullopt);
  exec("INSERT INTO addedToCalendar (\"key\", destination, title, startsAt, addedAt) VALUES "
       "('shared', 'calendar', 'x', 0, 42)");
  const auto v = view("t1");
  std::vector<std::string> ids;
  // Each item is written as id@message, with +time when it was added to the calendar, so one
  // comparison covers order, source and addition.
  for (const auto& i : v.items) ids.push_back(i.id + "@" + i.messageId + (i.addedAtMs ? "+" + std::to_string(*i.addedAtMs) : ""));
  EXPECT_EQ(ids, (std::vector<std::string>{"earlier-today@A1/INBOX#1", "shared@A1/INBOX#1+42",
                                           "dismissed-not@A1/INBOX#2"}));
}

TEST_F(ThreadDetections, InvitationsAndTheirOwnItem) {
  add_loaded("A1/INBOX#1", "t1", 0, [](store::Message& m) {
    m.calendarICS = testing::invitation_ics();
    m.inviteResponse = "ACCEPTED";
    m.inviteReplyStatus = "sent";
  });
  const std::string key = "<A1/INBOX#1@x.test>";
  examined(key);
  // This item describes the meeting the invitation already shows, so it is left out of the items.
  // Its key still ties the invitation to the calendar row below, which gives the 7 in addedAtMs.
  item(key, "meeting|uid:u1@x.test", now_ms + 3'600'000, std::nullopt, core::DetectionOrigin::invitation);
  item(key, "by-rules", now_ms + 3'600'000, std::nullopt, core::DetectionOrigin::rules);
  exec("INSERT INTO addedToCalendar (\"key\", destination, title, startsAt, addedAt) VALUES "
       "('meeting|uid:u1@x.test', 'calendar', 'Budget', 0, 7)");
  const auto v = view("t1");
  ASSERT_EQ(v.invitations.size(), 1u);
  const auto& inv = v.invitations[0];
  EXPECT_EQ(inv.uid, "u1@x.test");
  EXPECT_EQ(inv.summary, "Budget");
  EXPECT_TRUE(inv.expectsReply);
  EXPECT_FALSE(inv.isCancellation);
  EXPECT_EQ(inv.response, records::InviteAnswer::accepted);
  EXPECT_EQ(inv.replyStatus, records::InviteReplyStatus::sent);
  ASSERT_TRUE(inv.organizer);
  EXPECT_EQ(inv.organizer->address, "olga@x.test");
  EXPECT_EQ(inv.addedAtMs, 7);
  ASSERT_EQ(v.items.size(), 1u);
  EXPECT_EQ(v.items[0].id, "by-rules");
}

TEST_F(ThreadDetections, SignInCodeDisplay) {
  struct Case {
    const char* stored;
    const char* display;
  };
  // Six digits are shown as two groups of three; five digits, or six characters with a letter
  // among them, stay as stored.
  const Case cases[] = {{"123456", "123 456"}, {"12345", "12345"}, {"12345A", "12345A"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    open(TestMode{});
    add_loaded("A1/INBOX#1", "t1", 0);
    exec(std::string("UPDATE message SET signInCode = '{\"code\":\"") + c.stored + "\",\"expiresAt\":null}'");
    examined("<A1/INBOX#1@x.test>");
    const auto v = view("t1");
    ASSERT_TRUE(v.signInCode);
    EXPECT_EQ(v.signInCode->display, c.display);
    EXPECT_FALSE(v.signInCode->expiresAtMs);
  }
}

TEST_F(ThreadDetections, DismissRestoreAndMarkSafe) {
  add_loaded("A1/INBOX#1", "t1", 0, [](store::Message& m) {
    m.isPhishing = true;
    m.isSpam = true;
  });
  examined("<A1/INBOX#1@x.test>");
  item("<A1/INBOX#1@x.test>", "i1", now_ms + 3'600'000, std::nullopt);
  (void)changed();

  EXPECT_EQ(answer("detected.dismiss", R"({"id":"i1"})"), "null");
  EXPECT_EQ(text("SELECT dismissedAt FROM detectedItem"), std::to_string(now_ms));
  EXPECT_EQ(changed(), std::vector<std::string>{"A1"});
  EXPECT_TRUE(view("t1").items.empty());
  EXPECT_EQ(answer("detected.restore", R"({"id":"i1"})"), "null");
  // A NULL column reads as "-" in the rig's text().
  EXPECT_EQ(text("SELECT dismissedAt FROM detectedItem"), "-");
  EXPECT_EQ(answer("detected.restore", R"({"id":"i1"})"), "null");  // never dismissed: still fine
  EXPECT_EQ(answer("detected.dismiss", R"({"id":"unknown"})"), "null");
  (void)changed();
  EXPECT_EQ(answer("detected.dismiss", R"({"id":"unknown"})"), "null");
  EXPECT_TRUE(changed().empty());

  // An empty list succeeds and leaves both flags set.
  EXPECT_EQ(answer("phishing.markSafe", R"({"threadIds":[]})"), "null");
  EXPECT_EQ(text("SELECT isPhishing, isSpam FROM message"), "1,1");
  EXPECT_EQ(answer("phishing.markSafe", R"({"threadIds":["t1"]})"), "null");
  // One correction clears both verdicts, empties the reasons and records where the decision came
  // from.
  EXPECT_EQ(text("SELECT isPhishing, phishingReasons, isSpam, decisionSource FROM message"), "0,[],0,correction");
  EXPECT_EQ(changed(), std::vector<std::string>{"A1"});
}

TEST_F(ThreadDetections, NotReadyBeforeTheBackEndOpens) {
  // Without the opened state there is no store to ask.
  core->opened.reset();
  for (const auto* name : {"thread.detections", "detected.dismiss", "detected.restore"})
    EXPECT_EQ(answer(name, R"({"id":"x"})"), "error: This part of Quillmarch isn't ready yet.");
  // Even an empty list, which succeeds once the back end is open, gets the error here.
  EXPECT_EQ(answer("phishing.markSafe", R"({"threadIds":[]})"), "error: This part of Quillmarch isn't ready yet.");
}

}  // namespace
}  // namespace qm::api
