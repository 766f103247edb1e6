#include "store/changes/rule_application.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include "core/hygiene.hpp"
#include "core/strings.hpp"
#include "store/changes/pending_actions.hpp"
#include "store/records/record_text.hpp"
#include "store/db/statement_steps.hpp"

namespace qm::store {

namespace {

// The one move the gathered actions come to, if any.
std::optional<PendingAction> chosen_move(std::optional<PendingAction> chosen, const core::StoredAction& action) {
  using Kind = core::StoredAction::Kind;
  const bool trashed = chosen && chosen->kind == PendingAction::Kind::trash;
  switch (action.kind) {
    case Kind::archive:
      return chosen ? chosen : PendingAction::of(PendingAction::Kind::archive);
    case Kind::trash:
      return PendingAction::of(PendingAction::Kind::trash);
    case Kind::move:
      return trashed ? chosen : PendingAction::to_folder(action.target);
    default:
      return chosen;
  }
}

// Carries out the gathered actions on one message.
StoreResult<void> act_on(Connection& c, const Message& m, std::span<const core::StoredAction* const> actions,
                         std::int64_t action_time) {
  using Kind = core::StoredAction::Kind;
  std::set<std::string> categories = split_id_list(m.userCategoryIDs);
  std::optional<PendingAction> move;
  for (const core::StoredAction* action : actions) {
    move = chosen_move(std::move(move), *action);
    StoreResult<void> r;
    if (action->kind == Kind::markRead)
      r = steps::run_cached(c, "UPDATE message SET isSeen = 1, hasPendingFlags = 1 WHERE id = ?", m.id);
    else if (action->kind == Kind::flag)
      r = steps::run_cached(c, "UPDATE message SET isFlagged = 1, hasPendingFlags = 1 WHERE id = ?", m.id);
    else if (action->kind == Kind::category)
      categories.insert(action->target);
    if (!r) return r;
  }
  // Written even without a category action so that the column comes out normalised; the
  // exclusion trigger then takes out a category the user removed from this conversation.
  if (auto r = steps::run_cached(c, "UPDATE message SET userCategoryIDs = ? WHERE id = ?", join_id_set(categories), m.id);
      !r)
    return r;
  if (!move) return {};
  return steps::run_cached(c, "UPDATE message SET pendingAction = ?, pendingSince = ? WHERE id = ?", move->text(),
                    action_time, m.id);
}

}  // namespace

core::RuleMessage rule_view(const Message& m) {
  std::optional<std::string_view> list_id;
  if (m.listID) list_id = *m.listID;
  return core::RuleMessage{m.accountID, m.fromName, m.fromAddress, m.to, m.cc, m.subject, list_id};
}

std::int64_t rule_action_time(core::Instant now) {
  auto earlier = core::add_seconds(now, -3600);
  return earlier ? earlier->to_ms() : now.to_ms();
}

StoreResult<std::vector<Message>> load_messages_by_id(Connection& c, std::span<const std::string> message_ids) {
  std::vector<Message> out;
  for (std::size_t start = 0; start < message_ids.size(); start += steps::max_ids_per_statement) {
    const auto batch = message_ids.subspan(start, std::min(steps::max_ids_per_statement, message_ids.size() - start));
    auto st = c.prepare("SELECT " + message_select_columns(false) + " FROM message WHERE id IN (" +
                        steps::placeholders(batch.size()) + ")");
    if (!st) return std::unexpected(StoreError(std::move(st.error())));
    if (auto bound = steps::bind_texts(*st, batch); !bound) return std::unexpected(std::move(bound.error()));
    auto rows = collect_message_rows(*st);
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::move(rows->begin(), rows->end(), std::back_inserter(out));
  }
  return out;
}

StoreResult<std::int64_t> apply_mail_rules(Connection& c, std::span<const core::MailRule> rules,
                                           std::span<const std::string> message_ids, core::Instant now) {
  std::vector<const core::MailRule*> enabled;
  for (const auto& rule : rules)
    if (rule.isEnabled) enabled.push_back(&rule);
  if (enabled.empty() || message_ids.empty()) return 0;
  const std::int64_t action_time = rule_action_time(now);
  auto messages = load_messages_by_id(c, message_ids);
  if (!messages) return std::unexpected(std::move(messages.error()));
  std::int64_t acted_on = 0;
  std::vector<const core::StoredAction*> gathered;
  for (const Message& m : *messages) {
    // A message already on its way somewhere (or back) is the user's or the server's; rules
    // never act on it twice either, since their own actions leave it pending.
    if (m.pendingAction) continue;
    const core::RuleMessage view = rule_view(m);
    gathered.clear();
    for (const core::MailRule* rule : enabled)
      if (core::rule_matches(*rule, view))
        for (const auto& action : rule->actions) gathered.push_back(&action);
    if (gathered.empty()) continue;
    ++acted_on;
    if (auto r = act_on(c, m, gathered, action_time); !r) return std::unexpected(std::move(r.error()));
  }
  return acted_on;
}

StoreResult<std::vector<RulePreviewRow>> inbox_messages_for_rules(Store& store, const core::MailRule& rule) {
  return store.read([&](Connection& c) -> StoreResult<std::vector<RulePreviewRow>> {
    auto st = c.prepare("SELECT " + message_select_columns(false) +
                        " FROM message JOIN folder ON folder.id = message.folderID WHERE folder.role = 'inbox' AND "
                        "message.pendingAction IS NULL ORDER BY message.date DESC");
    if (!st) return std::unexpected(StoreError(std::move(st.error())));
    auto messages = collect_message_rows(*st);
    if (!messages) return std::unexpected(std::move(messages.error()));
    std::vector<RulePreviewRow> out;
    for (auto& m : *messages) {
      if (!core::rule_matches(rule, rule_view(m))) continue;
      std::string from = m.fromName.empty() ? std::move(m.fromAddress) : std::move(m.fromName);
      out.push_back(RulePreviewRow{std::move(m.id), std::move(from), std::move(m.subject), m.date});
    }
    return out;
  });
}

}  // namespace qm::store
