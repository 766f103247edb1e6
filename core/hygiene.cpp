/*
 * Tests mail rules against messages, builds and recognises rules of fixed shapes, and picks the
 * way to leave a mailing list. A rule can be tested directly or through a RuleMatcher built from
 * it; both paths prepare condition values with lowered_value and end in lowered_condition_matches,
 * which keeps their answers alike. The functions that look for a category's rules go by the shape
 * of conditions and actions, not by a rule's name, so the rule builders and these checks have to
 * change together.
 */
#include "core/hygiene.hpp"

#include <algorithm>

#include "core/ids.hpp"
#include "core/mailto.hpp"
#include "core/records.hpp"
#include "core/strings.hpp"
#include "core/unicode.hpp"

namespace qm::core {

namespace {

Category builtin(std::string_view id, std::string_view name, std::string_view short_name, std::string_view symbol) {
  return Category{std::string(id), std::string(name), std::string(short_name), std::string(symbol), std::nullopt, true};
}

// Without the cast, a signed char of 0x80 or more would be negative and pass as ASCII.
bool is_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
}

// A byte of ASCII text against a byte of a lower-cased value.
bool lowers_to(char candidate, char value) {
  // Only the candidate is folded, so the arguments can't be swapped: 'A' matches the value 'a',
  // but 'a' does not match the value 'A'.
  return (candidate >= 'A' && candidate <= 'Z' ? static_cast<char>(candidate - 'A' + 'a') : candidate) == value;
}

// The candidate lower-cased (full Unicode) against an already lower-cased value. Text in ASCII
// lower-cases byte by byte, so it is compared as it is read; other text is lower-cased whole.
bool text_matches(std::string_view candidate, std::string_view value, ConditionMatch match) {
  if (is_ascii(candidate)) {
    switch (match) {
      case ConditionMatch::contains:
        return std::search(candidate.begin(), candidate.end(), value.begin(), value.end(), lowers_to) !=
               candidate.end();
      case ConditionMatch::equals:
        return std::ranges::equal(candidate, value, lowers_to);
      // Leaves the switch for the suffix test below.
      case ConditionMatch::endsWith:
        break;
    }
    // The size test has to come first: for the candidate "io" and the value "x.io" the subtraction
    // would wrap, and substr would throw.
    return candidate.size() >= value.size() &&
           std::ranges::equal(candidate.substr(candidate.size() - value.size()), value, lowers_to);
  }
  // Outside ASCII, lower-casing can change a character's length in bytes, so positions and sizes
  // are taken from the lowered copy.
  const std::string lowered = to_lower(candidate);
  switch (match) {
    case ConditionMatch::contains:
      return lowered.find(value) != std::string::npos;
    case ConditionMatch::equals:
      return lowered == value;
    case ConditionMatch::endsWith:
      break;
  }
  return lowered.ends_with(value);
}

// One address or name that matches is enough; an empty list never matches.
bool any_contact_matches(std::span<const Contact> contacts, std::string_view value, ConditionMatch match) {
  for (const Contact& c : contacts)
    if (text_matches(c.address, value, match) || text_matches(c.name, value, match)) return true;
  return false;
}

// A condition whose value is already trimmed and lower-cased.
bool lowered_condition_matches(const RuleMessage& message, ConditionField field, ConditionMatch match,
                               std::string_view value) {
  // The empty text ends every text, so without this a blank `endsWith` condition would hold for
  // all mail.
  if (value.empty()) return false;
  switch (field) {
    case ConditionField::from:
      return text_matches(message.fromAddress, value, match) || text_matches(message.fromName, value, match);
    case ConditionField::to:
      return any_contact_matches(message.to, value, match) || any_contact_matches(message.cc, value, match);
    case ConditionField::subject:
      return text_matches(message.subject, value, match);
    case ConditionField::listID:
      break;
  }
  // A missing List-ID is compared as the empty text, which can't match because `value` is not
  // empty here.
  return text_matches(message.listId.value_or(std::string_view{}), value, match);
}

std::string lowered_value(const RuleCondition& condition) { return to_lower(trim_horizontal(condition.value)); }

bool is_category_action(const StoredAction& action, std::string_view category_id) {
  return action.kind == StoredAction::Kind::category && action.target == category_id;
}

}  // namespace

std::vector<Category> builtin_categories() {
  return {builtin("primary", "Primary", "Primary", "person"), builtin("updates", "Updates", "Updates", "bell"),
          builtin("promotions", "Promotions", "Promos", "tag")};
}

Category notifications_category() {
  return Category{"notifications", "Notifications", "Notifications", "bell.badge", std::nullopt, false};
}

bool condition_matches(const RuleMessage& message, const RuleCondition& condition) {
  return lowered_condition_matches(message, condition.field, condition.match, lowered_value(condition));
}

bool rule_matches(const MailRule& rule, const RuleMessage& message) {
  // Without the test for empty conditions, a `matchAll` rule that has none would skip the loop and
  // apply to every message.
  if (!rule.isEnabled || rule.conditions.empty()) return false;
  if (rule.accountID && *rule.accountID != message.accountId) return false;
  for (const RuleCondition& condition : rule.conditions) {
    const bool holds = condition_matches(message, condition);
    if (rule.matchAll && !holds) return false;
    if (!rule.matchAll && holds) return true;
  }
  // Getting here means that no condition decided the answer: with `matchAll` none failed, so the
  // rule applies; without it none held, so it doesn't.
  return rule.matchAll;
}

RuleMatcher::RuleMatcher(const MailRule& rule)
    : active_(rule.isEnabled && !rule.conditions.empty()), matchAll_(rule.matchAll), accountID_(rule.accountID) {
  conditions_.reserve(rule.conditions.size());
  for (const RuleCondition& condition : rule.conditions) {
    conditions_.push_back({condition.field, condition.match, lowered_value(condition)});
    // Set by the field alone, even when the value is empty, so true means that `matches` may read
    // To and Cc, not that it will.
    if (condition.field == ConditionField::to) reads_recipients_ = true;
  }
}

bool RuleMatcher::condition_holds(const RuleMessage& message, const Condition& condition) const {
  return lowered_condition_matches(message, condition.field, condition.match, condition.value);
}

// Repeats the steps of rule_matches over the prepared conditions; a change to one has to be made
// in the other, or their answers part.
bool RuleMatcher::matches(const RuleMessage& message) const {
  if (!active_) return false;
  if (accountID_ && *accountID_ != message.accountId) return false;
  for (const Condition& condition : conditions_) {
    const bool holds = condition_holds(message, condition);
    if (matchAll_ && !holds) return false;
    if (!matchAll_ && holds) return true;
  }
  return matchAll_;
}

MailRule new_mail_rule(std::string_view name, std::vector<RuleCondition> conditions,
                       std::vector<StoredAction> actions) {
  MailRule rule;
  rule.id = new_uuid_string();
  rule.name = name;
  rule.isEnabled = true;
  rule.conditions = std::move(conditions);
  rule.matchAll = true;
  rule.actions = std::move(actions);
  return rule;
}

MailRule sender_rule(const Contact& sender, std::string_view account_id) {
  MailRule rule = new_mail_rule("Mail from " + sender.name,
                                {RuleCondition::make(ConditionField::from, ConditionMatch::equals, sender.address)},
                                {StoredAction::archive()});
  // new_mail_rule sets no account, which would make the rule apply to all of them.
  rule.accountID = std::string(account_id);
  return rule;
}

MailRule sender_category_rule(const Contact& contact, std::string_view category_id) {
  const std::string& who = contact.name.empty() ? contact.address : contact.name;
  return new_mail_rule(who + " as notifications",
                       {RuleCondition::make(ConditionField::from, ConditionMatch::equals, to_lower(contact.address))},
                       {StoredAction::category(category_id)});
}

// `matchAll` is not checked because with a single condition both settings give the same result.
// The name is not checked either, so a rule written by hand in this shape is accepted too.
std::optional<std::string> category_rule_sender(const MailRule& rule, std::string_view category_id) {
  if (!rule.isEnabled || rule.accountID) return std::nullopt;
  // Also guards the [0] accesses below.
  if (rule.conditions.size() != 1 || rule.actions.size() != 1) return std::nullopt;
  const RuleCondition& condition = rule.conditions[0];
  if (condition.field != ConditionField::from || condition.match != ConditionMatch::equals) return std::nullopt;
  if (!is_category_action(rule.actions[0], category_id)) return std::nullopt;
  return to_lower(trim_horizontal(condition.value));
}

const MailRule* find_category_rule(std::optional<std::string_view> category_id, std::span<const MailRule> rules) {
  if (!category_id) return nullptr;
  for (const MailRule& rule : rules) {
    if (rule.conditions.size() != 1 || rule.accountID || rule.actions.size() != 1) continue;
    const RuleCondition& condition = rule.conditions[0];
    // Keeps out the rules of sender_category_rule, which file under a category too but compare
    // with `equals`.
    if (condition.match != ConditionMatch::contains) continue;
    if (condition.field != ConditionField::from && condition.field != ConditionField::subject) continue;
    if (is_category_action(rule.actions[0], *category_id)) return &rule;
  }
  return nullptr;
}

std::vector<MailRule> other_category_rules(std::string_view category_id, std::span<const MailRule> rules) {
  const MailRule* own = find_category_rule(category_id, rules);
  std::vector<MailRule> others;
  for (const MailRule& rule : rules) {
    // One matching action among several is enough here, whereas the category's own rule must have
    // exactly one action.
    if (!actions_contain_category(rule.actions, category_id)) continue;
    // Without an own rule nothing is left out.
    if (own && rule.id == own->id) continue;
    others.push_back(rule);
  }
  return others;
}

bool actions_contain_category(std::span<const StoredAction> actions, std::string_view category_id) {
  for (const StoredAction& action : actions)
    if (is_category_action(action, category_id)) return true;
  return false;
}

bool rule_actions_equal(std::span<const StoredAction> a, std::span<const StoredAction> b, std::size_t count) {
  // Keeps the indexes below in range for both lists; a `count` of 0 makes any two lists equal.
  if (a.size() < count || b.size() < count) return false;
  for (std::size_t i = 0; i < count; ++i) {
    if (a[i].kind != b[i].kind) return false;
    // For other kinds `target` is ignored, so two archive actions are equal whatever text they
    // hold.
    const bool carries_text = a[i].kind == StoredAction::Kind::move || a[i].kind == StoredAction::Kind::category;
    if (carries_text && a[i].target != b[i].target) return false;
  }
  return true;
}

bool rule_conditions_equal(std::span<const RuleCondition> a, std::span<const RuleCondition> b, std::size_t count) {
  if (a.size() < count || b.size() < count) return false;
  for (std::size_t i = 0; i < count; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

std::optional<std::string> mailto_query_value(std::string_view query, std::string_view name) {
  std::size_t start = 0;
  // In "subject=Hi&body=Off" the first piece ends at 10 and the second starts at 11; it ends at
  // 19, the size, and `start` becomes 20, which stops the loop. `start` equal to the size is still
  // a valid, empty piece, as after a trailing "&".
  while (start <= query.size()) {
    std::size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    const std::string_view piece = query.substr(start, amp - start);
    const std::size_t eq = piece.find('=');
    // Without "=", `eq` is npos and the whole piece is the key.
    const std::string_view key = piece.substr(0, eq);
    if (iequals_ascii(key, name))
      return eq == std::string_view::npos ? std::string() : decode_or_keep(piece.substr(eq + 1));
    start = amp + 1;
  }
  return std::nullopt;
}

UnsubscribeRoute parse_unsubscribe_mailto(const UnsubscribeInfo& info) {
  UnsubscribeRoute route;
  // One click needs the https link; when that is missing, the mail route is tried next.
  if (info.oneClick && info.https) {
    route.kind = UnsubscribeRoute::Kind::oneClick;
    route.link = *info.https;
    return route;
  }
  if (info.mailto && istarts_with_ascii(*info.mailto, "mailto:")) {
    const std::string_view rest = std::string_view(*info.mailto).substr(7);
    const std::size_t question = rest.find('?');
    const std::string_view query = question == std::string_view::npos ? std::string_view{} : rest.substr(question + 1);
    // Decoded before it is checked, since an encoded line break such as "%0D%0A" shows up as
    // control characters only afterwards.
    std::string address = decode_or_keep(rest.substr(0, question));
    // The address comes from the sender: one that isn't a single plain address, or that could
    // break the header it is written into, is no way to leave the list.
    if (is_plausible_address(address) && !has_control_character(address) && is_valid_utf8(address)) {
      route.kind = UnsubscribeRoute::Kind::email;
      route.address = std::move(address);
      // The default stands in only for a missing key: "?subject=" gives an empty value, not
      // "unsubscribe". The body is not made fit for a header, so its line breaks stay.
      route.subject = header_safe_text(mailto_query_value(query, "subject").value_or("unsubscribe"));
      route.body = mailto_query_value(query, "body").value_or("unsubscribe");
      return route;
    }
  }
  // Also reached when the mail address was refused, so the page still serves as the way out;
  // without a link the kind stays `none`.
  if (info.https) {
    route.kind = UnsubscribeRoute::Kind::page;
    route.link = *info.https;
  }
  return route;
}

}  // namespace qm::core
