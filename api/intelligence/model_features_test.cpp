// The model-backed commands through the dispatcher, over a real store on disk and the scripted
// model peer on loopback (tests/peers/model_server.py), whose request log shows what reached a
// model: conversation insights, drafting and rewriting, questions and rule suggestions.
#include <gtest/gtest.h>

#include <thread>

#include "api/intel/intel.hpp"
#include "api/intelligence/engine_choice.hpp"
#include "api/intelligence/insights.hpp"
#include "api/intelligence/questions.hpp"
#include "api/intelligence/rule_suggestions.hpp"
#include "api/test_support.hpp"
#include "core/json_writer.hpp"
#include "core/unicode.hpp"
#include "intel/ai/json_value.hpp"
#include "intel/ai/model_peer.hpp"
#include "store/insights/categories.hpp"
#include "store/insights/thread_insights.hpp"

namespace qm::api {
namespace {

namespace ai = intel::ai;
namespace jv = ai::jv;
using ai::AiFeature;
using ai::CloudProvider;
using ai::testing::ModelPeer;
using store::testing::run_sql;

// Gives a quoted, escaped JSON string. The model's own reply is often JSON carried inside a JSON
// string, so its quotes and line breaks must be escaped before it is put into the surrounding
// text.
std::string json_text(std::string_view s) {
  std::string out;
  core::json::append_string(out, s);
  return out;
}
std::string reply(int status, const std::string& body) { return ModelPeer::reply(status, body); }
// A chat completion (the local server's and OpenAI's form) whose content is `content`.
std::string chat(std::string_view content) {
  // The content stays a string even when it holds an object, so a structured reply is encoded
  // twice and the code under test has to parse it a second time.
  return reply(200, R"({"choices":[{"message":{"role":"assistant","content":)" + json_text(content) +
                        R"(},"finish_reason":"stop"}]})");
}
// Joins replies that are already JSON into one array, which the peer hands out in order, one for
// each model request. A length over 1 means something follows the opening bracket, so a comma is
// due: two replies give [a,b] and none gives [].
std::string script(std::initializer_list<std::string> replies) {
  std::string out = "[";
  for (const auto& r : replies) out += (out.size() > 1 ? "," : "") + r;
  return out + "]";
}
// A streamed local reply: one data line per piece, the first after `first_delay` seconds, the
// rest after `delay` seconds each, then [DONE].
std::string stream(std::initializer_list<std::string_view> pieces, double first_delay = 0, double delay = 0) {
  // Each piece is escaped twice: once as the content inside its event, and again when the whole
  // data line becomes a string in the peer's script. The peer undoes the outer layer and sends the
  // line with its blank line, which ends an event in a stream.
  std::string chunks = "[";
  bool first = true;
  for (auto piece : pieces) {
    const std::string line = "data: {\"choices\":[{\"delta\":{\"content\":" + json_text(piece) + "}}]}\n\n";
    chunks += (first ? "" : ",") + std::string(R"({"data":)") + json_text(line) + R"(,"delay":)" +
              std::to_string(first ? first_delay : delay) + "}";
    first = false;
  }
  // The closing marker has no delay of its own. With the single piece "Hi" and a first delay of
  // 600, the peer sends nothing for ten minutes, then both chunks. With no pieces the marker
  // stands alone and needs no comma.
  chunks += std::string(first ? "" : ",") + R"({"data":"data: [DONE]\n\n"})" + "]";
  return R"({"status":200,"headers":[["Content-Type","text/event-stream"]],"chunks":)" + chunks + "}";
}
// Only the one line varies. The single bullet and the two replies are fixed, and the expected
// payloads and sizes in the tests below repeat them, so a change here must be made there too. The
// empty askOfMe leaves no key in those payloads.
std::string insights_reply(std::string_view one_line) {
  return chat(R"({"oneLine":)" + json_text(one_line) +
              R"(,"bullets":["Lunch moved to Friday"],"askOfMe":"","replies":["Friday works.","Can we do Monday?"]})");
}

// A failed command is reported with its message, then read as null, so the helper never takes a
// value from an answer that holds an error.
core::json::Value parsed(const CommandAnswer& answer) {
  EXPECT_TRUE(answer) << (answer ? "" : answer.error().message);
  auto v = core::json::parse(answer ? *answer : "null");
  return v ? *v : core::json::Value{};
}

// One stored message; `set` is extra SQL assignments. Every message is checked for phishing
// and loaded unless `set` says otherwise.
struct Mail {
  // Tests fill this with designated initializers, which C++ accepts only in the order the fields
  // are declared. Moving a field breaks the tests that name it.
  std::string id;
  std::string thread = "T1";
  // In seconds. The store keeps milliseconds, so add() multiplies by 1000.
  std::int64_t date_s = 1'790'000'000;
  std::string set;
  std::string account = "A1";
  std::string folder = "A1/INBOX";
  std::string subject = "Lunch";
  std::string body = "Could we move lunch to Friday?";
};

// Each test calls open() first, then local_server() or cloud() to choose who writes, then add()
// for its mail. Both engines point at the same peer, so its one log shows all model traffic,
// whichever engine was used.
class ModelFeatures : public ::testing::Test {
 protected:
  // Test-only mode is needed for the cloud tests, whose provider address is replaced by the
  // peer's. An ASSERT inside this helper ends the helper and not the test, so a failure here shows
  // first and others may follow from it.
  void open(bool test_only = false) {
    OpenOptions options;
    options.secrets = secrets;
    TestMode mode;
    mode.active = test_only;
    auto opened = ApiCore::open(mode, folder.path(), std::filesystem::temp_directory_path(), nullptr, SyncSettings{},
                                options);
    ASSERT_TRUE(opened) << opened.error();
    core = *opened;
    // Subscribed before the test does anything, so events from its first command on can be read
    // back.
    events.emplace(core->subscribe_events());
    ASSERT_TRUE(testing::add_account(db(), "A1", "me@one.example", 1));
    ASSERT_TRUE(testing::add_account(db(), "A2", "me@two.example", 2));
    // Two accounts, so that tests can exclude one and use the other. A1 has Junk and Drafts for
    // the mail that is treated differently, and Receipts exists only in A2, so a rule that moves
    // mail there must belong to A2.
    ASSERT_TRUE(db().write([](store::Connection& c) -> store::StoreResult<void> {
      for (auto [id, account, name, role] :
           {std::tuple{"A1/INBOX", "A1", "INBOX", "inbox"}, {"A1/Junk", "A1", "Junk", "junk"},
            {"A1/Drafts", "A1", "Drafts", "drafts"}, {"A1/Work", "A1", "Work", "other"},
            {"A2/INBOX", "A2", "INBOX", "inbox"}, {"A2/Receipts", "A2", "Receipts", "other"}})
        if (auto r = run_sql(c, "INSERT INTO folder (id, accountID, name, role) VALUES (?, ?, ?, ?)", id, account,
                             name, role);
            !r)
          return r;
      return {};
    }));
  }
  store::Store& db() { return *core->opened->store; }
  // Waits for the shared state on the test's thread and takes it without a check, so it must come
  // after a successful open().
  std::shared_ptr<Intel> intel() { return *runtime::block_on(rt.executor(), core->intel()); }
  CommandAnswer call(std::string_view name, std::string_view args = "null") {
    return testing::call(rt, core, name, args);
  }
  void add(const std::vector<Mail>& mails) {
    ASSERT_TRUE(db().write([&](store::Connection& c) -> store::StoreResult<void> {
      for (const Mail& m : mails) {
        // The counter belongs to the fixture, so uids keep rising over several add() calls and no
        // two messages of a test share one.
        if (auto r = store::testing::insert_message(c, {.id = m.id, .account = m.account, .folder = m.folder,
                                                       .uid = ++uid, .thread = m.thread, .subject = m.subject,
                                                       .body = m.body});
            !r)
          return r;
        // An empty list of reasons means checked and nothing found, while NULL means not checked
        // yet. The extra assignments come last and rely on the later one counting when a column is
        // named twice: "phishingReasons = NULL" in a test overrides the '[]' here.
        std::string sql = "UPDATE message SET date = ?, snippet = 'snip', isBodyLoaded = 1, phishingReasons = '[]'";
        if (!m.set.empty()) sql += ", " + m.set;
        if (auto r = run_sql(c, sql + " WHERE id = ?", m.date_s * 1000, m.id); !r) return r;
      }
      return {};
    }));
  }
  // The model server at the peer, with a model named and its last probe just now.
  void local_server(bool on = true) {
    // May be called again at any point to switch the server on or off or to renew the probe time.
    // The time comes from Intel's own clock, as the probe compares against that. A probe dated now
    // holds off unforced ones for 60 seconds, so the recorded state stays as the test set it.
    auto i = intel();
    const auto now = i->clock().now();
    i->update([&](IntelSettings& s) {
      s.local.engine = on ? ai::EngineChoice::localServer : ai::EngineChoice::off;
      s.local.serverAddress = peer.base("/v1");
      s.local.model = "m";
      s.server_answered = on;
      s.last_probe = now;
    });
  }
  // A cloud provider at the peer (test-only mode), its key saved, the user's features allowed.
  void cloud(CloudProvider provider = CloudProvider::openAI) {
    // Leaves the local engine's settings as they are. Tests that want the cloud to be the only
    // possible writer also set the local engine to off.
    ASSERT_TRUE(secrets->set(provider_key_entry(provider), "sk-test"));
    intel()->update([&](IntelSettings& s) {
      s.cloud.provider = provider;
      s.cloud_connected = true;
      s.key_present = true;
      s.dev_cloud_server = peer.base();
    });
  }
  // Paths of the model requests the peer received (probes left out).
  std::vector<std::string> model_requests() {
    // The peer's log keeps growing during a test, so tests that run several cases take the size
    // before a case and compare the difference.
    std::vector<std::string> out;
    for (const auto& r : peer.requests().items) out.push_back(*jv::get_text(r, "target"));
    return out;
  }
  std::string request_bodies() {
    std::string all;
    for (const auto& r : peer.requests().items) all += *jv::get_text(r, "body") + "\n";
    return all;
  }
  std::vector<AppEvent> drain() { return take_ready_events(*events); }
  // The aiDraft events of `id` until its closing one (or two minutes, the hang guard).
  std::vector<event::AiDraft> draft_events_until_closed(std::string_view id) {
    // Events drained here for other ids are dropped, so a test can't look for them afterwards.
    // When the time runs out the events so far are returned without a closing one, which is why
    // callers check the last entry.
    std::vector<event::AiDraft> out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < deadline) {
      for (auto& e : drain())
        if (auto* d = std::get_if<event::AiDraft>(&e.value); d && d->requestId == id) out.push_back(*d);
      if (!out.empty() && out.back().finished) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return out;
  }
  // Tests the condition before looking at the clock, so one that already holds returns at once.
  // Used where a job ends on another thread some time after its command has answered or its last
  // event was sent.
  bool wait_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // Members are destroyed in reverse order, so the event receiver and the fixture's hold on the
  // core go first and the runtime, which runs their coroutines, goes last. Keep it at the top.
  runtime::Runtime rt{2};
  testing::TempFolder folder;
  ModelPeer peer;
  // Shared with the core through the open options, so a key that cloud() saves here is the one the
  // core finds.
  std::shared_ptr<sync::MemorySecrets> secrets = std::make_shared<sync::MemorySecrets>();
  std::shared_ptr<ApiCore> core;
  std::optional<runtime::BroadcastReceiver<AppEvent>> events;
  std::int64_t uid = 0;
};

// ---- Conversation insights ----

TEST_F(ModelFeatures, SummarizeWritesInsightsThatStayCurrentUntilNewMail) {
  open();
  local_server();
  // m2 is 100 seconds newer than m1, so it is the message the summary must be based on, as the
  // basisMessageID check below shows.
  add({{.id = "m1", .date_s = 1'790'000'000}, {.id = "m2", .date_s = 1'790'000'100}});
  EXPECT_EQ(*call("ai.insights", R"({"id":"T1"})"), "null");

  // A single reply is scripted, and the unforced repeat further down must not need a second one.
  peer.script(script({insights_reply("Lunch moves to Friday.")}));
  auto view = parsed(call("ai.summarize", R"({"threadId":"T1","force":false})"));
  EXPECT_EQ(*jv::get_text(view, "oneLine"), "Lunch moves to Friday.");
  EXPECT_EQ(*jv::get_text(view, "writer"), "modelServer");
  EXPECT_TRUE(jv::get(view, "isCurrent")->boolean);
  EXPECT_EQ(jv::get(view, "suggestedReplies")->items.size(), 2u);
  EXPECT_EQ(model_requests(), std::vector<std::string>{"/v1/chat/completions"});
  const auto sent = drain();
  // Exactly one event: the window should reload the conversation once for each record written.
  EXPECT_EQ(std::count(sent.begin(), sent.end(), AppEvent(event::InsightsChanged{{"T1"}})), 1);
  auto stored = store::thread_insights(db(), "T1");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->basisMessageID, "m2");
  // A count left above zero would mean that the user's job never ended. The tests below repeat
  // this check after failures as well, where an early return could miss it.
  EXPECT_EQ(intel()->user_jobs(), 0u);

  // Current and not forced: no model runs.
  EXPECT_TRUE(jv::get(parsed(call("ai.summarize", R"({"threadId":"T1","force":false})")), "isCurrent")->boolean);
  EXPECT_EQ(model_requests().size(), 1u);

  // A new message makes the stored record stale.
  add({{.id = "m3", .date_s = 1'790'000'200}});
  // The record still names m2, but m3 is now the newest message. The old text is still returned,
  // marked as not current.
  EXPECT_FALSE(jv::get(parsed(call("ai.insights", R"({"id":"T1"})")), "isCurrent")->boolean);
  // Forced, with summaries switched off: the job runs and keeps its bullets and one line.
  intel()->update([](IntelSettings& s) { s.local.writesSummaries = false; });
  peer.script(script({insights_reply("Friday it is.")}));
  view = parsed(call("ai.summarize", R"({"threadId":"T1","force":true})"));
  EXPECT_EQ(*jv::get_text(view, "oneLine"), "Friday it is.");
  EXPECT_EQ(jv::get(view, "bullets")->items.size(), 1u);
  EXPECT_TRUE(jv::get(view, "isCurrent")->boolean);
  // Two requests for three summarize calls: the first and the forced one, with the current record
  // answering in between.
  EXPECT_EQ(model_requests().size(), 2u);
}

// Asking again by hand without an engine is an error with a hint on what to set up, while an
// unforced call just answers null, as nobody asked for it. An unknown conversation also gives null
// and not an error.
TEST_F(ModelFeatures, SummarizeWithoutAnEngine) {
  open();
  local_server(false);
  add({{.id = "m1"}});
  auto forced = call("ai.summarize", R"({"threadId":"T1","force":true})");
  ASSERT_FALSE(forced);
  EXPECT_EQ(forced.error().message,
            "Writing needs a model server on this computer, or a cloud model you've allowed (Settings \u203a "
            "Intelligence).");
  EXPECT_EQ(*call("ai.summarize", R"({"threadId":"T1","force":false})"), "null");
  EXPECT_EQ(*call("ai.summarize", R"({"threadId":"no such thread","force":false})"), "null");
  EXPECT_TRUE(model_requests().empty());
}

// How one refresh ends, by the conversation, the switches and the model's reply.
TEST_F(ModelFeatures, RefreshOutcomes) {
  // One row for each ending. All rows share a store and a peer, so the loop gives each its own
  // conversation and counts requests from a fresh start value.
  struct Case {
    std::string_view name;
    std::vector<Mail> mails;
    std::function<void(IntelSettings&)> change;
    std::string replies;  // scripted, empty for none
    bool force;
    std::optional<InsightsOutcome> outcome;  // none: not checked
    std::size_t requests;
    std::optional<std::string> stored_payload;  // none: no record
  };
  const auto no_replies = [](IntelSettings& s) { s.local.suggestsReplies = false; };
  // Not JSON at all. The job asks again after such a reply and gives up after the third, so the
  // case scripts it three times and expects three requests.
  const std::string bad = chat("I can't do JSON today.");
  // Without an earlier record, a failure of the model server stores an empty one with no writer,
  // so the conversation counts as handled for its newest message. A refusal ends after one
  // request, unlike an unreadable reply. Marked mail gets the empty record without a request, and
  // a conversation of nothing but drafts gets no record at all.
  const Case cases[] = {
      {"written", {{.id = "m1"}}, {}, script({insights_reply("Lunch.")}), false, InsightsOutcome::written, 1,
       R"({"oneLine":"Lunch.","bullets":["Lunch moved to Friday"],"replies":["Friday works.","Can we do Monday?"],"language":"en","writer":"modelServer"})"},
      {"replies switched off", {{.id = "m1"}}, no_replies, script({insights_reply("Lunch.")}), false,
       InsightsOutcome::written, 1,
       R"({"oneLine":"Lunch.","bullets":["Lunch moved to Friday"],"replies":[],"language":"en","writer":"modelServer"})"},
      {"marked as phishing", {{.id = "m1", .set = "isPhishing = 1"}}, {}, "", false, InsightsOutcome::written, 0,
       R"({"bullets":[],"replies":[],"language":"en"})"},
      {"only drafts", {{.id = "m1", .folder = "A1/Drafts"}}, {}, "", false, InsightsOutcome::settled, 0, std::nullopt},
      {"a reply not in the expected form", {{.id = "m1"}}, {}, script({bad, bad, bad}), false,
       InsightsOutcome::written, 3, R"({"bullets":[],"replies":[],"language":"en"})"},
      {"the server refuses", {{.id = "m1"}}, {}, script({reply(500, "overloaded")}), false, InsightsOutcome::written,
       1, R"({"bullets":[],"replies":[],"language":"en"})"},
  };
  open();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives R1, R2 and so on, with message ids such as R1/m1, because the rows reuse "m1" and
    // would otherwise collide in the one store.
    const std::string thread = "R" + std::to_string(++n);
    std::vector<Mail> mails = c.mails;
    for (auto& m : mails) {
      m.thread = thread;
      m.id = thread + "/" + m.id;
    }
    add(mails);
    local_server();
    // Both switches go back on before the row's own change, or "replies switched off" would carry
    // over into the rows after it.
    intel()->update([](IntelSettings& s) { s.local.writesSummaries = s.local.suggestsReplies = true; });
    if (c.change) intel()->update(c.change);
    const auto before = model_requests().size();
    if (!c.replies.empty()) peer.script(c.replies);
    // Called directly because the command's answer doesn't carry the outcome. The row's
    // expectations on the log and the store then show what lies behind it.
    const auto outcome = runtime::block_on(rt.executor(), refresh_thread_insights(intel(), thread, c.force, false));
    if (c.outcome) {
      EXPECT_EQ(outcome, *c.outcome);
    }
    EXPECT_EQ(model_requests().size() - before, c.requests);
    auto stored = store::thread_insights(db(), thread);
    ASSERT_TRUE(stored);
    if (!c.stored_payload) {
      EXPECT_FALSE(*stored);
    } else {
      ASSERT_TRUE(*stored);
      // Compared as text, so the order of the keys and the absence of unset ones are checked too.
      EXPECT_EQ(store::insights_payload((*stored)->insights), *c.stored_payload);
      // A record for the basis message counts as current, the empty one too.
      EXPECT_TRUE(jv::get(parsed(call("ai.insights", R"({"id":")" + thread + R"("})")), "isCurrent")->boolean);
    }
    EXPECT_EQ(intel()->user_jobs(), 0u);
  }
}

TEST_F(ModelFeatures, StoredRecordsAreReadAsStored) {
  open();
  // With the engine off, nothing can write a new record, so the answers come from the rows
  // inserted by hand.
  local_server(false);
  add({{.id = "m1"}});
  struct Case {
    std::string_view name, payload;
    std::string_view basis;
    std::string expected;
  };
  // The newest message is m1 and the language is English, so a record is current only with basis
  // m1 and language en, or no language at all. A writer name must match exactly, and an empty one
  // line reads as none.
  const Case cases[] = {
      {"no language counts as English", R"({"oneLine":"x","bullets":["b"],"replies":[],"writer":"anthropic"})", "m1",
       R"({"bullets":["b"],"isCurrent":true,"oneLine":"x","suggestedReplies":[],"threadId":"T1","writer":"anthropic"})"},
      {"writer in another case", R"({"bullets":[],"replies":[],"language":"en","writer":"ModelServer"})", "m1",
       R"({"bullets":[],"isCurrent":true,"oneLine":null,"suggestedReplies":[],"threadId":"T1","writer":null})"},
      {"empty one line", R"({"oneLine":"","bullets":[],"replies":["r"],"language":"en"})", "m1",
       R"({"bullets":[],"isCurrent":true,"oneLine":null,"suggestedReplies":["r"],"threadId":"T1","writer":null})"},
      {"other language", R"({"bullets":[],"replies":[],"language":"de"})", "m1",
       R"({"bullets":[],"isCurrent":false,"oneLine":null,"suggestedReplies":[],"threadId":"T1","writer":null})"},
      {"older basis", R"({"bullets":[],"replies":[],"language":"en"})", "m0",
       R"({"bullets":[],"isCurrent":false,"oneLine":null,"suggestedReplies":[],"threadId":"T1","writer":null})"},
  };
  for (const auto& c : cases) {
    // The conversation is the same in each case, so the new row takes the place of the one before.
    // Writing the payload by hand allows forms that the normal save might not produce.
    ASSERT_TRUE(db().write([&](store::Connection& conn) {
      return run_sql(conn, "INSERT OR REPLACE INTO threadInsights (threadID, basisMessageID, payload, createdAt) "
                           "VALUES ('T1', ?, ?, 0)",
                     c.basis, c.payload);
    }));
    EXPECT_EQ(*call("ai.insights", R"({"id":"T1"})"), c.expected) << c.name;
  }
}

// What reaches a cloud model: conversations with a sign-in code, in Junk, of an excluded account
// or marked as phishing never do; a clear one does; an unchecked one is checked first.
TEST_F(ModelFeatures, OnlyScreenedConversationsReachTheCloud) {
  open(true);
  cloud();
  // With the local engine off, a conversation held back from the cloud has no other writer, so a
  // request in the log must be a cloud request.
  intel()->update([](IntelSettings& s) {
    s.cloud.excludedAccounts = {"A2"};
    s.local.engine = ai::EngineChoice::off;
  });
  // Each body carries its own marker word, so the log shows exactly which conversations left. The
  // account is A2 for the excluded one, and the NULL makes the last one unchecked.
  add({{.id = "clear1", .thread = "clear", .body = "CLEAR-BODY"},
       {.id = "code1", .thread = "code", .set = R"(signInCode = '{"code":"1","expiresAt":null}')",
        .body = "CODE-BODY"},
       {.id = "junk1", .thread = "junk", .folder = "A1/Junk", .body = "JUNK-BODY"},
       {.id = "excl1", .thread = "excluded", .account = "A2", .folder = "A2/INBOX", .body = "EXCLUDED-BODY"},
       {.id = "mark1", .thread = "marked", .set = "isPhishing = 1", .body = "MARKED-BODY"},
       {.id = "new1", .thread = "unchecked", .set = "phishingReasons = NULL", .body = "UNCHECKED-BODY"}});
  // Two replies for six conversations: only the clear one and the unchecked one, once it has
  // passed its check, may use one.
  peer.script(script({insights_reply("One."), insights_reply("Two.")}));
  // Held-back conversations still answer without an error, even though the calls are forced.
  for (std::string_view id : {"clear", "code", "junk", "excluded", "marked", "unchecked"})
    ASSERT_TRUE(call("ai.summarize", R"({"threadId":")" + std::string(id) + R"(","force":true})")) << id;
  const std::string bodies = request_bodies();
  EXPECT_NE(bodies.find("CLEAR-BODY"), std::string::npos);
  EXPECT_NE(bodies.find("UNCHECKED-BODY"), std::string::npos);
  for (std::string_view secret : {"CODE-BODY", "JUNK-BODY", "EXCLUDED-BODY", "MARKED-BODY"})
    EXPECT_EQ(bodies.find(secret), std::string::npos) << secret;
  EXPECT_EQ(model_requests().size(), 2u);
  // The column was NULL when the message was added, so a value now shows that the check ran and
  // its result was stored.
  auto checked = db().read([](store::Connection& c) {
    return store::testing::count_rows(c, "SELECT count(*) FROM message WHERE id = 'new1' AND phishingReasons IS NOT NULL");
  });
  EXPECT_EQ(checked.value_or(0), 1);
  // The marked conversation gets the empty record without a model.
  auto marked = store::thread_insights(db(), "marked");
  ASSERT_TRUE(marked && *marked);
  EXPECT_FALSE((*marked)->insights.writer);
}

TEST_F(ModelFeatures, ACloudFailureKeepsTheStoredRecordForALaterTry) {
  open(true);
  cloud();
  add({{.id = "m1"}});
  // The stored record is based on m0 while the newest message is m1, so it is out of date and a
  // new one is due.
  ASSERT_TRUE(store::save_thread_insights(db(), "T1", "m0", store::StoredInsights{"Old.", {}, {}, "en", "openAI"},
                                          core::Instant{}));
  peer.script(script({reply(503, "{}")}));
  const auto outcome = runtime::block_on(rt.executor(), refresh_thread_insights(intel(), "T1", true, false));
  // Unlike a refusal from the model server with nothing stored, which writes an empty record, a
  // cloud failure asks for another try and leaves the old text and basis in place.
  EXPECT_EQ(outcome, InsightsOutcome::retry);
  auto stored = store::thread_insights(db(), "T1");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->insights.oneLine, "Old.");
  EXPECT_EQ(intel()->user_jobs(), 0u);
}

// "Summarize again" that the model can't answer keeps the summary shown and says why, as a
// draft does; a model server that is away never empties a summary, asked for or not.
TEST_F(ModelFeatures, AFailedSummaryKeepsTheStoredOneAndSaysWhy) {
  std::uint16_t stopped_port = 0;
  {
    // Port 0 lets the system pick a free one. The acceptor closes at the end of the block, leaving
    // an address on which connections are refused.
    asio::ip::tcp::acceptor a(rt.executor(), {asio::ip::make_address("127.0.0.1"), 0});
    stopped_port = a.local_endpoint().port();
  }
  const std::string stopped = "http://127.0.0.1:" + std::to_string(stopped_port) + "/v1";
  struct Case {
    std::string_view name;
    bool server_stopped;
    std::string replies;
    bool force;
    std::string error;  // the command's error; empty when it answers
    std::string stored_one_line;
  };
  // The first two are asked for by the user and must explain the failure. The third isn't, so it
  // answers normally. In all three the old line stays.
  const Case cases[] = {
      {"Summarize again, the server stopped", true, "", true,
       "No model server is answering at " + stopped +
           ". Start Ollama or LM Studio, or check the address in Settings \u203a Intelligence.",
       "Old."},
      {"Summarize again, the server refuses", false, script({reply(500, "overloaded")}), true,
       "The model server refused the request: overloaded", "Old."},
      {"a summary not asked for, the server stopped", true, "", false, "", "Old."},
  };
  open();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives F1 to F3 in the order of the cases. The check after the loop uses F3 by name, so a
    // case added or moved changes what it tests.
    const std::string thread = "F" + std::to_string(++n);
    add({{.id = thread + "/m1", .thread = thread}});
    // The stored summary was written for an older message, so an unforced refresh runs too.
    ASSERT_TRUE(store::save_thread_insights(db(), thread, "m0",
                                            store::StoredInsights{"Old.", {"b"}, {"r"}, "en", "modelServer"},
                                            core::Instant{}));
    local_server();
    // Comes after local_server(), which sets the peer's address again each time. The recorded
    // state still says that the server answers, so the refresh tries it and meets the refused
    // connection.
    if (c.server_stopped) intel()->update([&](IntelSettings& s) { s.local.serverAddress = stopped; });
    if (!c.replies.empty()) peer.script(c.replies);
    const auto answer = call("ai.summarize", R"({"threadId":")" + thread + R"(","force":)" + (c.force ? "true" : "false") + "}");
    if (c.error.empty()) {
      EXPECT_TRUE(answer) << answer.error().message;
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().message, c.error);
    }
    auto stored = store::thread_insights(db(), thread);
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->insights.oneLine, c.stored_one_line);
    // The basis stays m0 too. Moving it to the new message would mark the old text as current and
    // stop later tries.
    EXPECT_EQ((*stored)->basisMessageID, "m0");
    EXPECT_EQ(intel()->user_jobs(), 0u);
  }
  // The background runner's refresh leaves it for a later try.
  const auto outcome = runtime::block_on(rt.executor(), refresh_thread_insights(intel(), "F3", false, true));
  EXPECT_EQ(outcome, InsightsOutcome::retry);
}

// ---- Drafting and rewriting ----

TEST_F(ModelFeatures, DraftStreamsThenClosesOnce) {
  open();
  local_server();
  add({{.id = "m1"}});
  // The reply arrives in two pieces, with the subject line in the first. It must end up as the
  // event's subject, as checked below, with the text after it as the body.
  peer.script(script({stream({"Subject: Lunch\n\nHi Ann,\n\n", "Friday works.\n\nBest,\nMe"})}));
  // The command answers null as soon as the job is started. The text itself comes through events
  // that carry the request id.
  EXPECT_EQ(*call("ai.draft", R"({"requestId":"r1","instruction":"say yes","threadId":"T1","accountId":null,)"
                              R"("writer":"Me","signsOff":true})"),
            "null");
  const auto got = draft_events_until_closed("r1");
  // At least one event while the text grows, and then the closing one. The exact number isn't
  // fixed, as pieces may be joined.
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const auto& e) { return e.finished; }), 1);
  // The text after << is evaluated only when the check fails, which is when error holds a value to
  // read.
  EXPECT_FALSE(got.back().error) << *got.back().error;
  EXPECT_NE(got.back().body.find("Friday works."), std::string::npos);
  EXPECT_EQ(got.back().subject, "Lunch");
  // The closing event can arrive before the job has been counted down, so this waits instead of
  // comparing once.
  EXPECT_TRUE(wait_until([&] { return intel()->user_jobs() == 0; }));
  // The job table is also changed from the runtime's threads, so it is read under its mutex. By
  // the time the job count is zero the entry must be gone.
  std::lock_guard lock(intel()->running_drafts.mu);
  EXPECT_TRUE(intel()->running_drafts.tasks.empty());
}

TEST_F(ModelFeatures, DraftChecksComeBeforeTheJob) {
  struct Case {
    std::string_view name;
    bool local_on;
    std::string thread;
    std::string expected;  // the error, or "null"
  };
  // Junk is refused by the command itself, before a job starts. An unknown conversation isn't an
  // error: the draft is written as a new message, and there the peer's refusal arrives through the
  // closing event instead.
  const Case cases[] = {
      {"junk with only a cloud engine", false, "junk",
       "This conversation can't go to Claude: it's suspected phishing or spam, in Junk or Trash, or holds a "
       "sign-in code."},
      {"no such conversation is a new message", false, "nothing here", "null"},
  };
  open(true);
  cloud(CloudProvider::anthropic);
  add({{.id = "j1", .thread = "junk", .folder = "A1/Junk"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    local_server(c.local_on);
    const auto before = model_requests().size();
    // The refusal is scripted only for the case that gets as far as a request. A reply left over
    // from the other case would be used up by a later one.
    if (c.expected == "null") peer.script(script({reply(500, "{}")}));
    auto answer = call("ai.draft", R"({"requestId":"r","instruction":"x","threadId":")" + c.thread +
                                       R"(","accountId":"A1","writer":"   ","signsOff":false})");
    if (c.expected == "null") {
      EXPECT_TRUE(answer);
      const auto got = draft_events_until_closed("r");
      ASSERT_FALSE(got.empty());
      EXPECT_TRUE(got.back().error);  // the peer refused: the closing event carries the error
      // One request more than before shows that the model was asked, against none in the refused
      // case below.
      EXPECT_EQ(model_requests().size(), before + 1);
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().message, c.expected);
      EXPECT_EQ(model_requests().size(), before);
    }
    EXPECT_TRUE(wait_until([&] { return intel()->user_jobs() == 0; }));
  }
  // With the model server on, the Junk conversation is drafted locally.
  local_server(true);
  // The same Junk conversation as above is accepted now, because the text stays on this computer
  // when the model server writes.
  peer.script(script({stream({"Hi"})}));
  ASSERT_TRUE(call("ai.draft", R"({"requestId":"r2","instruction":"x","threadId":"junk","accountId":null,)"
                               R"("writer":"","signsOff":false})"));
  const auto got = draft_events_until_closed("r2");
  ASSERT_FALSE(got.empty());
  EXPECT_FALSE(got.back().error) << *got.back().error;
  EXPECT_EQ(model_requests().back(), "/v1/chat/completions");
}

TEST_F(ModelFeatures, CancelStopsTheDraftAndEndsItsJobOnce) {
  open();
  local_server();
  // The first piece is held back for 600 seconds, so the draft is certain to be still running when
  // it is cancelled.
  peer.script(script({stream({"Hi"}, 600)}));
  ASSERT_TRUE(call("ai.draft", R"({"requestId":"r1","instruction":"x","threadId":null,"accountId":null,)"
                               R"("writer":"","signsOff":false})"));
  // Compared without waiting: the job has to be counted by the time the command answers.
  EXPECT_EQ(intel()->user_jobs(), 1u);
  EXPECT_EQ(*call("ai.cancelDraft", R"({"requestId":"r1"})"), "null");
  // The second cancel finds nothing to stop and still answers null. It must not count the job down
  // a second time.
  EXPECT_EQ(*call("ai.cancelDraft", R"({"requestId":"r1"})"), "null");
  EXPECT_TRUE(wait_until([&] { return intel()->user_jobs() == 0; }));
  for (const auto& e : drain())
    if (auto* d = std::get_if<event::AiDraft>(&e.value)) {
      // A cancelled draft gets no closing event, as the one who cancelled it no longer waits for
      // it.
      EXPECT_FALSE(d->finished);
    }
}

// A second draft under a running draft's request id: the first, ending, leaves the second's
// entry, so the second can still be cancelled.
TEST_F(ModelFeatures, AReusedRequestIdKeepsTheNewerJobCancellable) {
  open();
  local_server();
  // The 2 second gap in the first reply keeps that draft running while the second one starts. The
  // second is then held for 600 seconds, so it stays open until it is cancelled.
  peer.script(script({stream({"First", " draft"}, 0, 2), stream({"Second"}, 600)}));
  const std::string args = R"({"requestId":"r","instruction":"x","threadId":null,"accountId":null,)"
                           R"("writer":"","signsOff":false})";
  ASSERT_TRUE(call("ai.draft", args));
  // The peer hands out replies in the order of the requests. Waiting for the first request makes
  // sure that the first draft gets the first reply.
  ASSERT_TRUE(wait_until([&] { return model_requests().size() == 1; }));
  ASSERT_TRUE(call("ai.draft", args));
  ASSERT_TRUE(wait_until([&] { return model_requests().size() == 2; }));
  EXPECT_EQ(intel()->user_jobs(), 2u);
  // Both drafts use the id "r", but the second has sent no text yet, so the closing event found
  // here is the first one's.
  const auto first = draft_events_until_closed("r");
  ASSERT_FALSE(first.empty());
  EXPECT_TRUE(first.back().finished);
  EXPECT_TRUE(wait_until([&] { return intel()->user_jobs() == 1; }));
  {
    std::lock_guard lock(intel()->running_drafts.mu);
    // The entry left is the second draft's. If the first removed whatever is stored under its id,
    // the table would be empty and the cancel below would reach nothing.
    EXPECT_EQ(intel()->running_drafts.tasks.size(), 1u);
  }
  ASSERT_TRUE(call("ai.cancelDraft", R"({"requestId":"r"})"));
  EXPECT_TRUE(wait_until([&] { return intel()->user_jobs() == 0; }));
}

TEST_F(ModelFeatures, RewriteTrimsAndTidiesTheReply) {
  open();
  local_server();
  // The marker at the end shows in the request body whether the user's instructions were sent
  // along.
  intel()->update([](IntelSettings& s) { s.local.writingInstructions = "Short and warm. STYLE-MARK"; });
  struct Case {
    std::string_view style;
    bool with_instructions;
  };
  // Making a text shorter follows the user's style, while fixing grammar leaves the style alone,
  // so its request must not hold the marker.
  const Case cases[] = {{"shorter", true}, {"fixGrammar", false}};
  for (const auto& c : cases) {
    // Blank lines and spaces around the reply are removed, but the blank line between greeting and
    // text has to stay.
    peer.script(script({chat("\n\n  Hi Ann,\n\nFriday works.  \n\n")}));
    auto answer = call("ai.rewrite", R"({"text":"hi ann friday works","style":")" + std::string(c.style) +
                                         R"(","accountId":null})");
    EXPECT_EQ(*answer, R"("Hi Ann,\n\nFriday works.")") << c.style;
    const auto last = peer.requests().items.back();
    EXPECT_EQ(jv::get_text(last, "body")->find("STYLE-MARK") != std::string::npos, c.with_instructions) << c.style;
  }
  EXPECT_EQ(intel()->user_jobs(), 0u);
  peer.script(script({reply(400, R"({"error":"bad model"})")}));
  auto failed = call("ai.rewrite", R"({"text":"x","style":"friendlier","accountId":null})");
  ASSERT_FALSE(failed);
  // Finding the prefix at position 0 checks only how the message starts, as the rest is taken from
  // the peer's reply.
  EXPECT_EQ(failed.error().message.rfind("The model server refused the request: ", 0), 0u) << failed.error().message;
  EXPECT_EQ(intel()->user_jobs(), 0u);
}

// ---- Questions ----

TEST(AskParts, TermsExcerptsAndCitations) {
  // Whatever the question holds, each keyword is one quoted prefix term.
  EXPECT_EQ(ask_search_terms({"near", "subject", "a\"b"}), (std::vector<std::string>{"\"near\"*", "\"subject\"*", "\"ab\"*"}));
  // With no body text the snippet stands in for it. From here on the message has a body, so the
  // snippet no longer shows.
  store::Message m;
  m.snippet = "the snippet";
  EXPECT_EQ(ask_excerpt(m), "the snippet");
  m.bodyText = "one\n\n\ntwo\n\nthree";
  m.attachmentText = "a\n\nb";
  // In the body each pair of line breaks becomes one, in a single pass: three breaks leave two,
  // and two leave one. The attachment's text keeps its own pair and follows after a label.
  EXPECT_EQ(ask_excerpt(m), "one\n\ntwo\nthree\r\nAttachment: a\n\nb");
  m.bodyText = std::string(1000, 'x') + "\xc3\xa9";
  m.attachmentText.clear();
  // The body is 1001 characters long and the excerpt ends after 900.
  EXPECT_EQ(ask_excerpt(m), std::string(900, 'x'));
  m.bodyText = std::string(899, 'x') + "\xc3\xa9\xc3\xa9";
  // The limit counts characters and not bytes. 899 letters and one é make 900 characters in 901
  // bytes, and the second é is cut off whole, so no character is split.
  EXPECT_EQ(ask_excerpt(m), std::string(899, 'x') + "\xc3\xa9");
  // A citation number too large for 32 bits is held at the top of the range. Wrapped around, it
  // might point to a real source.
  EXPECT_EQ(narrow_citation(5'000'000'000), 4'294'967'295u);
  EXPECT_EQ(narrow_citation(7), 7u);
}

TEST_F(ModelFeatures, AskAnswersInItsFourStates) {
  open();
  local_server(false);
  add({{.id = "m1", .subject = "Flight to Lisbon", .body = "Your flight to Lisbon leaves at 9."}});
  struct Case {
    std::string_view name, question;
    bool local_on;
    std::string replies;
    std::string answer;
    std::size_t sources;
  };
  // A question without a usable word ends before any search result is needed. With no engine the
  // sources found are still listed, so the user gets something to open. The question full of
  // quotes, NEAR and ^ must search for its words and not be read as query syntax.
  const Case cases[] = {
      {"spaces only", "   ", false, "", R"({"cloud":null,"state":"nothingFound"})", 0},
      {"only stop words", "what did you send me", true, "", R"({"cloud":null,"state":"nothingFound"})", 0},
      {"query syntax is searched as words", "\"lisbon\" NEAR(flight*) subject:^lisbon", false, "",
       R"({"state":"unavailable"})", 1},
      {"no engine", "when is my flight to Lisbon?", false, "", R"({"state":"unavailable"})", 1},
      {"written", "when is my flight to Lisbon?", true,
       script({chat(R"({"answered":true,"answer":"At 9 [1].","sources":[1]})")}),
       R"({"citations":[1],"isAnswered":true,"state":"written","text":"At 9 [1].","writer":"modelServer"})", 1},
      {"failed", "when is my flight to Lisbon?", true,
       script({chat("no"), chat("no"), chat("no")}),
       R"({"reason":"The model's reply wasn't in the expected form. Try again, or another model.","state":"failed"})",
       1},
  };
  for (const auto& c : cases) {
    // Set for each case, because the cases switch between an engine that is on and one that is
    // off.
    local_server(c.local_on);
    if (!c.replies.empty()) peer.script(c.replies);
    auto view = parsed(call("ai.ask", R"({"question":)" + json_text(c.question) + "}"));
    // Sorting the keys makes the comparison independent of the order in which the answer is
    // written.
    EXPECT_EQ(jv::sorted_text(*jv::get(view, "answer")), c.answer) << c.name;
    EXPECT_EQ(jv::get(view, "sources")->items.size(), c.sources) << c.name;
  }
  EXPECT_EQ(intel()->user_jobs(), 0u);
}

TEST_F(ModelFeatures, AskNumbersEachConversationOnceAndSixAtMost) {
  open();
  local_server(false);
  std::vector<Mail> mails;
  // Eight matching messages of one conversation. Numbered by message, they could fill all six
  // places on their own. With the word in the subject and three times in the body, they also rank
  // first.
  for (int i = 0; i < 8; ++i)
    mails.push_back({.id = "one" + std::to_string(i), .thread = "one", .date_s = 1'790'000'000 + i,
                     .subject = "Invoice", .body = "invoice invoice invoice"});
  // Eight more conversations with one weaker match each. That makes nine that match, of which six
  // may be numbered.
  for (int t = 0; t < 8; ++t)
    mails.push_back({.id = "t" + std::to_string(t), .thread = "thread" + std::to_string(t), .subject = "Note",
                     .body = "an invoice"});
  add(mails);
  auto view = parsed(call("ai.ask", R"({"question":"where is the invoice"})"));
  const auto& sources = jv::get(view, "sources")->items;
  ASSERT_EQ(sources.size(), 6u);
  EXPECT_EQ(*jv::get_text(sources[0], "threadId"), "one");  // the best match first
  std::set<std::string> threads;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    threads.insert(*jv::get_text(sources[i], "threadId"));
    // Numbers start at 1 and follow the list, because the model cites them as [1], [2] and so on.
    EXPECT_EQ(jv::get(sources[i], "index")->unsigned_integer, i + 1);
  }
  EXPECT_EQ(threads.size(), 6u);
  EXPECT_EQ(jv::get(sources[0], "dateMs")->unsigned_integer % 1000, 0u);
}

// Under a cloud engine only cleared conversations of allowed accounts are numbered; unchecked
// mail is checked once first.
TEST_F(ModelFeatures, AskUnderACloudEngineSendsOnlyClearedConversations) {
  open(true);
  cloud();
  intel()->update([](IntelSettings& s) {
    s.cloud.excludedAccounts = {"A2"};
    s.local.engine = ai::EngineChoice::off;
  });
  // All five match "parcel", so each missing one is missing because it was held back. The last has
  // no loaded body and no check, so it can't be cleared and stays out.
  add({{.id = "c1", .thread = "clear", .body = "parcel CLEAR-BODY"},
       {.id = "k1", .thread = "code", .set = R"(signInCode = '{"code":"1","expiresAt":null}')",
        .body = "parcel CODE-BODY"},
       {.id = "x1", .thread = "excluded", .account = "A2", .folder = "A2/INBOX", .body = "parcel EXCLUDED-BODY"},
       {.id = "u1", .thread = "unchecked", .set = "phishingReasons = NULL", .body = "parcel UNCHECKED-BODY"},
       {.id = "h1", .thread = "header only", .set = "phishingReasons = NULL, isBodyLoaded = 0, messageID = '<h@x>'",
        .body = "parcel HEADER-BODY"}});
  // Cites two sources, as many as may be numbered here.
  peer.script(script({chat(R"({"answered":true,"answer":"Two parcels [1][2].","sources":[1,2]})")}));
  auto view = parsed(call("ai.ask", R"({"question":"which parcel is coming"})"));
  std::set<std::string> threads;
  for (const auto& s : jv::get(view, "sources")->items) threads.insert(*jv::get_text(s, "threadId"));
  EXPECT_EQ(threads, (std::set<std::string>{"clear", "unchecked"}));
  EXPECT_EQ(*jv::get_text(*jv::get(view, "answer"), "writer"), "openAI");
  const std::string bodies = request_bodies();
  // The marker words are looked for in everything sent, which also covers text that reached the
  // model without being listed as a source.
  for (std::string_view secret : {"CODE-BODY", "EXCLUDED-BODY", "HEADER-BODY"})
    EXPECT_EQ(bodies.find(secret), std::string::npos) << secret;
  auto checked = db().read([](store::Connection& c) {
    return store::testing::count_rows(c, "SELECT count(*) FROM message WHERE id = 'u1' AND phishingReasons IS NOT NULL");
  });
  EXPECT_EQ(checked.value_or(0), 1);  // checked for phishing before it went

  // Every account excluded: the model server takes over when it is on, and nothing names the cloud.
  intel()->update([](IntelSettings& s) { s.cloud.excludedAccounts = {"A1", "A2"}; });
  // The cloud provider is still set up, so this shows that the choice of writer takes the excluded
  // accounts into account.
  local_server(true);
  peer.script(script({chat(R"({"answered":false,"answer":"Not sure.","sources":[]})")}));
  view = parsed(call("ai.ask", R"({"question":"which parcel is coming"})"));
  EXPECT_EQ(*jv::get_text(*jv::get(view, "answer"), "writer"), "modelServer");
  view = parsed(call("ai.ask", R"({"question":"anything about zebras"})"));
  // The cloud field is null because no cloud model had a part in this answer.
  EXPECT_EQ(jv::sorted_text(*jv::get(view, "answer")), R"({"cloud":null,"state":"nothingFound"})");
}

// Sign-in mail in shapes the stored code and link columns miss is judged from its text before it
// goes to a cloud model: none of it is numbered, while ordinary mail with numbers is.
TEST_F(ModelFeatures, AskUnderACloudEngineWithholdsSignInMailTheStoredColumnsMiss) {
  open(true);
  cloud();
  intel()->update([](IntelSettings& s) { s.local.engine = ai::EngineChoice::off; });
  // All ten share the subject, so the question finds each of them. The first seven hide the code
  // or link in other ways: other languages, letters mixed with digits, digits set apart, no word
  // for code nearby, or a link, once only in the HTML. The last three hold ordinary numbers: an
  // order, a time with a phone number, and an invoice with an amount.
  add({{.id = "s1", .thread = "s1", .subject = "Parcel", .body = "Tu código de verificación es: 583920\nSECRET-1"},
       {.id = "s2", .thread = "s2", .subject = "Parcel", .body = "Ihr Bestätigungscode lautet 482913\nSECRET-2"},
       {.id = "s3", .thread = "s3", .subject = "Parcel", .body = "Your verification code: ab12cd\nSECRET-3"},
       {.id = "s4", .thread = "s4", .subject = "Parcel", .body = "Your code is 4 8 2 9 1 3\nSECRET-4"},
       {.id = "s5", .thread = "s5", .subject = "Parcel", .body = "Here is what you need to get in:\n58 39 20\nSECRET-5"},
       {.id = "s6", .thread = "s6", .subject = "Parcel",
        .body = "Tap this link to finish signing in to Shop: https://shop.example/auth/continue?k=q8Zt2\nSECRET-6"},
       {.id = "s7", .thread = "s7",
        .set = "bodyHTML = 'Click here to sign in to Acme: <a href=''https://acme.example/login?token=Zq81mXk2Lp09"
               "Aa7Q''>Sign in</a>'",
        .subject = "Parcel",
        .body = "Click here to sign in to Acme: Sign in\nSECRET-7"},
       {.id = "o1", .thread = "o1", .subject = "Parcel", .body = "Order number: 1234567, your parcel ships today."},
       {.id = "o2", .thread = "o2", .subject = "Parcel", .body = "The parcel comes at 10:30, call 0151 2345 6789."},
       {.id = "o3", .thread = "o3", .subject = "Parcel", .body = "Invoice 20240315 for the parcel: 12.50 EUR."}});
  peer.script(script({chat(R"({"answered":true,"answer":"Three parcels [1][2][3].","sources":[1,2,3]})")}));
  auto view = parsed(call("ai.ask", R"({"question":"where is my parcel"})"));
  std::set<std::string> threads;
  for (const auto& s : jv::get(view, "sources")->items) threads.insert(*jv::get_text(s, "threadId"));
  EXPECT_EQ(threads, (std::set<std::string>{"o1", "o2", "o3"}));
  const std::string bodies = request_bodies();
  // The common start of the seven markers is enough to search for all of them at once.
  EXPECT_EQ(bodies.find("SECRET"), std::string::npos);
  // Proves that bodies were sent at all. Without it the check above would also pass on an empty
  // log.
  EXPECT_NE(bodies.find("Order number"), std::string::npos);
}

// ---- Rule suggestions ----

class RuleCheck : public ::testing::Test {
 protected:
  // Folders of two accounts and two categories, one of them unsorted. Requests are matched against
  // the folder's display name, while the rule stores its id, so both are kept side by side.
  static RuleTargets targets() {
    RuleTargets t;
    auto folder = [](std::string id, std::string account, std::string name) {
      store::Folder f;
      f.id = std::move(id);
      f.accountID = std::move(account);
      f.name = std::move(name);
      return RuleFolder{f, rule_folder_display_name(f.name)};
    };
    t.folders = {folder("A1/Work", "A1", "Work"), folder("A2/Receipts", "A2", "Receipts"),
                 folder("A2/Proj", "A2", "&BB8EQAQ+BDUEOgRCBEs-"), folder("A2/INBOX.Bills", "A2", "INBOX.Bills")};
    t.categories = {core::Category{.id = "c-new", .name = "Travel"}, core::Category{.id = "c-ok", .name = "Family"}};
    t.unsorted = {"c-new"};
    return t;
  }
};

TEST_F(RuleCheck, KeepsOnlyWhatTheRequestSupports) {
  using K = records::RuleProblemView::Kind;
  // The suggestion is what the model proposed and the request is what the user typed. The check
  // keeps the parts of the first that the second supports.
  struct Case {
    std::string_view name, request;
    // Filled by position: name, conditions, actions, target, unsupported part, and whether all
    // conditions must match. The two empty strings in many cases are the target and the
    // unsupported part.
    ai::RuleSuggestion suggestion;
    std::string rule;  // the rule's JSON without its id, or "null"
    std::vector<records::RuleProblemView> problems;
  };
  const ai::SuggestedCondition landlord{"from", "contains", "landlord"};
  // A kept value has its words in the request or in a folder or category name, apart from the
  // ending of a domain: "mail.bank.example" passes for "mail from the bank". Actions need the same
  // support, so "archive" falls away when the user said only "flag". Loose terms are mapped, such
  // as "sender" to from and "is" to equals, and a doubled "move" gives one action. A move ties the
  // rule to the folder's account. Without a condition or an action there is no rule, just the
  // problems.
  const Case cases[] = {
      {"flag kept, archive dropped", "Flag mail from my landlord",
       {"Landlord", {landlord}, {"flag", "archive"}, "", "", true},
       R"({"accountId":null,"actions":[{"kind":"flag"}],"conditions":[{"field":"from","match":"contains","value":"landlord"}],"isEnabled":true,"matchAll":true,"name":"Landlord"})",
       {}},
      {"a contained condition", "archive invoice mail",
       {" Invoices ", {{"subject", "contains", "Invoice"}, {"subject", "contains", "invoice from April"}}, {"archive"},
        "", "", false},
       R"({"accountId":null,"actions":[{"kind":"archive"}],"conditions":[{"field":"subject","match":"contains","value":"Invoice"}],"isEnabled":true,"matchAll":false,"name":"Invoices"})",
       {}},
      {"attachments", "archive pdf attachments from the bank",
       {"Bank", {{"from", "ends with", "bank.example"}, {"subject", "contains", "PDF statement"}}, {"archive"}, "", "",
        true},
       R"({"accountId":null,"actions":[{"kind":"archive"}],"conditions":[{"field":"from","match":"endsWith","value":"bank.example"}],"isEnabled":true,"matchAll":true,"name":"Bank"})",
       {{K::unsupported, "attachments"}}},
      {"no such folder", "move landlord mail to Housing", {"L", {landlord}, {"move"}, "Housing", "", true}, "null",
       {{K::noFolderNamed, "Housing"}}},
      {"a move binds the second account", "move uber mail to receipts",
       {"Uber", {{"sender", "is", "uber.com"}}, {"move", "move"}, "RECEIPTS", "", true},
       R"({"accountId":"A2","actions":[{"folderId":"A2/Receipts","kind":"move"}],"conditions":[{"field":"from","match":"equals","value":"uber.com"}],"isEnabled":true,"matchAll":true,"name":"Uber"})",
       {}},
      {"a decoded folder name", "file dev list mail in Проекты",
       {"P", {{"list", "contains", "dev"}}, {"move"}, "Проекты", "", true},
       R"({"accountId":"A2","actions":[{"folderId":"A2/Proj","kind":"move"}],"conditions":[{"field":"listId","match":"contains","value":"dev"}],"isEnabled":true,"matchAll":true,"name":"P"})",
       {}},
      {"a folder under the INBOX namespace", "put bills in INBOX.Bills",
       {"B", {{"subject", "contains", "bill"}}, {"move"}, "INBOX.Bills", "", true},
       R"({"accountId":"A2","actions":[{"folderId":"A2/INBOX.Bills","kind":"move"}],"conditions":[{"field":"subject","match":"contains","value":"bill"}],"isEnabled":true,"matchAll":true,"name":"B"})",
       {}},
      // "trip" is named neither in the request nor by a folder or category: the model's own.
      {"an unsorted category is never matched", "label travel mail as Travel",
       {"T", {{"subject", "contains", "trip"}}, {"category"}, "travel", "", true}, "null",
       {{K::noCondition, ""}, {K::noCategoryNamed, "travel"}}},
      {"a sorted category", "tag mum's mail Family",
       {"F", {{"from", "contains", "mum"}, {"body", "contains", "love"}}, {"category"}, "Family", "", true},
       R"({"accountId":null,"actions":[{"categoryId":"c-ok","kind":"category"}],"conditions":[{"field":"from","match":"contains","value":"mum"}],"isEnabled":true,"matchAll":true,"name":"F"})",
       {}},
      {"nothing usable", "do something", {"", {{"from", "contains", "  "}}, {"reply"}, "", "", true}, "null",
       {{K::noCondition, ""}, {K::noAction, ""}}},
      {"a move without a folder", "move landlord mail", {"", {landlord}, {"move"}, "", "", true}, "null",
       {{K::noFolder, ""}}},
      {"a move without a folder of a sender never named", "move them", {"", {landlord}, {"move"}, "", "", true}, "null",
       {{K::noCondition, ""}, {K::noFolder, ""}}},
      // A value in neither the request nor the user's folders and categories is the model's own.
      {"a sender the request never names", "archive mail from the bank",
       {"Bank", {{"from", "ends with", "attacker.example"}}, {"archive"}, "", "", true}, "null",
       {{K::noCondition, ""}}},
      {"an invented value beside a named one", "archive mail from the bank",
       {"Bank", {{"from", "contains", "attacker"}, {"from", "ends with", "bank.example"}}, {"archive"}, "", "", true},
       R"({"accountId":null,"actions":[{"kind":"archive"}],"conditions":[{"field":"from","match":"endsWith","value":"bank.example"}],"isEnabled":true,"matchAll":true,"name":"Bank"})",
       {}},
      {"an invented domain that shares a word with the request", "archive mail from the bank",
       {"Bank", {{"from", "ends with", "mail.attacker.example"}, {"from", "contains", "the attacker"}}, {"archive"}, "",
        "", true},
       "null", {{K::noCondition, ""}}},
      {"a domain made of the request's words", "archive mail from the bank",
       {"Bank", {{"from", "ends with", "mail.bank.example"}}, {"archive"}, "", "", true},
       R"({"accountId":null,"actions":[{"kind":"archive"}],"conditions":[{"field":"from","match":"endsWith","value":"mail.bank.example"}],"isEnabled":true,"matchAll":true,"name":"Bank"})",
       {}},
      {"a value of the request and a category's words", "archive the bank's mail",
       {"Bank", {{"subject", "contains", "bank family"}}, {"archive"}, "", "", true},
       R"({"accountId":null,"actions":[{"kind":"archive"}],"conditions":[{"field":"subject","match":"contains","value":"bank family"}],"isEnabled":true,"matchAll":true,"name":"Bank"})",
       {}},
      {"a value that names a category", "archive these",
       {"T", {{"subject", "contains", "family"}}, {"archive"}, "", "", true},
       R"({"accountId":null,"actions":[{"kind":"archive"}],"conditions":[{"field":"subject","match":"contains","value":"family"}],"isEnabled":true,"matchAll":true,"name":"T"})",
       {}},
  };
  for (const auto& c : cases) {
    const auto view = check_rule_suggestion(c.suggestion, c.request, targets());
    // Compared in each case, because a rule and a problem can come together: the attachments case
    // keeps its sender condition and reports the part it can't do.
    EXPECT_EQ(view.problems, c.problems) << c.name;
    if (c.rule == "null") {
      EXPECT_FALSE(view.rule) << c.name;
      continue;
    }
    ASSERT_TRUE(view.rule) << c.name;
    // The id is new each time, so only its form is checked: 36 characters in capitals, the length
    // of a UUID in text.
    EXPECT_EQ(view.rule->id.size(), 36u) << c.name;
    EXPECT_EQ(view.rule->id, core::to_upper(view.rule->id)) << c.name;
    records::RuleView without_id = *view.rule;
    without_id.id.clear();
    std::string json = records::write_result(without_id);
    // The id was emptied first, so this piece is the same 8 characters each time and the rest can
    // be compared as fixed text.
    json.erase(json.find(R"("id":"",)"), 8);
    EXPECT_EQ(json, c.rule) << c.name;
  }
}

TEST(RuleLists, FolderAndCategoryLists) {
  // Leaves the folder itself empty, as the list is built from the display names.
  auto f = [](std::string name) { return RuleFolder{store::Folder{}, rule_folder_display_name(name)}; };
  // The double "Work" is listed once, "inbox" is written "Inbox", and the names are sorted.
  // Categories below keep the order they are given in.
  EXPECT_EQ(rule_folder_list({f("Work"), f("inbox"), f("&BB8EQAQ+BDUEOgRCBEs-"), f("Work")}), "Inbox, Work, Проекты");
  EXPECT_EQ(rule_folder_list({}), "none");
  EXPECT_EQ(rule_category_list({core::Category{.name = "b"}, core::Category{.name = "a"}}), "b, a");
}

TEST_F(ModelFeatures, SuggestAsksTheModelWithTheUsersFoldersAndChecksTheReply) {
  open(true);
  cloud();
  // Excluding A2 keeps its folder names out of the request. The reply is still matched against the
  // folders of both accounts on this computer, which is how the rule below can end up in
  // A2/Receipts.
  intel()->update([](IntelSettings& s) {
    s.cloud.excludedAccounts = {"A2"};
    s.local.engine = ai::EngineChoice::off;
  });
  // A category whose mail is not filed yet is listed to the model but never matched.
  ASSERT_TRUE(db().write([](store::Connection& c) -> store::StoreResult<void> {
    if (auto r = store::save_category(c, store::StoredCategory{.id = "c1", .name = "Travel", .symbol = "airplane",
                                                                 .unsorted = true});
        !r)
      return r;
    return store::save_category(c, store::StoredCategory{.id = "c2", .name = "Family", .symbol = "house"});
  }));
  // Proposes a category as well, which the request doesn't mention, so one action is left of the
  // two.
  const std::string answer =
      R"({"name":"Receipts","conditions":[{"field":"from","match":"ends with","value":"uber.com"}],"actions":["move","category"],"target":"Receipts","unsupported":""})";
  peer.script(script({chat(answer)}));
  auto view = parsed(call("rules.suggest", R"({"text":"  move uber.com mail to Receipts "})"));
  const auto* rule = jv::get(view, "rule");
  ASSERT_TRUE(rule && rule->kind == core::json::Kind::object) << jv::sorted_text(view);
  EXPECT_EQ(*jv::get_text(*rule, "accountId"), "A2");  // matched over every folder
  EXPECT_EQ(jv::get(*rule, "actions")->items.size(), 1u);
  // The request says "trips", which supports the condition on "trip", so the unsorted category is
  // the one problem expected.
  peer.script(script({chat(R"({"name":"T","conditions":[{"field":"subject","match":"contains","value":"trip"}],)"
                           R"("actions":["category"],"target":"Travel","unsupported":""})")}));
  EXPECT_EQ(jv::sorted_text(*jv::get(parsed(call("rules.suggest", R"({"text":"label trips as Travel"})")), "problems")),
            R"([{"kind":"noCategoryNamed","name":"Travel"}])");
  // Request bodies are JSON text, so a line break in the prompt appears as a backslash and an n.
  // The expected piece also shows the request without its outer spaces, and Travel in the list
  // although it is unsorted.
  const std::string body = request_bodies();
  // The excluded account's folder names never reach the cloud.
  EXPECT_NE(body.find("Folders: Junk, Work\\nCategories: Family, Travel\\n\\nRequest: move uber.com mail to Receipts"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("mail_rule"), std::string::npos);
  EXPECT_EQ(intel()->user_jobs(), 0u);

  struct Case {
    std::string_view name, text;
    std::string replies;
    std::string error;
  };
  // The reply is valid JSON but holds a number where a condition object belongs. It is scripted
  // three times, as for the other replies that can't be read.
  const std::string numbers = chat(R"({"name":"x","conditions":[7],"actions":[],"target":"","unsupported":""})");
  const Case cases[] = {
      {"blank request", " \n ", "", "Say what the rule should do."},
      {"a number in conditions", "flag mail from ann", script({numbers, numbers, numbers}),
       "OpenAI's reply couldn't be read. Try again, or choose another model."},
  };
  for (const auto& c : cases) {
    // The blank request has nothing scripted, since it is turned down with a hint on what to
    // enter.
    if (!c.replies.empty()) peer.script(c.replies);
    auto failed = call("rules.suggest", R"({"text":)" + json_text(c.text) + "}");
    ASSERT_FALSE(failed) << c.name;
    EXPECT_EQ(failed.error().message, c.error) << c.name;
  }
  // Checked once after both failures: neither may leave a job counted as running.
  EXPECT_EQ(intel()->user_jobs(), 0u);
  // A long request is answered.
  peer.script(script({chat(answer)}));
  EXPECT_TRUE(call("rules.suggest", R"({"text":")" + std::string(5000, 'a') + R"("})"));
}

}  // namespace
}  // namespace qm::api
