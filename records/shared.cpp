/*
 * Converts mail rules between the interface's records and the stored form in core, and holds the
 * compiled JSON code for the records of shared.hpp. The two public conversions copy the plain
 * fields and pass each condition and action through the small helpers, which cast enumerations by
 * number.
 */
#include "records/shared.hpp"

namespace qm::api::records {

namespace {

// The two enumerations list the same four fields in the same order; only a name differs.
core::ConditionField to_core(ConditionField field) { return static_cast<core::ConditionField>(field); }
ConditionField from_core(core::ConditionField field) { return static_cast<ConditionField>(field); }

// The same text is called `id` here and `target` in the stored form.
core::StoredAction to_core(const RuleAction& action) {
  return core::StoredAction{static_cast<core::StoredAction::Kind>(action.kind), action.id};
}
RuleAction from_core(const core::StoredAction& action) {
  return RuleAction{static_cast<RuleAction::Kind>(action.kind), action.target};
}

// The casts above are right only while both sides number their values alike; a shift in one of
// these three stops the build.
static_assert(static_cast<int>(core::ConditionField::listID) == static_cast<int>(ConditionField::listId));
static_assert(static_cast<int>(core::StoredAction::Kind::category) == static_cast<int>(RuleAction::Kind::category));
static_assert(static_cast<int>(core::StoredAction::Kind::move) == static_cast<int>(RuleAction::Kind::move));

}  // namespace

core::RuleView to_core(const RuleView& rule) {
  // The values go in by position; the two empty braces are the conditions and the actions, filled
  // below in their original order.
  core::RuleView out{rule.id, rule.name, rule.isEnabled, rule.accountId, {}, rule.matchAll, {}};
  for (const auto& c : rule.conditions) out.conditions.push_back(core::RuleCondition{to_core(c.field), c.match, c.value});
  for (const auto& a : rule.actions) out.actions.push_back(to_core(a));
  return out;
}

RuleView from_core(const core::RuleView& rule) {
  RuleView out{rule.id, rule.name, rule.isEnabled, rule.accountId, {}, rule.matchAll, {}};
  for (const auto& c : rule.conditions) out.conditions.push_back(RuleCondition{from_core(c.field), c.match, c.value});
  for (const auto& a : rule.actions) out.actions.push_back(from_core(a));
  return out;
}

}  // namespace qm::api::records

// The one compiled copy of the reading and writing of this folder's records declared in shared.hpp.
namespace qm::core::json {
// This list matches the QM_JSON_EXTERN list in shared.hpp; a record added there needs its line
// here.
QM_JSON_INSTANTIATE(api::records::RuleCondition);
QM_JSON_INSTANTIATE(api::records::RuleView);
QM_JSON_INSTANTIATE(api::records::SendIssueView);
QM_JSON_INSTANTIATE(api::records::Person);
QM_JSON_INSTANTIATE(api::records::DraftAttachmentView);
QM_JSON_INSTANTIATE(api::records::SenderCategoryRowView);
QM_JSON_INSTANTIATE(api::records::PluralLabel);
QM_JSON_INSTANTIATE(api::records::Endpoint);
QM_JSON_INSTANTIATE(api::records::AccountServers);
QM_JSON_INSTANTIATE(api::records::CustomProviderArgs);
}  // namespace qm::core::json
