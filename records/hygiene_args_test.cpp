/*
 * Tests the JSON reading and writing of the hygiene argument records through tables of text. Each
 * case names a record, gives the JSON to read, and gives either the JSON written back or the exact
 * error message. Inputs come as objects keyed by field name or as arrays filled by position, and
 * both forms come back as objects with the keys in field order. Values that read well but make
 * little sense, such as 99 waiting days, are expected to pass, since these records check shape and
 * type but not meaning.
 */
#include "records/hygiene_args.hpp"

#include <gtest/gtest.h>

#include "records/test_cases.hpp"

namespace qm::api::records {
namespace {

using testing::Case;
using testing::expect_cases;

// A mail rule as a caller may send it, without accountId. It is spliced unquoted into larger JSON
// texts below, so it has to stay a complete object by itself.
const std::string rule = R"({"id":"r","name":"n","isEnabled":true,"conditions":[],"matchAll":true,"actions":[]})";
// The same rule after a round trip: the missing accountId is written as null, between isEnabled
// and conditions. Expected texts must use this one, because comparing against the input form would
// miss the added key.
const std::string rule_back =
    R"({"id":"r","name":"n","isEnabled":true,"accountId":null,"conditions":[],"matchAll":true,"actions":[]})";
// The tail of the unknown variant message for a condition field. The names appear in a fixed order
// and with exact case, so a new condition field has to be added here too.
const std::string fields = "one of `from`, `to`, `subject`, `listId`";

// Contrasts required and omissible fields in both forms. CategoryEditorArgs reads from an empty
// array because its only field may be left out, while HygieneSettings refuses one. Too few values
// and too many values give different messages, and 7.0 is refused for an integer field although it
// is a whole number.
TEST(HygieneRecords, SettingsSendersAndCategories) {
  const Case cases[] = {
      {"HygieneSettings", R"({"waitingOnDays":0})", R"({"waitingOnDays":0})"},
      {"HygieneSettings", R"({"waitingOnDays":99})", R"({"waitingOnDays":99})"},
      {"HygieneSettings", R"({"waitingOnDays":7.0})", "invalid type: floating point `7.0`, expected u32"},
      {"HygieneSettings", "[]", "invalid length 0, expected struct HygieneSettings with 1 element"},
      {"NotificationSenderArgs", R"({"threadId":"t"})", "missing field `on`"},
      {"NotificationSenderArgs", R"(["t",true])", R"({"threadId":"t","on":true})"},
      {"CategoryEditorArgs", "{}", R"({"id":null})"},
      {"CategoryEditorArgs", R"({"id":null})", R"({"id":null})"},
      {"CategoryEditorArgs", "[]", R"({"id":null})"},
      {"CategoryEditorArgs", R"(["c"])", R"({"id":"c"})"},
      {"CategoryEditorArgs", R"(["c","d"])", "invalid length 2, expected fewer elements in array"},
      {"CategorySaveArgs", R"({"name":"n","symbol":"s","definition":"d","field":"from","value":"v"})",
       R"({"id":null,"name":"n","symbol":"s","definition":"d","field":"from","value":"v"})"},
      // In the array form the id keeps its place: five values shift by one and fail.
      {"CategorySaveArgs", R"(["n","s","d","from","v"])", "unknown variant `v`, expected " + fields},
      {"CategorySaveArgs", R"([null,"n","s","d","from","v"])",
       R"({"id":null,"name":"n","symbol":"s","definition":"d","field":"from","value":"v"})"},
      {"CategorySaveArgs", R"(["c","n","s","d","subject"])",
       "invalid length 5, expected struct CategorySaveArgs with 6 elements"},
      {"CategorySaveArgs", R"({"name":"n","symbol":"s","definition":"d","field":"listID","value":"v"})",
       "unknown variant `listID`, expected " + fields},
      {"CategorySaveArgs", R"({"name":"n","symbol":"s","definition":"d","field":"listId","value":"v"})",
       R"({"id":null,"name":"n","symbol":"s","definition":"d","field":"listId","value":"v"})"},
      {"CategorySaveArgs", R"({"id":"c"})", "missing field `name`"},
      {"CategoryThreadsArgs", R"([["t"],"c","x"])", "invalid length 3, expected fewer elements in array"},
      {"CategoryThreadsArgs", R"({"threadIds":["t"]})", "missing field `categoryId`"},
      {"BlockArgs", R"({"addresses":["a@b"],"blocked":true})", R"({"addresses":["a@b"],"blocked":true})"},
      {"BlockArgs", R"({"addresses":"a@b","blocked":true})", "invalid type: string \"a@b\", expected a sequence"},
  };
  expect_cases(cases);
}

// Undo tokens have to survive a round trip unchanged, so these cases look at what could be lost on
// the way: signed and very large ids, and a nested token.
TEST(HygieneRecords, UndoTokensOfCategoriesSilenceAndWaiting) {
  // An UndoToken with just two of its keys. Reading accepts it, and writing adds kind, count and
  // folderName, which is why the nested token needs a separate expected text.
  const std::string moved = R"({"rowIds":["m1"],"description":"Archived 1 conversation"})";
  const std::string moved_back =
      R"({"rowIds":["m1"],"description":"Archived 1 conversation","kind":"","count":0,"folderName":null})";
  // The id 9223372036854775807 is the largest a signed 64-bit integer holds, and it must come back
  // digit for digit, which a detour through a double would not manage. The kind "Mute" passes
  // although the undo looks for "mute", because kind is a plain string here and not an enum. A
  // null for moved is refused, as that member is not optional.
  const Case cases[] = {
      {"CategoryRemovalToken",
       R"({"categoryId":"c","threadIds":[],"messageIds":[],"excludedThreadIds":[],"correctionIds":[-5,9223372036854775807]})",
       R"({"categoryId":"c","threadIds":[],"messageIds":[],"excludedThreadIds":[],"correctionIds":[-5,9223372036854775807]})"},
      {"CategoryRemovalToken",
       R"({"categoryId":"c","threadIds":[],"messageIds":[],"excludedThreadIds":[],"correctionIds":["1"]})",
       "invalid type: string \"1\", expected i64"},
      {"CategoryRemovalToken",
       R"({"categoryId":"c","threadIds":[],"messageIds":[],"excludedThreadIds":[],"correctionIds":[1.5]})",
       "invalid type: floating point `1.5`, expected i64"},
      {"CategoryRemovalToken", R"(["c",[],[],[]])", "invalid length 4, expected struct CategoryRemovalToken with 5 elements"},
      {"SilenceToken", R"({"kind":"mute","threadIds":["t"],"addresses":[]})", "missing field `moved`"},
      {"SilenceToken", R"({"kind":"mute","threadIds":["t"],"addresses":[],"moved":null})",
       "invalid type: null, expected struct UndoToken"},
      {"SilenceToken", R"({"kind":"Mute","threadIds":["t"],"addresses":[],"moved":)" + moved + "}",
       R"({"kind":"Mute","threadIds":["t"],"addresses":[],"moved":)" + moved_back + "}"},
      {"SilenceToken", R"(["block",[],["a@b"]])", "invalid length 3, expected struct SilenceToken with 4 elements"},
      {"WaitingToken", R"({"rowIds":[]})", R"({"rowIds":[]})"},
      {"WaitingToken", "{}", "missing field `rowIds`"},
  };
  expect_cases(cases);
}

TEST(HygieneRecords, RulesUnsubscribingAndNotificationTokens) {
  // An already complete row: its null decisionSource is spelled out, so the same text serves as
  // input and as expected output.
  const std::string row = R"({"id":"m","categoryId":"c","userCategoryIds":"","decisionSource":null})";
  // The seven values of the token in field order, without the outer brackets, which the array case
  // adds. The null in sixth place stands for previousOverride and cannot be dropped, or the rows
  // would move into its position.
  const std::string token_values = R"("Notifications",true,[)" + rule + R"(],false,"a@b",null,[)" + row + "]";
  // Both token inputs below must end in this text: the array with its explicit null, and the
  // object that has no previousOverride key at all. Only the nested rule differs from what was
  // sent, gaining its accountId.
  const std::string token_back = R"({"name":"Notifications","on":true,"rules":[)" + rule_back +
                                 R"(],"madeCategory":false,"address":"a@b","previousOverride":null,"rows":[)" + row + "]}";
  // Leaving out archiveAll gives false, but an explicit null is an error: the default covers an
  // absent value, not a null one. For limit, which is optional, absence is written back as null.
  // The six-value token array lacks only rows and still fails, with the full count of seven in its
  // message.
  const Case cases[] = {
      {"RulesArgs", R"({"rules":[)" + rule + "]}", R"({"rules":[)" + rule_back + "]}"},
      {"RulesArgs", R"({"rules":[{"id":"r"}]})", "missing field `name`"},
      {"RulePreviewArgs", R"({"rule":)" + rule + "}", R"({"rule":)" + rule_back + R"(,"limit":null})"},
      {"RulePreviewArgs", "[" + rule + "]", R"({"rule":)" + rule_back + R"(,"limit":null})"},
      {"RulePreviewArgs", "[" + rule + ",20]", R"({"rule":)" + rule_back + R"(,"limit":20})"},
      {"UnsubscribeArgs", R"({"key":"k","accountId":"a"})", R"({"key":"k","accountId":"a","archiveAll":false})"},
      {"UnsubscribeArgs", R"(["k","a"])", R"({"key":"k","accountId":"a","archiveAll":false})"},
      {"UnsubscribeArgs", R"({"key":"k","accountId":"a","archiveAll":null})", "invalid type: null, expected a boolean"},
      {"NotificationSenderToken", "[" + token_values + "]", token_back},
      {"NotificationSenderToken",
       R"({"name":"Notifications","on":true,"rules":[)" + rule + R"(],"madeCategory":false,"address":"a@b","rows":[)" +
           row + "]}",
       token_back},
      {"NotificationSenderToken", R"(["Notifications",true,[],false,"a@b",null])",
       "invalid length 6, expected struct NotificationSenderToken with 7 elements"},
      {"NotificationSenderToken", R"({"on":true})", "missing field `name`"},
  };
  expect_cases(cases);
}

TEST(HygieneRecords, CalendarFilesAndInvitationAnswers) {
  // With both ids given, both are kept, so the preference for messageId is not applied while
  // reading. An array fills from the left: ["m"] sets messageId, and reaching itemId alone takes a
  // leading null. For RespondArgs three values set the subject and leave text null, whereas one
  // value fails because answer is required. That message speaks of 4 elements, the number of all
  // fields and not the smallest number accepted.
  const Case cases[] = {
      {"CalendarAddArgs", "{}", R"({"messageId":null,"itemId":null})"},
      {"CalendarAddArgs", "[]", R"({"messageId":null,"itemId":null})"},
      {"CalendarAddArgs", R"(["m"])", R"({"messageId":"m","itemId":null})"},
      {"CalendarAddArgs", R"([null,"i"])", R"({"messageId":null,"itemId":"i"})"},
      {"CalendarAddArgs", R"({"messageId":"m","itemId":"i"})", R"({"messageId":"m","itemId":"i"})"},
      {"CalendarAddArgs", R"(["m","i","x"])", "invalid length 3, expected fewer elements in array"},
      {"RespondArgs", R"({"messageId":"m","answer":"tentative"})",
       R"({"messageId":"m","answer":"tentative","subject":null,"text":null})"},
      {"RespondArgs", R"(["m","declined","Declined: %@"])",
       R"({"messageId":"m","answer":"declined","subject":"Declined: %@","text":null})"},
      {"RespondArgs", R"({"messageId":"m","answer":"Accepted"})",
       "unknown variant `Accepted`, expected one of `accepted`, `tentative`, `declined`"},
      {"RespondArgs", "{}", "missing field `messageId`"},
      {"RespondArgs", R"(["m"])", "invalid length 1, expected struct RespondArgs with 4 elements"},
  };
  expect_cases(cases);
}

}  // namespace
}  // namespace qm::api::records
