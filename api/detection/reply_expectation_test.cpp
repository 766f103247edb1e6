#include "api/detection/reply_expectation.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "api/detection/detection_test_rig.hpp"
#include "intel/ai/json_value.hpp"
#include "runtime/runtime.hpp"

namespace qm::api {
namespace {

using testing::now_ms;
constexpr std::int64_t day_ms = 86'400'000;

TEST(ReplyExpectationRules, TheRuleTextTest) {
  struct Case {
    const char* text;
    bool expects;
  };
  const Case cases[] = {
      {"Thanks so much for the update, all good here.", false},
      {"Could we move the meeting to Friday", true},
      {"The notes are at https://x.test/notes?id=4 for everyone.", false},
      {"See www.x.test/?q for the agenda.", false},
      {"Let me know if you have any questions.", false},
      {"Let me know if you have any questions. Let me know when you land", true},
      {"Is Tuesday fine?", true},
      {"I KINDLY remind you of the deadline", true},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(rule_text_expects_reply(c.text), c.expects) << c.text;
  // One long token and one long blank run: both scanned in linear time.
  EXPECT_FALSE(rule_text_expects_reply("https://" + std::string(1 << 20, 'a')));
  EXPECT_FALSE(rule_text_expects_reply("a" + std::string(1 << 20, ' ') + "let me know if anything"));
  EXPECT_TRUE(rule_text_expects_reply(std::string(1 << 20, ' ') + "can you"));
}

TEST(ReplyExpectationRequest, TextsSchemaAndAnswers) {
  ::unsetenv("USERNAME");
  ::unsetenv("USER");
  store::Message m;
  m.subject = "Plan";
  m.to = {core::Contact{"Ann", "ann@x.test"}, core::Contact{"", "bob@x.test"}};
  m.cc = {core::Contact{"Cy", "cy@x.test"}};
  EXPECT_EQ(reply_expectation_sender_name(m), "");
  EXPECT_TRUE(reply_expectation_system_text(reply_expectation_sender_name(m)).starts_with("You read an email  sent and"));
  EXPECT_EQ(reply_expectation_user_text(m, "Can you come? Let me know if you have any questions."),
            "To: Ann, bob@x.test, Cy\nSubject: Plan\n\nCan you come?");
  const std::string long_text(3000, 'x');
  EXPECT_EQ(reply_expectation_user_text(m, long_text).size(), std::string("To: Ann, bob@x.test, Cy\nSubject: Plan\n\n").size() + 2000);

  EXPECT_EQ(intel::ai::jv::sorted_text(reply_expectation_schema()),
            R"({"additionalProperties":false,"properties":{"asksQuestion":{"description":"The email asks the recipients )"
            R"(a question they are expected to answer. Rhetorical questions and offers like 'let me know if you have )"
            R"(questions' are not.","type":"boolean"},"requestsSomething":{"description":"The email asks the )"
            R"(recipients to do, send, review, confirm or decide something. What the writer says they will do )"
            R"(themselves, thanks, updates and announcements are not requests.","type":"boolean"}},"required":)"
            R"(["asksQuestion","requestsSomething"],"type":"object"})");
  struct Case {
    const char* json;
    std::optional<bool> value;
  };
  const Case answers[] = {{R"({"asksQuestion":false,"requestsSomething":true})", true},
                          {R"({"asksQuestion":false,"requestsSomething":false})", false},
                          {R"({"asksQuestion":"yes","requestsSomething":false})", std::nullopt},
                          {R"({"asksQuestion":true})", std::nullopt},
                          {R"([true])", std::nullopt}};
  for (const auto& c : answers) EXPECT_EQ(parse_reply_expectation(*core::json::parse(c.json)), c.value) << c.json;
}

class ReplyExpectation : public testing::DetectionRig {
 protected:
  // A sent message of A1 to ann@example.com with `body`, `days` days ago.
  void sent(const std::string& id, const std::string& body, double days = 0.01,
            const std::function<void(store::Message&)>& change = {}) {
    add("A1/Sent#" + id, "t" + id, 0, "me@example.com", [&](store::Message& m) {
      m.isBodyLoaded = true;
      m.bodyText = body;
      m.messageID = "<s" + id + "@x.test>";
      m.to = {core::Contact{"Ann", "ann@example.com"}};
      m.date = *core::instant_from_ms(now_ms - static_cast<std::int64_t>(days * day_ms));
      if (change) change(m);
    });
  }
  ReplyCycleReport cycle(const ReplyExpectationModel& model = {}) {
    const std::function<void(AppEvent)> sink = [this](AppEvent e) { core->send_event(std::move(e)); };
    return runtime::block_on(rt.executor(), reply_expectation_cycle(core->opened->store, state, model, sink));
  }
  std::string verdicts() { return text("SELECT id, expectsReply, expectsReplySource FROM message WHERE folderID = 'A1/Sent' ORDER BY id"); }
  std::shared_ptr<ReplyExpectationState> state = std::make_shared<ReplyExpectationState>();
};

TEST_F(ReplyExpectation, RulesJudgeWhenThereIsNoModel) {
  sent("1", "Thanks, that works for me.");
  sent("2", "Could we meet on Friday");
  sent("3", "Could you send it", 0.01, [](store::Message& m) { m.to = {}; });  // no recipient: no reply expected
  const auto report = cycle();
  EXPECT_EQ(verdicts(), "A1/Sent#1,0,rules A1/Sent#2,1,rules A1/Sent#3,0,rules");
  EXPECT_EQ(report.judged.size(), 3u);
  EXPECT_TRUE(report.announced);
  EXPECT_EQ(changed(), testing::both_accounts);
  // Nothing new: no announcement.
  EXPECT_FALSE(cycle().announced);
  EXPECT_TRUE(changed().empty());
}

TEST_F(ReplyExpectation, TheModelJudgesWhatItCanAndHoldsBackTheRest) {
  sent("1", "Could we meet?", 0.01);
  sent("2", "Could we talk?", 0.02);
  sent("3", "Could we walk?", 0.03);
  sent("4", "Could we run?", 0.04);
  std::vector<std::string> asked;
  ReplyExpectationModel model = [&](const std::vector<std::pair<store::Message, bool>>& batch,
                                    const std::set<std::string>&, core::Instant) -> asio::awaitable<ModelPassResult> {
    ModelPassResult r;
    for (const auto& [m, bulk] : batch) asked.push_back(m.id);
    // The first two answered; a provider error on the third holds it back and ends the pass.
    r.results = {{batch[0].first.id, false, "model"}, {batch[1].first.id, true, "model"}};
    r.heldBack = {batch[2].first.id};
    co_return r;
  };
  (void)cycle(model);
  EXPECT_EQ(verdicts(), "A1/Sent#1,0,model A1/Sent#2,1,model A1/Sent#3,-,- A1/Sent#4,1,rules");
  // The next cycle, without the model's trouble, judges the held-back message.
  (void)cycle();
  EXPECT_EQ(verdicts(), "A1/Sent#1,0,model A1/Sent#2,1,model A1/Sent#3,1,rules A1/Sent#4,1,rules");
}

TEST_F(ReplyExpectation, RepliesWithinTheHorizonAndTheThirtyDayCrossing) {
  sent("1", "Can you check?", 2);
  sent("2", "Can you look?", 32);
  exec("UPDATE message SET expectsReply = 1, expectsReplySource = 'rules'");
  // An answer in each conversation: a day after the first, 31 days after the second.
  add("A1/INBOX#1", "t1", 0, "ann@example.com", [](store::Message& m) {
    m.date = *core::instant_from_ms(now_ms - 1 * day_ms);
    m.subject = "Re: Subject A1/Sent#1";
  });
  add("A1/INBOX#2", "t2", 0, "ann@example.com", [](store::Message& m) {
    m.date = *core::instant_from_ms(now_ms - 1 * day_ms);
  });
  const auto report = cycle();
  ASSERT_EQ(report.replied.size(), 1u);
  EXPECT_EQ(report.replied[0], (std::pair<std::string, std::int64_t>{"A1/Sent#1", now_ms - day_ms}));
  EXPECT_EQ(text("SELECT id FROM message WHERE repliedAt IS NOT NULL"), "A1/Sent#1");

  // A message that turns 30 days old between two cycles makes the second one announce.
  open(TestMode{});
  state = std::make_shared<ReplyExpectationState>();
  sent("3", "Can you check?", 29.999);
  exec("UPDATE message SET expectsReply = 1, expectsReplySource = 'rules'");
  EXPECT_FALSE(cycle().announced);
  db().set_wall_clock([] { return *core::instant_from_ms(now_ms + 3'600'000); });
  const auto later = cycle();
  EXPECT_TRUE(later.crossed);
  EXPECT_TRUE(later.announced);
}

TEST_F(ReplyExpectation, TheJobRunsAtStartAndAfterWakingEvents) {
  sent("1", "Could we meet?");
  auto job = start_reply_expectation(core);
  ASSERT_TRUE(job.valid());
  EXPECT_FALSE(start_reply_expectation(core).valid());
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (verdicts() != "A1/Sent#1,1,rules" && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(verdicts(), "A1/Sent#1,1,rules");
  sent("2", "Thanks!");
  // Its own announcement woke it: after the 2 s settle it runs again and judges the new one.
  ASSERT_TRUE(clock->wait_for_pending(1));
  clock->advance(std::chrono::seconds(2));
  while (verdicts().find("Sent#2,0") == std::string::npos && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(verdicts(), "A1/Sent#1,1,rules A1/Sent#2,0,rules");
  // The job's frame holds the store: it ends before the rig takes the runtime down.
  job.cancel();
  EXPECT_TRUE(job.wait_finished(std::chrono::seconds(120)));
}

}  // namespace
}  // namespace qm::api
