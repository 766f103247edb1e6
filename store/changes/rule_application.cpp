#include "store/changes/rule_application.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include "core/hygiene.hpp"
#include "core/strings.hpp"
#include "store/changes/pending_actions.hpp"
#include "store/db/row_values.hpp"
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

// Carries out the gathered actions on one message in a single UPDATE: the flags asked for,
// the category list (written even without a category action so that it comes out normalised;
// the exclusion trigger then takes out a category the user removed from this conversation),
// and the chosen move. A row the UPDATE would leave exactly as it is (and on which the exclusion
// trigger would not fire) is not written at all.
StoreResult<void> act_on(Connection& c, const RuleCandidate& m, std::span<const core::StoredAction* const> actions,
                         std::int64_t action_time) {
  using Kind = core::StoredAction::Kind;
  std::set<std::string> categories = split_id_list(m.userCategoryIDs);
  std::optional<PendingAction> move;
  bool mark_read = false;
  bool flag = false;
  for (const core::StoredAction* action : actions) {
    move = chosen_move(std::move(move), *action);
    if (action->kind == Kind::markRead)
      mark_read = true;
    else if (action->kind == Kind::flag)
      flag = true;
    else if (action->kind == Kind::category)
      categories.insert(action->target);
  }
  const std::optional<std::string> pending = move ? std::optional<std::string>(move->text()) : std::nullopt;
  return steps::run_cached(c,
                           "UPDATE message SET isSeen = CASE WHEN ?1 THEN 1 ELSE isSeen END, isFlagged = CASE WHEN ?2 "
                           "THEN 1 ELSE isFlagged END, hasPendingFlags = CASE WHEN ?1 OR ?2 THEN 1 ELSE "
                           "hasPendingFlags END, userCategoryIDs = ?3, pendingAction = CASE WHEN ?4 IS NULL THEN "
                           "pendingAction ELSE ?4 END, pendingSince = CASE WHEN ?4 IS NULL THEN pendingSince ELSE ?5 "
                           "END WHERE id = ?6 AND (?4 IS NOT NULL OR (?1 AND isSeen = 0) OR (?2 AND isFlagged = 0) "
                           "OR ((?1 OR ?2) AND hasPendingFlags = 0) OR userCategoryIDs IS NOT ?3 OR EXISTS (SELECT 1 "
                           "FROM categoryExclusion WHERE categoryExclusion.threadID = message.threadID AND instr(',' "
                           "|| ?3 || ',', ',' || categoryExclusion.categoryID || ',') > 0))",
                           std::int64_t{mark_read}, std::int64_t{flag}, join_id_set(categories), pending, action_time,
                           m.id);
}

}  // namespace

core::RuleMessage rule_view(const Message& m) {
  std::optional<std::string_view> list_id;
  if (m.listID) list_id = *m.listID;
  return core::RuleMessage{m.accountID, m.fromName, m.fromAddress, m.to, m.cc, m.subject, list_id};
}

core::RuleMessage rule_view(const RuleCandidate& m) {
  std::optional<std::string_view> list_id;
  if (m.listID) list_id = *m.listID;
  return core::RuleMessage{m.accountID, m.fromName, m.fromAddress, m.to, m.cc, m.subject, list_id};
}

const std::string& rule_candidate_columns() {
  static const std::string columns =
      "message.id, message.accountID, message.fromName, message.fromAddress, message.\"to\", message.cc, "
      "message.subject, message.listID, message.date, message.userCategoryIDs, message.pendingAction";
  return columns;
}

StoreResult<RuleCandidate> read_rule_candidate(const Statement& row) {
  RuleCandidate m;
  const auto text = [&](int column, std::string& into) -> StoreResult<void> {
    auto value = read_text(row, column);
    if (!value) return std::unexpected(std::move(value.error()));
    into = std::move(*value);
    return {};
  };
  const auto optional_text = [&](int column, std::optional<std::string>& into) -> StoreResult<void> {
    auto value = read_optional_text(row, column);
    if (!value) return std::unexpected(std::move(value.error()));
    into = std::move(*value);
    return {};
  };
  const auto contacts = [&](int column, std::vector<core::Contact>& into) -> StoreResult<void> {
    auto value = read_json_column<std::vector<core::Contact>>(row, column);
    if (!value) return std::unexpected(std::move(value.error()));
    into = std::move(*value);
    return {};
  };
  for (auto r : {text(0, m.id), text(1, m.accountID), text(2, m.fromName), text(3, m.fromAddress),
                 contacts(4, m.to), contacts(5, m.cc),
                 text(6, m.subject), optional_text(7, m.listID), text(9, m.userCategoryIDs),
                 optional_text(10, m.pendingAction)})
    if (!r) return std::unexpected(std::move(r.error()));
  auto date = read_instant(row, 8);
  if (!date) return std::unexpected(std::move(date.error()));
  m.date = *date;
  return m;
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

StoreResult<std::vector<RuleCandidate>> load_rule_candidates(Connection& c, std::span<const std::string> message_ids) {
  std::vector<RuleCandidate> out;
  for (std::size_t start = 0; start < message_ids.size(); start += steps::max_ids_per_statement) {
    const auto batch = message_ids.subspan(start, std::min(steps::max_ids_per_statement, message_ids.size() - start));
    auto st = c.prepare("SELECT " + rule_candidate_columns() + " FROM message WHERE id IN (" +
                        steps::placeholders(batch.size()) + ")");
    if (!st) return std::unexpected(StoreError(std::move(st.error())));
    if (auto bound = steps::bind_texts(*st, batch); !bound) return std::unexpected(std::move(bound.error()));
    auto rows = collect_rows(*st, [&](const Statement& row) { return read_rule_candidate(row); });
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
  auto messages = load_rule_candidates(c, message_ids);
  if (!messages) return std::unexpected(std::move(messages.error()));
  std::int64_t acted_on = 0;
  std::vector<const core::StoredAction*> gathered;
  for (const RuleCandidate& m : *messages) {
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
  if (!rule.isEnabled || rule.conditions.empty()) return std::vector<RulePreviewRow>{};
  return store.read([&](Connection& c) -> StoreResult<std::vector<RulePreviewRow>> {
    auto st = c.prepare("SELECT " + rule_candidate_columns() +
                        " FROM message JOIN folder ON folder.id = message.folderID WHERE folder.role = 'inbox' AND "
                        "message.pendingAction IS NULL ORDER BY message.date DESC");
    if (!st) return std::unexpected(StoreError(std::move(st.error())));
    std::vector<RulePreviewRow> out;
    for (;;) {
      auto more = steps::step(*st);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      auto m = read_rule_candidate(*st);
      if (!m) return std::unexpected(std::move(m.error()));
      if (!core::rule_matches(rule, rule_view(*m))) continue;
      std::string from = m->fromName.empty() ? std::move(m->fromAddress) : std::move(m->fromName);
      out.push_back(RulePreviewRow{std::move(m->id), std::move(from), std::move(m->subject), m->date});
    }
    return out;
  });
}

}  // namespace qm::store
