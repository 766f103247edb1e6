// The morning brief's commands and the Today view through the dispatcher, with the scripted
// model peer standing in for the model server on this computer.
#include <gtest/gtest.h>

#include "api/detection/detection_test_rig.hpp"
#include "api/intel/intel.hpp"
#include "api/intelligence/brief.hpp"
#include "core/json_writer.hpp"
#include "store/db/test_support.hpp"
#include "intel/ai/json_value.hpp"
#include "intel/ai/model_peer.hpp"

namespace qm::api {
namespace {

namespace ai = intel::ai;
namespace jv = ai::jv;
using ai::testing::ModelPeer;
using testing::now_ms;

// The text member `key` of `v`, or "?".
std::string field(const core::json::Value& v, std::string_view key) {
  const std::string* text = jv::get_text(v, key);
  return text ? *text : "?";
}

std::string json_text(std::string_view s) {
  std::string out;
  core::json::append_string(out, s);
  return out;
}
// One scripted chat answer of the model server whose content is `content`.
std::string chat_reply(std::string_view content) {
  const std::string body =
      R"({"choices":[{"message":{"role":"assistant","content":)" + json_text(content) + R"(},"finish_reason":"stop"}]})";
  return R"({"status":200,"body":)" + json_text(body) + "}";
}
std::string brief_answer(std::string_view answer) {
  return chat_reply(R"({"answered":true,"answer":)" + json_text(answer) + R"(,"sources":[]})");
}

class BriefRig : public testing::DetectionRig {
 protected:
  std::shared_ptr<Intel> intel() {
    auto got = runtime::block_on(rt.executor(), core->intel());
    EXPECT_TRUE(got);
    return got ? *got : nullptr;
  }
  // The model server on this computer, answering (so no probe is sent while the clock stands).
  void model_server(ModelPeer& peer) {
    intel()->update([&](IntelSettings& s) {
      s.local.engine = ai::EngineChoice::localServer;
      s.local.serverAddress = peer.base("/v1");
      s.local.model = "llama3.2";
      s.server_answered = true;
      s.last_probe = clock->now();
    });
  }
  void engine_off() {
    intel()->update([](IntelSettings& s) { s.local.engine = ai::EngineChoice::off; });
  }
  std::size_t requests(ModelPeer& peer) { return peer.requests().items.size(); }
  core::json::Value parsed(std::string_view name, std::string_view args = "null") {
    const std::string text = answer(name, args);
    auto v = core::json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : core::json::Value{};
  }
  std::string summary_state() {
    const auto view = parsed("today.get", "{}");
    const auto* summary = jv::get(view, "summary");
    return summary ? field(*summary, "state") : "?";
  }
  // A detected item of `kind` starting `days` after now, in conversation t9.
  void travel(const std::string& id, core::DetectedKind kind, std::int64_t days) {
    core::DetectedItem it;
    it.id = id;
    it.kind = kind;
    it.title = "Flight to Lisbon";
    it.start = *core::instant_from_ms(now_ms + days * 86'400'000);
    it.end = *core::instant_from_ms(now_ms + days * 86'400'000 + 7'200'000);
    it.source = {"A1", "<f@x.test>", "t9", *core::instant_from_ms(now_ms - 86'400'000), "Air", core::DetectionOrigin::rules};
    exec("INSERT INTO detectedItem (id, kind, startsAt, endsAt, accountID, messageID, threadID, sourceDate, origin, "
         "payload, updatedAt) VALUES ('" + id + "', 'flight', " + std::to_string(it.start->to_ms()) + ", " +
         std::to_string(it.end->to_ms()) + ", 'A1', '<f@x.test>', 't9', " + std::to_string(now_ms) + ", 'rules', '" +
         escape(it.serialize()) + "', " + std::to_string(now_ms) + ")");
  }
};

TEST_F(BriefRig, SettingsAreLimitedSavedAndWakeTheRunner) {
  struct Case {
    std::uint32_t given, stored;
    bool enabled;
  };
  const Case cases[] = {{2000, 1439, true}, {1440, 1439, false}, {1439, 1439, true}, {0, 0, true}};
  for (const Case& c : cases) {
    const std::string args =
        R"({"enabled":)" + std::string(c.enabled ? "true" : "false") + R"(,"minute":)" + std::to_string(c.given) + "}";
    EXPECT_EQ(answer("settings.setMorningBrief", args), "null") << c.given;
    const std::string want =
        R"({"enabled":)" + std::string(c.enabled ? "true" : "false") + R"(,"minute":)" + std::to_string(c.stored) + "}";
    EXPECT_EQ(answer("settings.morningBrief"), want) << c.given;
    // The runner's wake-up holds a permit: its next wait ends at once.
    EXPECT_TRUE(runtime::block_on(rt.executor(), intel()->wake().wait_until(*clock, clock->now()))) << c.given;
    intel()->flush();
    const std::string file = store::testing::file_bytes(temp.path() / "data" / "intelligence.json");
    EXPECT_NE(file.find("\"minute\": " + std::to_string(c.stored)), std::string::npos) << file;
  }
}

TEST_F(BriefRig, WritesKeepsAndRefusesBriefs) {
  ModelPeer peer;
  add("A1/INBOX#1", "t1", 50);  // Ann, primary, ten minutes ago

  engine_off();
  EXPECT_EQ(answer("today.writeBrief", R"({"force":false})"), R"({"state":"unavailable"})");

  model_server(peer);
  peer.script("[" + brief_answer("1. **Reply to Ann** about the budget [1]\nSomething without a source") + "]");
  const std::string written = answer("today.writeBrief", R"({"force":false})");
  EXPECT_EQ(written, R"({"lines":[{"text":"Reply to Ann about the budget","threadIds":["t1"]}],"state":"ready",)"
                     R"("writer":"modelServer","writtenAtMs":1700000000000})");
  EXPECT_EQ(store::testing::file_bytes(temp.path() / "data" / "morning-brief.json"),
            R"({"day":"2023-11-14","lines":[{"text":"Reply to Ann about the budget","threadIDs":["t1"]}],)"
            R"("writtenAt":1700000000000,"language":"en"})");
  EXPECT_NE(jv::get_text(peer.requests().items.at(0), "body")->find("Write a short morning brief"), std::string::npos);

  // The same day, unforced: the kept brief, no writer, nothing asked.
  EXPECT_EQ(answer("today.writeBrief", R"({"force":false})"),
            R"({"lines":[{"text":"Reply to Ann about the budget","threadIds":["t1"]}],"state":"ready",)"
            R"("writer":null,"writtenAtMs":1700000000000})");
  EXPECT_EQ(requests(peer), 1u);

  // Forced, and the answer cites nothing given: failed, the kept brief stays.
  peer.script("[" + brief_answer("Nothing needs you [7]") + "]");
  EXPECT_EQ(answer("today.writeBrief", R"({"force":true})"), R"({"state":"failed"})");
  EXPECT_EQ(requests(peer), 2u);
  EXPECT_EQ(summary_state(), "ready");
  EXPECT_NE(store::testing::file_bytes(temp.path() / "data" / "morning-brief.json").find("budget"), std::string::npos);

  // A prompt language other than the brief's: it no longer counts.
  EXPECT_EQ(answer("intelligence.setLocale", R"({"language":"de","locale":"de-DE"})"), "null");
  EXPECT_EQ(summary_state(), "notWritten");

  // No engine: unavailable, even though a brief is kept.
  EXPECT_EQ(answer("intelligence.setLocale", R"({"language":"en","locale":"en-GB"})"), "null");
  EXPECT_EQ(summary_state(), "ready");
  engine_off();
  EXPECT_EQ(summary_state(), "unavailable");
}

// Under a cloud model the brief sends only conversations the screening cleared, each one's
// account and date passing the cloud's check; when none is left the model server writes it.
TEST_F(BriefRig, CloudBriefSendsOnlyClearedAllowedConversations) {
  TestMode mode;
  mode.active = true;
  open(mode);
  ModelPeer peer;
  auto intel_now = intel();
  ASSERT_TRUE(intel_now->secrets()->set("ai-key.openAI", "k"));
  intel_now->update([&](IntelSettings& s) {
    s.local.engine = ai::EngineChoice::off;
    s.cloud.provider = ai::CloudProvider::openAI;
    s.cloud_connected = true;
    s.cloud.excludedAccounts = {"A2"};
    // Switched on half an hour ago: older mail stays home.
    s.cloud.onItsOwnSince[ai::AiFeature::morningBrief] = *core::instant_from_ms(now_ms - 1'800'000);
    s.dev_cloud_server = peer.base();
  });
  auto screened = [](store::Message& m) { m.phishingReasons = std::vector<std::string>{}; };
  add("A1/INBOX#1", "t1", 50, "ann@example.com", screened);  // cleared, allowed
  add("A2/INBOX#2", "t2", 50, "bob@example.com", screened);  // excluded account
  add("A1/INBOX#3", "t3", 50, "cy@example.com", [](store::Message& m) { m.isBodyLoaded = true; });  // unscreened
  add("A1/INBOX#4", "t4", 10, "dee@example.com", screened);  // before the since time

  peer.script("[" + brief_answer("Answer Ann [1]") + "]");
  EXPECT_EQ(answer("today.writeBrief", R"({"force":true})"),
            R"({"lines":[{"text":"Answer Ann","threadIds":["t1"]}],"state":"ready","writer":"openAI",)"
            R"("writtenAtMs":1700000000000})");
  ASSERT_EQ(requests(peer), 1u);
  const std::string sent = field(peer.requests().items.at(0), "body");
  EXPECT_NE(sent.find("Subject A1/INBOX#1"), std::string::npos) << sent;
  for (std::string_view kept_home : {"A2/INBOX#2", "A1/INBOX#3", "A1/INBOX#4"})
    EXPECT_EQ(sent.find(kept_home), std::string::npos) << kept_home;

  // Nothing left for the cloud: the whole list goes to the model server on this computer.
  exec("UPDATE message SET isPhishing = 1 WHERE threadID = 't1'");
  intel_now->update([&](IntelSettings& s) {
    s.local.engine = ai::EngineChoice::localServer;
    s.local.serverAddress = peer.base("/v1");
    s.local.model = "llama3.2";
    s.server_answered = true;
    s.last_probe = clock->now();
  });
  peer.script("[" + brief_answer("Reply to Dee [1]") + "]");
  const auto local = parsed("today.writeBrief", R"({"force":true})");
  EXPECT_EQ(field(local, "writer"), "modelServer");
  ASSERT_EQ(requests(peer), 2u);
  EXPECT_NE(jv::get_text(peer.requests().items.at(1), "target")->find("/v1/chat/completions"), std::string::npos);
}

TEST_F(BriefRig, NothingImportantIsAnEmptyBriefWrittenWithoutAModel) {
  ModelPeer peer;
  model_server(peer);
  // Only newsletters and the user's own mail: nothing passes the importance test.
  add("A1/INBOX#1", "t1", 50, "news@shop.test", [](store::Message& m) { m.categoryID = "promotions"; });
  add("A1/INBOX#2", "t2", 51, "me@example.com");
  EXPECT_EQ(answer("today.writeBrief", R"({"force":false})"),
            R"({"lines":[],"state":"ready","writer":"modelServer","writtenAtMs":1700000000000})");
  EXPECT_EQ(requests(peer), 0u);
  // It counts like any other brief: not written again the same day.
  EXPECT_EQ(answer("today.writeBrief", R"({"force":false})"),
            R"({"lines":[],"state":"ready","writer":null,"writtenAtMs":1700000000000})");
}

TEST_F(BriefRig, KeptBriefFileCountsOnlyForTodayAndItsLanguage) {
  struct Case {
    std::string_view name, file, language;
    bool counts;
  };
  const Case cases[] = {
      {"no language is English", R"({"day":"2023-11-14","lines":[],"writtenAt":1})", "en", true},
      {"no language, German asked", R"({"day":"2023-11-14","lines":[],"writtenAt":1})", "de", false},
      {"null language", R"({"day":"2023-11-14","lines":[],"writtenAt":1,"language":null})", "en", true},
      {"German", R"({"day":"2023-11-14","lines":[],"writtenAt":1,"language":"de"})", "de", true},
      {"array form", R"(["2023-11-14",[{"text":"a","threadIDs":["t1"]}],1,"en"])", "en", true},
      {"unknown keys", R"({"x":1,"day":"2023-11-14","lines":[],"writtenAt":1})", "en", true},
      {"yesterday", R"({"day":"2023-11-13","lines":[],"writtenAt":1})", "en", false},
      {"no writtenAt", R"({"day":"2023-11-14","lines":[]})", "en", false},
      {"not JSON", R"({"day":)", "en", false},
  };
  for (const Case& c : cases) {
    testing::TempFolder folder;
    testing::write_file(folder.path() / "morning-brief.json", c.file);
    IntelOptions options;
    options.data_folder = folder.path();
    options.wall_clock = [] { return *core::instant_from_ms(now_ms); };
    options.zone = [] { return core::utc_zone(); };
    IntelSettings settings;
    settings.language = std::string(c.language);
    auto intel = Intel::with_settings(options, settings);
    EXPECT_EQ(load_morning_brief(*intel, intel->now()).has_value(), c.counts) << c.name;
  }
}

TEST_F(BriefRig, TodaySectionsAndTheFocusItem) {
  for (int i = 1; i <= 7; ++i)
    add("A1/INBOX#" + std::to_string(i), "r" + std::to_string(i), i, "ann@example.com",
        [](store::Message& m) { m.needsReply = true; });
  travel("flight45", core::DetectedKind::flight, 45);

  const auto plain = parsed("today.get", "{}");
  const auto* sections = jv::get(plain, "sections");
  ASSERT_TRUE(sections && !sections->items.empty());
  const auto& needs_reply = sections->items.front();
  EXPECT_EQ(field(needs_reply, "kind"), "needsReply");
  EXPECT_EQ(jv::get(needs_reply, "threads")->items.size(), 6u);
  EXPECT_EQ(jv::get(needs_reply, "total")->unsigned_integer, 7u);
  EXPECT_TRUE(jv::get(plain, "trips")->items.empty());
  EXPECT_EQ(jv::get(plain, "builtAtMs")->unsigned_integer, static_cast<std::uint64_t>(now_ms));

  // Focused on the flight, the view reaches a day past its start.
  const auto focused = parsed("today.get", R"({"focusItemId":"flight45"})");
  const auto& trips = jv::get(focused, "trips")->items;
  ASSERT_EQ(trips.size(), 1u);
  EXPECT_EQ(field(jv::get(trips[0], "items")->items.at(0), "id"), "flight45");
  EXPECT_EQ(jv::get(trips[0], "threadIds")->items.at(0).string, "t9");

  // A focus that names no item, or is junk, gives the view without focus.
  const std::string without = answer("today.get", "{}");
  for (std::string_view id : {"no-such-item", "x' OR 1=1 --", ""})
    EXPECT_EQ(answer("today.get", R"({"focusItemId":)" + json_text(id) + "}"), without) << id;
}

}  // namespace
}  // namespace qm::api
