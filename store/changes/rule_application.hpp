#pragma once
// Carrying out the user's mail rules on stored messages, and the messages a rule would act
// on. The rule list itself is kept by store/mail_rules.hpp; whether one rule matches one
// message is decided by core::rule_matches.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/hygiene.hpp"
#include "core/mail_rule.hpp"
#include "core/time.hpp"
#include "store/records/message.hpp"
#include "store/db/store.hpp"

namespace qm::store {

// An Inbox message that a rule matches, as the rule preview lists it.
struct RulePreviewRow {
  std::string id;
  std::string from;  // the sender's name, or the address when the name is empty
  std::string subject;
  core::Instant date;

  friend bool operator==(const RulePreviewRow&, const RulePreviewRow&) = default;
};

// The columns of a message that rules read and that rule application writes from: what is
// loaded in place of the whole message when rules run over many messages.
struct RuleCandidate {
  std::string id;
  std::string accountID;
  std::string fromName;
  std::string fromAddress;
  std::vector<core::Contact> to;
  std::vector<core::Contact> cc;
  std::string subject;
  std::optional<std::string> listID;
  core::Instant date;
  std::string userCategoryIDs;
  std::optional<std::string> pendingAction;
};

// The parts of a stored message that rules look at; it borrows from `m`.
core::RuleMessage rule_view(const Message& m);
core::RuleMessage rule_view(const RuleCandidate& m);

// The SELECT list of a RuleCandidate, and the reader of one row of it (To and Cc read as
// strictly as a whole message reads them).
const std::string& rule_candidate_columns();
StoreResult<RuleCandidate> read_rule_candidate(const Statement& row);

// The pendingSince of actions made by rules and by silencing new mail: one hour before `now`
// (so they are due at once), in milliseconds; `now` itself should that leave the range of
// times.
std::int64_t rule_action_time(core::Instant now);

// The messages with these ids, without bodies, in the order the database returns them;
// unknown ids give nothing. Asked 500 ids at a time; none for an empty list. Runs in the
// caller's transaction.
StoreResult<std::vector<Message>> load_messages_by_id(Connection& c, std::span<const std::string> message_ids);

// Applies the enabled rules, in list order, to each listed message that has no pending
// action. Every matching rule contributes its actions in its own order; of the moves, trash
// wins over everything, a later move over an earlier one and over archive, and archive is
// taken only when nothing else moves the message. Mark-read and flag are written at once
// with `hasPendingFlags` = 1; category ids join `userCategoryIDs`, which comes out sorted,
// without duplicates or empty parts for every message acted on. Pending actions carry
// `rule_action_time(now)`. Returns how many messages received at least one action. With no
// enabled rule nothing is read; To and Cc are read (strictly) only when a rule looks at them.
// Messages with the same outcome are written by one statement per 500 read. Runs inside the
// caller's write transaction, which must be rolled back on failure (earlier messages may
// already be changed).
StoreResult<std::int64_t> apply_mail_rules(Connection& c, std::span<const core::MailRule> rules,
                                           std::span<const std::string> message_ids, core::Instant now);
// As apply_mail_rules, the messages named by their row numbers (message.seq).
StoreResult<std::int64_t> apply_mail_rules_to_rows(Connection& c, std::span<const core::MailRule> rules,
                                                   std::span<const std::int64_t> row_numbers, core::Instant now);

// apply_mail_rules_to_rows over many messages in short write transactions of at most
// `per_transaction` messages each, committed one after another, so that other writers get
// the writer in between instead of waiting for the whole list. Applying rules to a message
// is idempotent (what is already as the rules leave it is not written again, and a move
// leaves the message pending, which rules skip), so a run that stops between two
// transactions (a crash, a failed write) leaves the rules applied to the earlier messages
// only, and a second run over the same messages ends as one whole run would have.
// `acted_on` counts the messages of the committed transactions; `error` is the failure of
// the transaction that was rolled back, after which nothing more is written.
inline constexpr std::size_t rule_rows_per_transaction = 1'000;
struct StepwiseRuleRun {
  std::int64_t acted_on = 0;
  std::optional<StoreError> error;
};
StepwiseRuleRun apply_mail_rules_in_steps(Store& store, std::span<const core::MailRule> rules,
                                          std::span<const std::int64_t> row_numbers, core::Instant now,
                                          std::size_t per_transaction = rule_rows_per_transaction);

// The Inbox messages without a pending action that `rule` matches, newest first (messages of
// the same date in the order they were stored). A disabled rule or one without
// conditions matches nothing. One read transaction of its own.
StoreResult<std::vector<RulePreviewRow>> inbox_messages_for_rules(Store& store, const core::MailRule& rule);

// How many Inbox messages inbox_messages_for_rules lists, and the first `limit` of them; only
// those are read whole. One read transaction of its own.
struct RulePreview {
  std::size_t total = 0;
  std::vector<RulePreviewRow> first;
};
StoreResult<RulePreview> preview_rule_on_inbox(Store& store, const core::MailRule& rule, std::size_t limit);

// The ids of the messages inbox_messages_for_rules lists, in no set order; or their row
// numbers (message.seq). One read transaction of its own.
StoreResult<std::vector<std::string>> inbox_message_ids_for_rule(Store& store, const core::MailRule& rule);
StoreResult<std::vector<std::int64_t>> inbox_message_rows_for_rule(Store& store, const core::MailRule& rule);

}  // namespace qm::store
