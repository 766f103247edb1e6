/*
 * Checks how mail rules are matched against a message, made from a sender and recognised again
 * later, and how an unsubscribe offer becomes a route. Several tests are tables: a row holds an
 * input and the expected answer, and a loop at the end runs the rows and prints what identifies a
 * failing one. Matching goes through two entrances, the plain functions and a RuleMatcher built
 * from the same rule, which must agree. Rules made by sender_category_rule are fed to
 * category_rule_sender, which holds making and recognising to one shape.
 */
#include "core/hygiene.hpp"

#include <gtest/gtest.h>

namespace qm::core {
namespace {

using Field = ConditionField;
using Match = ConditionMatch;

TEST(Categories, BuiltInsComeInOrderAndNotificationsIsAUserCategory) {
  const auto builtins = builtin_categories();
  // The size is asserted, not just expected: a failed ASSERT ends the test, where an EXPECT would
  // go on and index past the end. The categories are then compared as whole structs, so a change
  // to a single field shows.
  ASSERT_EQ(builtins.size(), 3u);
  EXPECT_EQ(builtins[0], (Category{"primary", "Primary", "Primary", "person", std::nullopt, true}));
  EXPECT_EQ(builtins[1], (Category{"updates", "Updates", "Updates", "bell", std::nullopt, true}));
  EXPECT_EQ(builtins[2], (Category{"promotions", "Promotions", "Promos", "tag", std::nullopt, true}));
  EXPECT_EQ(notifications_category(),
            (Category{"notifications", "Notifications", "Notifications", "bell.badge", std::nullopt, false}));
}

// A newsletter sent to the user with a colleague on Cc and a Bcc copy the rules never see.
struct Fixture {
  // Both lists stand before message because members are initialised in declaration order and
  // message's initialiser reads them.
  std::vector<Contact> to{{"Me", "me@example.org"}};
  std::vector<Contact> cc{{"Ülla Kollegin", "ulla@work.example"}};
  RuleMessage message{
      "A1", "Ann Example", "ann@news.example", to, cc, "Your WEEKLY Digest: Café news", "<weekly.news.example>"};
};

// The rule is enabled, bound to no account and has one action, so only the conditions and
// match_all decide whether it matches.
MailRule rule_of(std::vector<RuleCondition> conditions, bool match_all = true) {
  return MailRule{"R", "rule", true, std::nullopt, std::move(conditions), match_all, {StoredAction::archive()}};
}

TEST(RuleMatching, ConditionsCompareLowerCasedTrimmedValues) {
  Fixture f;
  struct Case {
    Field field;
    Match match;
    const char* value;
    bool holds;
  };
  // A from condition holds if either the sender's address or name fits: "ann" equals neither whole
  // value, while "ANN example" equals the name once both are lower-cased. A to condition looks in
  // the same way through the names and addresses of To and Cc.
  const Case cases[] = {
      {Field::from, Match::equals, "  Ann@NEWS.example\t", true},  // blanks trimmed, both sides lower-cased
      {Field::from, Match::equals, "ann@news.example\n", false},   // a line break is not trimmed
      {Field::from, Match::contains, "news", true},
      {Field::from, Match::endsWith, ".EXAMPLE", true},
      {Field::from, Match::equals, "ann", false},
      {Field::from, Match::equals, "ANN example", true},          // the sender's name
      {Field::from, Match::contains, " \t\u00A0\u3000 ", false},  // only blanks: never holds
      {Field::from, Match::contains, "", false},
      {Field::to, Match::equals, "me", true},      // a To name
      {Field::to, Match::contains, "ÜLLA", true},  // Cc counts, Unicode lower-casing
      {Field::to, Match::endsWith, "work.example", true},
      {Field::to, Match::contains, "bcc", false},
      {Field::subject, Match::contains, "weekly digest", true},
      {Field::subject, Match::endsWith, "CAFÉ NEWS", true},
      {Field::subject, Match::equals, "your weekly digest", false},
      {Field::listID, Match::equals, "<WEEKLY.news.example>", true},
      {Field::listID, Match::contains, "digest", false},
      // ASCII text against values it can't hold: longer, or not ASCII at all
      {Field::from, Match::endsWith, "xann@news.example", false},
      {Field::from, Match::contains, "ann@news.examplex", false},
      {Field::listID, Match::contains, "wéekly", false},
  };
  // The matcher made once for many messages answers as the plain test does.
  const auto holds = [](const RuleMessage& message, const RuleCondition& condition) {
    const bool plain = condition_matches(message, condition);
    // A rule with this one condition matches exactly when the condition holds, which makes the two
    // answers comparable. Every call of this helper therefore checks the matcher as well, whatever
    // the caller expects.
    EXPECT_EQ(RuleMatcher(rule_of({condition})).matches(message), plain) << "'" << condition.value << "'";
    return plain;
  };
  for (const Case& c : cases)
    EXPECT_EQ(holds(f.message, RuleCondition::make(c.field, c.match, c.value)), c.holds)
        << static_cast<int>(c.field) << " " << static_cast<int>(c.match) << " '" << c.value << "'";

  // A sender whose display name is the address the rule names.
  RuleMessage named = f.message;
  // The address fits nothing here, so the condition can hold only through the name, although its
  // value looks like an address.
  named.fromName = "ann@news.example";
  named.fromAddress = "other@elsewhere.example";
  EXPECT_TRUE(holds(named, RuleCondition::make(Field::from, Match::equals, " Ann@News.EXAMPLE ")));

  // A character outside ASCII that lower-cases into it (KELVIN SIGN to "k").
  RuleMessage kelvin = f.message;
  // The sign takes three bytes in UTF-8 and its lower case one. A shortcut for ASCII values that
  // skipped non-ASCII text, or compared lengths before lower-casing, would miss this sender.
  kelvin.fromAddress = "\u212Aate@news.example";
  EXPECT_TRUE(holds(kelvin, RuleCondition::make(Field::from, Match::equals, "kate@news.example")));
  EXPECT_TRUE(holds(kelvin, RuleCondition::make(Field::from, Match::contains, "KATE@")));

  // Without a list id a listID condition is false for any match kind tried here. The second value
  // is also blank after trimming, which never holds by itself.
  f.message.listId.reset();
  EXPECT_FALSE(holds(f.message, RuleCondition::make(Field::listID, Match::contains, "news")));
  EXPECT_FALSE(holds(f.message, RuleCondition::make(Field::listID, Match::endsWith, " ")));
}

TEST(RuleMatching, RulesNeedToBeEnabledHaveConditionsAndFitTheAccount) {
  Fixture f;
  const auto from_ann = RuleCondition::make(Field::from, Match::contains, "ann@");
  const auto subject_x = RuleCondition::make(Field::subject, Match::contains, "xyz");
  struct Case {
    const char* name;
    MailRule rule;
    bool matches;
  };
  // A rule without conditions must match nothing in either mode. With match_all, "all of none"
  // would be true by plain logic, and the rule would then act on every message.
  std::vector<Case> cases = {
      {"all hold", rule_of({from_ann}), true},
      {"no conditions", rule_of({}), false},
      {"one of two must hold: the second does", rule_of({subject_x, from_ann}, false), true},
      {"all of two must hold", rule_of({from_ann, subject_x}, true), false},
      {"one of none", rule_of({}, false), false},
  };
  Case disabled{"disabled", rule_of({from_ann}), false};
  disabled.rule.isEnabled = false;
  Case other_account{"other account", rule_of({from_ann}), false};
  // The message belongs to "A1". "A10" starts with the same characters, so a comparison by prefix
  // instead of the whole id would fail here.
  other_account.rule.accountID = "A10";
  Case own_account{"own account", rule_of({from_ann}), true};
  own_account.rule.accountID = "A1";
  // push_back copies the case, so the rules had to be changed before this point.
  cases.push_back(disabled);
  cases.push_back(other_account);
  cases.push_back(own_account);
  for (const Case& c : cases) {
    EXPECT_EQ(rule_matches(c.rule, f.message), c.matches) << c.name;
    EXPECT_EQ(RuleMatcher(c.rule).matches(f.message), c.matches) << c.name;
  }
}

TEST(RuleMaking, SenderRulesAndCategoryRules) {
  const MailRule archive = sender_rule({"Ann Example", "Ann@News.Example"}, "A1");
  EXPECT_EQ(archive.name, "Mail from Ann Example");
  // The sender rule asks for the whole address with equals, so a longer address that merely
  // contains this one is not caught.
  EXPECT_EQ(archive.conditions, std::vector{RuleCondition::make(Field::from, Match::equals, "Ann@News.Example")});
  EXPECT_EQ(archive.actions, std::vector{StoredAction::archive()});
  EXPECT_EQ(archive.accountID, "A1");
  EXPECT_TRUE(archive.isEnabled && archive.matchAll);
  // The id is new for each rule, so only its length can be checked.
  EXPECT_EQ(archive.id.size(), 36u);

  const MailRule named = sender_category_rule({"Ann", "ÄNN@News.Example"}, "notifications");
  EXPECT_EQ(named.name, "Ann as notifications");
  EXPECT_EQ(named.conditions, std::vector{RuleCondition::make(Field::from, Match::equals, "änn@news.example")});
  EXPECT_EQ(named.actions, std::vector{StoredAction::category("notifications")});
  // No account is set, unlike in the rule above. category_rule_sender refuses a rule bound to an
  // account, so a category rule made with one would not be recognised afterwards.
  EXPECT_FALSE(named.accountID);
  // With an empty display name the address takes its place in the rule's name.
  EXPECT_EQ(sender_category_rule({"", "x@y.z"}, "c").name, "x@y.z as notifications");
  // The way back: the address read from the made rule is in lower case, the "Ä" included.
  EXPECT_EQ(category_rule_sender(named, "notifications"), "änn@news.example");
}

TEST(RuleRecognising, CategoryRuleSenderOnlyForItsOwnShape) {
  const MailRule base = sender_category_rule({"", "bo@x.org"}, "notifications");
  struct Case {
    const char* name;
    // A plain function pointer is enough, since the lambdas below capture nothing and convert to
    // it.
    void (*change)(MailRule&);
    // Empty means the rule is not recognised as a category rule for a sender.
    std::optional<std::string> sender;
  };
  // Beyond the first three rows, each one breaks a single property of the made rule, so a failure
  // names the check that is missing. The last row keeps the text "notifications" but in a move
  // action: the kind of action must fit, not only its text.
  const Case cases[] = {
      {"as made", [](MailRule&) {}, "bo@x.org"},
      {"value trimmed and lower-cased", [](MailRule& r) { r.conditions[0].value = " \tBO@X.org\u2003"; }, "bo@x.org"},
      {"line break kept", [](MailRule& r) { r.conditions[0].value = "bo@x.org\n"; }, "bo@x.org\n"},
      {"disabled", [](MailRule& r) { r.isEnabled = false; }, std::nullopt},
      {"bound to an account", [](MailRule& r) { r.accountID = "A1"; }, std::nullopt},
      {"two conditions", [](MailRule& r) { r.conditions.push_back(r.conditions[0]); }, std::nullopt},
      {"contains", [](MailRule& r) { r.conditions[0].match = Match::contains; }, std::nullopt},
      {"subject", [](MailRule& r) { r.conditions[0].field = Field::subject; }, std::nullopt},
      {"second action", [](MailRule& r) { r.actions.push_back(StoredAction::markRead()); }, std::nullopt},
      {"other category", [](MailRule& r) { r.actions[0] = StoredAction::category("updates"); }, std::nullopt},
      {"move to a folder of that name", [](MailRule& r) { r.actions[0] = StoredAction::move("notifications"); },
       std::nullopt},
  };
  for (const Case& c : cases) {
    // Each row changes a fresh copy, so no change reaches the next row.
    MailRule rule = base;
    c.change(rule);
    EXPECT_EQ(category_rule_sender(rule, "notifications"), c.sender) << c.name;
  }
}

TEST(RuleRecognising, FindCategoryRuleAndTheCategorysOtherRules) {
  auto make = [](std::string id, Field field, Match match, std::vector<StoredAction> actions) {
    MailRule r{std::move(id),     "n", true, std::nullopt, {RuleCondition::make(field, match, "v")}, true,
               std::move(actions)};
    return r;
  };
  // The order matters, because the first fitting rule is the one found. The four rules before
  // "own" each fail for one reason: the field, the match kind, a second action, or the account set
  // below. "second-own" has a fitting shape too but comes later.
  std::vector<MailRule> rules = {
      make("to-field", Field::to, Match::contains, {StoredAction::category("c")}),
      make("equals", Field::from, Match::equals, {StoredAction::category("c")}),
      make("two-actions", Field::from, Match::contains, {StoredAction::category("c"), StoredAction::flag()}),
      make("account", Field::subject, Match::contains, {StoredAction::category("c")}),
      make("own", Field::subject, Match::contains, {StoredAction::category("c")}),
      make("second-own", Field::from, Match::contains, {StoredAction::category("c")}),
      make("elsewhere", Field::from, Match::contains, {StoredAction::category("d")}),
  };
  // These indexes are positions in the list above, 3 for "account" and 4 for "own"; inserting a
  // rule before them means changing both.
  rules[3].accountID = "A1";
  rules[4].isEnabled = false;  // disabled still counts as the category's own rule

  const MailRule* own = find_category_rule("c", rules);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->id, "own");
  EXPECT_EQ(find_category_rule(std::nullopt, rules), nullptr);
  EXPECT_EQ(find_category_rule("none", rules), nullptr);
  // Category ids are compared with their case, unlike the values of conditions.
  EXPECT_EQ(find_category_rule("C", rules), nullptr);

  std::vector<std::string> others;
  for (const MailRule& r : other_category_rules("c", rules)) others.push_back(r.id);
  // What remains is each rule that assigns "c" apart from the found one, in list order.
  // "second-own" is among them even though its shape would fit, and "elsewhere" is left out
  // because it assigns "d".
  EXPECT_EQ(others, (std::vector<std::string>{"to-field", "equals", "two-actions", "account", "second-own"}));
  EXPECT_TRUE(other_category_rules("zzz", rules).empty());
}

TEST(RuleRecognising, ActionAndConditionEquality) {
  const std::vector<StoredAction> a{StoredAction::move("F"), StoredAction::archive(), StoredAction::category("c")};
  const std::vector<StoredAction> b{StoredAction::move("F"), StoredAction::archive(), StoredAction::category("d")};
  const std::vector<StoredAction> c{StoredAction::move("G")};
  // The last argument is the number of leading entries compared. The lists a and b agree in the
  // first two and differ in the third, so 2 gives true and 3 gives false.
  EXPECT_TRUE(rule_actions_equal(a, b, 2));
  EXPECT_FALSE(rule_actions_equal(a, b, 3));
  EXPECT_FALSE(rule_actions_equal(a, c, 1));
  EXPECT_FALSE(rule_actions_equal(a, c, 2));  // c has only one
  // With a count of 0 nothing is compared, so even different lists are equal.
  EXPECT_TRUE(rule_actions_equal(a, c, 0));
  EXPECT_TRUE(actions_contain_category(a, "c"));
  // "F" is the folder of a move action here, not a category.
  EXPECT_FALSE(actions_contain_category(a, "F"));
  EXPECT_FALSE(actions_contain_category(a, "C"));

  const std::vector<RuleCondition> x{RuleCondition::make(Field::from, Match::equals, "a"),
                                     RuleCondition::make(Field::to, Match::contains, "b")};
  const std::vector<RuleCondition> y{RuleCondition::make(Field::from, Match::equals, "a"),
                                     RuleCondition::make(Field::to, Match::endsWith, "b")};
  EXPECT_TRUE(rule_conditions_equal(x, y, 1));
  EXPECT_FALSE(rule_conditions_equal(x, y, 2));
  // The count is larger than both lists: the answer is false, not a read past their ends.
  EXPECT_FALSE(rule_conditions_equal(x, y, 3));
}

TEST(Unsubscribe, TheRouteFollowsWhatTheListOffers) {
  using Kind = UnsubscribeRoute::Kind;
  const std::string https = "https://list.example/u?id=1";
  struct Case {
    const char* name;
    UnsubscribeInfo info;
    UnsubscribeRoute route;
  };
  // A subject or body that is absent becomes "unsubscribe", while one that is present but empty
  // stays empty, as "&body=" shows. Control characters in a subject become one blank per run:
  // "bye%0D%0ABcc:" gives "bye Bcc:". An address is not repaired like that: if it is unusable, the
  // route falls back to the page, or to the default route when there is no link.
  const Case cases[] = {
      {"one click", {https, "mailto:leave@list.example", true}, {Kind::oneClick, https}},
      {"one click without a link falls to mail",
       {std::nullopt, "MAILTO:leave@list.example?Subject=Bye%20now&body=", true},
       {Kind::email, "", "leave@list.example", "Bye now", ""}},
      {"no query",
       {std::nullopt, "mailto:leave@list.example", false},
       {Kind::email, "", "leave@list.example", "unsubscribe", "unsubscribe"}},
      {"first matching key wins, keys without =",
       {std::nullopt, "mailto:l@x.org?body&SUBJECT=one&subject=two", false},
       {Kind::email, "", "l@x.org", "one", ""}},
      {"percent escape in the address",
       {std::nullopt, "mailto:leave%2Bme@list.example?body=a%0Ab", false},
       {Kind::email, "", "leave+me@list.example", "unsubscribe", "a\nb"}},
      {"malformed escape kept as written",
       {std::nullopt, "mailto:leave%zz@list.example?subject=50%", false},
       {Kind::email, "", "leave%zz@list.example", "50%", "unsubscribe"}},
      {"not a mailto link, no page", {std::nullopt, "leave@list.example", false}, {}},
      {"not a mailto link, a page", {https, "leave@list.example", false}, {Kind::page, https}},
      {"nothing offered", {}, {}},
      // The sender decides these texts: nothing may break the header lines they end up in.
      {"line break in the subject",
       {std::nullopt, "mailto:l@x.org?subject=bye%0D%0ABcc:%20victim@y.org%00%01!", false},
       {Kind::email, "", "l@x.org", "bye Bcc: victim@y.org !", "unsubscribe"}},
      {"header in the address", {https, "mailto:l@x.org%0D%0ABcc:v@y.org", false}, {Kind::page, https}},
      {"two addresses", {std::nullopt, "mailto:l@x.org,v@y.org", false}, {}},
      {"control character in the address", {https, "mailto:l%00@x.org", false}, {Kind::page, https}},
      {"not an address", {std::nullopt, "mailto:?subject=x", false}, {}},
      {"invalid UTF-8 in the address", {std::nullopt, "mailto:l\xC3@x.org", false}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_unsubscribe_mailto(c.info), c.route) << c.name;
}

TEST(Unsubscribe, QueryValues) {
  EXPECT_EQ(mailto_query_value("a=1&b=2", "B"), "2");
  // A key without "=" counts as present with an empty value, and it wins over the later "b=2".
  EXPECT_EQ(mailto_query_value("b&b=2", "b"), "");
  // Only the first "=" separates key and value; later ones belong to the value.
  EXPECT_EQ(mailto_query_value("b=x=y", "b"), "x=y");
  EXPECT_EQ(mailto_query_value("", "b"), std::nullopt);
  // Between the separators lie empty pieces, whose key is empty, so the empty key is found. The
  // empty query above has no piece to find.
  EXPECT_EQ(mailto_query_value("&&", ""), "");
  // The whole key must fit, not just its beginning.
  EXPECT_EQ(mailto_query_value("ba=1", "b"), std::nullopt);
}

}  // namespace
}  // namespace qm::core
