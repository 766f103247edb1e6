/*
 * Tests the JSON reading and writing of the model and assistant records, with tables of a record
 * name, an input and the expected result. The result is either the JSON written back or the exact
 * error message, so a change of wording, key order or enum spelling shows up here. Many inputs
 * differ in one detail only, such as a missing key, a short array or the wrong case of a name, to
 * pin down which rule refuses them.
 */
#include "records/intelligence_args.hpp"

#include <gtest/gtest.h>

#include "records/test_cases.hpp"

namespace qm::api::records {
namespace {

using testing::Case;
using testing::expect_cases;

TEST(IntelligenceRecords, DraftingRequestsAndQuestions) {
  // The common result of three inputs: an object without the two ids, one with both as null, and a
  // full array. It shows that absent and null cannot be told apart after reading.
  const std::string back = R"({"requestId":"q","instruction":"i","threadId":null,"accountId":null,"writer":"","signsOff":true})";
  // Booleans are not converted, so 1 is refused for signsOff. The object holding just instruction
  // and signsOff lacks two required keys, and the error names requestId because it comes first in
  // the field order.
  const Case cases[] = {
      {"AiDraftArgs", R"({"requestId":"q","instruction":"i","writer":"","signsOff":true})", back},
      {"AiDraftArgs", R"({"requestId":"q","instruction":"i","threadId":null,"accountId":null,"writer":"","signsOff":true})",
       back},
      {"AiDraftArgs", R"(["q","i",null,null])", "invalid length 4, expected struct AiDraftArgs with 6 elements"},
      {"AiDraftArgs", R"(["q","i",null,null,"",true])", back},
      {"AiDraftArgs", R"({"requestId":"q","instruction":"i","writer":""})", "missing field `signsOff`"},
      {"AiDraftArgs", R"({"requestId":"q","instruction":"i","writer":"","signsOff":1})",
       "invalid type: integer `1`, expected a boolean"},
      {"AiDraftArgs", R"({"instruction":"i","signsOff":true})", "missing field `requestId`"},
      {"RequestArgs", R"({"requestId":"unknown"})", R"({"requestId":"unknown"})"},
      {"AskArgs", R"({"question":5})", "invalid type: integer `5`, expected a string"},
      {"SummarizeArgs", R"({"threadId":"t"})", "missing field `force`"},
      {"RuleSuggestArgs", R"(["x","y"])", "invalid length 2, expected fewer elements in array"},
      {"RuleSuggestArgs", "[]", "invalid length 0, expected struct RuleSuggestArgs with 1 element"},
  };
  expect_cases(cases);
}

TEST(IntelligenceRecords, CloudAccessKeysSettingsAndRewrites) {
  // The feature names in the order the error message lists them; the adjacent literals join into
  // one string.
  const std::string features =
      "one of `summarize`, `draft`, `rewrite`, `ask`, `writeRule`, `summaries`, `detection`, `waitingOn`, "
      "`morningBrief`";
  // Builds a complete CloudAccessArgs object in which only the allowed list and the limit vary.
  // Both are pasted in as raw JSON, so a case can pass "-1" or "2.5" and serve as input and
  // expected output alike.
  auto access = [](std::string_view allowed, std::string_view limit) {
    return R"({"model":"","modelOnItsOwn":"","allowed":)" + std::string(allowed) +
           R"(,"onItsOwn":[],"excludedAccounts":[],"dailyLimit":)" + std::string(limit) + "}";
  };
  // 4294967296 is one more than an unsigned 32-bit integer holds and fails as an invalid value,
  // while 2.5 fails as an invalid type. A feature may also be sent as an object with its name as
  // key and null as value: {"draft":null} reads like "draft" and is written back as the plain
  // name. The nested custom provider accepts the array form too and returns as an object.
  // {"engine":"Off"} reports the unknown name, not the keys that are also missing.
  const Case cases[] = {
      {"CloudAccessArgs", access("[]", "100"), access("[]", "100")},
      {"CloudAccessArgs", access("[]", "300"), access("[]", "300")},
      {"CloudAccessArgs", access("[]", "-1"), "invalid value: integer `-1`, expected u32"},
      {"CloudAccessArgs", access("[]", "4294967296"), "invalid value: integer `4294967296`, expected u32"},
      {"CloudAccessArgs", access("[]", "2.5"), "invalid type: floating point `2.5`, expected u32"},
      {"CloudAccessArgs", access(R"(["summarize",{"draft":null}])", "50"), access(R"(["summarize","draft"])", "50")},
      {"CloudAccessArgs", access(R"(["ask","ask"])", "50"), access(R"(["ask","ask"])", "50")},
      {"CloudAccessArgs", access(R"(["Summarize"])", "50"), "unknown variant `Summarize`, expected " + features},
      {"CloudAccessArgs", R"({"model":""})", "missing field `modelOnItsOwn`"},
      {"CloudKeyArgs", R"(["anthropic","sk-1"])", R"({"provider":"anthropic","key":"sk-1","custom":null,"model":null})"},
      {"CloudKeyArgs", R"({"provider":"custom","key":"","custom":null})",
       R"({"provider":"custom","key":"","custom":null,"model":null})"},
      {"CloudKeyArgs", R"({"provider":"custom","key":"k","custom":["Local","https://x"],"model":"m"})",
       R"({"provider":"custom","key":"k","custom":{"name":"Local","address":"https://x"},"model":"m"})"},
      {"CloudKeyArgs", R"({"provider":"custom","key":"k","custom":{"name":"Local"}})", "missing field `address`"},
      {"CloudKeyArgs", R"({"provider":"OpenAI","key":"k"})",
       "unknown variant `OpenAI`, expected one of `anthropic`, `openAI`, `gemini`, `mistral`, `deepSeek`, `custom`"},
      {"RewriteArgs", R"(["t","shorter"])", "invalid length 2, expected struct RewriteArgs with 3 elements"},
      {"RewriteArgs", R"(["t","shorter",null])", R"({"text":"t","style":"shorter","accountId":null})"},
      {"RewriteArgs", R"({"text":"t","style":"moreFormal"})", R"({"text":"t","style":"moreFormal","accountId":null})"},
      {"RewriteArgs", R"({"text":"t","style":"Shorter"})",
       "unknown variant `Shorter`, expected one of `shorter`, `friendlier`, `moreFormal`, `fixGrammar`"},
      {"IntelligenceSettings",
       R"({"engine":"localServer","serverAddress":"http://127.0.0.1:11434","model":"m","writesSummaries":true,"suggestsReplies":false})",
       "missing field `writingInstructions`"},
      {"IntelligenceSettings", R"({"engine":"Off"})", "unknown variant `Off`, expected `localServer` or `off`"},
      {"IntelligenceSettings", R"(["off","","",false,false,""])",
       R"({"engine":"off","serverAddress":"","model":"","writesSummaries":false,"suggestsReplies":false,"writingInstructions":""})"},
  };
  expect_cases(cases);
}

TEST(IntelligenceRecords, LocaleServerBriefTodayAndAssistants) {
  // The two TodayArgs cases show the difference between the forms: "{}" gives null, "[]" is too
  // short. AssistantMarkArgs accepts the short array ["d"] because its second field may be left
  // out. The minute 1500 lies past the 1439 that ends a day and still passes, which fixes that
  // reading does not limit it.
  const Case cases[] = {
      {"IntelligenceLocale", R"({"locale":"de-DE"})", "missing field `language`"},
      {"IntelligenceLocale", R"(["de","de-DE"])", R"({"language":"de","locale":"de-DE"})"},
      {"ServerArgs", R"({"address":"http://127.0.0.1:11434"})", R"({"address":"http://127.0.0.1:11434"})"},
      {"BriefArgs", R"({"force":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {"MorningBriefSettings", R"({"enabled":true,"minute":1500})", R"({"enabled":true,"minute":1500})"},
      {"MorningBriefSettings", R"({"enabled":"true","minute":420})", "invalid type: string \"true\", expected a boolean"},
      {"TodayArgs", "[]", "invalid length 0, expected struct TodayArgs with 1 element"},
      {"TodayArgs", "{}", R"({"focusItemId":null})"},
      {"TodayArgs", R"(["item"])", R"({"focusItemId":"item"})"},
      {"AssistantsSettingsArgs", R"({"isOn":true})", "missing field `excludedAccounts`"},
      {"AssistantsSettingsArgs", R"([false,["a1"]])", R"({"isOn":false,"excludedAccounts":["a1"]})"},
      {"AssistantMarkArgs", R"(["d"])", R"({"draftId":"d","fromMessageId":null})"},
      {"AssistantMarkArgs", R"({"draftId":"d","fromMessageId":"m"})", R"({"draftId":"d","fromMessageId":"m"})"},
  };
  expect_cases(cases);
}

}  // namespace
}  // namespace qm::api::records
