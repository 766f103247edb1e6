#include "store/changes/rule_application.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "core/hygiene.hpp"
#include "core/strings.hpp"
#include "core/unicode.hpp"
#include "store/changes/pending_actions.hpp"
#include "store/db/page_cache_bound.hpp"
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

// What the gathered actions of one message come to: the flags asked for, the category list
// (normalised even without a category action, so that a written row comes out sorted, without
// duplicates or empty parts) and the chosen move. Messages with the same effect are written
// together.
struct Effect {
  bool mark_read = false;
  bool flag = false;
  std::string categories;
  std::optional<std::string> pending;

  friend auto operator<=>(const Effect&, const Effect&) = default;
};

Effect effect_of(std::string_view user_category_ids, std::span<const core::StoredAction* const> actions) {
  using Kind = core::StoredAction::Kind;
  Effect effect;
  std::optional<PendingAction> move;
  bool adds_category = false;
  for (const core::StoredAction* action : actions) {
    move = chosen_move(std::move(move), *action);
    if (action->kind == Kind::markRead)
      effect.mark_read = true;
    else if (action->kind == Kind::flag)
      effect.flag = true;
    else if (action->kind == Kind::category)
      adds_category = true;
  }
  if (adds_category || !user_category_ids.empty()) {
    std::set<std::string> categories = split_id_list(user_category_ids);
    for (const core::StoredAction* action : actions)
      if (action->kind == Kind::category) categories.insert(action->target);
    effect.categories = join_id_set(categories);
  }
  if (move) effect.pending = move->text();
  return effect;
}

// Carries out one effect on the messages with these row numbers, at most
// steps::max_ids_per_statement of them, in one UPDATE. A row the UPDATE would leave exactly as it
// is (and on which the exclusion trigger would not fire) is not written: the trigger takes out a
// category the user removed from the message's conversation.
StoreResult<void> write_effect(Connection& c, const Effect& effect, std::span<const std::int64_t> rows,
                               std::int64_t action_time) {
  std::string numbered;
  for (std::size_t i = 0; i < rows.size(); ++i) numbered += (i ? ", ?" : "?") + std::to_string(i + 6);
  auto st = c.prepare_cached(
      "UPDATE message SET isSeen = CASE WHEN ?1 THEN 1 ELSE isSeen END, isFlagged = CASE WHEN ?2 THEN 1 ELSE "
      "isFlagged END, hasPendingFlags = CASE WHEN ?1 OR ?2 THEN 1 ELSE hasPendingFlags END, userCategoryIDs = ?3, "
      "pendingAction = CASE WHEN ?4 IS NULL THEN pendingAction ELSE ?4 END, pendingSince = CASE WHEN ?4 IS NULL "
      "THEN pendingSince ELSE ?5 END WHERE seq IN (" +
      numbered +
      ") AND (?4 IS NOT NULL OR (?1 AND isSeen = 0) OR (?2 AND isFlagged = 0) OR ((?1 OR ?2) AND hasPendingFlags = "
      "0) OR userCategoryIDs IS NOT ?3 OR EXISTS (SELECT 1 FROM categoryExclusion WHERE categoryExclusion.threadID = "
      "message.threadID AND instr(',' || ?3 || ',', ',' || categoryExclusion.categoryID || ',') > 0))");
  if (!st) return steps::fail(std::move(st.error()));
  if (auto b = st->bind_all(std::int64_t{effect.mark_read}, std::int64_t{effect.flag}, effect.categories,
                            effect.pending, action_time);
      !b)
    return steps::fail(std::move(b.error()));
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (auto b = st->bind(static_cast<int>(i) + 6, rows[i]); !b) return steps::fail(std::move(b.error()));
  return steps::sql(st->run());
}

// A text column as a view into SQLite's own memory, valid until the row changes; as strict as
// Statement::column_text, whose error a column it refuses gives.
StoreResult<std::string_view> text_view(const Statement& row, int column) {
  if (column >= 0 && column < row.column_count() && row.column_type(column) == SQLITE_TEXT) {
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(row.handle(), column));
    const std::string_view text(data ? data : "",
                                data ? static_cast<std::size_t>(sqlite3_column_bytes(row.handle(), column)) : 0);
    if (core::is_valid_utf8(text)) return text;
  }
  auto refused = row.column_text(column);
  if (!refused) return steps::fail(std::move(refused.error()));
  return steps::fail(SqliteError{SQLITE_MISMATCH, SQLITE_MISMATCH, "Invalid text at index: " + std::to_string(column)});
}

StoreResult<std::optional<std::string_view>> optional_text_view(const Statement& row, int column) {
  if (row.column_is_null(column)) return std::nullopt;
  auto text = text_view(row, column);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional(*text);
}

// The columns rules read, from `first` on: accountID, fromName, fromAddress, subject, listID,
// then "to" and cc when the rules look at them.
constexpr std::string_view rule_columns =
    "message.accountID, message.fromName, message.fromAddress, message.subject, message.listID";
constexpr std::string_view recipient_columns = ", message.\"to\", message.cc";

// One row's view for the rules; `to` and `cc` hold the parsed recipients while it is used.
struct RowView {
  core::RuleMessage message;
  std::vector<core::Contact> to;
  std::vector<core::Contact> cc;
};

StoreResult<void> read_rule_columns(const Statement& row, int first, bool with_recipients, RowView& into) {
  auto account = text_view(row, first);
  if (!account) return std::unexpected(std::move(account.error()));
  auto from_name = text_view(row, first + 1);
  if (!from_name) return std::unexpected(std::move(from_name.error()));
  auto from_address = text_view(row, first + 2);
  if (!from_address) return std::unexpected(std::move(from_address.error()));
  auto subject = text_view(row, first + 3);
  if (!subject) return std::unexpected(std::move(subject.error()));
  auto list_id = optional_text_view(row, first + 4);
  if (!list_id) return std::unexpected(std::move(list_id.error()));
  into.to.clear();
  into.cc.clear();
  if (with_recipients) {
    // As strictly as a whole message reads them.
    auto to = read_json_column<std::vector<core::Contact>>(row, first + 5);
    if (!to) return std::unexpected(std::move(to.error()));
    auto cc = read_json_column<std::vector<core::Contact>>(row, first + 6);
    if (!cc) return std::unexpected(std::move(cc.error()));
    into.to = std::move(*to);
    into.cc = std::move(*cc);
  }
  into.message = core::RuleMessage{*account, *from_name, *from_address, into.to, into.cc, *subject, *list_id};
  return {};
}

// What the write of a message's effect compares against (columns 0 and 2 to 6 of the rows
// apply_mail_rules reads); `categories` is a view valid while the row is.
struct RowState {
  std::int64_t seq = 0;
  std::string_view categories;
  bool seen = false;
  bool flagged = false;
  bool pending_flags = false;
  bool excluded = false;  // the conversation has a category exclusion
};

StoreResult<RowState> read_row_state(const Statement& row) {
  RowState state;
  auto seq = read_int64(row, 0);
  if (!seq) return std::unexpected(std::move(seq.error()));
  state.seq = *seq;
  auto categories = text_view(row, 2);
  if (!categories) return std::unexpected(std::move(categories.error()));
  state.categories = *categories;
  for (auto [column, into] : {std::pair{3, &state.seen}, std::pair{4, &state.flagged},
                              std::pair{5, &state.pending_flags}, std::pair{6, &state.excluded}}) {
    auto value = read_bool(row, column);
    if (!value) return std::unexpected(std::move(value.error()));
    *into = *value;
  }
  return state;
}

// Every Inbox message without a pending action that `matcher` matches: `found(row number, date
// in milliseconds, id)` for each, in no set order. The id is a view valid during the call.
// The pass reads every Inbox row once, bodies' pages included, so it runs with a small page
// cache.
template <class Found>
StoreResult<void> scan_inbox(Connection& c, const core::RuleMatcher& matcher, Found&& found) {
  PageCacheBound bound(c);
  if (auto set = bound.begin(); !set) return set;
  const bool with_recipients = matcher.reads_recipients();
  const std::string sql =
      "SELECT message.seq, message.date, message.id, " + std::string(rule_columns) +
      (with_recipients ? std::string(recipient_columns) : std::string()) +
      " FROM message JOIN folder ON folder.id = message.folderID WHERE folder.role = 'inbox' AND "
      "message.pendingAction IS NULL";
  auto st = c.prepare_cached(sql);
  if (!st) return steps::fail(std::move(st.error()));
  RowView view;
  for (;;) {
    auto more = steps::step(*st);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
    if (auto r = read_rule_columns(*st, 3, with_recipients, view); !r) return r;
    if (!matcher.matches(view.message)) continue;
    auto seq = read_int64(*st, 0);
    if (!seq) return std::unexpected(std::move(seq.error()));
    auto date = read_int64(*st, 1);
    if (!date) return std::unexpected(std::move(date.error()));
    auto id = text_view(*st, 2);
    if (!id) return std::unexpected(std::move(id.error()));
    found(*seq, *date, *id);
  }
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

namespace {

// apply_mail_rules over messages named by id (`key_column` "id") or by row number ("seq").
template <class Key>
StoreResult<std::int64_t> apply_rules_to(Connection& c, std::span<const core::MailRule> rules,
                                         std::span<const Key> message_ids, std::string_view key_column,
                                         core::Instant now) {
  std::vector<const core::MailRule*> enabled;
  std::vector<core::RuleMatcher> matchers;
  bool with_recipients = false;
  for (const auto& rule : rules) {
    if (!rule.isEnabled) continue;
    enabled.push_back(&rule);
    matchers.emplace_back(rule);
    with_recipients = with_recipients || matchers.back().reads_recipients();
  }
  if (enabled.empty() || message_ids.empty()) return 0;
  const std::int64_t action_time = rule_action_time(now);

  // The messages of each batch are read and judged first; then each effect is written over
  // the batch's messages that have it, while their pages are fresh. A message's effect depends
  // on its own row alone, and the writes change nothing a rule or another message reads.
  std::map<Effect, std::vector<std::int64_t>> to_write;
  std::int64_t acted_on = 0;
  std::vector<const core::StoredAction*> gathered;
  RowView view;
  constexpr int first_rule_column = 7;
  for (std::size_t start = 0; start < message_ids.size(); start += steps::max_ids_per_statement) {
    const auto batch = message_ids.subspan(start, std::min(steps::max_ids_per_statement, message_ids.size() - start));
    auto st = c.prepare_cached(
        "SELECT message.seq, message.pendingAction, message.userCategoryIDs, message.isSeen, message.isFlagged, "
        "message.hasPendingFlags, EXISTS (SELECT 1 FROM categoryExclusion WHERE categoryExclusion.threadID = "
        "message.threadID), " +
        std::string(rule_columns) + (with_recipients ? std::string(recipient_columns) : std::string()) +
        " FROM message WHERE " + std::string(key_column) + " IN (" + steps::placeholders(batch.size()) + ")");
    if (!st) return steps::fail(std::move(st.error()));
    for (std::size_t i = 0; i < batch.size(); ++i)
      if (auto bound = st->bind(static_cast<int>(i) + 1, batch[i]); !bound) return steps::fail(std::move(bound.error()));
    for (;;) {
      auto more = steps::step(*st);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      // A message already on its way somewhere (or back) is the user's or the server's; rules
      // never act on it twice either, since their own actions leave it pending.
      auto pending = optional_text_view(*st, 1);
      if (!pending) return std::unexpected(std::move(pending.error()));
      if (*pending) continue;
      if (auto r = read_rule_columns(*st, first_rule_column, with_recipients, view); !r)
        return std::unexpected(std::move(r.error()));
      gathered.clear();
      for (std::size_t i = 0; i < enabled.size(); ++i)
        if (matchers[i].matches(view.message))
          for (const auto& action : enabled[i]->actions) gathered.push_back(&action);
      if (gathered.empty()) continue;
      ++acted_on;
      auto state = read_row_state(*st);
      if (!state) return std::unexpected(std::move(state.error()));
      Effect effect = effect_of(state->categories, gathered);
      // Rows the write would leave as they are are not handed to it (it would skip them too);
      // a conversation with any exclusion is left to the write's own test.
      const bool changes = effect.pending || (effect.mark_read && !state->seen) || (effect.flag && !state->flagged) ||
                           ((effect.mark_read || effect.flag) && !state->pending_flags) ||
                           effect.categories != state->categories || state->excluded;
      if (changes) to_write[std::move(effect)].push_back(state->seq);
    }
    st->reset();
    for (const auto& [effect, rows] : to_write)
      if (auto r = write_effect(c, effect, rows, action_time); !r) return std::unexpected(std::move(r.error()));
    to_write.clear();
  }
  return acted_on;
}

}  // namespace

StoreResult<std::int64_t> apply_mail_rules(Connection& c, std::span<const core::MailRule> rules,
                                           std::span<const std::string> message_ids, core::Instant now) {
  return apply_rules_to(c, rules, message_ids, "id", now);
}

StoreResult<std::int64_t> apply_mail_rules_to_rows(Connection& c, std::span<const core::MailRule> rules,
                                                   std::span<const std::int64_t> row_numbers, core::Instant now) {
  return apply_rules_to(c, rules, row_numbers, "seq", now);
}

StepwiseRuleRun apply_mail_rules_in_steps(Store& store, std::span<const core::MailRule> rules,
                                          std::span<const std::int64_t> row_numbers, core::Instant now,
                                          std::size_t per_transaction) {
  StepwiseRuleRun run;
  const std::size_t step = std::max<std::size_t>(per_transaction, 1);
  for (std::size_t start = 0; start < row_numbers.size(); start += step) {
    const auto part = row_numbers.subspan(start, std::min(step, row_numbers.size() - start));
    auto acted = store.write([&](Connection& c) { return apply_mail_rules_to_rows(c, rules, part, now); });
    if (!acted) {
      run.error = std::move(acted.error());
      break;
    }
    run.acted_on += *acted;
    // The writer's lock is not handed over in turn: taken again at once, a writer that was
    // waiting for it could keep waiting through every transaction. A pause lets it in.
    if (start + step < row_numbers.size()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return run;
}

StoreResult<RulePreview> preview_rule_on_inbox(Store& store, const core::MailRule& rule, std::size_t limit) {
  if (!rule.isEnabled || rule.conditions.empty()) return RulePreview{};
  const core::RuleMatcher matcher(rule);
  return store.read([&](Connection& c) -> StoreResult<RulePreview> {
    struct Match {
      std::int64_t date;
      std::int64_t seq;
    };
    std::vector<Match> matches;
    auto scanned = scan_inbox(c, matcher, [&](std::int64_t seq, std::int64_t date, std::string_view) {
      matches.push_back({date, seq});
    });
    if (!scanned) return std::unexpected(std::move(scanned.error()));
    // Newest first; messages of the same date in the order they were stored.
    std::ranges::sort(matches, [](const Match& a, const Match& b) {
      return a.date != b.date ? a.date > b.date : a.seq < b.seq;
    });
    RulePreview preview;
    preview.total = matches.size();
    const std::size_t shown = std::min(limit, matches.size());
    preview.first.reserve(shown);
    for (std::size_t i = 0; i < shown; ++i) {
      auto st = steps::cached(c, "SELECT id, fromName, fromAddress, subject, date FROM message WHERE seq = ?",
                              matches[i].seq);
      if (!st) return std::unexpected(std::move(st.error()));
      auto more = steps::step(*st);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) continue;
      auto id = read_text(*st, 0);
      if (!id) return std::unexpected(std::move(id.error()));
      auto name = read_text(*st, 1);
      if (!name) return std::unexpected(std::move(name.error()));
      auto address = read_text(*st, 2);
      if (!address) return std::unexpected(std::move(address.error()));
      auto subject = read_text(*st, 3);
      if (!subject) return std::unexpected(std::move(subject.error()));
      auto date = read_instant(*st, 4);
      if (!date) return std::unexpected(std::move(date.error()));
      std::string from = name->empty() ? std::move(*address) : std::move(*name);
      preview.first.push_back(RulePreviewRow{std::move(*id), std::move(from), std::move(*subject), *date});
    }
    return preview;
  });
}

StoreResult<std::vector<RulePreviewRow>> inbox_messages_for_rules(Store& store, const core::MailRule& rule) {
  auto preview = preview_rule_on_inbox(store, rule, std::numeric_limits<std::size_t>::max());
  if (!preview) return std::unexpected(std::move(preview.error()));
  return std::move(preview->first);
}

StoreResult<std::vector<std::int64_t>> inbox_message_rows_for_rule(Store& store, const core::MailRule& rule) {
  if (!rule.isEnabled || rule.conditions.empty()) return std::vector<std::int64_t>{};
  const core::RuleMatcher matcher(rule);
  return store.read([&](Connection& c) -> StoreResult<std::vector<std::int64_t>> {
    std::vector<std::int64_t> rows;
    auto scanned = scan_inbox(c, matcher, [&](std::int64_t seq, std::int64_t, std::string_view) { rows.push_back(seq); });
    if (!scanned) return std::unexpected(std::move(scanned.error()));
    return rows;
  });
}

StoreResult<std::vector<std::string>> inbox_message_ids_for_rule(Store& store, const core::MailRule& rule) {
  if (!rule.isEnabled || rule.conditions.empty()) return std::vector<std::string>{};
  const core::RuleMatcher matcher(rule);
  return store.read([&](Connection& c) -> StoreResult<std::vector<std::string>> {
    std::vector<std::string> ids;
    auto scanned =
        scan_inbox(c, matcher, [&](std::int64_t, std::int64_t, std::string_view id) { ids.emplace_back(id); });
    if (!scanned) return std::unexpected(std::move(scanned.error()));
    return ids;
  });
}

}  // namespace qm::store
