/*
 * Serves the API calls that list, edit, save, delete and apply mail categories, move conversations
 * in and out of them, and send a sender's mail to Notifications. A handler gets the open store
 * through require_opened, does its store work inside in_store, and after a successful change calls
 * announce_hygiene_change in a later in_store step. Categories and mail rules are linked by rule
 * actions that name a category id, so the calls that change rules load the list, build a new one
 * and replace it whole while holding rule_list_mu. Removing conversations and switching
 * Notifications return a token with the earlier state, which the matching undo call takes back.
 */
#include "api/hygiene/category_handlers.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "api/hygiene/hygiene_common.hpp"
#include "api/view_helpers.hpp"
#include "core/hygiene.hpp"
#include "core/ids.hpp"
#include "core/unicode.hpp"
#include "store/changes/rule_application.hpp"
#include "store/insights/categories.hpp"
#include "store/insights/category_corrections.hpp"
#include "store/insights/sender_overrides.hpp"
#include "store/lists/unread_counts.hpp"
#include "store/mail/thread_view.hpp"
#include "store/records/mail_rules.hpp"
#include "store/records/own_addresses.hpp"

namespace qm::api {

namespace {

using store::Connection;
using store::StoreResult;
// What store work hands back to a handler: from_store's errors can be passed on from any step, so
// an early return needs no conversion of its own.
template <class T>
using Answer = std::expected<T, ApiError>;

// Also the id that undo deletes when the switch had to make the category first.
constexpr std::string_view notifications_id = "notifications";
constexpr std::string_view gone_text = "This category isn't here any more.";

// The Notifications category among the user categories: the one with the id "notifications",
// else the first named "Notifications" in any ASCII case.
std::optional<core::Category> find_notifications(const std::vector<core::Category>& categories) {
  // Two passes, because a single one testing both would let a category merely named
  // "NOTIFICATIONS" win if it were listed ahead of the one with the fixed id.
  for (const auto& c : categories)
    if (c.id == notifications_id) return c;
  for (const auto& c : categories)
    if (!c.isBuiltIn && core::iequals_ascii(c.name, "Notifications")) return c;
  return std::nullopt;
}

// The comparison is exact, so the address has to come in lower case, as the switch handler makes
// it and the token carries it.
bool is_sender_rule(const core::MailRule& rule, std::string_view category_id, std::string_view address) {
  const auto sender = core::category_rule_sender(rule, category_id);
  return sender && *sender == address;
}

// A name or value trimmed of white space except line breaks, which stay at either end.
std::string trim_line_spaces(std::string_view text) {
  // A line break stops the trimming, so spaces behind it stay too: "  Bills \n" becomes "Bills
  // \n".
  return std::string(core::trim_if(text, [](char32_t c) { return c != U'\n' && c != U'\r' && core::is_white_space(c); }));
}

// Text with something in it comes back untrimmed; blank text becomes no value, so "blank" and
// "absent" are stored alike.
std::optional<std::string> blank_as_none(std::optional<std::string> text) {
  if (text && core::trim(*text).empty()) return std::nullopt;
  return text;
}

// Without the clamp the cast would wrap: -1 would turn into 4,294,967,295 instead of 0.
std::uint32_t clamp_u32(std::int64_t n) { return static_cast<std::uint32_t>(std::clamp<std::int64_t>(n, 0, UINT32_MAX)); }

// The category list as the interface shows it: the built-ins, then the user's by name.
Answer<std::vector<records::CategoryView>> category_views(store::Store& db) {
  auto users = from_store(store::list_categories(db));
  if (!users) return std::unexpected(std::move(users.error()));
  std::vector<core::Category> entries = core::builtin_categories();
  entries.insert(entries.end(), users->begin(), users->end());
  // Filter i belongs to entry i, and the loop below looks up unread counts by that index, so the
  // two lists must keep the same order and length.
  std::vector<store::ThreadFilter> filters;
  filters.reserve(entries.size());
  for (const auto& e : entries) filters.push_back(store::ThreadFilter::category(e.id));
  auto unread = from_store(store::unread_counts(db, filters));
  if (!unread) return std::unexpected(std::move(unread.error()));
  auto states = from_store(db.read([](Connection& c) { return store::user_categories(c); }));
  if (!states) return std::unexpected(std::move(states.error()));
  auto rules = from_store(store::load_mail_rules(db));
  if (!rules) return std::unexpected(std::move(rules.error()));

  std::vector<records::CategoryView> views;
  views.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    // Starts with no unread mail and no sorting state; a category missing from the unread map
    // keeps the 0.
    records::CategoryView view{e.id, e.name, e.shortName, e.definition, e.isBuiltIn, e.symbol, 0, records::Unit<0>{}};
    if (const auto n = unread->find(filters[i]); n != unread->end()) view.unread = clamp_u32(n->second);
    const auto state = states->find(e.id);
    // Built-ins are ruled out first, and a user category with no stored state isn't waiting
    // either.
    const bool waiting = !e.isBuiltIn && state != states->end() &&
                         (state->second == store::CategorySortState::unsorted_with_definition ||
                          state->second == store::CategorySortState::unsorted_without_definition);
    // Any enabled rule that files here counts, not just the category's own. A waiting category
    // without such a rule keeps the empty sorting value; with one it shows WaitingSorting.
    const bool filed = std::any_of(rules->begin(), rules->end(), [&](const core::MailRule& r) {
      return r.isEnabled && core::actions_contain_category(r.actions, e.id);
    });
    if (waiting && filed) view.sorting = records::WaitingSorting{false};
    views.push_back(std::move(view));
  }
  return views;
}

// Puts a category's sorting state as `change` leaves it, in the caller's write transaction;
// an unknown id changes nothing.
template <class Change>
StoreResult<void> change_stored_category(Connection& c, std::string_view id, Change change) {
  // The result has two layers: an outer error ends the write, while an empty inner value means
  // there is no such category. The full record is loaded first because save_category is given the
  // whole of it, so fields that `change` leaves alone keep their values.
  auto stored = store::load_category(c, id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return {};
  change(**stored);
  return store::save_category(c, **stored);
}

}  // namespace

// ---- Notifications senders ----

HandlerResult<std::vector<std::string>> handle_senders_notifications(std::shared_ptr<ApiCore> core) {
  auto opened = require_opened(*core);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  store::Store& db = *(*opened)->store;
  // The lambda can capture locals by reference because the coroutine waits for it here and its
  // frame keeps them alive until then. The same holds for the other in_store calls.
  co_return co_await in_store([&]() -> Answer<std::vector<std::string>> {
    auto categories = from_store(store::list_categories(db));
    if (!categories) return std::unexpected(std::move(categories.error()));
    auto rules = from_store(store::load_mail_rules(db));
    if (!rules) return std::unexpected(std::move(rules.error()));
    const auto category = find_notifications(*categories);
    // The set drops repeated addresses and puts them in order. With no Notifications category the
    // answer is an empty list, not an error.
    std::set<std::string> senders;
    if (category)
      for (const auto& rule : *rules)
        if (auto sender = core::category_rule_sender(rule, category->id)) senders.insert(std::move(*sender));
    return std::vector<std::string>(senders.begin(), senders.end());
  });
}

HandlerResult<records::NotificationSenderToken> handle_senders_set_notifications(std::shared_ptr<ApiCore> core,
                                                                                 records::NotificationSenderArgs args) {
  auto opened = require_opened(*core);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  store::Store& db = *(*opened)->store;
  // The conversation is read just to learn its correspondent. One that is missing and one whose
  // correspondent has no address get the same answer.
  auto thread = co_await in_store([&] { return from_store(store::thread_messages(db, args.threadId)); });
  if (!thread) co_return std::unexpected(std::move(thread.error()));
  if (!*thread || (*thread)->correspondent.address.empty())
    co_return std::unexpected(ApiError::plain("This conversation isn't here any more."));
  const core::Contact sender = (*thread)->correspondent;
  // The lower-case form is the key for matching rules, for the stored override and for undo;
  // `sender` keeps the original spelling for the new rule and the displayed name.
  const std::string address = core::to_lower(sender.address);
  const core::Instant now = db.wall_now();

  auto token = co_await in_store([&]() -> Answer<records::NotificationSenderToken> {
    // Held from loading the rules to replacing them. As the list is written back whole, a rule
    // change made by another holder of this lock in between would otherwise be lost.
    std::lock_guard rules_held(core->rule_list_mu);
    auto rules = from_store(store::load_mail_rules(db));
    if (!rules) return std::unexpected(std::move(rules.error()));
    auto categories = from_store(store::list_categories(db));
    if (!categories) return std::unexpected(std::move(categories.error()));
    auto category = find_notifications(*categories);
    bool made = false;
    // Switching off with no category has nothing to undo and is refused. Switching on creates the
    // category and notes that in `made`, so that undo knows to delete it again.
    if (!category) {
      if (!args.on) return std::unexpected(ApiError::plain("Mail from this sender isn't going to Notifications."));
      const core::Category entry = core::notifications_category();
      const store::StoredCategory stored{.id = entry.id, .name = entry.name, .symbol = entry.symbol};
      auto saved = from_store(db.write([&](Connection& c) { return store::save_category(c, stored); }));
      if (!saved) return std::unexpected(std::move(saved.error()));
      category = entry;
      made = true;
    }
    // The result carries the previous override and the message rows, which go into the token for
    // restore_sender_category to use on undo.
    auto change = from_store(
        store::set_sender_category(db, address, args.on ? "updates" : "primary", category->id, args.on, now));
    if (!change) return std::unexpected(std::move(change.error()));

    std::vector<core::MailRule> next;
    next.reserve(rules->size() + 1);
    // This sender's old rule is dropped in both directions. Switching on twice therefore leaves
    // one rule, not two, and switching off simply adds none back.
    for (const auto& rule : *rules)
      if (!is_sender_rule(rule, category->id, address)) next.push_back(rule);
    if (args.on) next.push_back(core::sender_category_rule(sender, category->id));
    if (auto replaced = from_store(store::replace_mail_rules(db, next)); !replaced)
      return std::unexpected(std::move(replaced.error()));

    records::NotificationSenderToken token;
    // A blank name falls back to the address as the message spelled it, not to the lower-case key.
    token.name = core::trim(sender.name).empty() ? sender.address : sender.name;
    token.on = args.on;
    // Taken from the list as loaded, not from `next`: undo needs the rules from before the switch.
    token.rules = rule_views(*rules);
    token.madeCategory = made;
    token.address = address;
    token.previousOverride = std::move(change->previousOverride);
    for (auto& row : change->rows)
      token.rows.push_back({std::move(row.id), std::move(row.categoryID), std::move(row.userCategoryIDs),
                            std::move(row.decisionSource)});
    return token;
  });
  if (!token) co_return std::unexpected(std::move(token.error()));
  // Runs once the lambda above has returned, so rule_list_mu is already released when the change
  // is announced.
  co_await in_store([&] { announce_hygiene_change(*core); });
  co_return std::move(*token);
}

HandlerResult<void> handle_senders_undo_notifications(std::shared_ptr<ApiCore> core,
                                                      records::NotificationSenderToken token) {
  auto opened = require_opened(*core);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  store::Store& db = *(*opened)->store;
  const core::Instant now = db.wall_now();
  auto undone = co_await in_store([&]() -> Answer<void> {
    std::vector<store::SenderCategoryRow> rows;
    rows.reserve(token.rows.size());
    for (const auto& row : token.rows) rows.push_back({row.id, row.categoryId, row.userCategoryIds, row.decisionSource});
    // Message rows and the earlier override go back first; if that fails, the rule list and the
    // category are left as they are.
    if (auto r = from_store(store::restore_sender_category(db, token.address, rows, token.previousOverride, now)); !r)
      return r;
    {
      // Only this sender's rule goes back to how it was: rules changed since by anything else
      // stay as they are now.
      std::lock_guard rules_held(core->rule_list_mu);
      // The list is read afresh under the lock because the one in the token dates from the switch
      // and may be out of date.
      auto current = from_store(store::load_mail_rules(db));
      if (!current) return std::unexpected(std::move(current.error()));
      auto categories = from_store(store::list_categories(db));
      if (!categories) return std::unexpected(std::move(categories.error()));
      // The fixed id is included even if no category is found now, so the sender's rules for it
      // are still recognised. The second id covers a user category that was matched by name.
      std::set<std::string, std::less<>> ids{std::string(notifications_id)};
      if (auto found = find_notifications(*categories)) ids.insert(found->id);
      const auto of_sender = [&](const core::MailRule& rule) {
        return std::any_of(ids.begin(), ids.end(), [&](const std::string& id) { return is_sender_rule(rule, id, token.address); });
      };
      // With current rules [A, S2] and token rules [A1, S1], where S1 and S2 belong to this
      // sender, the result is [A, S1]. If the sender had no rule before the switch, S2 just goes.
      std::vector<core::MailRule> next;
      for (const auto& rule : *current)
        if (!of_sender(rule)) next.push_back(rule);
      for (const auto& view : token.rules) {
        core::MailRule rule = mail_rule_from_view(view);
        if (of_sender(rule)) next.push_back(std::move(rule));
      }
      if (auto r = from_store(store::replace_mail_rules(db, next)); !r) return r;
    }
    // A category that existed before the switch stays. One made by it goes last, after the rules
    // that file into it have been replaced.
    if (token.madeCategory)
      if (auto r = from_store(store::delete_category(db, notifications_id)); !r) return r;
    return {};
  });
  if (!undone) co_return std::unexpected(std::move(undone.error()));
  co_await in_store([&] { announce_hygiene_change(*core); });
  co_return std::expected<void, ApiError>{};
}

// ---- User categories ----

HandlerResult<std::vector<records::CategoryView>> handle_categories_list(std::shared_ptr<ApiCore> core) {
  auto opened = require_opened(*core);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return co_await in_store([&] { return category_views(*(*opened)->store); });
}

HandlerResult<records::CategoryEditorView> handle_categories_editor(std::shared_ptr<ApiCore> core,
                                                                    records::CategoryEditorArgs args) {
  // An empty id means the same as none: an editor for a new category.
  if (args.id && args.id->empty()) args.id.reset();
  auto opened = require_opened(*core);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  store::Store& db = *(*opened)->store;
  co_return co_await in_store([&]() -> Answer<records::CategoryEditorView> {
    auto rules = from_store(store::load_mail_rules(db));
    if (!rules) return std::unexpected(std::move(rules.error()));
    records::CategoryEditorView editor;
    if (!args.id) return editor;
    // Going through category_views gives the editor the same unread count and sorting state as the
    // list. Built-ins are filtered out below and so answer as if they were gone.
    auto views = category_views(db);
    if (!views) return std::unexpected(std::move(views.error()));
    const auto view = std::find_if(views->begin(), views->end(),
                                   [&](const records::CategoryView& v) { return v.id == *args.id && !v.isBuiltIn; });
    if (view == views->end()) return std::unexpected(ApiError::plain(std::string(gone_text)));
    editor.category = *view;
    // Points into `rules`, which must stay unchanged while `own` is in use. Reading front() relies
    // on the rule found having at least one condition. A field other than subject is shown as
    // from.
    const core::MailRule* own = core::find_category_rule(*args.id, *rules);
    if (own) {
      editor.value = own->conditions.front().value;
      editor.field = own->conditions.front().field == core::ConditionField::subject ? records::ConditionField::subject
                                                                                    : records::ConditionField::from;
    }
    // Counts the rules filing here apart from the category's own, enabled or not: of three such
    // rules, one being its own, the editor reports 2. Without an own rule it would report 3.
    std::int64_t others = 0;
    for (const auto& rule : *rules)
      if (core::actions_contain_category(rule.actions, *args.id) && !(own && rule.id == own->id)) ++others;
    editor.otherRules = clamp_u32(others);
    return editor;
  });
}

HandlerResult<records::CategoryView> handle_categories_save(std::shared_ptr<ApiCore> core,
                                                            records::CategorySaveArgs args) {
  // Uses the full trim, so a name made of line breaks alone is refused here although
  // trim_line_spaces would keep it.
  if (core::trim(args.name).empty()) co_return std::unexpected(ApiError::plain("Name, e.g. Invoices to pay"));
  auto opened = require_opened(*core);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  store::Store& db = *(*opened)->store;
  if (args.id && args.id->empty()) args.id.reset();

  // Set inside the first store step and read in the second, since a new category gets its id in
  // there.
  std::string saved_id;
  auto saved = co_await in_store([&]() -> Answer<void> {
    std::lock_guard rules_held(core->rule_list_mu);
    auto old = from_store(store::load_mail_rules(db));
    if (!old) return std::unexpected(std::move(old.error()));
    std::optional<core::Category> existing;
    if (args.id) {
      auto users = from_store(store::list_categories(db));
      if (!users) return std::unexpected(std::move(users.error()));
      for (auto& c : *users)
        if (c.id == *args.id) existing = std::move(c);
      // An id that no longer exists is an error; creating a fresh category in its place would
      // bring back one the user had deleted elsewhere.
      if (!existing) return std::unexpected(ApiError::plain(std::string(gone_text)));
    }

    // The limit is 300 characters, turned into a byte length so that the cut doesn't split a
    // multibyte character. Trimming comes after it, so leading spaces use up part of the 300.
    const std::string_view definition_prefix(args.definition.data(),
                                             core::byte_len_of_chars(args.definition, 300));
    const auto definition = blank_as_none(std::string(core::trim(definition_prefix)));
    const std::string symbol = args.symbol.empty() ? "tag" : args.symbol;
    const std::string id = existing ? existing->id : core::new_uuid_string();
    const std::string name = trim_line_spaces(args.name);
    const std::string value = trim_line_spaces(args.value);
    const core::RuleCondition condition = core::RuleCondition::make(
        args.field == records::ConditionField::subject ? core::ConditionField::subject : core::ConditionField::from,
        core::ConditionMatch::contains, value);

    // A working copy: `old` stays as loaded for the comparison below. `own` points into `next`,
    // and the push_back that could move its elements runs just when `own` is null.
    std::vector<core::MailRule> next = *old;
    const core::MailRule* own = existing ? core::find_category_rule(id, next) : nullptr;
    std::optional<std::string> kept_rule_id;  // the category's own rule after this save
    // Three outcomes: a value without an own rule adds one, a value with an own rule updates it if
    // needed, and an empty value removes the own rule.
    if (!value.empty() && !own) {
      next.push_back(core::new_mail_rule("File into " + name, {condition}, {core::StoredAction::category(id)}));
      kept_rule_id = next.back().id;
    } else if (!value.empty()) {
      kept_rule_id = own->id;
      // A rule that already holds exactly this condition is left alone, name included, so renaming
      // the category doesn't count as a rule change and sets off no new sorting.
      if (!(own->conditions.size() == 1 && own->conditions.front() == condition)) {
        // Edited as a copy, then written over the entry with the same id, which keeps the rule's
        // id and its place in the list.
        core::MailRule replaced = *own;
        replaced.conditions = {condition};
        replaced.name = "File into " + name;
        for (auto& rule : next)
          if (rule.id == replaced.id) rule = replaced;
      }
    } else if (own) {
      // The id is copied out because erase_if shifts the elements that `own` points into while the
      // predicate is still comparing.
      const std::string own_id = own->id;
      std::erase_if(next, [&](const core::MailRule& rule) { return rule.id == own_id; });
    }

    const bool rules_changed = next != *old;
    // Both sides are compared trimmed, with no definition equal to an empty one, so added spaces
    // don't trigger new sorting. A new category doesn't count as changed.
    const bool definition_changed =
        existing && core::trim(existing->definition.value_or("")) != std::string_view(definition.value_or(""));
    // The rules handed to recategorize_messages. Say K is the category's own rule and R another
    // that files here: after an edit to K the list is [R], but if just the definition changed it
    // is [K, R].
    std::vector<core::MailRule> others;
    for (const auto& rule : next)
      if (core::actions_contain_category(rule.actions, id) && !(rules_changed && kept_rule_id && rule.id == *kept_rule_id))
        others.push_back(rule);

    if (rules_changed)
      if (auto r = from_store(store::replace_mail_rules(db, next)); !r) return r;
    if (auto r = from_store(store::edit_category(db, core::Category{id, name, name, symbol, definition, false})); !r)
      return r;
    // Comes after the rules and the category are stored. A new category skips this step, because
    // `existing` is empty.
    if (existing && (rules_changed || definition_changed))
      if (auto r = from_store(store::recategorize_messages(db, id, others)); !r) return r;
    // Read after edit_category, so the answer reflects what this save has written. These
    // categories are passed on with no rule list at all, unlike the one above.
    auto starting = from_store(db.read([](Connection& c) { return store::categories_starting_over(c); }));
    if (!starting) return std::unexpected(std::move(starting.error()));
    for (const auto& category : *starting)
      if (auto r = from_store(store::recategorize_messages(db, category, std::nullopt)); !r) return r;
    saved_id = id;
    return {};
  });
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  // The view is built again from the store so that it carries the unread count and sorting state.
  // The lock is released by now, so the category may have been deleted meanwhile, which ends in
  // the "gone" answer.
  co_return co_await in_store([&]() -> Answer<records::CategoryView> {
    announce_hygiene_change(*core);
    auto views = category_views(db);
    if (!views) return std::unexpected(std::move(views.error()));
    for (auto& view : *views)
      if (view.id == saved_id) return std::move(view);
    return std::unexpected(ApiError::plain(std::string(gone_text)));
  });
}

HandlerResult<void> handle_categories_delete(std::shared_ptr<ApiCore> core, records::IdArgs args) {
  auto opened = require_opened(*core);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  store::Store& db = *(*opened)->store;
  auto deleted = co_await in_store([&]() -> Answer<void> {
    std::lock_guard rules_held(core->rule_list_mu);
    auto rules = from_store(store::load_mail_rules(db));
    if (!rules) return std::unexpected(std::move(rules.error()));
    std::vector<core::MailRule> next;
    // Works on a copy of each rule and takes out just the actions for this category. When A is
    // deleted, a rule filing into A and B stays with B, while one filing into A alone is dropped.
    for (auto rule : *rules) {
      std::erase_if(rule.actions, [&](const core::StoredAction& a) {
        return a.kind == core::StoredAction::Kind::category && a.target == args.id;
      });
      if (!rule.actions.empty()) next.push_back(std::move(rule));
    }
    // Rules are replaced before the category is deleted, so a failure between the two can't leave
    // a rule pointing at a category that is gone.
    if (auto r = from_store(store::replace_mail_rules(db, next)); !r) return r;
    // An id that can't stand in a message's list names no category there: taking ",x," out of
    // the lists would take other categories with it.
    if (!store::is_listable_category_id(args.id)) return {};
    return from_store(store::delete_category(db, args.id));
  });
  if (!deleted) co_return std::unexpected(std::move(deleted.error()));
  co_await in_store([&] { announce_hygiene_change(*core); });
  co_return std::expected<void, ApiError>{};
}

HandlerResult<std::uint32_t> handle_categories_apply_rules(std::shared_ptr<ApiCore> core, records::IdArgs args) {
  auto opened = require_opened(*core);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  store::Store& db = *(*opened)->store;
  auto matched = co_await in_store([&]() -> Answer<std::size_t> {
    auto rules = from_store(store::load_mail_rules(db));
    if (!rules) return std::unexpected(std::move(rules.error()));
    // A set, so that a message matched by several rules counts once: matches of 5 and 4 with 2 in
    // common give 7. Disabled rules are skipped.
    std::set<std::string> ids;
    for (const auto& rule : *rules) {
      if (!rule.isEnabled || !core::actions_contain_category(rule.actions, args.id)) continue;
      auto found = from_store(store::inbox_message_ids_for_rule(db, rule));
      if (!found) return std::unexpected(std::move(found.error()));
      for (auto& id : *found) ids.insert(std::move(id));
    }
    const std::vector<std::string> message_ids(ids.begin(), ids.end());
    // Both changes share one write transaction, so the messages and the cleared flag are stored
    // together. The flag is cleared even if no message matched or the id can't be listed.
    auto written = from_store(db.write([&](Connection& c) -> StoreResult<void> {
      if (store::is_listable_category_id(args.id))
        if (auto r = store::set_message_categories(c, args.id, message_ids); !r) return r;
      return change_stored_category(c, args.id, [](store::StoredCategory& s) { s.unsorted = false; });
    }));
    if (!written) return std::unexpected(std::move(written.error()));
    // The number of distinct messages that matched, including those that were in the category
    // already.
    return ids.size();
  });
  if (!matched) co_return std::unexpected(std::move(matched.error()));
  co_await in_store([&] { announce_hygiene_change(*core); });
  co_return clamp_u32(static_cast<std::int64_t>(*matched));
}

HandlerResult<void> handle_categories_skip_sorting(std::shared_ptr<ApiCore> core, records::IdArgs args) {
  auto opened = require_opened(*core);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  store::Store& db = *(*opened)->store;
  auto written = co_await in_store([&] {
    // Clears the same flag as applying the rules does, but leaves the messages alone. An unknown
    // id changes nothing and still ends in success.
    return from_store(db.write([&](Connection& c) {
      return change_stored_category(c, args.id, [](store::StoredCategory& s) { s.unsorted = false; });
    }));
  });
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_await in_store([&] { announce_hygiene_change(*core); });
  co_return std::expected<void, ApiError>{};
}

// ---- Corrections ----

HandlerResult<void> handle_categories_set(std::shared_ptr<ApiCore> core, records::CategoryThreadsArgs args) {
  auto opened = require_opened(*core);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  store::Store& db = *(*opened)->store;
  const core::Instant now = db.wall_now();
  auto filed = co_await in_store([&]() -> Answer<void> {
    // The user's own addresses are needed for filing, so a failure to read them ends the call
    // before any conversation is touched.
    auto own = from_store(store::read_own_addresses(db));
    if (!own) return std::unexpected(std::move(own.error()));
    return from_store(store::file_threads_in_category(db, args.threadIds, args.categoryId, *own, now));
  });
  if (!filed) co_return std::unexpected(std::move(filed.error()));
  co_await in_store([&] { announce_hygiene_change(*core); });
  co_return std::expected<void, ApiError>{};
}

HandlerResult<records::CategoryRemovalToken> handle_categories_remove(std::shared_ptr<ApiCore> core,
                                                                      records::CategoryThreadsArgs args) {
  auto opened = require_opened(*core);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  store::Store& db = *(*opened)->store;
  const core::Instant now = db.wall_now();
  auto removal = co_await in_store(
      [&] { return from_store(store::take_threads_out_of_category(db, args.threadIds, args.categoryId, now)); });
  if (!removal) co_return std::unexpected(std::move(removal.error()));
  co_await in_store([&] { announce_hygiene_change(*core); });
  // The ids can be moved out of `args` now because the store step that used them by reference has
  // finished. The removal's three lists are what undo needs to reverse it.
  co_return records::CategoryRemovalToken{std::move(args.categoryId), std::move(args.threadIds),
                                          std::move(removal->messageIds), std::move(removal->excludedThreadIds),
                                          std::move(removal->correctionIds)};
}

HandlerResult<void> handle_categories_undo_remove(std::shared_ptr<ApiCore> core, records::CategoryRemovalToken token) {
  auto opened = require_opened(*core);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  store::Store& db = *(*opened)->store;
  // Rebuilds the store's removal record from the token, with the lists in the order
  // CategoryRemoval declares them; the category id travels separately.
  const store::CategoryRemoval removal{token.messageIds, token.excludedThreadIds, token.correctionIds};
  auto undone = co_await in_store(
      [&] { return from_store(store::undo_category_removal(db, token.categoryId, removal)); });
  if (!undone) co_return std::unexpected(std::move(undone.error()));
  co_await in_store([&] { announce_hygiene_change(*core); });
  co_return std::expected<void, ApiError>{};
}

}  // namespace qm::api
