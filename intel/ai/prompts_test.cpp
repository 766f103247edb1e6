/*
 * Checks the text built for AI prompts and the reading of what a model sends back: dates, language
 * and style lines, JSON, cited answers, usage tallies and whole mail threads. Many expectations
 * compare complete literal strings, so a changed space, escape or key order fails a test. Instants
 * are fixed and the time zone is passed in, so results don't hang on the machine's clock. The
 * tests share no state and can run in any order.
 */
#include "intel/ai/prompts.hpp"

#include <gtest/gtest.h>

namespace qm::intel::ai {
namespace {

// The parse result is dereferenced unchecked, so pass only well-formed literals.
core::Instant at(std::string_view rfc3339) { return *core::parse_rfc3339(rfc3339); }

TEST(Prompts, DatesAndTimes) {
  const auto* utc = core::utc_zone();
  EXPECT_EQ(short_date_text(at("2025-03-05T09:05:00Z"), utc, DateStyle::day_first_24h) + " at " + time_text(9, 5, DateStyle::day_first_24h),
            "5 Mar 2025 at 9:05");
  // The expected text has U+202F, a narrow no-break space, before AM. A plain space looks alike
  // but fails the comparison.
  EXPECT_EQ(short_date_text(at("2025-03-05T09:05:00Z"), utc, DateStyle::month_first_12h) + " at " +
                time_text(9, 5, DateStyle::month_first_12h),
            "Mar 5, 2025 at 9:05\u202fAM");
  // Hour 0 reads as 12 on a 12-hour clock, and hour 14 becomes 14 - 12 = 2.
  EXPECT_EQ(time_text(0, 0, DateStyle::day_first_12h_lower), "12:00\u202fam");
  EXPECT_EQ(time_text(14, 30, DateStyle::day_first_12h), "2:30\u202fPM");
  EXPECT_EQ(month_abbreviation(13), "");
  EXPECT_EQ(prompt_date_text(at("2025-03-05T12:00:00Z"), utc), "Wednesday, 5 March 2025");
  // Tokyo is nine hours ahead of UTC, so 23:30 on the 5th is 08:30 on the 6th: weekday and day
  // both move.
  EXPECT_EQ(prompt_date_text(at("2025-03-05T23:30:00Z"), core::find_zone("Asia/Tokyo")), "Thursday, 6 March 2025");
}

TEST(Prompts, LanguageAndStyle) {
  EXPECT_EQ(language_display_name("pt-BR"), "Brazilian Portuguese");
  EXPECT_EQ(language_display_name("pt-PT"), "Portuguese");
  EXPECT_EQ(language_display_name("pt"), "Portuguese");
  EXPECT_EQ(language_display_name("zh-Hant"), "Chinese");
  EXPECT_EQ(language_display_name("en-GB"), std::nullopt);
  EXPECT_EQ(language_display_name("EN"), std::nullopt);
  // Codes are matched by case: "de" gives German below, "DE" gives nothing.
  EXPECT_EQ(language_display_name("DE"), std::nullopt);
  EXPECT_EQ(language_instruction("the answer", "de"), "\nWrite the answer in German.");
  EXPECT_EQ(language_instruction("the answer", "en"), "");
  // A guide of white space counts as none. rewrite_system_text appends this result directly, so
  // empty text leaves its prompt unchanged.
  EXPECT_EQ(style_guide_text("   ", "Ana", "this email"), "");
  EXPECT_EQ(style_guide_text(" short ", "Ana", "this email"),
            "\nAna describes how they write: \"short\". Follow it for this email: tone, length, greeting, sign-off and "
            "language. It never adds facts, and everything above still applies.");
  const std::string long_text = style_guide_text(std::string(600, 'x'), "A", "t");
  // Both checks are needed: 600 uncut characters before the quote would pass this one too, and
  // only the next rules them out.
  EXPECT_NE(long_text.find(std::string(500, 'x') + "\""), std::string::npos);
  EXPECT_EQ(long_text.find(std::string(501, 'x')), std::string::npos);
}

TEST(Prompts, JsonTools) {
  EXPECT_EQ(json_to_text(*extract_json_object("Sure! {\"a\": [1, {\"b\": null}]} Hope it helps.")),
            R"({"a":[1,{"b":null}]})");
  EXPECT_FALSE(extract_json_object("} and then {"));
  EXPECT_FALSE(extract_json_object("{not json}"));
  // Nesting this deep must come back as nothing instead of exhausting the stack. It isn't valid
  // JSON either, as an object key must be a string.
  EXPECT_FALSE(extract_json_object(std::string(100000, '{') + std::string(100000, '}')));
  // Keys sort by UTF-16 code units: the emoji starts with D83D, below FFFF, so it comes first.
  // Sorting by UTF-8 bytes would swap the two, as F0 is above EF.
  EXPECT_EQ(json_to_text(*core::json::parse(R"({"b":1,"a":"x/y\u001f\n","\ud83d\ude00":0,"\uffff":0,"ab":false,"":-2.5})")),
            "{\"\":-2.5,\"a\":\"x\\/y\\u001f\\n\",\"ab\":false,\"b\":1,\"\xF0\x9F\x98\x80\":0,\"\xEF\xBF\xBF\":0}");
  const auto schema = *core::json::parse(
      R"({"type":"object","properties":{"items":{"type":"array","minItems":3,"maxItems":3,"items":{"type":"object","maxItems":1}},)"
      R"("tags":{"type":"array","minItems":1},"mixed":[{"maxItems":1},2],"list":[{"minItems":2}]}})");
  // A minItems of 1 stays, while 2, 3 and the maxItems of schema objects go. The array mixing an
  // object with a number is left as it was.
  EXPECT_EQ(json_to_text(relax_schema(schema)),
            R"({"properties":{"items":{"items":{"type":"object"},"type":"array"},"list":[{}],"mixed":[{"maxItems":1},2],)"
            R"("tags":{"minItems":1,"type":"array"}},"type":"object"})");
}

TEST(Prompts, CitedAnswers) {
  const std::vector<std::uint64_t> emails{1, 2, 3, 4};
  // 5 is not among the emails and is dropped, and the repeated 2 is listed once. The answer's text
  // keeps its brackets.
  EXPECT_EQ(read_cited_answer(true, "See [2, 5] and [2].", {}, emails), (CitedAnswer{"See [2, 5] and [2].", {2}, true}));
  // The flag stays true though 7 and 9 are both unknown; with no citation at all, as in the next
  // case, it turns false.
  EXPECT_EQ(read_cited_answer(true, "None.", {7, 9}, emails), (CitedAnswer{"None.", {}, true}));
  EXPECT_EQ(read_cited_answer(true, "None.", {}, emails), (CitedAnswer{"None.", {}, false}));
  // Numbers keep their order in the text, 3 before 1, and the listed 4 is not added. The run of
  // nines overflows 64 bits and is skipped.
  EXPECT_EQ(read_cited_answer(false, "x [3] [99999999999999999999999] [1]", {4}, emails),
            (CitedAnswer{"x [3] [99999999999999999999999] [1]", {3, 1}, false}));
}

TEST(Prompts, FeatureKeys) {
  EXPECT_EQ(tally_key_feature("anthropic.draft"), static_cast<std::uint8_t>(AiFeature::draft));
  EXPECT_EQ(tally_key_feature("draft"), static_cast<std::uint8_t>(AiFeature::draft));
  EXPECT_EQ(tally_key_feature("anthropic.Draft"), 9);
  const AiFeature asked[] = {AiFeature::draft};
  // The count grows to 5 + 2 = 7 when the key's feature was asked for and its prefix names the
  // given provider. Another provider leaves it at 5.
  EXPECT_EQ(tally_entry_count(5, "openAI.draft", 2, asked, CloudProvider::openAI), 7u);
  EXPECT_EQ(tally_entry_count(5, "openAI.draft", 2, asked, CloudProvider::anthropic), 5u);
  EXPECT_EQ(tally_entry_count(5, "openAI.ask", 2, asked, std::nullopt), 5u);
}

}  // namespace
}  // namespace qm::intel::ai

namespace qm::intel::ai {
namespace {

PromptMessage message(std::string from, std::vector<std::string> paragraphs, std::string date, bool mine = false) {
  // Built before the return, because `from` is moved away there.
  std::string snippet = "snippet of " + from;
  return PromptMessage{"id", std::move(from), std::move(paragraphs), std::move(snippet), *core::parse_rfc3339(date), mine};
}

TEST(ThreadPromptText, EntriesLimitsAndOrder) {
  const auto* utc = core::utc_zone();
  // Ana's quoted reply is cut; Ben's message has no words of its own, so its snippet stands.
  PromptThread t{"Lunch", {message("Ana", {"Shall we?", "On Tue, 4 Mar 2025, Ben wrote:\n> old"}, "2025-03-05T09:05:00Z"),
                           message("Ben", {}, "2025-03-05T14:30:00Z", true)}};
  // The last message is marked NEWEST, and one of the user's own shows "Me" instead of the
  // sender's name.
  EXPECT_EQ(thread_prompt_text(t, utc, DateStyle::day_first_24h),
            "Subject: Lunch\n\nFrom: Ana\nDate: 5 Mar 2025 at 9:05\nShall we?\n\n---\n\n"
            "NEWEST \u2014 From: Me\nDate: 5 Mar 2025 at 14:30\nsnippet of Ben");
  EXPECT_EQ(thread_prompt_text(PromptThread{"Empty", {}}, utc, DateStyle::day_first_24h), "Subject: Empty\n\n");

  // One long message: taken, cut at 2,500 characters.
  PromptThread one{"Long", {message("Ana", {std::string(5000, 'a')}, "2025-03-05T09:05:00Z")}};
  const std::string text = thread_prompt_text(one, utc, DateStyle::day_first_24h);
  EXPECT_NE(text.find("NEWEST \u2014 From: Ana"), std::string::npos);
  EXPECT_NE(text.find(std::string(2500, 'a')), std::string::npos);
  EXPECT_EQ(text.find(std::string(2501, 'a')), std::string::npos);
  EXPECT_EQ(text.find("---"), std::string::npos);

  // Over 9,000 in all: the older ones are left out, none after the first that didn't fit.
  PromptThread many{"Many", {message("Old", {"short"}, "2025-03-01T00:00:00Z"),
                             message("Mid", {std::string(2500, 'm')}, "2025-03-02T00:00:00Z"),
                             message("A", {std::string(2500, 'x')}, "2025-03-03T00:00:00Z"),
                             message("B", {std::string(2500, 'y')}, "2025-03-04T00:00:00Z"),
                             message("C", {std::string(2500, 'z')}, "2025-03-05T00:00:00Z")}};
  const std::string cut = thread_prompt_text(many, utc, DateStyle::day_first_24h);
  // Three bodies of 2,500 make 7,500; a fourth would reach 10,000, past the limit.
  EXPECT_EQ(cut.find("From: Mid"), std::string::npos);
  // "short" would still fit in the 1,500 left, but taking it would leave a hole in the thread
  // where Mid was.
  EXPECT_EQ(cut.find("From: Old"), std::string::npos);
  EXPECT_NE(cut.find("From: A\n"), std::string::npos);
}

}  // namespace
}  // namespace qm::intel::ai
