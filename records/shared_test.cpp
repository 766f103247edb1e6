/*
 * Pins down how the shared records are read from JSON and written out again, and how a rule
 * converts to its core form and back. The first two tests are tables of rows that go through
 * expect_cases, which finds the type in the catalog by name, reads the text in argument mode and
 * compares the outcome as a string. Error wording is therefore part of what is tested, so changing
 * a reader's message means changing rows here. The last test calls to_core and from_core directly
 * and involves no JSON.
 */
#include "records/shared.hpp"

#include <gtest/gtest.h>

#include "records/test_cases.hpp"

namespace qm::api::records {
namespace {

using testing::Case;
using testing::expect_cases;

// Kept without its outer braces so that a row can append another member before closing the object.
// It leaves out accountId, which one row omits and another adds as null.
const std::string rule_body =
    R"("id":"r","name":"n","isEnabled":true,"conditions":[{"field":"from","match":"contains","value":"x"}],)"
    R"("matchAll":false,"actions":[{"kind":"archive"}])";
// Output follows declaration order, so accountId stands as null between isEnabled and conditions
// whether the input omitted it or put it last. Both rows built from rule_body expect this same
// text.
const std::string rule_written =
    R"({"id":"r","name":"n","isEnabled":true,"accountId":null,)"
    R"("conditions":[{"field":"from","match":"contains","value":"x"}],"matchAll":false,"actions":[{"kind":"archive"}]})";

// An object may omit a nullable member, which is then written as null, but the array form is
// positional and needs an element for it: DraftAttachmentView refuses four elements and accepts
// five with a final null. Variant names match by exact case, so listID and replyall are refused.
TEST(SharedRecords, RulesConditionsIssuesPeopleAttachmentsRowsAndLabels) {
  // A tagged action inside an array rule is itself an array, kind first: ["move","F"] becomes kind
  // move with folderId F. A kind without text still needs its brackets, so ["flag"] reads while
  // the bare string "flag" is an error.
  const Case cases[] = {
      {"RuleView", "{}", "missing field `id`"},
      {"RuleView", "{" + rule_body + "}", rule_written},
      {"RuleView", "{" + rule_body + R"(,"accountId":null})", rule_written},
      {"RuleView", R"({"id":"r","name":"n","isEnabled":true,"conditions":{},"matchAll":false,"actions":[]})",
       "invalid type: map, expected a sequence"},
      {"RuleView", R"({"id":"","name":"","isEnabled":false,"conditions":[],"matchAll":true,"actions":[]})",
       R"({"id":"","name":"","isEnabled":false,"accountId":null,"conditions":[],"matchAll":true,"actions":[]})"},
      {"RuleView", R"(["r","n",true,"a1",[["to","equals","b@c"]],true,[["move","F"],"flag"]])",
       "invalid type: string \"flag\", expected internally tagged enum RuleAction"},
      {"RuleView", R"(["r","n",true,"a1",[["to","equals","b@c"]],true,[["move","F"],["flag"]]])",
       R"({"id":"r","name":"n","isEnabled":true,"accountId":"a1","conditions":[{"field":"to","match":"equals",)"
       R"("value":"b@c"}],"matchAll":true,"actions":[{"kind":"move","folderId":"F"},{"kind":"flag"}]})"},
      {"RuleView", R"(["r","n",true,null,[],true])", "invalid length 6, expected struct RuleView with 7 elements"},
      {"RuleCondition", R"({"field":"subject","match":"startsWith","value":"x"})",
       "unknown variant `startsWith`, expected one of `contains`, `equals`, `endsWith`"},
      {"RuleCondition", R"({"field":"listID","match":"equals","value":"x"})",
       "unknown variant `listID`, expected one of `from`, `to`, `subject`, `listId`"},
      {"RuleCondition", R"({"field":"listId","match":"equals","value":"x"})",
       R"({"field":"listId","match":"equals","value":"x"})"},
      {"DraftAttachmentView", R"({"id":"a","filename":"f","mimeType":"text/plain","size":12})",
       R"({"id":"a","filename":"f","mimeType":"text/plain","size":12,"contentId":null})"},
      {"DraftAttachmentView", R"({"id":"a","filename":"f","mimeType":"text/plain"})", "missing field `size`"},
      {"DraftAttachmentView", R"({"id":"a","filename":"f","mimeType":"text/plain","size":-1})",
       "invalid value: integer `-1`, expected u64"},
      {"DraftAttachmentView", R"(["a","f","text/plain",12])",
       "invalid length 4, expected struct DraftAttachmentView with 5 elements"},
      {"DraftAttachmentView", R"(["a","f","text/plain",12,null])",
       R"({"id":"a","filename":"f","mimeType":"text/plain","size":12,"contentId":null})"},
      {"SenderCategoryRowView", R"({"id":"m","categoryId":"c","userCategoryIds":["x"]})",
       "invalid type: sequence, expected a string"},
      {"SenderCategoryRowView", R"({"id":"m","categoryId":"c","userCategoryIds":"x,y"})",
       R"({"id":"m","categoryId":"c","userCategoryIds":"x,y","decisionSource":null})"},
      {"SendIssueView", R"({"check":"replyAll","title":"t","detail":"d","recipients":"a"})",
       "invalid type: string \"a\", expected a sequence"},
      {"SendIssueView", R"({"check":"replyall","title":"t","detail":"d","recipients":[]})",
       "unknown variant `replyall`, expected one of `attachment`, `replyAll`, `sensitive`, `recipients`, "
       "`unfinished`, `duplicate`"},
      {"Person", R"({"name":"Ann"})", "missing field `address`"},
      {"Person", R"({"address":"b"})", "missing field `name`"},
      {"PluralLabel", R"(["item","items"])", R"({"one":"item","other":"items"})"},
  };
  // A failing row does not stop the later ones, and its type and JSON are printed with the
  // failure. A type name absent from the catalog produces a "no type named" text, which fails the
  // row in the same way.
  expect_cases(cases);
}

// Several rows hold two faults to fix which one is reported. A bad value in a member that is
// present comes before a missing member, a port of 70000 comes before the unknown security "ssl",
// and with both host and port absent it is host that is named.
TEST(SharedRecords, EndpointsServersAndCustomProviders) {
  // Serves as input and as expected output, for imap and smtp alike. That works because it has no
  // spaces and its keys are already in declaration order, so writing it back gives the same text.
  const std::string imap = R"({"host":"imap.example.org","port":993,"security":"tls"})";
  // The port must be a JSON integer that fits u16: 65535 reads and 65536 does not, while 993.0 and
  // "993" are refused by type before any range matters. Unknown keys such as "note" are skipped,
  // but a surplus array element is an error.
  const Case cases[] = {
      {"Endpoint", R"({"host":"h","port":993,"security":"tls","note":"skipped"})",
       R"({"host":"h","port":993,"security":"tls"})"},
      {"Endpoint", R"(["h",993,"tls"])", R"({"host":"h","port":993,"security":"tls"})"},
      {"Endpoint", R"(["h",993])", "invalid length 2, expected struct Endpoint with 3 elements"},
      {"Endpoint", R"(["h",993,"tls",1])", "invalid length 4, expected fewer elements in array"},
      {"Endpoint", R"({"host":"h","port":65535,"security":"startTls"})",
       R"({"host":"h","port":65535,"security":"startTls"})"},
      {"Endpoint", R"({"host":"h","port":65536,"security":"tls"})", "invalid value: integer `65536`, expected u16"},
      {"Endpoint", R"({"host":"h","port":-1,"security":"tls"})", "invalid value: integer `-1`, expected u16"},
      {"Endpoint", R"({"host":"h","port":993.0,"security":"tls"})",
       "invalid type: floating point `993.0`, expected u16"},
      {"Endpoint", R"({"host":"h","port":"993","security":"tls"})", "invalid type: string \"993\", expected u16"},
      {"Endpoint", R"({"host":"h","port":993,"security":"TLS"})",
       "unknown variant `TLS`, expected one of `tls`, `startTls`, `none`"},
      {"Endpoint", R"({"host":"h","port":993,"security":"starttls"})",
       "unknown variant `starttls`, expected one of `tls`, `startTls`, `none`"},
      {"Endpoint", R"({"host":"h","port":993})", "missing field `security`"},
      {"Endpoint", R"({"security":"tls"})", "missing field `host`"},
      {"Endpoint", R"({"host":"h","port":70000,"security":"ssl"})", "invalid value: integer `70000`, expected u16"},
      {"Endpoint", R"({"host":"h","port":993,"security":null})", "invalid type: null, expected string or map"},
      // The faulty "imap" endpoint sorts before the missing "username".
      {"AccountServers", R"({"imap":{"host":"h"},"smtp":)" + imap + "}", "missing field `port`"},
      {"AccountServers", R"({"username":"u","imap":)" + imap + R"(,"smtp":)" + imap + "}",
       R"({"username":"u","imap":)" + imap + R"(,"smtp":)" + imap + R"(,"password":null})"},
      {"AccountServers", R"({"username":"u","imap":)" + imap + R"(,"smtp":)" + imap + R"(,"password":null})",
       R"({"username":"u","imap":)" + imap + R"(,"smtp":)" + imap + R"(,"password":null})"},
      {"AccountServers", R"(["u",)" + imap + "," + imap + "]",
       "invalid length 3, expected struct AccountServers with 4 elements"},
      {"AccountServers", R"(["u",)" + imap + "," + imap + R"(,"secret"])",
       R"({"username":"u","imap":)" + imap + R"(,"smtp":)" + imap + R"(,"password":"secret"})"},
      {"AccountServers", R"({"username":"u","smtp":)" + imap + "}", "missing field `imap`"},
      {"CustomProviderArgs", R"(["Local","https://models.example"])",
       R"({"name":"Local","address":"https://models.example"})"},
      {"CustomProviderArgs", R"({"address":"x"})", "missing field `name`"},
      {"CustomProviderArgs", "5", "invalid type: integer `5`, expected struct CustomProviderArgs"},
  };
  expect_cases(cases);
}

// Single fields are checked on the stored side first, because a round trip alone would also pass
// if both conversions made the same swap.
TEST(SharedRecords, RulesConvertToTheStoredFormAndBack) {
  // The three actions cover a folder, a category and a kind that carries no text, for which the
  // text is left empty.
  const RuleView rule{"r", "n", true, "a1",
                      {{ConditionField::listId, ConditionMatch::equals, "<l>"}, {ConditionField::from, ConditionMatch::contains, "x"}},
                      true,
                      {{RuleAction::Kind::move, "a1/Work"}, {RuleAction::Kind::category, "c1"}, {RuleAction::Kind::markRead, {}}}};
  const core::RuleView stored = to_core(rule);
  // Must stop the test on a mismatch, since the next line indexes into conditions.
  ASSERT_EQ(stored.conditions.size(), 2u);
  // The two enumerations spell this value differently, listId in the record and listID in the
  // core.
  EXPECT_EQ(stored.conditions[0].field, core::ConditionField::listID);
  EXPECT_EQ(stored.actions[0], core::StoredAction::move("a1/Work"));
  EXPECT_EQ(stored.actions[1], core::StoredAction::category("c1"));
  EXPECT_EQ(stored.actions[2], core::StoredAction::markRead());
  // Compares the whole rule, so members not checked above, such as accountId and matchAll, are
  // covered here.
  EXPECT_EQ(from_core(stored), rule);
}

}  // namespace
}  // namespace qm::api::records
