// The background runner on a driven clock: the brief's due time and window, the morning brief
// step, the language clean-up, a user job aborting the runner's model task, the detection step
// against the scripted model peer, and which events end the runner's wait.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "api/detection/detection_test_rig.hpp"
#include "api/intel/intel.hpp"
#include "api/intelligence/engine_choice.hpp"
#include "api/intelligence/runner.hpp"
#include "core/json_writer.hpp"
#include "intel/ai/model_peer.hpp"
#include "intel/detection/test_support.hpp"
#include "store/db/test_support.hpp"

namespace qm::api {
namespace {

namespace ai = intel::ai;
using ai::testing::ModelPeer;
using std::chrono::seconds;
using testing::now_ms;

core::Instant at(const char* rfc3339) { return *core::parse_rfc3339(rfc3339); }

std::string json_text(std::string_view s) {
  std::string out;
  core::json::append_string(out, s);
  return out;
}
std::string chat_reply(std::string_view content) {
  const std::string body =
      R"({"choices":[{"message":{"role":"assistant","content":)" + json_text(content) + R"(},"finish_reason":"stop"}]})";
  return R"({"status":200,"body":)" + json_text(body) + "}";
}

TEST(BriefDueTime, LocalWallClockTimeOnEveryDay) {
  struct Case {
    const char* zone;
    const char* now;
    std::uint32_t minute;
    const char* due;
  };
  const Case cases[] = {
      {"Europe/Berlin", "2026-03-28T12:00:00Z", 480, "2026-03-28T07:00:00Z"},
      // Clocks go forward at 02:00: 08:00 is then 06:00 UTC, not an hour later.
      {"Europe/Berlin", "2026-03-29T12:00:00Z", 480, "2026-03-29T06:00:00Z"},
      // A minute inside the skipped hour takes the offset before the change.
      {"Europe/Berlin", "2026-03-29T12:00:00Z", 150, "2026-03-29T01:30:00Z"},
      {"Europe/Berlin", "2026-10-25T12:00:00Z", 480, "2026-10-25T07:00:00Z"},
      {"America/New_York", "2026-11-01T15:00:00Z", 480, "2026-11-01T13:00:00Z"},
      {"UTC", "2023-11-14T22:13:20Z", 1439, "2023-11-14T23:59:00Z"},
      {"UTC", "2023-11-14T00:00:00Z", 0, "2023-11-14T00:00:00Z"},
  };
  for (const Case& c : cases) {
    const auto due = brief_due_time(at(c.now), core::find_zone(c.zone), c.minute);
    ASSERT_TRUE(due) << c.zone << " " << c.now;
    EXPECT_EQ(core::format_rfc3339(*due), c.due) << c.zone << " " << c.now << " " << c.minute;
  }
}

class RunnerRig : public testing::DetectionRig {
 protected:
  void SetUp() override {
    DetectionRig::SetUp();
    set_now(now_ms);
  }
  std::shared_ptr<Intel> intel() {
    auto got = runtime::block_on(rt.executor(), core->intel());
    EXPECT_TRUE(got);
    return got ? *got : nullptr;
  }
  void set_now(std::int64_t ms) {
    wall->store(ms);
    db().set_wall_clock([w = wall] { return *core::instant_from_ms(w->load()); });
  }
  // The model server at `address`, taken as answering (no probe while the clock stands).
  void model_server(const std::string& address) {
    intel()->update([&](IntelSettings& s) {
      s.local.engine = ai::EngineChoice::localServer;
      s.local.serverAddress = address;
      s.local.model = "llama3.2";
      s.server_answered = true;
      s.last_probe = clock->now();
    });
  }
  void engine_off() {
    intel()->update([](IntelSettings& s) { s.local.engine = ai::EngineChoice::off; });
  }
  void brief_at(std::uint32_t minute, bool enabled = true) {
    intel()->update([&](IntelSettings& s) {
      s.brief_enabled = enabled;
      s.brief_minute = minute;
      s.briefPosted.reset();
    });
  }
  std::vector<event::MorningBrief> briefs_posted() {
    std::vector<event::MorningBrief> out;
    for (auto& e : take_ready_events(*events))
      if (auto* b = std::get_if<event::MorningBrief>(&e.value)) out.push_back(*b);
    return out;
  }
  // Runs `step` as a task and answers its handle.
  runtime::TaskHandle start(std::function<asio::awaitable<void>()> step) { return runtime::spawn(rt.executor(), step); }
  // Moves the clock past each pause the task starts until it ends.
  void finish(const runtime::TaskHandle& task, runtime::Duration pause) {
    while (!task.finished()) {
      if (clock->wait_for_deadline(clock->now() + pause, std::chrono::milliseconds(200))) clock->advance(pause);
    }
  }
  // A conversation that waits for insights: unread, loaded, checked, primary, in the Inbox.
  void awaiting(const std::string& id, const std::string& thread, std::int64_t minute) {
    add_loaded(id, thread, minute, [](store::Message& m) { m.phishingReasons = std::vector<std::string>{}; });
  }

  std::shared_ptr<std::atomic<std::int64_t>> wall = std::make_shared<std::atomic<std::int64_t>>(now_ms);
};

TEST_F(RunnerRig, BriefIsPostedOnlyInsideItsWindow) {
  struct Case {
    std::string_view name;
    const char* now;
    std::uint32_t minute;
    bool enabled;
    std::optional<std::string> posted_before;
    bool posts;
  };
  const Case cases[] = {
      {"before", "2023-11-14T07:59:59Z", 480, true, std::nullopt, false},
      {"at the minute", "2023-11-14T08:00:00Z", 480, true, std::nullopt, true},
      {"three hours late", "2023-11-14T11:00:00Z", 480, true, std::nullopt, true},
      {"waking at 11:30", "2023-11-14T11:30:00Z", 480, true, std::nullopt, false},
      {"off", "2023-11-14T09:00:00Z", 480, false, std::nullopt, false},
      {"posted today", "2023-11-14T09:00:00Z", 480, true, "2023-11-14", false},
      {"posted yesterday", "2023-11-14T09:00:00Z", 480, true, "2023-11-13", true},
      {"last minute", "2023-11-14T23:59:30Z", 1439, true, std::nullopt, true},
  };
  add("A1/INBOX#1", "r1", 1, "ann@example.com", [](store::Message& m) { m.needsReply = true; });
  engine_off();
  for (const Case& c : cases) {
    brief_at(c.minute, c.enabled);
    intel()->update([&](IntelSettings& s) { s.briefPosted = c.posted_before; });
    set_now(at(c.now).to_ms());
    (void)briefs_posted();
    runtime::block_on(rt.executor(), runner_brief_step(intel()));
    const auto posted = briefs_posted();
    ASSERT_EQ(posted.size(), c.posts ? 1u : 0u) << c.name;
    if (!c.posts) continue;
    EXPECT_EQ(posted[0].day, "2023-11-14") << c.name;
    EXPECT_EQ(posted[0].written, std::nullopt) << c.name;  // no engine: the counts only
    EXPECT_EQ(posted[0].counts.needsReply, 1u) << c.name;
    EXPECT_EQ(intel()->snapshot().briefPosted, "2023-11-14") << c.name;
    // Not posted twice the same day.
    runtime::block_on(rt.executor(), runner_brief_step(intel()));
    EXPECT_TRUE(briefs_posted().empty()) << c.name;
  }
  intel()->flush();
  EXPECT_NE(store::testing::file_bytes(temp.path() / "data" / "intelligence.json").find("\"briefPosted\": \"2023-11-14\""),
            std::string::npos);
}

TEST_F(RunnerRig, EngineOffPassPostsTheCountsThenWaitsAMinute) {
  engine_off();
  brief_at(480);
  set_now(at("2023-11-14T08:30:00Z").to_ms());
  awaiting("A1/INBOX#1", "t1", 1);
  std::atomic<int> refreshed{0};
  RunnerParts parts;
  parts.events = std::make_shared<runtime::BroadcastReceiver<AppEvent>>(core->subscribe_events());
  parts.stop = std::make_shared<runtime::Event>();
  parts.refresh = [&](std::shared_ptr<Intel>, std::string) -> asio::awaitable<InsightsOutcome> {
    ++refreshed;
    co_return InsightsOutcome::written;
  };
  const auto t0 = clock->now();
  auto task = runtime::spawn(rt.executor(), [&]() { return run_intelligence_runner(intel(), parts); });
  ASSERT_TRUE(clock->wait_for_deadline(t0 + seconds(60), std::chrono::seconds(120)));
  const auto posted = briefs_posted();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].written, std::nullopt);
  EXPECT_EQ(refreshed.load(), 0);
  EXPECT_EQ(clock->pending_timers(), 1u);
  parts.stop->set();
  EXPECT_TRUE(task.wait_finished(std::chrono::seconds(120)));
}

TEST_F(RunnerRig, OnlyNewMailMailboxChangesAndTheWakeUpEndTheWait) {
  ModelPeer peer;
  model_server(peer.base("/v1"));
  awaiting("A1/INBOX#1", "t1", 1);
  std::atomic<int> passes{0};
  RunnerParts parts;
  parts.events = std::make_shared<runtime::BroadcastReceiver<AppEvent>>(core->subscribe_events());
  parts.stop = std::make_shared<runtime::Event>();
  // Each pass offers t1 and the refresh asks for a retry: one call per pass.
  parts.refresh = [&](std::shared_ptr<Intel>, std::string) -> asio::awaitable<InsightsOutcome> {
    ++passes;
    co_return InsightsOutcome::retry;
  };
  const auto t0 = clock->now();
  auto task = runtime::spawn(rt.executor(), [&]() { return run_intelligence_runner(intel(), parts); });
  auto step = [&](runtime::Duration d) {
    ASSERT_TRUE(clock->wait_for_deadline(clock->now() + d, std::chrono::seconds(120)));
    clock->advance(d);
  };
  step(seconds(2));  // the pause after the conversation
  ASSERT_TRUE(clock->wait_for_deadline(t0 + seconds(62), std::chrono::seconds(120)));
  EXPECT_EQ(passes.load(), 1);

  // Events that don't matter keep the same timer; newMail ends the wait.
  core->send_event(AppEvent(event::OutboxChanged{}));
  core->send_event(AppEvent(event::Accounts{}));
  core->send_event(AppEvent(event::AiDraft{"r1", "", "", false, std::nullopt}));
  core->send_event(AppEvent(event::NewMail{"A1", {"m"}}));
  step(seconds(2));  // the pause after the wait
  step(seconds(2));  // the pause after the conversation
  // A wait ended by outboxChanged would have left newMail queued to end the next one at once.
  ASSERT_TRUE(clock->wait_for_deadline(t0 + seconds(66), std::chrono::seconds(120)));
  EXPECT_EQ(passes.load(), 2);

  // The wake-up signal ends it too, and so does mailboxChanged.
  intel()->wake().notify_one();
  step(seconds(2));
  step(seconds(2));
  ASSERT_TRUE(clock->wait_for_deadline(t0 + seconds(70), std::chrono::seconds(120)));
  EXPECT_EQ(passes.load(), 3);
  core->send_event(AppEvent(event::MailboxChanged{"A1"}));
  step(seconds(2));
  step(seconds(2));
  ASSERT_TRUE(clock->wait_for_deadline(t0 + seconds(74), std::chrono::seconds(120)));
  EXPECT_EQ(passes.load(), 4);
  EXPECT_EQ(peer.requests().items.size(), 0u);  // the probe stays fresh: the clock moved 14 s

  parts.stop->set();
  EXPECT_TRUE(task.wait_finished(std::chrono::seconds(120)));
}

TEST_F(RunnerRig, LanguageChangeDeletesRecordsOfOtherLanguages) {
  ModelPeer peer;
  model_server(peer.base("/v1"));
  auto store_insights = [&](const std::string& thread, std::optional<std::string> language) {
    const std::string payload =
        R"({"bullets":[],"replies":[])" + (language ? R"(,"language":")" + *language + "\"" : std::string()) + "}";
    exec("INSERT OR REPLACE INTO threadInsights (threadID, basisMessageID, payload, createdAt) VALUES ('" + thread +
         "', 'm', '" + payload + "', 0)");
  };
  RunnerParts parts;
  parts.refresh = [](std::shared_ptr<Intel>, std::string) -> asio::awaitable<InsightsOutcome> {
    co_return InsightsOutcome::settled;
  };
  struct Case {
    std::vector<std::pair<std::string, std::optional<std::string>>> stored;
    std::string language;
    std::string left;
  };
  const Case cases[] = {
      {{{"t1", "en"}, {"t2", "de"}, {"t3", std::nullopt}}, "de", "t2"},
      {{{"t4", std::nullopt}, {"t5", "en"}}, "en", "t4 t5"},
      {{{"t6", "fr"}}, "en", ""},
  };
  for (const Case& c : cases) {
    exec("DELETE FROM threadInsights");
    for (const auto& [thread, language] : c.stored) store_insights(thread, language);
    intel()->update([&](IntelSettings& s) { s.language = c.language; });
    RunnerState state;
    runtime::block_on(rt.executor(), runner_insights_step(intel(), state, parts));
    EXPECT_EQ(text("SELECT threadID FROM threadInsights ORDER BY threadID"), c.left) << c.language;
  }
}

TEST_F(RunnerRig, UserJobAbortsTheInsightsTaskWhichIsRetriedLater) {
  ModelPeer peer;
  model_server(peer.base("/v1"));
  awaiting("A1/INBOX#1", "t1", 1);
  std::atomic<int> calls{0};
  RunnerParts parts;
  // The insights job as the runner's refresh runs it: a task of its own that a user job stops.
  parts.refresh = [&](std::shared_ptr<Intel> intel, std::string) -> asio::awaitable<InsightsOutcome> {
    if (++calls > 1) co_return InsightsOutcome::settled;
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The job starts its hour only once it is registered, so the test's user job finds it.
    auto registered = std::make_shared<runtime::Event>();
    auto job = runtime::spawn(rt.executor(), [this, done, registered]() -> asio::awaitable<void> {
      co_await registered->wait();
      const error_code ended = co_await runtime::sleep_for(*clock, std::chrono::hours(1));
      if (!ended) done->store(true);
    });
    intel->add_background_task(job);
    registered->set();
    co_await job.join();
    co_return done->load() ? InsightsOutcome::written : InsightsOutcome::retry;
  };
  RunnerState state;
  auto task = start([&]() { return runner_insights_step(intel(), state, parts); });
  ASSERT_TRUE(clock->wait_for_deadline(clock->now() + std::chrono::hours(1), std::chrono::seconds(120)));
  {
    UserJob summarize(intel());  // what ai.summarize starts
    finish(task, seconds(2));
    EXPECT_FALSE(state.passed_over.contains("t1"));
    EXPECT_FALSE(state.wrote);
    // While the user job runs, the step starts nothing.
    runtime::block_on(rt.executor(), runner_insights_step(intel(), state, parts));
    EXPECT_EQ(calls.load(), 1);
  }
  task = start([&]() { return runner_insights_step(intel(), state, parts); });
  finish(task, seconds(2));
  EXPECT_EQ(calls.load(), 2);
  EXPECT_TRUE(state.passed_over.contains("t1"));
}

// ai.summarize while the runner's own insights job waits for the model server: the runner's
// job is aborted, stores nothing and its conversation stays out of passed_over.
TEST_F(RunnerRig, SummarizeAbortsTheRunnersInsightsJob) {
  ModelPeer peer;
  model_server(peer.base("/v1"));
  awaiting("A1/INBOX#1", "t1", 1);
  const std::string insights =
      R"({"oneLine":"Lunch moves to Friday.","bullets":["Lunch moved"],"askOfMe":"","replies":["Fine.","Monday?"]})";
  std::string stalled = chat_reply(insights);
  stalled.insert(stalled.size() - 1, R"(,"silence":30)");
  peer.script("[" + stalled + "," + chat_reply(insights) + "]");

  RunnerState state;
  RunnerParts parts;  // the real refresh
  auto task = start([&]() { return runner_insights_step(intel(), state, parts); });
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (peer.requests().items.empty() && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(peer.requests().items.size(), 1u);

  const std::string summary = answer("ai.summarize", R"({"threadId":"t1","force":false})");
  EXPECT_NE(summary.find("Lunch moves to Friday."), std::string::npos) << summary;
  finish(task, seconds(2));
  EXPECT_FALSE(state.passed_over.contains("t1"));
  EXPECT_FALSE(state.wrote);
  EXPECT_EQ(peer.requests().items.size(), 2u);
  EXPECT_EQ(intel()->user_jobs(), 0u);
}

// A cloud provider allowed for every background feature, the mail already handled: an hour of
// the runner's own time (a pass each minute, the wall clock moving with it) sends the
// provider nothing. New mail then goes to it at once, so the hour's silence is the runner's.
TEST_F(RunnerRig, AnIdleHourSendsNothingToTheCloud) {
  TestMode mode;
  mode.active = true;
  open(mode);
  set_now(now_ms);
  ModelPeer peer;
  auto in = intel();
  ASSERT_TRUE(in->secrets()->set("ai-key.openAI", "k"));
  in->update([&](IntelSettings& s) {
    s.local.engine = ai::EngineChoice::off;
    s.cloud.provider = ai::CloudProvider::openAI;
    s.cloud_connected = true;
    for (const auto feature : {ai::AiFeature::summaries, ai::AiFeature::detection, ai::AiFeature::morningBrief}) {
      s.cloud.allowed.insert(feature);
      s.cloud.agreed.insert(feature);
      s.cloud.onItsOwnSince[feature] = *core::instant_from_ms(now_ms - 86'400'000);
    }
    s.dev_cloud_server = peer.base();
    s.brief_enabled = true;
    s.brief_minute = 480;
    s.briefPosted = "2023-11-14";
  });
  ASSERT_TRUE(background_feature_on(*in, ai::AiFeature::summaries));
  ASSERT_TRUE(background_feature_on(*in, ai::AiFeature::detection));
  // A conversation whose insights are written, a message the detection settled.
  awaiting("A1/INBOX#1", "t1", 1);
  exec("INSERT INTO threadInsights (threadID, basisMessageID, payload, createdAt) VALUES ('t1', 'm', "
       "'{\"bullets\":[],\"replies\":[],\"language\":\"en\"}', 0)");
  examined("<A1/INBOX#1@x.test>");

  RunnerParts parts;
  parts.events = std::make_shared<runtime::BroadcastReceiver<AppEvent>>(core->subscribe_events());
  parts.stop = std::make_shared<runtime::Event>();
  const auto t0 = clock->now();
  auto task = runtime::spawn(rt.executor(), [&]() { return run_intelligence_runner(intel(), parts); });
  // Each minute's wait, then the pause after it; the wall clock follows.
  auto step = [&](runtime::Duration d) {
    ASSERT_TRUE(clock->wait_for_deadline(clock->now() + d, std::chrono::seconds(120)));
    clock->advance(d);
    wall->store(now_ms + std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - t0).count());
  };
  int waits = 0;
  while (clock->now() - t0 < std::chrono::hours(1)) {
    step(seconds(60));
    step(seconds(2));
    ++waits;
  }
  EXPECT_GE(waits, 58);
  EXPECT_EQ(peer.requests().items.size(), 0u);

  // New mail: its conversation goes to the provider in the next pass.
  peer.script("[" + chat_reply(R"({"oneLine":"Lunch moves.","bullets":[],"askOfMe":"","replies":[]})") + "]");
  awaiting("A1/INBOX#2", "t2", 70);
  core->send_event(AppEvent(event::NewMail{"A1", {"A1/INBOX#2"}}));
  step(seconds(2));
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (peer.requests().items.empty() && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(peer.requests().items.size(), 1u);

  parts.stop->set();
  EXPECT_TRUE(task.wait_finished(std::chrono::seconds(120)));
}

TEST_F(RunnerRig, DetectionStepGoesOnAfterABadReplyAndStopsWhenTheServerIsGone) {
  auto needs_model = [&](const std::string& id, const std::string& thread, std::int64_t minute) {
    add_loaded(id, thread, minute, [](store::Message& m) { m.isMeeting = true; });
    exec("INSERT INTO detection (accountID, messageID, version, needsModel, detectedAt) VALUES ('A1', '<" + id +
         "@x.test>', 2, 1, " + std::to_string(now_ms) + ")");
  };
  needs_model("A1/INBOX#1", "t1", 50);
  needs_model("A1/INBOX#2", "t2", 40);
  const std::string pending = "SELECT count(*) FROM detection WHERE needsModel = 1";

  // The model server is gone: the step ends at the first message, which waits for a later pass.
  std::string gone_address;
  {
    ModelPeer gone;
    gone_address = gone.base("/v1");
  }
  model_server(gone_address);
  RunnerState state;
  runtime::block_on(rt.executor(), runner_detection_step(intel(), state));
  EXPECT_EQ(text(pending), "2");
  EXPECT_TRUE(state.passed_over.empty());
  EXPECT_FALSE(state.wrote);

  // A reply that never reads, in any form, settles the first message with the rules' items;
  // the second is asked next in the same pass.
  ModelPeer peer;
  model_server(peer.base("/v1"));
  peer.script("[" + chat_reply("not JSON") + "," + chat_reply("[1,2]") + "," + chat_reply("{\"items\":7}") + "," +
              chat_reply(R"({"items":[]})") + "]");
  (void)changed();
  auto task = start([&]() { return runner_detection_step(intel(), state); });
  finish(task, seconds(2));
  EXPECT_EQ(text(pending), "0");
  EXPECT_TRUE(state.wrote);
  EXPECT_EQ(peer.requests().items.size(), 4u);
  EXPECT_EQ(changed(), (std::vector<std::string>{"A1", "A1"}));
}

}  // namespace
}  // namespace qm::api
