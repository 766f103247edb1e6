/*
 * Checks one function through one table: each row holds the three texts and the condition, or
 * nullopt, that they must give. The loop compares whole optionals, so a row covers both whether a
 * condition comes back and what it holds.
 */
#include "intel/rule_conditions.hpp"

#include <gtest/gtest.h>

namespace qm::intel {
namespace {

using F = core::ConditionField;
using M = core::ConditionMatch;

TEST(RuleConditionFromSuggestion, Table) {
  struct Case {
    const char *field, *match, *value;
    std::optional<core::RuleCondition> expected;
  };
  // Only the value is trimmed. " from" and "from " are refused as fields, and "ends with " with
  // its trailing blank falls back to contains, just as "starts with" does.
  const Case cases[] = {
      {"From", "contains", "news@x.example", core::RuleCondition::make(F::from, M::contains, "news@x.example")},
      {"sender", "IS", "a@x.example", core::RuleCondition::make(F::from, M::equals, "a@x.example")},
      {"CC", "Ends With", "@x.example", core::RuleCondition::make(F::to, M::endsWith, "@x.example")},
      {"to", "equals", "b", core::RuleCondition::make(F::to, M::equals, "b")},
      {"Subject", "starts with", "Invoice", core::RuleCondition::make(F::subject, M::contains, "Invoice")},
      {"Mailing List", "", "list.x.example", core::RuleCondition::make(F::listID, M::contains, "list.x.example")},
      {"listID", "endswith", "x", core::RuleCondition::make(F::listID, M::endsWith, "x")},
      {"LIST", "ends with ", "x", core::RuleCondition::make(F::listID, M::contains, "x")},
      {"from", "contains", "  spaced  ", core::RuleCondition::make(F::from, M::contains, "spaced")},
      {" from", "contains", "x", std::nullopt},
      {"from ", "contains", "x", std::nullopt},
      {"recipient", "contains", "x", std::nullopt},
      {"body", "contains", "x", std::nullopt},
      {"mailing-list", "contains", "x", std::nullopt},
      {"from", "contains", " \t\n", std::nullopt},
      {"from", "contains", "", std::nullopt},
  };
  // EXPECT_EQ doesn't stop the test, so one run reports each row that fails, told apart by its
  // field and match.
  for (const auto& c : cases)
    EXPECT_EQ(rule_condition_from_suggestion(c.field, c.match, c.value), c.expected) << c.field << "|" << c.match;
}

}  // namespace
}  // namespace qm::intel
