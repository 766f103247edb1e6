#pragma once
// Mail rules: what the user asks to be done with mail that meets some conditions. The store
// keeps each rule whole as JSON in `mailRule`.`payload`; rule matching and the rules that the
// sender and category commands make are in core/hygiene.hpp.
//
// JSON form of a rule: {"id","name","isEnabled","accountID"?,"conditions","matchAll",
// "actions"}, where "accountID" is left out (never null) for a rule of every account. An
// action is an object of one member named after the action whose value holds its fields:
// {"archive":{}}, {"move":{"folderID":"A1/Work"}}, {"category":{"_0":"updates"}}. A bare
// name ("archive") is refused.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/json_record.hpp"

namespace qm::core {

// Which part of a message a condition looks at. Stored by name; the numbers are the
// declaration order.
enum class ConditionField : std::uint8_t { from, to, subject, listID };
// How a condition's value is compared.
enum class ConditionMatch : std::uint8_t { contains, equals, endsWith };

struct RuleCondition {
  ConditionField field = ConditionField::from;
  ConditionMatch match = ConditionMatch::contains;
  std::string value;

  static RuleCondition make(ConditionField field, ConditionMatch match, std::string_view value);
  friend bool operator==(const RuleCondition&, const RuleCondition&) = default;
};

// One thing a rule does. Only `move` (a folder id) and `category` (a category id) carry a
// text; for the others `target` is empty (the reader and the constructors keep it so).
struct StoredAction {
  enum class Kind : std::uint8_t { archive, trash, markRead, flag, move, category };

  Kind kind = Kind::archive;
  std::string target;

  static StoredAction archive() { return {Kind::archive, {}}; }
  static StoredAction trash() { return {Kind::trash, {}}; }
  static StoredAction markRead() { return {Kind::markRead, {}}; }
  static StoredAction flag() { return {Kind::flag, {}}; }
  static StoredAction move(std::string_view folder_id) { return {Kind::move, std::string(folder_id)}; }
  static StoredAction category(std::string_view category_id) { return {Kind::category, std::string(category_id)}; }

  friend bool operator==(const StoredAction&, const StoredAction&) = default;
};

// The interface's form of a rule, as the rule commands read and write it. Its JSON form
// ("accountId", actions tagged by "kind" with "folderId" or "categoryId") belongs to the
// command layer; here it is only turned into a stored rule.
struct RuleView {
  std::string id;
  std::string name;
  bool isEnabled = false;
  std::optional<std::string> accountId;
  std::vector<RuleCondition> conditions;
  bool matchAll = false;
  std::vector<StoredAction> actions;
};

struct MailRule {
  std::string id;
  std::string name;
  bool isEnabled = false;                // a disabled rule is kept but never applied
  std::optional<std::string> accountID;  // absent: the rule applies to every account
  std::vector<RuleCondition> conditions;
  bool matchAll = false;  // true: every condition must hold; false: one is enough
  std::vector<StoredAction> actions;

  // The stored rule of an edited one: the view's id when it holds a character that is not
  // white space, otherwise a new record id; an empty account id means every account. Names
  // and values are copied as they are.
  static MailRule from_view(const RuleView& view);

  // Compact JSON as above.
  std::string serialize() const;
  // The whole text must be one rule; a failure carries the reader's text.
  static json::Result<MailRule> deserialize(std::string_view text);

  friend bool operator==(const MailRule&, const MailRule&) = default;
};

}  // namespace qm::core

template <>
struct qm::core::json::Enum<qm::core::ConditionField> {
  static constexpr std::array<std::string_view, 4> names{"from", "to", "subject", "listID"};
};

template <>
struct qm::core::json::Enum<qm::core::ConditionMatch> {
  static constexpr std::array<std::string_view, 3> names{"contains", "equals", "endsWith"};
};

template <>
struct qm::core::json::Record<qm::core::RuleCondition> {
  using R = qm::core::RuleCondition;
  static constexpr std::string_view name = "RuleCondition";
  static constexpr auto fields =
      std::tuple{field("field", &R::field), field("match", &R::match), field("value", &R::value)};
};

// A choice with fields: an object of exactly one member, the action's name, whose value is
// the object of the action's fields ("{}" for the four without). Inside that object keys
// other than the action's own are skipped. Type errors name "struct variant
// StoredAction::Move" and so on.
template <>
struct qm::core::json::Codec<qm::core::StoredAction> {
  static Status read(qm::core::StoredAction& out, const Value& v, const ReadContext& ctx);
  static void write(Writer& w, const qm::core::StoredAction& action);
};

template <>
struct qm::core::json::Record<qm::core::MailRule> {
  using R = qm::core::MailRule;
  static constexpr std::string_view name = "MailRule";
  static constexpr auto fields = std::tuple{field("id", &R::id),
                                            field("name", &R::name),
                                            field("isEnabled", &R::isEnabled),
                                            omitted_when_absent("accountID", &R::accountID),
                                            field("conditions", &R::conditions),
                                            field("matchAll", &R::matchAll),
                                            field("actions", &R::actions)};
};

// Read and written by one compiled copy, in core/mail_rule.cpp.
namespace qm::core::json {
QM_JSON_EXTERN(qm::core::RuleCondition);
QM_JSON_EXTERN(qm::core::MailRule);
}  // namespace qm::core::json
