// "compose.checks": what the check run is given (the answered message, the recent replies,
// the sent-mail counts), and the command through the dispatcher with the store behind it.
#include "api/compose/compose_checks.hpp"
#include "api/compose/compose_test_rig.hpp"

namespace qm::api::compose {
namespace {

using testing::ComposeRig;
using testing::Json;
using testing::Row;

constexpr std::int64_t hour_ms = 3'600'000;
// A fixed "now", so that ages such as 23 or 25 hours are exact and don't depend on when the tests
// run.
constexpr std::int64_t now_ms = 1'800'000'000'000;

// Dereferenced without a check, so only times that instant_from_ms accepts may be passed.
core::Instant at_ms(std::int64_t ms) { return *core::instant_from_ms(ms); }

store::ThreadMessage message(std::string id, std::string from, std::int64_t date_ms, std::string body = "") {
  store::ThreadMessage m;
  m.message.id = id;
  m.message.messageID = "<" + id + "@example.com>";
  m.message.fromName = "N " + id;
  m.message.fromAddress = std::move(from);
  m.message.to = {{"To " + id, "to-" + id + "@example.com"}};
  m.message.cc = {{"", "cc-" + id + "@example.com"}};
  m.message.date = at_ms(date_ms);
  m.message.bodyText = std::move(body);
  return m;
}

// Three replies differ only in their In-Reply-To: one names a message in the conversation, one
// names a message that isn't there, one has none. The last two must fall back to the newest
// message.
TEST(SendCheckInput, TheAnsweredMessageIsTheOneRepliedToElseTheNewest) {
  CheckSources sources;
  sources.conversation.emplace();
  sources.conversation->threadID = "T1";
  // All three carry the same date, so it is their place in the list that makes "m3" the newest.
  for (auto id : {"m1", "m2", "m3"}) sources.conversation->messages.push_back(message(id, id + std::string("@x.example"), now_ms));
  core::Draft draft = core::Draft::make("a");
  draft.replyThreadId = "T1";
  const struct {
    std::optional<std::string> inReplyTo;
    std::string answered;
  } cases[] = {{"<m2@example.com>", "m2"}, {"<gone@example.com>", "m3"}, {std::nullopt, "m3"}};
  for (const auto& c : cases) {
    draft.inReplyTo = c.inReplyTo;
    const auto in = send_check_input(draft, sources, records::ComposePrefs{}, at_ms(now_ms));
    // The order is part of the check: sender, To, then Cc.
    const std::vector<core::Contact> want = {{"N " + c.answered, c.answered + "@x.example"},
                                             {"To " + c.answered, "to-" + c.answered + "@example.com"},
                                             {"", "cc-" + c.answered + "@example.com"}};
    EXPECT_EQ(in.answeredPeople, want) << c.inReplyTo.value_or("none");
    EXPECT_TRUE(in.isReply);
  }

  // A new message: no conversation, nobody answered, nothing recent.
  draft.replyThreadId.reset();
  // Nothing was gathered, so this also shows that an unset conversation is accepted.
  const auto fresh = send_check_input(draft, CheckSources{}, records::ComposePrefs{}, at_ms(now_ms));
  EXPECT_FALSE(fresh.isReply);
  EXPECT_TRUE(fresh.answeredPeople.empty());
  EXPECT_TRUE(fresh.recentReplies.empty());
}

// Each message and queued draft stands for one rule, and its text names it, so a wrong entry in
// the result explains itself.
TEST(SendCheckInput, RecentRepliesAreQueuedDraftsThenOwnVisibleMailOfTheLastDay) {
  CheckSources sources;
  sources.ownAddresses = {"me@example.com"};
  sources.conversation.emplace();
  sources.conversation->threadID = "T1";
  auto& messages = sources.conversation->messages;
  // An hour past the cut-off. Its mixed-case sender is still the user, so age alone keeps it out.
  messages.push_back(message("old", "Me@Example.com", now_ms - 25 * hour_ms, "twenty-five hours"));
  messages.push_back(message("theirs", "ann@example.com", now_ms - hour_ms, "from Ann"));
  messages.push_back(message("recent", "ME@example.com", now_ms - 23 * hour_ms, "twenty-three hours"));
  // Exactly at the cut-off, which is inclusive: one millisecond earlier and it would be left out.
  messages.push_back(message("edge", "me@example.com", now_ms - 24 * hour_ms, "a day to the millisecond"));
  // Own and dated now, so only the draft flag set on the next line keeps it out.
  messages.push_back(message("draftcopy", "me@example.com", now_ms, "in Drafts"));
  messages.back().isDraft = true;
  // One queued reply in the same conversation, one with the id of the draft being checked, and one
  // in another conversation. Only "Q1" may come back.
  for (auto [id, thread] : {std::pair{"Q1", "T1"}, {"SELF", "T1"}, {"Q2", "T9"}}) {
    core::Draft queued = core::Draft::make("a");
    queued.id = id;
    queued.replyThreadId = thread;
    queued.body = std::string("<p>queued ") + id + "</p>";
    sources.outbox.push_back(queued);
  }
  core::Draft draft = core::Draft::make("a");
  draft.id = "SELF";
  draft.replyThreadId = "T1";

  auto in = send_check_input(draft, sources, records::ComposePrefs{}, at_ms(now_ms));
  std::vector<std::pair<std::string, bool>> got;
  for (const auto& r : in.recentReplies) got.emplace_back(r.ownWords, r.inOutbox);
  // The flag tells a reply waiting in the Outbox from one already sent; the queued one comes
  // first.
  const std::vector<std::pair<std::string, bool>> want = {
      {"queued Q1", true}, {"twenty-three hours", false}, {"a day to the millisecond", false}};
  EXPECT_EQ(got, want);

  records::ComposePrefs duplicate_off;
  // The sources still hold everything that matched above, so the empty result comes from the
  // preference alone.
  duplicate_off.sendChecks.off.kinds = {records::SendCheckKind::duplicate};
  in = send_check_input(draft, sources, duplicate_off, at_ms(now_ms));
  EXPECT_TRUE(in.recentReplies.empty());
  EXPECT_EQ(in.checksOff, std::set{intel::SendCheckKind::duplicate});
}

TEST(SendCheckInput, WrittenToCountsMergeByLowerCaseAndGroupByDomain) {
  CheckSources sources;
  // The source map tells upper from lower case, so one person can have two entries: 3 and 2 for
  // Ann become 5. The pair for "big" starts at the 32-bit maximum, where adding 9 must change
  // nothing.
  sources.writtenTo = {{"Ann@Example.com", 3},
                       {"ann@example.com", 2},
                       {"big@example.com", 4'294'967'295},
                       {"BIG@example.com", 9},
                       {"x@odd@Site.org", 1},
                       {"trailing@", 1},
                       {"@", 1}};
  const auto in = send_check_input(core::Draft::make("a"), sources, records::ComposePrefs{}, at_ms(now_ms));
  const std::unordered_map<std::string, std::uint32_t> counts = {{"ann@example.com", 5},
                                                                 {"big@example.com", 4'294'967'295u},
                                                                 {"x@odd@site.org", 1},
                                                                 {"trailing@", 1},
                                                                 {"@", 1}};
  EXPECT_EQ(in.writtenTo, counts);
  // The key is the last piece with text between the "@" signs, so "@" alone lands under the empty
  // key and "trailing@" under "trailing". The two addresses at example.com are listed in ascending
  // order.
  const std::map<std::string, std::vector<std::string>> by_domain = {{"", {"@"}},
                                                                     {"example.com", {"ann@example.com", "big@example.com"}},
                                                                     {"site.org", {"x@odd@site.org"}},
                                                                     {"trailing", {"trailing@"}}};
  EXPECT_EQ(in.writtenToByDomain, by_domain);
}

// ---- Through the dispatcher ----

class ComposeChecks : public ComposeRig {
 protected:
  void SetUp() override {
    // The rig is set up first and the clock fixed after it, so the stored messages keep the ages
    // the tests give them.
    ComposeRig::SetUp();
    set_now(at_ms(now_ms));
  }
  // The window's copy of draft `id` (a new one unless stored) to Bo. A draft's conversation is
  // the stored one's: the window can't move a draft to another conversation.
  static Json window_draft(const std::string& body, const std::string& id = "W") {
    // The default id "W" is never stored by these tests, so such a draft is a new message; "R" and
    // "Q" meet the replies that reply_draft stored.
    return {{"id", id},           {"accountId", "a"},     {"identityId", nullptr},
            {"to", Json::array({{{"name", "Bo"}, {"address", "bo@example.com"}}})},
            {"cc", Json::array()}, {"bcc", Json::array()}, {"subject", "Plans"},
            {"body", body},        {"quotedHtml", nullptr}, {"attachments", Json::array()},
            {"replyThreadId", nullptr}, {"state", "editing"},
            {"sendAtMs", nullptr}, {"remindIfNoReplyByMs", nullptr}, {"lastError", nullptr},
            {"isPlainText", false}, {"initialField", "to"}};
  }
  // A stored reply in conversation T1.
  void reply_draft(std::string_view id, core::DraftState state = core::DraftState::editing,
                   std::string body = "<p>Hello</p>") {
    core::Draft d = draft(id, state);
    d.replyThreadId = "T1";
    d.body = std::move(body);
    // A failed assertion ends only this helper; the calling test goes on with its next line.
    ASSERT_TRUE(store::save_draft(db(), d));
  }
  // The list replaces the one set before, so an empty list turns every check on again.
  void checks_off(std::vector<std::string> kinds) {
    ok("settings.setCompose", {{"undoSendSeconds", 10}, {"checksOff", kinds}, {"replyAllLimit", 10}, {"quietCount", 0}});
  }
  // Keeps the order of the answer, so comparing the result with a list checks the order as well.
  std::vector<std::string> kinds_of(const Json& issues) {
    std::vector<std::string> kinds;
    for (const auto& issue : issues) kinds.push_back(issue["check"]);
    return kinds;
  }
};

TEST_F(ComposeChecks, FindingsComeFromTheMergedDraftItsConversationAndThePreferences) {
  const std::string reply = "<p>Thursday at noon works well for the whole team here.</p>";
  // The user's own answer in the conversation, sent 23 hours ago; Bo wrote before it.
  put({.id = "a/INBOX#1", .thread = "T1", .date_ms = now_ms - 30 * hour_ms, .from = "bo@example.com",
       .message_id = "<q@example.com>"});
  put({.id = "a/Sent#1", .folder = "a/Sent", .thread = "T1", .date_ms = now_ms - 23 * hour_ms,
       .from = "me@example.com", .to = R"([{"name":"Bo","address":"bo@example.com"}])"});
  ASSERT_TRUE(db().write([&](store::Connection& c) {
    // The same words as the reply above but without its paragraph tags, so the match must be made
    // on the text and not on the markup.
    return store::testing::run_sql(c, "UPDATE message SET bodyText = ? WHERE id = 'a/Sent#1'",
                                   "Thursday at noon works well for the whole team here.");
  }));

  // Stored before the cases run: the window's copy of "R" names no conversation, and without this
  // one it would be checked as a new message.
  reply_draft("R");
  const struct {
    const char* name;
    Json draft;
    std::vector<std::string> off;
    std::vector<std::string> want;
  } cases[] = {
      {"a new message saying it has an attachment", window_draft("<p>The plan is attached.</p>"), {}, {"attachment"}},
      {"the same with that check off", window_draft("<p>The plan is attached.</p>"), {"attachment"}, {}},
      {"a plain new message", window_draft("<p>See you there.</p>"), {}, {}},
      {"a reply saying what was sent yesterday", window_draft(reply, "R"), {}, {"duplicate"}},
      {"the same with duplicates off", window_draft(reply, "R"), {"duplicate"}, {}},
  };
  // The preferences are written for each case, also when nothing is off, so that a kind turned off
  // by the case before doesn't carry over.
  for (const auto& c : cases) {
    checks_off(c.off);
    const Json issues = ok("compose.checks", c.draft);
    EXPECT_EQ(kinds_of(issues), c.want) << c.name << ": " << issues;
  }

  // A finding dismissed for its recipient is not shown again.
  checks_off({});
  const Json found = ok("compose.checks", window_draft("<p>The plan is attached.</p>"));
  // Stops the test here if the list is empty, as the next line reads its first element.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["recipients"], Json::array({"bo@example.com"}));
  // The findings go back just as they were answered, so this also covers that the one command
  // accepts what the other gives out.
  ok("compose.quietChecks", {{"issues", found}});
  EXPECT_EQ(ok("compose.checks", window_draft("<p>The plan is attached.</p>")), Json::array());

  // A queued reply saying the same counts as already in the Outbox; the draft itself never does.
  reply_draft("Q", core::DraftState::queued, reply);
  // Now both the queued "Q" and the message sent 23 hours ago say the same as "R". One finding
  // comes back, and the Outbox is the one it names.
  const Json in_outbox = ok("compose.checks", window_draft(reply, "R"));
  ASSERT_EQ(kinds_of(in_outbox), std::vector<std::string>{"duplicate"});
  EXPECT_EQ(in_outbox[0]["title"], "This reply is already in the Outbox");
  // "Q" is checked against an Outbox that holds only itself. It is passed over, so the finding
  // falls back to the sent message.
  EXPECT_EQ(ok("compose.checks", window_draft(reply, "Q"))[0]["title"], "You've sent this already");
}

// Columns are renamed to make single reads fail while the rest of the database keeps working. This
// shows which reads each kind of draft depends on.
TEST_F(ComposeChecks, AFailedReadAnswersNoPartialList) {
  put({.id = "a/INBOX#1", .thread = "T1", .from = "bo@example.com"});
  const std::string reply = "<p>Thursday at noon works well for the whole team here.</p>";
  reply_draft("R");
  // The outbox can't be read: a reply fails while the duplicate check wants it, not once it is off.
  ASSERT_TRUE(db().write([&](store::Connection& c) {
    // A query that names the old column now fails, and no data is lost.
    return store::testing::run_sql(c, "ALTER TABLE draft RENAME COLUMN sendAt TO sendAtGone");
  }));
  const std::string failed = fails("compose.checks", window_draft(reply, "R"));
  // Only the start is compared, since the rest of the text carries the database's own error.
  EXPECT_TRUE(failed.starts_with("The mail database couldn't be read: ")) << failed;
  checks_off({"duplicate"});
  // The column is still missing, so an answer without an error shows that the outbox wasn't read.
  EXPECT_EQ(ok("compose.checks", window_draft(reply, "R")), Json::array());

  // The sent mail can't be read: every check run fails.
  ASSERT_TRUE(db().write([&](store::Connection& c) {
    // The sent-mail counts need this column.
    return store::testing::run_sql(c, "ALTER TABLE message RENAME COLUMN cc TO ccGone");
  }));
  // A new message has no conversation to load and no outbox to read, so the failure can only come
  // from the sent-mail counts.
  const std::string sent_failed = fails("compose.checks", window_draft("<p>See you there.</p>"));
  EXPECT_TRUE(sent_failed.starts_with("The mail database couldn't be read: ")) << sent_failed;

  // With nothing opened the command must stop before it reaches the store, so the answer is the
  // general one and not a database error.
  core->opened.reset();
  EXPECT_EQ(fails("compose.checks", window_draft("<p>See you there.</p>")), "This part of Quillmarch isn't ready yet.");
}

}  // namespace
}  // namespace qm::api::compose
