/*
 * Turns mail rules into the interface's records and back, both ways through core::RuleView as the
 * middle form.
 */
#include "api/hygiene/hygiene_common.hpp"

namespace qm::api {

records::RuleView rule_view(const core::MailRule& rule) {
  // The values are matched by position, so their order has to be the one core::RuleView expects.
  return records::from_core(core::RuleView{rule.id, rule.name, rule.isEnabled, rule.accountID, rule.conditions,
                                           rule.matchAll, rule.actions});
}

std::vector<records::RuleView> rule_views(const std::vector<core::MailRule>& rules) {
  std::vector<records::RuleView> views;
  views.reserve(rules.size());
  for (const auto& rule : rules) views.push_back(rule_view(rule));
  return views;
}

core::MailRule mail_rule_from_view(const records::RuleView& view) { return core::MailRule::from_view(records::to_core(view)); }

}  // namespace qm::api
