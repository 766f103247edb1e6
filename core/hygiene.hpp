#pragma once
// What the inbox-tidying features share: the built-in categories, testing mail rules against
// a message, the rules that the sender and category commands make and recognise again, and
// the choice of how to leave a mailing list. Pure routines without input or output.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/address.hpp"
#include "core/mail_rule.hpp"
#include "core/message_records.hpp"

namespace qm::core {

// A category as the category commands handle it.
struct Category {
  std::string id;
  std::string name;
  std::string shortName;                  // for narrow places
  std::string symbol;                     // the icon's name
  std::optional<std::string> definition;  // what belongs in it; absent for the built-ins
  bool isBuiltIn = false;

  friend bool operator==(const Category&, const Category&) = default;
};

// "primary", "updates" and "promotions", in that order.
std::vector<Category> builtin_categories();
// The Notifications category: an ordinary user category with the id "notifications" that the
// sender commands create on first use.
Category notifications_category();

// The message a rule is tested against: views into a stored message, valid while it lives.
struct RuleMessage {
  std::string_view accountId;
  std::string_view fromName;
  std::string_view fromAddress;
  std::span<const Contact> to;
  std::span<const Contact> cc;  // Bcc is never looked at
  std::string_view subject;
  std::optional<std::string_view> listId;  // the List-ID of a mailing-list message
};

// True when `rule` applies: it is enabled, has conditions, is for every account or for the
// message's account (compared byte for byte), and all of its conditions hold (`matchAll`) or
// one of them does. The tests stop as soon as the answer is known.
bool rule_matches(const MailRule& rule, const RuleMessage& message);

// True when the condition holds: its value, trimmed of white space (line breaks stop the
// trimming) and lower-cased (full Unicode), is not empty and occurs in, equals or ends one of
// the lower-cased candidates: the sender's address and name; every To, then Cc, address and
// name; the subject; the List-ID (the empty text when there is none).
bool condition_matches(const RuleMessage& message, const RuleCondition& condition);

// One rule made ready to be tested against many messages: each condition's value is trimmed
// and lower-cased once, and candidates in ASCII are compared without making a lower-cased
// copy. `matches` answers exactly as rule_matches(rule, message). Keeps no reference to the
// rule; safe to use from several threads at once.
class RuleMatcher {
 public:
  explicit RuleMatcher(const MailRule& rule);

  bool matches(const RuleMessage& message) const;
  // Whether a condition looks at To and Cc; when none does, `matches` never reads them.
  bool reads_recipients() const { return reads_recipients_; }

 private:
  struct Condition {
    ConditionField field;
    ConditionMatch match;
    std::string value;  // trimmed and lower-cased; empty: the condition never holds
  };
  bool condition_holds(const RuleMessage& message, const Condition& condition) const;

  bool active_ = false;  // enabled, with conditions
  bool matchAll_ = false;
  bool reads_recipients_ = false;
  std::optional<std::string> accountID_;
  std::vector<Condition> conditions_;
};

// A new rule: a new id, enabled, every account, every condition required.
MailRule new_mail_rule(std::string_view name, std::vector<RuleCondition> conditions, std::vector<StoredAction> actions);

// The rule "Mail from " + name that archives mail whose sender address equals the given one,
// for the given account. The user edits it before it is stored.
MailRule sender_rule(const Contact& sender, std::string_view account_id);

// The rule that files a sender's mail under a category: named after the contact (its address
// when the name is empty) + " as notifications", one condition `from` `equals` the address
// lower-cased, one `category` action, every account.
MailRule sender_category_rule(const Contact& contact, std::string_view category_id);

// The sender address of a rule that `sender_category_rule` made for `category_id`: the rule is
// enabled and for every account, with exactly one condition (`from`, `equals`) and exactly one
// action (`category` with that id). The condition's value, trimmed as in `condition_matches`
// and lower-cased; nothing for any other rule.
std::optional<std::string> category_rule_sender(const MailRule& rule, std::string_view category_id);

// The category's own rule: the first rule for every account with exactly one condition
// (`contains` on `from` or `subject`) and exactly one action (`category` with the id), whether
// enabled or not. Null when `category_id` is absent or no rule qualifies. The pointer is into
// `rules`.
const MailRule* find_category_rule(std::optional<std::string_view> category_id, std::span<const MailRule> rules);

// The category's other rules, copied in list order: those whose actions file mail under it,
// except its own rule (compared by id).
std::vector<MailRule> other_category_rules(std::string_view category_id, std::span<const MailRule> rules);

// True when some action is `category` with exactly this id.
bool actions_contain_category(std::span<const StoredAction> actions, std::string_view category_id);

// Compare the first `count` elements pairwise: actions of the same kind (and, for `move` and
// `category`, the same text); conditions with equal field, match and value. False when either
// list is shorter than `count`.
bool rule_actions_equal(std::span<const StoredAction> a, std::span<const StoredAction> b, std::size_t count);
bool rule_conditions_equal(std::span<const RuleCondition> a, std::span<const RuleCondition> b, std::size_t count);

// How to leave a mailing list.
struct UnsubscribeRoute {
  enum class Kind : std::uint8_t { oneClick, email, page, none };

  Kind kind = Kind::none;
  std::string link;     // oneClick and page: the https link
  std::string address;  // email: where to write
  std::string subject;  // email: one line, no control characters
  std::string body;     // email

  friend bool operator==(const UnsubscribeRoute&, const UnsubscribeRoute&) = default;
};

// One click when it is offered with an https link; else mail to the "mailto:" address (its
// "subject" and "body" query values, "unsubscribe" for a missing one); else the https page;
// else none. The mail route is offered only when the decoded address passes
// `is_plausible_address` and holds no control character; the subject is made fit for one
// header line.
UnsubscribeRoute parse_unsubscribe_mailto(const UnsubscribeInfo& info);

// The value of the first piece of a mailto query (split at "&", each at its first "=") whose
// key equals `name` in any ASCII case, percent-decoded where that works; nothing when no key
// matches. A key without "=" has the empty value.
std::optional<std::string> mailto_query_value(std::string_view query, std::string_view name);

}  // namespace qm::core
