/*
 * Turns a suggested field, match and value, given as loose text, into a typed rule condition, or
 * into nothing if the field is unknown or the value is blank. For example "CC", "Ends With" and "
 * @x.example " give to, endsWith and "@x.example".
 */
#include "intel/rule_conditions.hpp"

#include "core/unicode.hpp"

namespace qm::intel {

std::optional<core::RuleCondition> rule_condition_from_suggestion(std::string_view field, std::string_view match,
                                                                  std::string_view value) {
  const std::string_view trimmed = core::trim(value);
  const std::string f = core::to_lower(field);
  core::ConditionField condition_field;
  if (f == "from" || f == "sender") {
    condition_field = core::ConditionField::from;
  } else if (f == "to" || f == "cc") {
    condition_field = core::ConditionField::to;
  } else if (f == "subject") {
    condition_field = core::ConditionField::subject;
  } else if (f == "list" || f == "listid" || f == "mailing list") {
    condition_field = core::ConditionField::listID;
  } else {
    return std::nullopt;
  }
  if (trimmed.empty()) return std::nullopt;
  const std::string m = core::to_lower(match);
  // Unlike an unknown field, an unknown match word does not reject the suggestion; it falls back
  // to contains.
  core::ConditionMatch condition_match = core::ConditionMatch::contains;
  if (m == "is" || m == "equals") condition_match = core::ConditionMatch::equals;
  else if (m == "endswith" || m == "ends with") condition_match = core::ConditionMatch::endsWith;
  return core::RuleCondition::make(condition_field, condition_match, trimmed);
}

}  // namespace qm::intel
