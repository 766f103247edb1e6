/*
 * Pins down the AI settings as pure functions, with times and zones passed in as fixed values so
 * that no result depends on the clock. The file tests build a content record, write it, and
 * compare both the exact text and the record read back, then feed in damaged input. The others
 * build up a CloudAccess or a tally step by step and check it after each change, so the order of
 * statements inside a test matters. The one state shared beyond a test is the process-wide custom
 * provider, which the last test clears again.
 */
#include "intel/ai/settings.hpp"

#include <gtest/gtest.h>

namespace qm::intel::ai {
namespace {

using F = AiFeature;
using P = CloudProvider;

// Dereferences the parse result directly, so it is meant for well-formed literals only.
core::Instant at(std::string_view rfc3339) { return *core::parse_rfc3339(rfc3339); }

TEST(IntelFile, NewInstallationDefaults) {
  const auto d = default_intel_file();
  EXPECT_EQ(d.ai.engine, EngineChoice::localServer);
  EXPECT_EQ(d.ai.serverAddress, "http://127.0.0.1:11434/v1");
  // 7 characters of scheme, 9 of address, 6 of port and 3 of path make 25; a stray space or slash
  // would show here.
  EXPECT_EQ(d.ai.serverAddress.size(), 25u);
  EXPECT_TRUE(d.ai.writesSummaries && d.ai.suggestsReplies);
  EXPECT_FALSE(d.cloud.provider);
  EXPECT_EQ(d.cloud.allowed, (std::set<F>{F::summarize, F::draft, F::rewrite, F::ask, F::writeRule}));
  // With no since times, no feature that runs on its own may use the cloud until one is recorded,
  // whatever the allowed set holds.
  EXPECT_TRUE(d.cloud.onItsOwnSince.empty());
  EXPECT_EQ(d.cloud.dailyLimit, 200u);
  EXPECT_FALSE(d.brief.enabled);
  EXPECT_EQ(d.brief.minute, 480u);
}

// The layout is compared byte for byte. Keys inside the objects are sorted, but the top-level
// sections keep a fixed order, with "tally" before "morningBrief". An absent briefPosted is
// written as null, not left out.
TEST(IntelFile, WrittenLayoutIsExactAndReadsBack) {
  IntelFileContent c = default_intel_file();
  c.cloud.provider = P::custom;
  c.cloud.custom = CustomProvider{"Lab", "https://lab.example/v1"};
  c.cloud.models = {{"m1", "Model one"}};
  // The reference moment itself, so the file shows 0.0: the value is written as a decimal number
  // even when whole.
  c.cloud.onItsOwnSince[F::waitingOn] = at("2001-01-01T00:00:00Z");
  // Given out of order on purpose: the file lists features by key text, "ask" before "summaries",
  // so equal settings give equal files.
  c.cloud.agreed = {F::summaries, F::ask};
  c.cloud.excludedAccounts = {"B", "A"};
  c.tally.days["2026-03-07"]["custom.summaries"] = 2;
  const std::string text = write_intel_file(c);
  EXPECT_EQ(text,
            "{\n  \"ai\": {\n    \"engine\": \"localServer\",\n    \"model\": \"\",\n    \"serverAddress\": "
            "\"http://127.0.0.1:11434/v1\",\n    \"suggestsReplies\": true,\n    \"writesSummaries\": true,\n"
            "    \"writingInstructions\": \"\"\n  },\n  \"cloud\": {\n    \"agreed\": [\n      \"ask\",\n"
            "      \"summaries\"\n    ],\n    \"allowed\": [\n      \"ask\",\n      \"draft\",\n      \"rewrite\",\n"
            "      \"summarize\",\n      \"writeRule\"\n    ],\n    \"custom\": {\n      \"baseURL\": "
            "\"https://lab.example/v1\",\n      \"name\": \"Lab\"\n    },\n    \"dailyLimit\": 200,\n"
            "    \"excludedAccounts\": [\n      \"A\",\n      \"B\"\n    ],\n    \"model\": \"\",\n"
            "    \"modelOnItsOwn\": \"\",\n    \"models\": [\n      {\n        \"id\": \"m1\",\n        \"name\": "
            "\"Model one\"\n      }\n    ],\n    \"onItsOwnSince\": {\n      \"waitingOn\": 0.0\n    },\n"
            "    \"provider\": \"custom\"\n  },\n  \"tally\": {\n    \"days\": {\n      \"2026-03-07\": {\n"
            "        \"custom.summaries\": 2\n      }\n    }\n  },\n  \"morningBrief\": {\n    \"enabled\": false,\n"
            "    \"minute\": 480\n  },\n  \"briefPosted\": null\n}");
  EXPECT_EQ(read_intel_file(text), c);

  // Whole milliseconds survive the trip; the sub-millisecond part is dropped.
  c.cloud.onItsOwnSince[F::waitingOn] = core::Instant{1741338000, 123'456'789};
  // The fraction 123,456,789 ns comes back as 123,000,000 ns, so an instant with a finer part
  // doesn't compare equal after a save and reload.
  EXPECT_EQ(read_intel_file(write_intel_file(c))->cloud.onItsOwnSince.at(F::waitingOn),
            (core::Instant{1741338000, 123'000'000}));
}

// Two levels of tolerance. In the table a bad member falls back to its default or is dropped and
// the rest is kept; in the list at the end the whole file is refused. A negative dailyLimit
// therefore becomes 200, while a negative tally count, a duplicate "cloud" or a morningBrief
// without its minute gives nothing.
TEST(IntelFile, ReadingRules) {
  struct Case {
    const char* text;
    std::function<bool(const IntelFileContent&)> check;
  };
  // For "allowed", "summaries" is a valid key but runs on its own, so only "ask" remains; a value
  // that is no list at all brings back the five defaults. In the first onItsOwnSince row each
  // entry fails for its own reason: a feature the user asks for, a text, a number beyond the
  // supported range. For dailyLimit 4294967296 is one more than 32 bits hold, while 0 is a real
  // limit and is kept.
  const Case cases[] = {
      {R"({"ai":{"engine":"OFF"}})", [](auto& c) { return c.ai.engine == EngineChoice::localServer; }},
      {R"({"ai":{"engine":"off","model":5}})", [](auto& c) { return c.ai.engine == EngineChoice::off && c.ai.model.empty(); }},
      {R"({"cloud":{"allowed":["summaries","ask",7]}})", [](auto& c) { return c.cloud.allowed == std::set<F>{F::ask}; }},
      {R"({"cloud":{"allowed":"ask"}})", [](auto& c) { return c.cloud.allowed.size() == 5; }},
      {R"({"cloud":{"onItsOwnSince":{"ask":10,"detection":"x","summaries":1e300}}})",
       [](auto& c) { return c.cloud.onItsOwnSince.empty(); }},
      {R"({"cloud":{"onItsOwnSince":{"waitingOn":0}}})",
       [](auto& c) { return c.cloud.onItsOwnSince.at(F::waitingOn) == at("2001-01-01T00:00:00Z"); }},
      {R"({"cloud":{"dailyLimit":-1}})", [](auto& c) { return c.cloud.dailyLimit == 200; }},
      {R"({"cloud":{"dailyLimit":1.5}})", [](auto& c) { return c.cloud.dailyLimit == 200; }},
      {R"({"cloud":{"dailyLimit":4294967296}})", [](auto& c) { return c.cloud.dailyLimit == 200; }},
      {R"({"cloud":{"dailyLimit":0}})", [](auto& c) { return c.cloud.dailyLimit == 0; }},
      {R"({"cloud":{"provider":"custom","custom":{"name":"Lab"}}})",
       [](auto& c) { return c.cloud.provider == P::custom && !c.cloud.custom; }},
      {R"({"cloud":{"provider":"Anthropic"}})", [](auto& c) { return !c.cloud.provider; }},
      {R"({"cloud":{"models":[{"id":"a","name":"A"},{"id":"b"},3]}})",
       [](auto& c) { return c.cloud.models == std::vector<CloudModel>{{"a", "A"}}; }},
      {R"({"cloud":{"agreed":["detection","nope"],"excludedAccounts":["x",1]}})",
       [](auto& c) { return c.cloud.agreed == std::set<F>{F::detection} && c.cloud.excludedAccounts.size() == 1; }},
      {R"({"tally":{"days":{"2026-01-01":{"anthropic.draft":4294967295}}}})",
       [](auto& c) { return c.tally.days.at("2026-01-01").at("anthropic.draft") == 4294967295u; }},
      {R"({"morningBrief":{"enabled":true,"minute":5000},"briefPosted":"2026-01-01"})",
       [](auto& c) { return c.brief.enabled && c.brief.minute == 5000 && c.briefPosted == "2026-01-01"; }},
  };
  for (const auto& c : cases) {
    const auto read = read_intel_file(c.text);
    // Must be ASSERT, since the check dereferences the result.
    ASSERT_TRUE(read) << c.text;
    EXPECT_TRUE(c.check(*read)) << c.text;
  }
  // Any fault drops the whole file, the cloud provider included.
  for (const char* bad : {R"({"cloud":{"provider":"openAI"},"morningBrief":{"enabled":true}})",
                          R"({"cloud":{"provider":"openAI"},"tally":{}})", "not json",
                          R"({"cloud":{"provider":"openAI"},"cloud":{}})", R"({"tally":{"days":{"d":{"k":-1}}}})"})
    EXPECT_FALSE(read_intel_file(bad)) << bad;
}

TEST(CloudAccess, ModelFor) {
  CloudAccess a;
  EXPECT_EQ(a.model_for(F::draft), "");
  a.provider = P::openAI;
  EXPECT_EQ(a.model_for(F::draft), "gpt-6.1-sol");
  EXPECT_EQ(a.model_for(F::summaries), "gpt-6-luna");
  a.provider = P::custom;
  a.model = "m1";
  EXPECT_EQ(a.model_for(F::draft), "m1");
  // With modelOnItsOwn empty, a feature running on its own uses the model chosen for the others;
  // setting it below takes over for those features only.
  EXPECT_EQ(a.model_for(F::summaries), "m1");
  a.modelOnItsOwn = "small";
  EXPECT_EQ(a.model_for(F::morningBrief), "small");
}

// One object is changed step by step, so each expectation relies on the lines above it.
TEST(CloudAccess, Allows) {
  CloudAccess a;
  EXPECT_FALSE(a.allows(F::ask, std::nullopt, std::nullopt));
  a.provider = P::custom;
  EXPECT_FALSE(a.allows(F::ask, std::nullopt, std::nullopt));  // custom without its record
  a.custom = CustomProvider{"Lab", "https://lab.example"};
  EXPECT_TRUE(a.allows(F::ask, std::nullopt, std::nullopt));
  a.excludedAccounts = {"acc-1"};
  EXPECT_FALSE(a.allows(F::ask, std::string("acc-1"), std::nullopt));
  EXPECT_TRUE(a.allows(F::ask, std::nullopt, std::nullopt));  // no account: not affected
  EXPECT_FALSE(a.allows(F::waitingOn, std::nullopt, std::nullopt));  // no since time
  a.onItsOwnSince[F::waitingOn] = at("2026-03-07T10:00:00Z");
  // The since time is inclusive: mail one second older is refused, mail from that very second
  // passes.
  EXPECT_FALSE(a.allows(F::waitingOn, std::nullopt, at("2026-03-07T09:59:59Z")));
  // waitingOn isn't in the allowed set and still passes, because that set governs only the
  // features the user asks for.
  EXPECT_TRUE(a.allows(F::waitingOn, std::nullopt, at("2026-03-07T10:00:00Z")));
  // An excluded account refuses even when the since time is met.
  EXPECT_FALSE(a.allows(F::waitingOn, std::string("acc-1"), at("2026-03-07T10:00:00Z")));
  a.allowed.erase(F::draft);
  EXPECT_FALSE(a.allows(F::draft, std::nullopt, std::nullopt));
}

TEST(Tally, CountsPrunesAndSaturates) {
  const auto* utc = core::utc_zone();
  CloudTally t;
  t.days["2026-02-27"]["anthropic.draft"] = 1;  // eight days before 2026-03-07
  t.days["2026-03-01"]["anthropic.draft"] = 1;  // six days before: kept
  t.days["2026-03-07"]["openAI.detection"] = 4294967295u;
  // One call does both jobs: the full counter stays at 4294967295 instead of wrapping to 0, and
  // days before the cut-off, here 2026-03-01, are dropped. The cut-off day itself is kept.
  count_tally_use(t, P::openAI, F::detection, at("2026-03-07T12:00:00Z"), utc);
  EXPECT_FALSE(t.days.contains("2026-02-27"));
  EXPECT_TRUE(t.days.contains("2026-03-01"));
  EXPECT_EQ(t.days["2026-03-07"]["openAI.detection"], 4294967295u);
  t.days["2026-03-07"]["anthropic.summaries"] = 4294967295u;
  // The daily sum is 64-bit: two full counts can't wrap below the limit.
  EXPECT_EQ(background_uses_today(t, at("2026-03-07T12:00:00Z"), utc), std::uint64_t{2} * 4294967295u);
  // 1 from 2026-03-01 plus 4294967295 from today is 4294967296, just past 32 bits. The openAI
  // entry is left out by the provider.
  EXPECT_EQ(count_tally(t, P::anthropic, {F::draft, F::summaries}, at("2026-03-07T12:00:00Z"), utc), 4294967296u);
  EXPECT_EQ(count_tally(t, std::nullopt, {F::draft}, at("2026-03-07T12:00:00Z"), utc), 1u);

  // Across the spring change in Berlin the cut-off is still six calendar days back.
  const auto* berlin = core::find_zone("Europe/Berlin");
  ASSERT_TRUE(berlin);
  // In Berlin this is 00:30 on 2 April, and six calendar days back is 27 March. Subtracting 144
  // hours instead would land at 23:30 on 26 March, because the clocks went forward on the 29th.
  EXPECT_EQ(tally_cutoff_day(at("2026-04-01T22:30:00Z"), berlin), "2026-03-27");
  EXPECT_EQ(tally_cutoff_day(at("2026-03-31T00:30:00Z"), berlin), "2026-03-25");
  // 22:30 UTC is 00:30 in Berlin, so the use counts for the local day, 1 April.
  EXPECT_EQ(tally_day_key(at("2026-03-31T22:30:00Z"), berlin), "2026-04-01");
}

// Without a wait from the provider, not_answering and unreachable start at 60 s and grow fivefold,
// 60, 300, 1500, then stop at 1800 where 7500 would follow. A wait the provider gives replaces
// this.
TEST(Backoff, Table) {
  // The first field is the wait in seconds the provider asked for, if it gave one.
  auto e = [](ProviderErrorKind k, std::optional<double> r = std::nullopt) { return ProviderError{r, k, "", P::openAI}; };
  using K = ProviderErrorKind;
  EXPECT_EQ(backoff_seconds(e(K::not_answering), 1), 60.0);
  EXPECT_EQ(backoff_seconds(e(K::not_answering), 2), 300.0);
  EXPECT_EQ(backoff_seconds(e(K::unreachable), 3), 1500.0);
  EXPECT_EQ(backoff_seconds(e(K::not_answering), 4), 1800.0);
  // A huge count must reach the cap without overflowing on the way.
  EXPECT_EQ(backoff_seconds(e(K::not_answering), 4000000000u), 1800.0);
  // A count of 0 is treated as the first failure.
  EXPECT_EQ(backoff_seconds(e(K::not_answering), 0), 60.0);
  EXPECT_EQ(backoff_seconds(e(K::rate_limited), 9), 60.0);
  // A given wait is held between 1 and 3600 seconds, so 0.2 becomes 1 and 7200 becomes 3600.
  EXPECT_EQ(backoff_seconds(e(K::rate_limited, 0.2), 1), 1.0);
  EXPECT_EQ(backoff_seconds(e(K::rate_limited, 7200), 1), 3600.0);
  EXPECT_EQ(backoff_seconds(e(K::not_answering, 30), 5), 30.0);
  EXPECT_EQ(backoff_seconds(e(K::key_rejected), 1), std::nullopt);
  // A rejected key has no back-off of its own, but a wait given with it still counts.
  EXPECT_EQ(backoff_seconds(e(K::key_rejected, 5), 1), 5.0);
  for (auto k : {K::no_such_model, K::refused, K::other}) EXPECT_EQ(backoff_seconds(e(k), 1), 1800.0);
  // The sum is held at the last nanosecond of the supported range instead of overflowing.
  EXPECT_EQ(add_backoff(core::Instant{core::Instant::max_seconds, 0}, 3600),
            (core::Instant{core::Instant::max_seconds, 999'999'999}));
  // 900 ms plus 200 ms carries into the seconds, leaving 100 ms.
  EXPECT_EQ(add_backoff(core::Instant{10, 900'000'000}, 0.2), (core::Instant{11, 100'000'000}));
}

TEST(Features, KeysAndFilters) {
  EXPECT_EQ(feature_from_key("writeRule"), F::writeRule);
  EXPECT_EQ(feature_from_key("Draft"), std::nullopt);
  // Both filters keep the order of their input.
  EXPECT_EQ(interactive_ai_tasks({F::summaries, F::ask, F::draft}), (std::vector<F>{F::ask, F::draft}));
  EXPECT_EQ(background_ai_tasks({F::morningBrief, F::ask, F::detection}), (std::vector<F>{F::morningBrief, F::detection}));
  set_custom_provider(std::nullopt);
  EXPECT_EQ(custom_provider_name(), "Custom provider");
  // A provider that is set but has an empty name returns that name; the fallback text is only for
  // no provider.
  set_custom_provider(CustomProvider{"", "https://x"});
  EXPECT_EQ(custom_provider_name(), "");
  // Clears the process-wide provider so that it can't leak into tests run later in the same
  // process.
  set_custom_provider(std::nullopt);
}

}  // namespace
}  // namespace qm::intel::ai
