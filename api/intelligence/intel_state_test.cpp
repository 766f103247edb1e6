// The intelligence state as ApiCore builds it, the engine choice with its cloud gate and
// screening, and the background switches.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "api/command_helpers.hpp"
#include "api/intel/intel.hpp"
#include "api/intelligence/engine_choice.hpp"
#include "api/test_support.hpp"
#include "store/db/test_support.hpp"

namespace qm::api {
namespace {

namespace ai = intel::ai;
using ai::AiFeature;
using ai::CloudProvider;
using testing::TempFolder;

// Builds the state through the core's awaitable, then checks how settings read from a file, or
// changed through update(), steer the choice between a cloud engine, the local model server and no
// engine. The plain tests open a core of their own, while the EngineChoice fixture gives a test
// one in-memory core, a settable clock and an in-memory secret store. A settings file has to be on
// disk before the first intel() call, because that call reads it. This helper gives null when the
// state can't be built, so a caller has to check before using it.
std::shared_ptr<Intel> intel_of(runtime::Runtime& rt, const std::shared_ptr<ApiCore>& core) {
  auto got = runtime::block_on(rt.executor(), core->intel());
  return got ? *got : nullptr;
}

// A second call must hand back the same object: two states would each hold their own settings and
// job counts.
TEST(IntelState, NeedsTheStoreAndIsBuiltOnce) {
  runtime::Runtime rt(2);
  auto core = testing::open_core();
  ASSERT_TRUE(core);
  auto first = intel_of(rt, core);
  ASSERT_TRUE(first);
  EXPECT_EQ(first, intel_of(rt, core));
  EXPECT_FALSE(first->data_folder());  // in memory: nothing is read or written
  EXPECT_EQ(first->fmt(), "Intel { .. }");

  auto unopened = testing::open_core();
  // Dropping the opened part takes the store away, so intel() has to answer with an error instead
  // of building a state.
  unopened->opened.reset();
  auto refused = runtime::block_on(rt.executor(), unopened->intel());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ApiError::plain("This part of Quillmarch isn't ready yet."));
}

// "intelligence.json" as the first call reads it: damaged files give every default.
TEST(IntelState, ReadsTheSettingsFileWholeOrNotAtAll) {
  struct Case {
    std::string_view name, text;
    // Applied to a default IntelSettings to get the expected one, so a row with `none` claims that
    // nothing from its file was taken over.
    std::function<void(IntelSettings&)> expect;  // changes from the defaults
  };
  const auto engine_off = [](IntelSettings& s) { s.local.engine = ai::EngineChoice::off; };
  const auto none = [](IntelSettings&) {};
  const auto limit = [](std::uint32_t n) { return [n](IntelSettings& s) { s.cloud.dailyLimit = n; }; };
  // Damage throws away the good parts too: "brief without minute" and "duplicate key" both hold a
  // valid engine "off", yet every default is expected. An unknown engine text or a switch of the
  // wrong type is no damage: that field keeps its default and the model "m" beside it is still
  // read. In an array root the values go by position, so the first element is the "ai" part.
  const Case cases[] = {
      {"empty object", "{}", none},
      {"engine off", R"({"ai":{"engine":"off"}})", engine_off},
      {"other engine text", R"({"ai":{"engine":"cloud","model":"m","writesSummaries":"no"}})",
       [](IntelSettings& s) { s.local.model = "m"; }},
      {"summaries aren't asked for", R"({"cloud":{"allowed":["summaries"]}})",
       [](IntelSettings& s) { s.cloud.allowed.clear(); }},
      {"negative limit", R"({"cloud":{"dailyLimit":-1}})", none},
      {"fractional limit", R"({"cloud":{"dailyLimit":2.5}})", none},
      {"limit as text", R"({"cloud":{"dailyLimit":"50"}})", none},
      {"limit 0", R"({"cloud":{"dailyLimit":0}})", limit(0)},
      {"provider in other case", R"({"cloud":{"provider":"Anthropic"}})", none},
      {"brief without minute", R"({"ai":{"engine":"off"},"morningBrief":{"enabled":true}})", none},
      {"duplicate key", R"({"ai":{"engine":"off"},"ai":{"engine":"off"}})", none},
      {"array root", R"([{"engine":"off"},null,null,null,null])", engine_off},
      {"not JSON", "{\"ai\":", none},
      {"not UTF-8", "{\"ai\":{\"model\":\"\xff\"}}", none},
  };
  for (const auto& c : cases) {
    TempFolder folder;
    auto core = testing::open_core(folder.path());
    ASSERT_TRUE(core) << c.name;
    // Has to happen before intel_of: the state is built once per core and reads the file at that
    // moment, which is also why each row opens its own core and folder.
    testing::write_file(folder.path() / "intelligence.json", c.text);
    runtime::Runtime rt(1);
    auto intel = intel_of(rt, core);
    ASSERT_TRUE(intel) << c.name;
    IntelSettings expected;
    c.expect(expected);
    const IntelSettings got = intel->snapshot();
    EXPECT_EQ(got.local, expected.local) << c.name;
    EXPECT_EQ(got.cloud, expected.cloud) << c.name;
    // Checked for every row, including the one whose file sets enabled to true: a rejected file
    // must not switch the brief on.
    EXPECT_EQ(got.brief_enabled, false) << c.name;
    EXPECT_EQ(got.brief_minute, 480u) << c.name;
  }
}

// Separates two flags. key_present follows the saved key alone, while cloud_connected also needs a
// usable provider: a custom provider with a valid record is connected without a key, and one
// without a record isn't connected even though its key is saved.
TEST(IntelState, KeyFlagsAndACustomAddressCheckedOnLoad) {
  struct Case {
    std::string_view name, cloud;
    bool key_saved;
    // Compared in this order with cloud_connected, key_present and the presence of the custom
    // record.
    bool has_key, has_saved_key, custom_kept;
  };
  const Case cases[] = {
      {"custom, record, no key", R"({"provider":"custom","custom":{"name":"C","baseURL":"https://c.example/v1"}})",
       false, true, false, true},
      {"custom without record", R"({"provider":"custom"})", true, false, true, false},
      {"anthropic with key", R"({"provider":"anthropic"})", true, true, true, false},
      {"anthropic without key", R"({"provider":"anthropic"})", false, false, false, false},
      // A hand-edited plain address would carry the key in clear: the record is dropped.
      {"custom over http", R"({"provider":"custom","custom":{"name":"C","baseURL":"http://c.example/v1"}})", true,
       false, true, false},
      {"custom on this computer", R"({"provider":"custom","custom":["C","https://127.0.0.1/v1"]})", false, false,
       false, false},
  };
  for (const auto& c : cases) {
    TempFolder folder;
    auto secrets = std::make_shared<sync::MemorySecrets>();
    OpenOptions options;
    options.secrets = secrets;
    auto core = testing::open_core(folder.path(), options);
    ASSERT_TRUE(core);
    // Both entries are saved, so the provider named in the row decides which one is looked up.
    if (c.key_saved) {
      ASSERT_TRUE(secrets->set("ai-key.custom", "k"));
      ASSERT_TRUE(secrets->set("ai-key.anthropic", "k"));
    }
    testing::write_file(folder.path() / "intelligence.json", std::string(R"({"cloud":)") + std::string(c.cloud) + "}");
    runtime::Runtime rt(1);
    auto intel = intel_of(rt, core);
    const IntelSettings s = intel->snapshot();
    EXPECT_EQ(s.cloud_connected, c.has_key) << c.name;
    EXPECT_EQ(s.key_present, c.has_saved_key) << c.name;
    EXPECT_EQ(s.cloud.custom.has_value(), c.custom_kept) << c.name;
    // Loading also sets the custom provider that the ai functions share, and that copy must agree
    // with the settings: a dropped record may not live on there.
    EXPECT_EQ(ai::current_custom_provider().has_value(), c.custom_kept) << c.name;
  }
  // The shared custom provider is held outside the Intel objects, so it is cleared for tests that
  // run later in the same process.
  ai::set_custom_provider(std::nullopt);
}

TEST(IntelState, DateStyleFromTheFirstLocaleVariableSet) {
  // Stands in for the environment: a name missing from the map is unset (nullopt), which differs
  // from a variable set to an empty text. The map is captured by value because the returned
  // function outlives the argument.
  const auto env = [](std::map<std::string, std::string> values) {
    return [values](std::string_view name) -> std::optional<std::string> {
      auto found = values.find(std::string(name));
      if (found == values.end()) return std::nullopt;
      return found->second;
    };
  };
  // The empty LC_ALL is passed over, LC_TIME comes next and wins, and LANG, which would give the
  // American style, is not reached.
  EXPECT_EQ(date_style_from_env(env({{"LC_ALL", ""}, {"LC_TIME", "en_AU.UTF-8"}, {"LANG", "en_US.UTF-8"}})),
            ai::DateStyle::day_first_12h_lower);
  EXPECT_EQ(date_style_from_env(env({{"LANG", "de_DE.UTF-8"}})), ai::DateStyle::day_first_24h);
  // A value that isn't valid UTF-8 is skipped like an empty one, so LANG decides.
  EXPECT_EQ(date_style_from_env(env({{"LC_ALL", "\xff"}, {"LANG", "en_IN"}})), ai::DateStyle::day_first_12h);
  // With no variable set the result is the month-first style.
  EXPECT_EQ(date_style_from_env(env({})), ai::DateStyle::month_first_12h);
}

// Background work may resume only when no user job is left. Two jobs overlap here, and the wake-up
// must come from the end of the last one, not from the end of either.
TEST(IntelState, OverlappingUserJobsWakeTheRunnerOnceTheLastEnds) {
  runtime::Runtime rt(2);
  auto core = testing::open_core();
  auto intel = intel_of(rt, core);
  runtime::ManualClock clock;
  // The deadline is the manual clock's current time, so this doesn't wait: it tells whether a
  // permit is stored, and takes it if so.
  auto woken = [&] { return runtime::block_on(rt.executor(), intel->wake().wait_until(clock, clock.now())); };
  // Sleeps for an hour, so finishing within the two minutes allowed below can only come from being
  // stopped.
  auto background = runtime::spawn(rt.executor(), []() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, std::chrono::hours(1));
    co_await timer.async_wait(asio::use_awaitable);
  });
  intel->add_background_task(background);
  {
    UserJob first(intel);
    EXPECT_TRUE(background.wait_finished(std::chrono::minutes(2)));  // a user job stops background work
    {
      UserJob second(intel);
      EXPECT_EQ(intel->user_jobs(), 2u);
      // The job is ended twice by hand and once more by its destructor at the end of the block.
      // The count must go from 2 to 1 and stay there; counting an end twice would reach 0 and wake
      // the runner while `first` still runs.
      second.end();
      second.end();  // ended once only
      EXPECT_EQ(intel->user_jobs(), 1u);
      EXPECT_FALSE(woken());
    }
  }
  EXPECT_EQ(intel->user_jobs(), 0u);
  EXPECT_TRUE(woken());
  EXPECT_FALSE(woken());  // one stored permit
}

// ---- The engine choice ----

enum class Kind { cloud, local, none };

// An engine without a cloud part counts as local; no engine at all is a separate answer, not a
// failure.
Kind kind_of(const std::optional<ai::AiEngine>& engine) {
  if (!engine) return Kind::none;
  return engine->cloud() ? Kind::cloud : Kind::local;
}

// Shares its name with the enum ai::EngineChoice, so the enum's values need the ai:: prefix in
// this file. Each test gets a fresh instance with default settings and no saved key until
// connect() is called.
class EngineChoice : public ::testing::Test {
 protected:
  void SetUp() override {
    OpenOptions options;
    options.secrets = secrets_;
    core_ = testing::open_core(std::nullopt, options);
    ASSERT_TRUE(core_);
    // The clock reads now_ through `this` at each call, so changing the member moves the store's
    // time.
    core_->opened->store->set_wall_clock([this] { return now_; });
    intel_ = intel_of(rt_, core_);
    ASSERT_TRUE(intel_);
  }
  // Anthropic connected with its key, every user feature allowed, the model server never probed.
  void connect(CloudProvider provider = CloudProvider::anthropic) {
    ASSERT_TRUE(secrets_->set(provider_key_entry(provider), "k"));
    // The state was built in SetUp, before the key was saved, so the flags that loading would have
    // worked out are set by hand.
    intel_->update([&](IntelSettings& s) {
      s.cloud.provider = provider;
      s.cloud_connected = true;
      s.key_present = true;
    });
  }

  // Declared first and so destroyed last, after the fixture has let go of the state and the core
  // that run on it.
  runtime::Runtime rt_{2};
  std::shared_ptr<sync::MemorySecrets> secrets_ = std::make_shared<sync::MemorySecrets>();
  core::Instant now_{1800000000, 0};
  std::shared_ptr<ApiCore> core_;
  std::shared_ptr<Intel> intel_;
};

// Walks engine_for through its gates one at a time. Each row starts from the connected state of
// connect() and changes just what its name says.
TEST_F(EngineChoice, FollowsTheGateTheKeyAndTheModelServer) {
  // The feature was switched on an hour before now, and `before` lies one minute earlier still.
  // Mail dated now_ is therefore newer than the switch and mail dated `before` is older.
  const core::Instant since{now_.seconds - 3600, 0};
  const core::Instant before{since.seconds - 60, 0};
  struct Case {
    std::string_view name;
    // May be empty, which leaves the connected state as it is.
    std::function<void(IntelSettings&)> change;
    bool key_saved;
    AiFeature feature;
    std::optional<std::string> account;
    std::optional<core::Instant> mail_date;
    Kind expected;
  };
  const auto answered = [](IntelSettings& s) { s.server_answered = true; };
  const auto on_its_own = [&](IntelSettings& s) { s.cloud.onItsOwnSince[AiFeature::summaries] = since; };
  // Two kinds of refusal differ in the fallback. Where the cloud isn't in play for the feature (no
  // provider, not allowed, limit reached, backing off), the local engine is given even though the
  // server was never probed. Where the cloud is in play but its key is gone, the mail is too old
  // or the account is excluded, the result is none until the server has answered. A rejected key
  // stops only work the app does on its own: a summary the user asks for still goes to the cloud.
  const Case cases[] = {
      {"allowed, key", {}, true, AiFeature::summarize, "A1", now_, Kind::cloud},
      {"key gone, server never probed", {}, false, AiFeature::summarize, {}, {}, Kind::none},
      {"key gone, server answers", answered, false, AiFeature::summarize, {}, {}, Kind::local},
      {"no provider", [](IntelSettings& s) { s.cloud.provider.reset(); s.cloud_connected = false; }, false,
       AiFeature::draft, {}, {}, Kind::local},
      {"not allowed", [](IntelSettings& s) { s.cloud.allowed.clear(); }, true, AiFeature::ask, {}, {}, Kind::local},
      {"on its own not switched on", {}, true, AiFeature::summaries, {}, {}, Kind::local},
      {"on its own, newer mail", on_its_own, true, AiFeature::summaries, "A1", now_, Kind::cloud},
      {"on its own, older mail", on_its_own, true, AiFeature::summaries, "A1", before, Kind::none},
      {"on its own, older mail, server answers",
       [&](IntelSettings& s) { on_its_own(s); answered(s); }, true, AiFeature::summaries, "A1", before, Kind::local},
      {"excluded account", [](IntelSettings& s) { s.cloud.excludedAccounts = {"A1"}; }, true, AiFeature::summarize,
       "A1", {}, Kind::none},
      {"daily limit reached", [&](IntelSettings& s) { on_its_own(s); s.cloud.dailyLimit = 0; }, true,
       AiFeature::summaries, {}, {}, Kind::local},
      {"backing off", [&](IntelSettings& s) { on_its_own(s); s.retry_time = core::Instant{now_.seconds + 1, 0}; }, true,
       AiFeature::summaries, {}, {}, Kind::local},
      {"key rejected, on its own", [&](IntelSettings& s) { on_its_own(s); s.key_rejected = true; }, true,
       AiFeature::summaries, {}, {}, Kind::local},
      {"key rejected, asked for", [](IntelSettings& s) { s.key_rejected = true; }, true, AiFeature::summarize, {}, {},
       Kind::cloud},
      {"engine off, no cloud",
       [](IntelSettings& s) { s.cloud.provider.reset(); s.cloud_connected = false; s.local.engine = ai::EngineChoice::off; },
       false, AiFeature::summarize, {}, {}, Kind::none},
      {"server address not on this computer",
       [](IntelSettings& s) { s.cloud.provider.reset(); s.cloud_connected = false; s.local.serverAddress = "http://10.0.0.1/v1"; },
       false, AiFeature::summarize, {}, {}, Kind::none},
  };
  for (const auto& c : cases) {
    (void)secrets_->remove("ai-key.anthropic");
    // Whole settings are put back to the defaults, or a change such as a daily limit of 0 would
    // leak into the next row.
    intel_->update([](IntelSettings& s) { s = IntelSettings{}; });
    connect();
    // Removed only after connect(), so the settings still say connected while the secret store is
    // empty. This shows that engine_for looks for the key itself instead of relying on the flag.
    if (!c.key_saved) (void)secrets_->remove("ai-key.anthropic");
    // Runs after connect() so that a row can undo the provider or the flags set there.
    if (c.change) intel_->update(c.change);
    const auto engine = engine_for(intel_, c.feature, c.account, c.mail_date);
    EXPECT_EQ(kind_of(engine), c.expected) << c.name;
    if (engine && engine->cloud()) {
      EXPECT_EQ(engine->cloud()->client.base_address, "https://api.anthropic.com") << c.name;
      EXPECT_EQ(engine->cloud()->feature, c.feature) << c.name;
    }
  }
}

// No secret is saved and key_present stays false, yet the cloud engine is given, with an empty key
// and the address of the custom record.
TEST_F(EngineChoice, ACustomProviderNeedsNoKey) {
  intel_->update([](IntelSettings& s) {
    s.cloud.provider = CloudProvider::custom;
    s.cloud.custom = ai::CustomProvider{"C", "https://c.example/v1"};
    s.cloud_connected = true;
  });
  const auto engine = engine_for(intel_, AiFeature::summarize, std::nullopt, std::nullopt);
  ASSERT_EQ(kind_of(engine), Kind::cloud);
  EXPECT_EQ(engine->cloud()->client.key, "");
  EXPECT_EQ(engine->cloud()->client.base_address, "https://c.example/v1");
}

// Trailing slashes of the developer base are dropped, then the path of the custom address is added
// with its doubled slashes trimmed: "//openai/v1//" becomes "/openai/v1". Another provider adds no
// path even when a custom record is passed, and an address without a path or one that can't be
// read leaves the bare base.
TEST(EngineChoiceDevServer, ReplacesTheBaseAndKeepsACustomPath) {
  const ai::CustomProvider custom{"C", "https://c.example//openai/v1//"};
  EXPECT_EQ(dev_cloud_base("http://127.0.0.1:9000/", CloudProvider::custom, custom), "http://127.0.0.1:9000/openai/v1");
  EXPECT_EQ(dev_cloud_base("http://127.0.0.1:9000//", CloudProvider::openAI, custom), "http://127.0.0.1:9000");
  EXPECT_EQ(dev_cloud_base("http://127.0.0.1:9000", CloudProvider::custom, ai::CustomProvider{"C", "https://c.example"}),
            "http://127.0.0.1:9000");
  EXPECT_EQ(dev_cloud_base("http://127.0.0.1:9000", CloudProvider::custom, ai::CustomProvider{"C", "not a url"}),
            "http://127.0.0.1:9000");
}

// Summaries need an engine, cloud or local, and at least one of the two switches, so
// suggestsReplies alone keeps them on. Detection needs no switch when the cloud does it, as the
// row with both switches off and the cloud on shows, but with the local server it needs one of
// them as well.
TEST_F(EngineChoice, BackgroundFeaturesFollowTheLocalSwitches) {
  struct Case {
    bool writes, suggests, cloud, local;
    bool summaries, detection;
  };
  const Case cases[] = {
      {true, false, true, false, true, true},   {true, false, false, true, true, true},
      {true, true, false, false, false, false}, {false, true, true, false, true, true},
      {false, false, true, false, false, true}, {false, true, false, true, true, true},
      {false, false, false, true, false, false},
  };
  for (const auto& c : cases) {
    intel_->update([&](IntelSettings& s) {
      s = IntelSettings{};
      s.local.writesSummaries = c.writes;
      s.local.suggestsReplies = c.suggests;
      s.server_answered = c.local;
      if (c.cloud) {
        s.cloud.provider = CloudProvider::anthropic;
        s.cloud_connected = true;
        // Without these entries the cloud wouldn't count for background work: being connected
        // covers only what the user asks for.
        s.cloud.onItsOwnSince = {{AiFeature::summaries, now_}, {AiFeature::detection, now_}};
      }
    });
    const std::string name = fmt::format("writes {} suggests {} cloud {} local {}", c.writes, c.suggests, c.cloud, c.local);
    EXPECT_EQ(background_feature_on(*intel_, AiFeature::summaries), c.summaries) << name;
    EXPECT_EQ(background_feature_on(*intel_, AiFeature::detection), c.detection) << name;
  }
}

// Conversations: what a cloud engine may see, after screening the unchecked mail.
TEST_F(EngineChoice, ConversationsAreScreenedBeforeTheyGoToTheCloud) {
  auto& db = *core_->opened->store;
  // Seeds everything in a single write. Each step returns its error at once, so a failed insert
  // fails the assertion instead of leaving a half-filled table to test against.
  ASSERT_TRUE(db.write([](store::Connection& c) -> store::StoreResult<void> {
    using namespace store::testing;
    // Accounts with a configuration the account reader takes: the allowed set is read from them.
    for (const char* account : {"A1", "A2"}) {
      if (auto r = insert_account(c, account); !r) return r;
      if (auto r = run_sql(c, "UPDATE account SET configuration = ? WHERE id = ?",
                           store::AccountConfiguration{}.serialize(), account);
          !r)
        return r;
    }
    for (auto [id, account, role] : {std::tuple{"A1/INBOX", "A1", "inbox"}, {"A1/Junk", "A1", "junk"},
                                     {"A2/INBOX", "A2", "inbox"}})
      if (auto r = insert_folder(c, id, account, role); !r) return r;
    struct Row {
      const char* id;
      const char* account;
      const char* folder;
      const char* thread;
      // Placed into the UPDATE as SQL text, so it may only hold literals written in this table;
      // the id is bound as a parameter.
      const char* set;
    };
    // One message per conversation, each with a single reason for its verdict. phishingReasons
    // '[]' means checked with nothing found, while a message left without a value is still
    // unchecked.
    const Row rows[] = {
        {"m1", "A1", "A1/INBOX", "clear", "phishingReasons = '[]', isBodyLoaded = 1"},
        {"m2", "A1", "A1/INBOX", "code", "phishingReasons = '[]', signInCode = '{\"code\":\"1\",\"expiresAt\":null}'"},
        {"m3", "A1", "A1/Junk", "junk", "phishingReasons = '[]'"},
        {"m4", "A2", "A2/INBOX", "excluded", "phishingReasons = '[]'"},
        {"m5", "A1", "A1/INBOX", "unchecked", "isBodyLoaded = 1"},
        {"m6", "A1", "A1/INBOX", "header only", "isBodyLoaded = 0, messageID = '<h@x>'"},
        {"m7", "A1", "A1/INBOX", "marked", "phishingReasons = '[]', isPhishing = 1"},
    };
    std::int64_t uid = 0;
    for (const auto& r : rows) {
      if (auto x = insert_message(c, MessageRow{.id = r.id, .account = r.account, .folder = r.folder, .uid = ++uid,
                                                .thread = r.thread});
          !x)
        return x;
      if (auto x = run_sql(c, std::string("UPDATE message SET ") + r.set + " WHERE id = ?", r.id); !x) return x;
    }
    return {};
  }));
  connect();
  intel_->update([](IntelSettings& s) { s.cloud.excludedAccounts = {"A2"}; });
  auto events = core_->subscribe_events();
  // Chosen without an account, so the exclusion of A2 plays no part yet. It has to be enforced for
  // each conversation later, in engine_for_thread.
  auto cloud = engine_for(intel_, AiFeature::summarize, std::nullopt, std::nullopt);
  ASSERT_EQ(kind_of(cloud), Kind::cloud);

  const std::vector<std::string> ids{"clear", "code", "junk", "excluded", "unchecked", "header only", "marked", "none"};
  // "none" has no messages and is missing from the map: an unknown conversation gets no verdict,
  // which is not the same as being cleared.
  const auto verdicts = thread_verdicts(*intel_, ids);
  using store::ThreadGuard;
  EXPECT_EQ(verdicts, (std::map<std::string, ThreadGuard>{{"clear", ThreadGuard::cleared},
                                                          {"code", ThreadGuard::blocked},
                                                          {"junk", ThreadGuard::blocked},
                                                          {"excluded", ThreadGuard::blocked},
                                                          {"unchecked", ThreadGuard::unscreened},
                                                          {"header only", ThreadGuard::unscreened},
                                                          {"marked", ThreadGuard::blocked}}));
  // The model server hasn't answered yet, so a refusal here leaves no engine at all. "header only"
  // is refused although nothing bad is known about it, since without a body it can't be screened.
  for (std::string_view id : {"code", "junk", "excluded", "marked", "none", "header only"})
    EXPECT_EQ(kind_of(engine_for_thread(*intel_, *cloud, id)), Kind::none) << id;
  EXPECT_EQ(kind_of(engine_for_thread(*intel_, *cloud, "clear")), Kind::cloud);
  // The unchecked message is checked now, and its conversation may go.
  EXPECT_EQ(kind_of(engine_for_thread(*intel_, *cloud, "unchecked")), Kind::cloud);
  // The result of the check is stored with the message, so the conversation counts as cleared from
  // now on without another check.
  auto checked = db.read([](store::Connection& c) {
    return store::testing::count_rows(c, "SELECT count(*) FROM message WHERE id = 'm5' AND phishingReasons IS NOT NULL");
  });
  ASSERT_TRUE(checked);
  EXPECT_EQ(*checked, 1);
  // The header-only message stays unscreened: it waits for its body.
  EXPECT_EQ(thread_verdicts(*intel_, std::vector<std::string>{"header only"}).at("header only"),
            ThreadGuard::unscreened);
  // With the model server answering, the refused conversations fall back to it.
  intel_->update([](IntelSettings& s) { s.server_answered = true; });
  // The same cloud engine is passed in as before; only the server's answer turns the refusal into
  // a local engine.
  EXPECT_EQ(kind_of(engine_for_thread(*intel_, *cloud, "code")), Kind::local);
}

// An unknown account has no identity to offer, so the result must be the system's name, or empty
// when the environment gives none. Taking the expected value from the same environment lets the
// test pass on any machine.
TEST_F(EngineChoice, TheWritersNameComesFromTheSystemOrTheIdentity) {
  const auto name = user_display_name(*intel_, "no such account");
  EXPECT_EQ(name, user_name_from_env().value_or(""));
}

}  // namespace
}  // namespace qm::api
