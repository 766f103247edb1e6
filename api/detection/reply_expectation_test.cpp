/*
 * Tests reply expectation at three levels: the plain functions for rules, request texts and
 * answers; whole cycles over a prepared store, with no model or a small function in its place; and
 * whole cycles whose requests go to a scripted model peer. The cycle tests add sent messages, run
 * one or more cycles and compare the verdict columns as a single string. Cycles within a test
 * share one ReplyExpectationState, so what one cycle remembers reaches the next, and a test that
 * opens a new back end makes a new state with it.
 */
#include "api/detection/reply_expectation.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "api/detection/detection_test_rig.hpp"
#include "api/intel/intel.hpp"
#include "core/json_writer.hpp"
#include "core/source_dir.hpp"
#include "intel/ai/json_value.hpp"
#include "intel/ai/model_peer.hpp"
#include "intel/own_text.hpp"
#include "runtime/runtime.hpp"

namespace qm::api {
namespace {

using testing::now_ms;
constexpr std::int64_t day_ms = 86'400'000;

// The pairs show where the rules draw the line: a "?" inside a link doesn't count, with or without
// a scheme, and a polite closer doesn't count, but a second "let me know" after the closer does.
// "KINDLY" shows that case plays no part.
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
  // False here shows that the closer was recognised after the long blank run; had it stayed, its
  // "let me know" would have matched.
  EXPECT_FALSE(rule_text_expects_reply("a" + std::string(1 << 20, ' ') + "let me know if anything"));
  EXPECT_TRUE(rule_text_expects_reply(std::string(1 << 20, ' ') + "can you"));
}

TEST(ReplyExpectationRequest, TextsSchemaAndAnswers) {
  ::unsetenv("USERNAME");
  ::unsetenv("USER");
  // With both variables unset and no fromName on the message, no source for the sender's name is
  // left.
  store::Message m;
  m.subject = "Plan";
  m.to = {core::Contact{"Ann", "ann@x.test"}, core::Contact{"", "bob@x.test"}};
  m.cc = {core::Contact{"Cy", "cy@x.test"}};
  EXPECT_EQ(reply_expectation_sender_name(m), "");
  // The two spaces after "email" are where the empty name went.
  EXPECT_TRUE(reply_expectation_system_text(reply_expectation_sender_name(m)).starts_with("You read an email  sent and"));
  // Covers three things at once: to comes before cc, a contact without a name is shown by its
  // address, and the closing offer is stripped from the text.
  EXPECT_EQ(reply_expectation_user_text(m, "Can you come? Let me know if you have any questions."),
            "To: Ann, bob@x.test, Cy\nSubject: Plan\n\nCan you come?");
  const std::string long_text(3000, 'x');
  // 3000 characters are cut to 2000, and the lines for recipients and subject come on top of that,
  // so they don't count towards the limit.
  EXPECT_EQ(reply_expectation_user_text(m, long_text).size(), std::string("To: Ann, bob@x.test, Cy\nSubject: Plan\n\n").size() + 2000);

  // Compared as text, so a change to any word of a description fails here and has to be made on
  // purpose.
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
  // One true member is enough for true. A member of the wrong type, a missing member, or an array
  // instead of an object gives no value, which is not the same as false.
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
    // The id also names the conversation, so message "1" is A1/Sent#1 in t1, and a test adds an
    // answer to it by using the same conversation.
    add("A1/Sent#" + id, "t" + id, 0, "me@example.com", [&](store::Message& m) {
      m.isBodyLoaded = true;
      m.bodyText = body;
      m.messageID = "<s" + id + "@x.test>";
      m.to = {core::Contact{"Ann", "ann@example.com"}};
      // The default of 0.01 days is 864 seconds, a little over 14 minutes, before the fixed
      // now_ms.
      m.date = *core::instant_from_ms(now_ms - static_cast<std::int64_t>(days * day_ms));
      // Runs last, so it can replace anything set above, the body and the recipients included.
      if (change) change(m);
    });
  }
  // Blocks until the cycle is over, so a test can read the store right after it. Its events go
  // through the core, as those of the real job do.
  ReplyCycleReport cycle(const ReplyExpectationModel& model = {}) {
    const std::function<void(AppEvent)> sink = [this](AppEvent e) { core->send_event(std::move(e)); };
    return runtime::block_on(rt.executor(), reply_expectation_cycle(core->opened->store, state, model, sink));
  }
  // Gives one "id,expectsReply,source" group per message, in id order, with "-" for a column that
  // is still null. "A1/Sent#3,-,-" is thus a message nobody has judged.
  std::string verdicts() { return text("SELECT id, expectsReply, expectsReplySource FROM message WHERE folderID = 'A1/Sent' ORDER BY id"); }
  std::shared_ptr<ReplyExpectationState> state = std::make_shared<ReplyExpectationState>();
};

// The third message has a phrase the rules know, but without recipients the cues settle it before
// its text is looked at.
TEST_F(ReplyExpectation, RulesJudgeWhenThereIsNoModel) {
  sent("1", "Thanks, that works for me.");
  sent("2", "Could we meet on Friday");
  sent("3", "Could you send it", 0.01, [](store::Message& m) { m.to = {}; });  // no recipient: no reply expected
  const auto report = cycle();
  EXPECT_EQ(verdicts(), "A1/Sent#1,0,rules A1/Sent#2,1,rules A1/Sent#3,0,rules");
  EXPECT_EQ(report.judged.size(), 3u);
  // The one true verdict, on the second message, is enough for the announcement.
  EXPECT_TRUE(report.announced);
  // The mail is all in A1, yet both accounts are announced, because the cycle sends the event for
  // each account in the store.
  EXPECT_EQ(changed(), testing::both_accounts);
  // Nothing new: no announcement.
  EXPECT_FALSE(cycle().announced);
  EXPECT_TRUE(changed().empty());
}

// Stands a small function in for the model, so the split of the batch is tested without any
// engine.
TEST_F(ReplyExpectation, TheModelJudgesWhatItCanAndHoldsBackTheRest) {
  sent("1", "Could we meet?", 0.01);
  sent("2", "Could we talk?", 0.02);
  sent("3", "Could we walk?", 0.03);
  sent("4", "Could we run?", 0.04);
  std::vector<std::string> asked;
  // The lambda is a coroutine, so its captures live in the function object; model is a local that
  // outlasts the call to cycle.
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
  // The fourth message is in neither of the model's lists, so the rules judge it within the same
  // cycle, while the third stays open.
  EXPECT_EQ(verdicts(), "A1/Sent#1,0,model A1/Sent#2,1,model A1/Sent#3,-,- A1/Sent#4,1,rules");
  // The next cycle, without the model's trouble, judges the held-back message.
  (void)cycle();
  EXPECT_EQ(verdicts(), "A1/Sent#1,0,model A1/Sent#2,1,model A1/Sent#3,1,rules A1/Sent#4,1,rules");
}

// The first half tests which answers are recorded, the second half the announcement made only
// because time has passed.
TEST_F(ReplyExpectation, RepliesWithinTheHorizonAndTheThirtyDayCrossing) {
  sent("1", "Can you check?", 2);
  sent("2", "Can you look?", 32);
  // Marks the messages as waiting by hand, so the cycle has no verdicts to make and what it
  // reports comes from replies and dates alone.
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
  // The second message was sent 32 days ago, outside the 30 days the cycle looks back, so its
  // answer isn't recorded although it came only yesterday.
  ASSERT_EQ(report.replied.size(), 1u);
  EXPECT_EQ(report.replied[0], (std::pair<std::string, std::int64_t>{"A1/Sent#1", now_ms - day_ms}));
  EXPECT_EQ(text("SELECT id FROM message WHERE repliedAt IS NOT NULL"), "A1/Sent#1");

  // A message that turns 30 days old between two cycles makes the second one announce.
  open(TestMode{});
  // The new back end needs a new state; the old one would bring along the time of its last cycle.
  state = std::make_shared<ReplyExpectationState>();
  // 29.999 days is 86.4 seconds short of the horizon, so the first cycle still finds the message
  // inside it.
  sent("3", "Can you check?", 29.999);
  exec("UPDATE message SET expectsReply = 1, expectsReplySource = 'rules'");
  EXPECT_FALSE(cycle().announced);
  // One hour takes the message past 30 days. The next cycle looks at the span between the two
  // cycle times, and the crossing lies within it.
  db().set_wall_clock([] { return *core::instant_from_ms(now_ms + 3'600'000); });
  const auto later = cycle();
  EXPECT_TRUE(later.crossed);
  EXPECT_TRUE(later.announced);
}

TEST_F(ReplyExpectation, TheJobRunsAtStartAndAfterWakingEvents) {
  sent("1", "Could we meet?");
  auto job = start_reply_expectation(core);
  ASSERT_TRUE(job.valid());
  // The handle is empty because the first call has already set the flag for this core.
  EXPECT_FALSE(start_reply_expectation(core).valid());
  // The limit is real time, while the job sleeps on the rig's clock, which this test moves by
  // hand.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (verdicts() != "A1/Sent#1,1,rules" && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(verdicts(), "A1/Sent#1,1,rules");
  sent("2", "Thanks!");
  // Its own announcement woke it: after the 2 s settle it runs again and judges the new one.
  ASSERT_TRUE(clock->wait_for_pending(1));
  // Moved only once a sleep is pending: a sleep counts from the moment it begins, so an earlier
  // step would not shorten it.
  clock->advance(std::chrono::seconds(2));
  while (verdicts().find("Sent#2,0") == std::string::npos && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(verdicts(), "A1/Sent#1,1,rules A1/Sent#2,0,rules");
  // The job's frame holds the store: it ends before the rig takes the runtime down.
  job.cancel();
  EXPECT_TRUE(job.wait_finished(std::chrono::seconds(120)));
}

// ---- The model's part of a cycle, against the scripted model peer ----

namespace ai = intel::ai;

enum class Engine { local, openai, anthropic };

// Gives the text as a JSON string, with quotes and escapes, ready to be placed in a larger JSON
// text.
std::string json_text(std::string_view s) {
  std::string out;
  core::json::append_string(out, s);
  return out;
}
// One reply object of the engine's kind carrying `content`.
std::string reply_of(Engine kind, std::string_view content) {
  // The content is escaped twice: once as a string within the provider's body, and again when that
  // body becomes a string in the script. The anthropic shape differs from the one the other two
  // kinds share.
  const std::string body =
      kind == Engine::anthropic
          ? R"({"content":[{"type":"text","text":)" + json_text(content) + R"(}],"stop_reason":"end_turn"})"
          : R"({"choices":[{"message":{"role":"assistant","content":)" + json_text(content) +
                R"(},"finish_reason":"stop"}]})";
  return R"({"status":200,"body":)" + json_text(body) + "}";
}
std::string status_reply(int status) { return R"({"status":)" + std::to_string(status) + R"(,"body":"{}"})"; }
std::string script_of(const std::vector<std::string>& replies) {
  std::string out = "[";
  // The text starts with "[", so a size above 1 means that a reply is already in and a comma is
  // due.
  for (const auto& r : replies) out += (out.size() > 1 ? "," : "") + r;
  return out + "]";
}
constexpr std::string_view asks = R"({"asksQuestion":true,"requestsSomething":false})";
constexpr std::string_view asks_nothing = R"({"asksQuestion":false,"requestsSomething":false})";

class ReplyExpectationModelPass : public ReplyExpectation {
 protected:
  // A fresh back end in test-only mode whose intelligence state reaches the peer: the model
  // server switched on and answering, or the cloud provider connected with "waitingOn" allowed
  // for mail of the last 10 days (the model server then off).
  std::shared_ptr<Intel> setup(Engine kind, const std::function<void(IntelSettings&)>& change = {}) {
    TestMode mode;
    mode.active = true;
    open(mode);
    state = std::make_shared<ReplyExpectationState>();
    // Replaces the peer of an earlier setup, so the recorded requests start from none in each
    // case.
    peer.emplace();
    core->dev_overrides.values.cloud_server = peer->base();
    const auto provider = kind == Engine::anthropic ? ai::CloudProvider::anthropic : ai::CloudProvider::openAI;
    EXPECT_TRUE(core->opened->secrets->set(provider_key_entry(provider), "sk-test-123"));
    auto built = runtime::block_on(rt.executor(), core->intel());
    EXPECT_TRUE(built);
    if (!built) return nullptr;
    auto intel = *built;
    intel->update([&](IntelSettings& s) {
      s.local.serverAddress = peer->base("/v1");
      s.local.model = "llama3.2";
      // Of the three kinds, only local starts with a model server that has answered.
      s.server_answered = kind == Engine::local;
      if (kind != Engine::local) {
        // With the local engine on, model_pass would not ask whether to wait for the cloud, so the
        // cases of back-off and rejected key need it off.
        s.local.engine = ai::EngineChoice::off;
        s.cloud.provider = provider;
        s.cloud_connected = true;
        s.key_present = true;
        s.cloud.onItsOwnSince[ai::AiFeature::waitingOn] = *core::instant_from_ms(now_ms - 10 * day_ms);
      }
      // Comes last, so a case can override any of the settings above.
      if (change) change(s);
    });
    return intel;
  }
  // The paths of the requests the peer received, in order.
  std::vector<std::string> targets() {
    std::vector<std::string> out;
    for (const auto& r : peer->requests().items) out.push_back(*ai::jv::get_text(r, "target"));
    return out;
  }
  static std::uint64_t uses(const Intel& intel) {
    return ai::background_uses_today(intel.snapshot().tally, intel.now(), intel.zone());
  }

  std::optional<ai::testing::ModelPeer> peer;
};

// The request of each engine kind, byte for byte, against the files under
// intel/ai/testdata/reply_expectation (QM_UPDATE_GOLDEN=1 writes them anew).
TEST_F(ReplyExpectationModelPass, RequestsMatchTheGoldenFiles) {
  const auto dana = [](store::Message& m) {
    m.fromName = "Dana Smith";
    m.subject = "Budget review";
    m.to = {core::Contact{"Ann Lee", "ann@example.com"}, core::Contact{"", "bob@x.test"}};
    m.cc = {core::Contact{"Cy", "cy@x.test"}};
    // The body holds a real question, a link with its own "?" and a polite closer, so the golden
    // user text also shows what is kept and what is stripped.
    m.bodyText =
        "Hi Ann,\n\nCould we move the budget review to Friday at 15:00? The numbers are at "
        "https://x.test/b?q=1.\n\nLet me know if you have any questions.\n\nDana";
  };
  const auto golden = [](const std::string& name, const std::string& got) {
    const std::string path = core::source_dir() + "/intel/ai/testdata/reply_expectation/" + name;
    // With the variable set, the file is written and nothing is compared, so such a run proves
    // nothing about the contents.
    if (const char* update = std::getenv("QM_UPDATE_GOLDEN"); update && *update) {
      std::ofstream(path, std::ios::binary) << got;
      return;
    }
    // A file that can't be opened reads as empty, so the comparison fails and names the path.
    std::ifstream in(path, std::ios::binary);
    std::stringstream want;
    want << in.rdbuf();
    EXPECT_EQ(got, want.str()) << path;
  };
  const std::pair<Engine, const char*> kinds[] = {
      {Engine::local, "local.json"}, {Engine::openai, "openai.json"}, {Engine::anthropic, "anthropic.json"}};
  for (const auto& [kind, file] : kinds) {
    auto intel = setup(kind);
    ASSERT_TRUE(intel);
    // The empty body is only a placeholder: dana runs after the defaults and puts in its own.
    sent("1", "", 0.01, dana);
    peer->script(script_of({reply_of(kind, asks)}));
    const auto report = cycle(reply_expectation_model(intel));
    EXPECT_EQ(verdicts(), "A1/Sent#1,1,model") << file;
    EXPECT_TRUE(report.announced) << file;
    const auto recorded = peer->requests();
    ASSERT_EQ(recorded.items.size(), 1u) << file;
    golden(file, *ai::jv::get_text(recorded.items[0], "body"));
    // A cloud request counts one use of the day's allowance.
    EXPECT_EQ(uses(*intel), kind == Engine::local ? 0u : 1u) << file;
  }
  store::Message m;
  dana(m);
  golden("system.txt", reply_expectation_system_text(reply_expectation_sender_name(m)));
  // Calls extract_own_text directly, since this message never passes through a cycle, which would
  // otherwise do it.
  golden("user.txt", reply_expectation_user_text(m, intel::extract_own_text(m.bodyHTML, m.bodyText)));
}

TEST_F(ReplyExpectationModelPass, WhoJudgesEachMessage) {
  const core::Instant since_now = *core::instant_from_ms(now_ms);  // after every message's date
  struct Case {
    std::string name;
    Engine kind;
    std::function<void(IntelSettings&)> change;
    std::vector<std::string> replies;
    std::string verdicts;
    std::vector<std::string> targets;
    // Counts messages taken to the cloud, not requests: in the last case one message is asked
    // about twice and the next once, three requests in all, and the count is 2.
    std::uint64_t uses = 0;
    std::function<void(Intel&)> before = {};
  };
  const std::string chat = "/v1/chat/completions";
  const std::string messages = "/v1/messages";
  // The message text is the same throughout, and the rules always answer true for it. A false
  // verdict can therefore only come from the model, and "-,-" only from a message held back.
  const Case cases[] = {
      {"the first two answered, a provider error on the third: it waits, the fourth goes to the rules",
       Engine::openai, {}, {reply_of(Engine::openai, asks_nothing), reply_of(Engine::openai, asks), status_reply(429)},
       "A1/Sent#1,0,model A1/Sent#2,1,model A1/Sent#3,-,- A1/Sent#4,1,rules", {chat, chat, chat}, 3},
      {"the model server refuses one: the rules judge it, the next goes to the model", Engine::local, {},
       {status_reply(500), reply_of(Engine::local, asks_nothing), reply_of(Engine::local, asks),
        reply_of(Engine::local, asks)},
       "A1/Sent#1,1,rules A1/Sent#2,0,model A1/Sent#3,1,model A1/Sent#4,1,model", {chat, chat, chat, chat}},
      {"a provider in back-off holds every message back", Engine::anthropic,
       [&](IntelSettings& s) { s.retry_time = *core::instant_from_ms(now_ms + 60'000); }, {},
       "A1/Sent#1,-,- A1/Sent#2,-,- A1/Sent#3,-,- A1/Sent#4,-,-", {}},
      {"a rejected key holds every message back", Engine::openai, [](IntelSettings& s) { s.key_rejected = true; }, {},
       "A1/Sent#1,-,- A1/Sent#2,-,- A1/Sent#3,-,- A1/Sent#4,-,-", {}},
      {"mail from before the cloud's since time goes to the rules", Engine::openai,
       [&](IntelSettings& s) { s.cloud.onItsOwnSince[ai::AiFeature::waitingOn] = since_now; }, {},
       "A1/Sent#1,1,rules A1/Sent#2,1,rules A1/Sent#3,1,rules A1/Sent#4,1,rules", {}},
      {"... or to the model server while it answers", Engine::anthropic,
       [&](IntelSettings& s) {
         s.cloud.onItsOwnSince[ai::AiFeature::waitingOn] = since_now;
         s.local.engine = ai::EngineChoice::localServer;
         s.server_answered = true;
       },
       {reply_of(Engine::local, asks), reply_of(Engine::local, asks), reply_of(Engine::local, asks),
        reply_of(Engine::local, asks)},
       "A1/Sent#1,1,model A1/Sent#2,1,model A1/Sent#3,1,model A1/Sent#4,1,model", {chat, chat, chat, chat}},
      {"an account kept from the cloud goes to the rules", Engine::openai,
       [](IntelSettings& s) { s.cloud.excludedAccounts = {"A1"}; }, {},
       "A1/Sent#1,1,rules A1/Sent#2,1,rules A1/Sent#3,1,rules A1/Sent#4,1,rules", {}},
      {"a running user job keeps the model out", Engine::local, {}, {},
       "A1/Sent#1,1,rules A1/Sent#2,1,rules A1/Sent#3,1,rules A1/Sent#4,1,rules", {}, 0,
       [](Intel& intel) { intel.begin_user_job(); }},
      {"answers the reader can't take: the rules decide", Engine::anthropic, {},
       {reply_of(Engine::anthropic, R"({"asksQuestion":"yes"})"), reply_of(Engine::anthropic, "no JSON here")},
       // The second meets the peer's unscripted 500: a provider error that holds it back.
       "A1/Sent#1,1,rules A1/Sent#2,-,- A1/Sent#3,1,rules A1/Sent#4,1,rules", {messages, messages, messages}, 2},
  };
  for (const auto& c : cases) {
    // Each case gets a new back end, so ids 1 to 4 can be used again.
    auto intel = setup(c.kind, c.change);
    ASSERT_TRUE(intel) << c.name;
    if (c.before) c.before(*intel);
    for (int i = 1; i <= 4; ++i) sent(std::to_string(i), "Could we meet on Friday?", 0.01 * i);
    // Cases without replies expect no request at all; a stray one would show up in the targets.
    if (!c.replies.empty()) peer->script(script_of(c.replies));
    (void)cycle(reply_expectation_model(intel));
    EXPECT_EQ(verdicts(), c.verdicts) << c.name;
    EXPECT_EQ(targets(), c.targets) << c.name;
    EXPECT_EQ(uses(*intel), c.uses) << c.name;
    // Ends the user job that before began; the case with the running job is the only one that sets
    // it.
    if (c.before) intel->end_user_job();
  }
}

// A message whose cues settle the question never reaches a model; one held back by the
// provider's trouble is judged once the trouble is over.
TEST_F(ReplyExpectationModelPass, SettledCuesSkipTheModelAndHeldBackMailWaitsForIt) {
  auto intel = setup(Engine::openai);
  ASSERT_TRUE(intel);
  // The cues settle this message, so the rules record false for it in the first cycle even though
  // the provider is in trouble.
  sent("1", "Thanks, that works for me.", 0.01);
  sent("2", "Could we meet on Friday?", 0.02);
  // A single 503 is scripted, because the second message is the only one to reach the peer.
  peer->script(script_of({status_reply(503)}));
  (void)cycle(reply_expectation_model(intel));
  EXPECT_EQ(verdicts(), "A1/Sent#1,0,rules A1/Sent#2,-,-");
  // Still in back-off: held back again, nothing asked.
  (void)cycle(reply_expectation_model(intel));
  EXPECT_EQ(verdicts(), "A1/Sent#1,0,rules A1/Sent#2,-,-");
  // One request over two cycles: the second cycle held the message back without asking.
  EXPECT_EQ(targets().size(), 1u);
  // The retry time passed: the model judges it.
  intel->update([](IntelSettings& s) { s.retry_time.reset(); });
  // The rules would answer true for this text, so the false verdict below shows by its value as
  // well as its source that the model judged it.
  peer->script(script_of({reply_of(Engine::openai, asks_nothing)}));
  (void)cycle(reply_expectation_model(intel));
  EXPECT_EQ(verdicts(), "A1/Sent#1,0,rules A1/Sent#2,0,model");
}

}  // namespace
}  // namespace qm::api
