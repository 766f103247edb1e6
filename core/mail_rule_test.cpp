/*
 * Pins down how a MailRule is read from JSON, written back and built from a RuleView. The JSON
 * tests take one path: `deserialize` gives a rule or an error, and the rule is compared through
 * `serialize`, the error through its exact message. They fix the written form, then the other
 * spellings that lead to it, then input that must fail. The last test leaves JSON aside and checks
 * what `from_view` does with ids and accounts.
 */
#include "core/mail_rule.hpp"

#include <gtest/gtest.h>

namespace qm::core {
namespace {

// The comparison is on bytes, so it fixes key order, spacing and escaping as well as the values.
// The second text uses all four condition fields, all three matches and all six actions; a new one
// is covered once it is added here.
TEST(MailRuleJson, EveryActionAndFieldRoundTripsByteForByte) {
  const std::string texts[] = {
      // Every account: no "accountID" key at all; empty lists as [].
      R"({"id":"R0","name":"","isEnabled":false,"conditions":[],"matchAll":false,"actions":[]})",
      R"({"id":"R1","name":"News \"daily\"\n","isEnabled":true,"accountID":"A1","conditions":[)"
      R"({"field":"from","match":"contains","value":"news@"},{"field":"to","match":"equals","value":"Me"},)"
      R"({"field":"subject","match":"endsWith","value":"☕"},{"field":"listID","match":"contains","value":""}],)"
      R"("matchAll":true,"actions":[{"archive":{}},{"trash":{}},{"markRead":{}},{"flag":{}},)"
      R"({"move":{"folderID":"A1/Lists/News"}},{"category":{"_0":"updates"}}]})",
  };
  for (const std::string& text : texts) {
    auto rule = MailRule::deserialize(text);
    ASSERT_TRUE(rule) << rule.error().message;
    EXPECT_EQ(rule->serialize(), text);
  }
  // A round trip would still pass if reading and writing mixed up two members in the same way, so
  // a few are checked by value too.
  auto full = MailRule::deserialize(texts[1]);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->accountID, "A1");
  EXPECT_EQ(full->actions[4], StoredAction::move("A1/Lists/News"));
  EXPECT_EQ(full->actions[5], StoredAction::category("updates"));
  EXPECT_EQ(full->conditions[3].field, ConditionField::listID);
}

TEST(MailRuleJson, LenientFormsReadAsTheWrittenOne) {
  const std::string written =
      R"({"id":"R","name":"N","isEnabled":true,"conditions":[{"field":"from","match":"equals","value":"a@b"}],)"
      R"("matchAll":true,"actions":[{"move":{"folderID":"F"}}]})";
  // The unknown key "color" may even appear twice, whereas a known key given twice is an error in
  // the next test. In the array form position replaces the key, in the order id, name, isEnabled,
  // accountID, conditions, matchAll, actions, so an absent account needs its null to hold the
  // place.
  const std::string lenient[] = {
      // accountID null, keys reversed, blanks, unknown keys holding objects and arrays
      R"({ "actions" : [ {"move":{"x":[1,{"y":2}],"folderID":"F"}} ], "matchAll":true, "accountID":null,)"
      R"( "conditions":[{"value":"a@b","extra":{},"match":"equals","field":"from"}], "isEnabled":true,)"
      R"( "name":"N", "id":"R", "color":{"deep":[]}, "color":1 })",
      // data-less actions accept any object inside; arrays are the records' other form
      R"(["R","N",true,null,[["from","equals","a@b"]],true,[{"move":["F"]}]])",
  };
  for (const std::string& text : lenient) {
    auto rule = MailRule::deserialize(text);
    ASSERT_TRUE(rule) << rule.error().message;
    EXPECT_EQ(rule->serialize(), written);
  }
  // The object inside "flag" is read and dropped: the action equals a plain `flag()`.
  auto extra_in_flag = MailRule::deserialize(
      R"({"id":"R","name":"N","isEnabled":true,"conditions":[],"matchAll":true,"actions":[{"flag":{"why":"x"}}]})");
  ASSERT_TRUE(extra_in_flag) << extra_in_flag.error().message;
  EXPECT_EQ(extra_in_flag->actions[0], StoredAction::flag());
}

TEST(MailRuleJson, MalformedRulesFailWithTheReadersText) {
  // Ends right after `"actions":`, at 80 characters, so a column in the action cases is 80 plus
  // the position in the tail: in `[7]` the 7 is second, hence column 82.
  const std::string head = R"({"id":"R","name":"N","isEnabled":true,"conditions":[],"matchAll":true,"actions":)";
  struct Case {
    std::string text;
    std::string message;
  };
  // Columns count from 1 and show where the reader stood when it gave up. A missing field is
  // noticed at the closing brace (50, the length of the first text), a duplicate at the end of the
  // repeated key (14), a wrong scalar at its last character (null ends at 37). A map in place of a
  // list is reported before its brace is consumed: 51, with the brace at 52.
  const Case cases[] = {
      {R"({"id":"R","name":"N","conditions":[],"actions":[]})", "missing field `isEnabled` at line 1 column 50"},
      {R"({"id":"R","name":"N","isEnabled":true,"conditions":[],"actions":[]})",
       "missing field `matchAll` at line 1 column 67"},
      {R"({"id":"R","name":"N","isEnabled":null,"conditions":[],"matchAll":true,"actions":[]})",
       "invalid type: null, expected a boolean at line 1 column 37"},
      {R"({"id":"R","id":"R","name":"N","isEnabled":true,"conditions":[],"matchAll":true,"actions":[]})",
       "duplicate field `id` at line 1 column 14"},
      {R"({"id":"R","name":"N","isEnabled":true,"accountID":"A","accountID":"A","conditions":[],"matchAll":true,)"
       R"("actions":[]})",
       "duplicate field `accountID` at line 1 column 65"},
      {R"({"id":"R","name":"N","isEnabled":true,"conditions":[{"field":"listId","match":"equals","value":"x"}],)"
       R"("matchAll":true,"actions":[]})",
       "unknown variant `listId`, expected one of `from`, `to`, `subject`, `listID` at line 1 column 69"},
      {R"({"id":"R","name":"N","isEnabled":true,"conditions":[{"field":"from","match":"Equals","value":"x"}],)"
       R"("matchAll":true,"actions":[]})",
       "unknown variant `Equals`, expected one of `contains`, `equals`, `endsWith` at line 1 column 84"},
      {R"({"id":"R","name":"N","isEnabled":true,"conditions":[{"field":"from","match":"equals"}],)"
       R"("matchAll":true,"actions":[]})",
       "missing field `value` at line 1 column 85"},
      {R"({"id":"R","name":"N","isEnabled":true,"conditions":{},"matchAll":true,"actions":[]})",
       "invalid type: map, expected a sequence at line 1 column 51"},
      {"[1]", "invalid type: integer `1`, expected a string at line 1 column 2"},
      {"\"rule\"", "invalid type: string \"rule\", expected struct MailRule at line 1 column 6"},
      // actions
      {head + R"(["archive"]})",
       "invalid type: string \"archive\", expected struct variant StoredAction::Archive at line 1 column 90"},
      {head + R"(["delete"]})",
       "unknown variant `delete`, expected one of `archive`, `trash`, `markRead`, `flag`, `move`, `category` "
       "at line 1 column 89"},
      {head + R"([{"archive":{},"trash":{}}]})",
       "invalid value: map, expected map with a single key at line 1 column 106"},
      {head + R"([{}]})", "invalid value: map, expected map with a single key at line 1 column 83"},
      {head + R"([{"Archive":{}}]})",
       "unknown variant `Archive`, expected one of `archive`, `trash`, `markRead`, `flag`, `move`, `category` "
       "at line 1 column 91"},
      {head + R"([{"move":{}}]})", "missing field `folderID` at line 1 column 91"},
      {head + R"([{"move":"F"}]})",
       "invalid type: string \"F\", expected struct variant StoredAction::Move at line 1 column 92"},
      {head + R"([{"move":{"folderID":null}}]})", "invalid type: null, expected a string at line 1 column 105"},
      {head + R"([{"category":{"categoryID":"c"}}]})", "missing field `_0` at line 1 column 111"},
      {head + R"([{"category":null}]})",
       "invalid type: null, expected struct variant StoredAction::Category at line 1 column 97"},
      {head + R"([{"trash":null}]})",
       "invalid type: null, expected struct variant StoredAction::Trash at line 1 column 94"},
      {head + R"([{"move":["F","G"]}]})", "invalid length 2, expected fewer elements in array at line 1 column 98"},
      {head + R"([7]})", "invalid type: integer `7`, expected enum StoredAction at line 1 column 82"},
      {head + "[]} x", "trailing characters at line 1 column 85"},
  };
  for (const Case& c : cases) {
    auto rule = MailRule::deserialize(c.text);
    ASSERT_FALSE(rule) << c.text;
    EXPECT_EQ(rule.error().message, c.message) << c.text;
  }
}

TEST(MailRule, FromViewKeepsAGivenIdAndDropsAnEmptyAccount) {
  // Filled by position. The blanks around the name and the condition value show that `from_view`
  // doesn't trim them.
  RuleView view{"R7",
                " Name ",
                false,
                "",
                {RuleCondition::make(ConditionField::to, ConditionMatch::endsWith, " x ")},
                false,
                {StoredAction::markRead(), StoredAction::category("c")}};
  const MailRule rule = MailRule::from_view(view);
  EXPECT_EQ(rule.id, "R7");
  EXPECT_EQ(rule.name, " Name ");
  EXPECT_FALSE(rule.isEnabled);
  EXPECT_FALSE(rule.accountID);
  EXPECT_EQ(rule.conditions, view.conditions);
  EXPECT_FALSE(rule.matchAll);
  EXPECT_EQ(rule.actions, view.actions);

  view.accountId = "A1";
  EXPECT_EQ(MailRule::from_view(view).accountID, "A1");
  // An id of nothing but white space counts as none, U+3000 included, so a test for ASCII blanks
  // would not be enough.
  for (const char* blank : {"", " ", "\t\n\u3000"}) {
    view.id = blank;
    const std::string id = MailRule::from_view(view).id;
    EXPECT_EQ(id.size(), 36u) << id;
    // A second call on the same view must give another id, so the new id can't be derived from the
    // view's contents.
    EXPECT_NE(id, MailRule::from_view(view).id);
  }
}

}  // namespace
}  // namespace qm::core
