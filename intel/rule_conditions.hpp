#pragma once
// A mail rule's condition as a language model wrote it: three free texts read into a
// RuleCondition, or nothing when the field is unknown or the value blank.

#include <optional>
#include <string_view>

#include "core/mail_rule.hpp"

namespace qm::intel {

// field: "from"/"sender", "to"/"cc", "subject", "list"/"listid"/"mailing list" (after full
// Unicode lower-casing, not trimmed); match: "is"/"equals", "endswith"/"ends with", anything
// else contains; value trimmed of white space and not empty.
std::optional<core::RuleCondition> rule_condition_from_suggestion(std::string_view field, std::string_view match,
                                                                  std::string_view value);

}  // namespace qm::intel
