/*
 * Stores user categories as JSON payloads and keeps the id lists on messages in step with them. An
 * edit that changes a definition flags the category as starting over; `categories_starting_over`
 * lists the flagged ones, and `recategorize_messages` recomputes the members from the rules and
 * clears the flag. Functions that take a Connection run in the caller's transaction, while those
 * that take a Store open their own. Ids are matched in a list by wrapping both the list and the id
 * in commas, so that one id is never found inside a longer one.
 */
#include "store/insights/categories.hpp"

#include <algorithm>
#include <utility>

#include "core/unicode.hpp"
#include "store/records/mail_rules.hpp"
#include "store/records/message_queries.hpp"
#include "store/db/row_values.hpp"
#include "store/changes/rule_application.hpp"
#include "store/db/statement_steps.hpp"

namespace qm::store {

namespace {

using steps::fail;

// Every stored payload as text, in row order; a payload that is not text fails.
StoreResult<std::vector<std::string>> category_payloads(Connection& c) {
  // Only the column's type is judged here. Whether the text reads as a category is left to the
  // callers, which skip a payload that does not.
  auto st = steps::cached(c, "SELECT payload FROM userCategory");
  if (!st) return std::unexpected(std::move(st.error()));
  return collect_rows(*st, [](const Statement& row) { return read_text(row, 0); });
}

// "bills to pay" equals "  bills to pay \n", and an absent definition equals "   ", so such edits
// do not start a category over.
bool definitions_equal(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return core::trim(a.value_or("")) == core::trim(b.value_or(""));
}

// Membership conditions of a recomputation: A, the message carries the category (?1 is
// "," + id + ","); B, its conversation was not filed into the category by hand (?2 the id),
// a hand filing counting only while the conversation has not been taken out again.
constexpr std::string_view carries_category = "instr(',' || message.userCategoryIDs || ',', ?1) > 0";
// The comparison is by conversation, so one correction on a single message keeps all messages of
// its thread. The columns carry the `message.` prefix because the subquery reads the same table
// again as `filed`.
constexpr std::string_view not_filed_by_hand =
    "message.threadID NOT IN ( SELECT filed.threadID FROM correction JOIN message filed ON filed.id = "
    "correction.messageRowID WHERE correction.field = 'category' AND correction.value = ?2 AND NOT EXISTS (SELECT 1 "
    "FROM categoryExclusion WHERE categoryExclusion.threadID = filed.threadID AND categoryExclusion.categoryID = "
    "?2))";

}  // namespace

CategorySortState category_sort_state(const StoredCategory& category) {
  // Tests presence, not value: a position of 0.0 counts too. It comes first because a positioned
  // category may also be unsorted, and the position wins.
  if (category.sortBefore) return CategorySortState::positioned;
  if (!category.unsorted) return CategorySortState::sorted;
  if (category.definition && !core::trim(*category.definition).empty())
    return CategorySortState::unsorted_with_definition;
  return CategorySortState::unsorted_without_definition;
}

std::string category_payload(const StoredCategory& category) { return core::json::write_json(category); }

// The reason for a failed read is dropped here, so callers can only skip the category or treat it
// as missing.
std::optional<StoredCategory> read_category_payload(std::string_view payload) {
  auto read = core::json::read_json<StoredCategory>(payload);
  if (!read) return std::nullopt;
  return std::move(*read);
}

// The upsert changes the row in place instead of deleting and inserting it again; deleting a
// category's row would take its exclusions with it. The row's id and the id inside the payload
// come from the same record and so agree.
StoreResult<void> save_category(Connection& c, const StoredCategory& category) {
  return steps::run(steps::cached(c,
                                  "INSERT INTO userCategory (id, payload) VALUES (?, ?) ON CONFLICT(id) DO UPDATE SET "
                                  "payload = excluded.payload",
                                  category.id, category_payload(category)));
}

// An error means the database failed. A missing row and an unreadable payload both give nullopt,
// which lets `edit_category` overwrite a damaged row as if it were new.
StoreResult<std::optional<StoredCategory>> load_category(Connection& c, std::string_view id) {
  auto st = steps::cached(c, "SELECT payload FROM userCategory WHERE id = ?", id);
  if (!st) return std::unexpected(std::move(st.error()));
  auto payload = first_row(*st, [](const Statement& row) { return read_text(row, 0); });
  if (!payload) return std::unexpected(std::move(payload.error()));
  if (!*payload) return std::nullopt;
  return read_category_payload(**payload);
}

StoreResult<void> edit_category(Store& store, const CategoryInfo& info) {
  // Reading the old state and saving the new one share a write transaction, so the sorting state
  // carried over is the one being replaced.
  return store.write([&](Connection& c) -> StoreResult<void> {
    StoredCategory next{.id = info.id, .name = info.name, .symbol = info.symbol, .definition = info.definition};
    auto stored = load_category(c, info.id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (!*stored || !definitions_equal((*stored)->definition, info.definition)) {
      // The other sorting fields keep their defaults: no position, a count of 0, not unsorted.
      next.startsOver = true;
    } else {
      next.sortBefore = (*stored)->sortBefore;
      next.sorted = (*stored)->sorted;
      next.unsorted = (*stored)->unsorted;
      // Carried over so that a mere rename does not cancel a recomputation that is still due.
      next.startsOver = (*stored)->startsOver;
    }
    return save_category(c, next);
  });
}

StoreResult<void> delete_category(Store& store, std::string_view id) {
  return store.write([&](Connection& c) -> StoreResult<void> {
    if (auto deleted = steps::run(steps::fresh(c, "DELETE FROM userCategory WHERE id = ?", id)); !deleted)
      return deleted;
    const std::string wrapped = "," + std::string(id) + ",";
    // "a,x,b" becomes ",a,x,b,", then ",a,b," and, once trimmed, "a,b"; a lone "x" ends as the
    // empty string. The WHERE clause leaves messages without the id unwritten.
    return steps::run(steps::fresh(c,
                                   "UPDATE message SET userCategoryIDs = trim(replace(',' || userCategoryIDs || ',', "
                                   "?1, ','), ',') WHERE instr(',' || userCategoryIDs || ',', ?1) > 0",
                                   wrapped));
  });
}

StoreResult<std::vector<CategoryInfo>> list_categories(Store& store) {
  auto payloads = store.read([](Connection& c) { return category_payloads(c); });
  if (!payloads) return std::unexpected(std::move(payloads.error()));
  std::vector<std::pair<std::string, CategoryInfo>> keyed;
  for (const auto& payload : *payloads) {
    auto category = read_category_payload(payload);
    if (!category) continue;
    CategoryInfo info{.id = category->id,
                      .name = category->name,
                      .shortName = category->name,
                      .symbol = category->symbol,
                      .definition = category->definition,
                      .isBuiltIn = false};
    // std::move is only a cast, so info.name is still intact when it is lower-cased, whichever
    // argument is evaluated first.
    keyed.emplace_back(core::to_lower(info.name), std::move(info));
  }
  // Compares the lower-cased names only, so "banana" and "Banana" tie and keep their row order.
  std::ranges::stable_sort(keyed, {}, &std::pair<std::string, CategoryInfo>::first);
  std::vector<CategoryInfo> out;
  out.reserve(keyed.size());
  for (auto& entry : keyed) out.push_back(std::move(entry.second));
  return out;
}

StoreResult<std::map<std::string, CategorySortState>> user_categories(Connection& connection) {
  auto payloads = category_payloads(connection);
  if (!payloads) return std::unexpected(std::move(payloads.error()));
  std::map<std::string, CategorySortState> out;
  // Keyed by the id inside the payload, not by the row's id column; if two payloads held the same
  // id, the later row would win.
  for (const auto& payload : *payloads)
    if (auto category = read_category_payload(payload)) out[category->id] = category_sort_state(*category);
  return out;
}

StoreResult<std::vector<std::string>> categories_starting_over(Connection& c) {
  // SQLite's json_extract gives JSON true as 1. A payload without the key gives NULL, which fails
  // the comparison and leaves the category out.
  auto st = steps::cached(c, "SELECT id FROM userCategory WHERE json_extract(payload, '$.startsOver') = 1");
  if (!st) return std::unexpected(std::move(st.error()));
  return collect_rows(*st, [](const Statement& row) { return read_text(row, 0); });
}

StoreResult<void> set_message_categories(Connection& c, std::string_view category_id,
                                         std::span<const std::string> message_ids) {
  for (const auto& message_id : message_ids) {
    auto st = steps::cached(c, "SELECT userCategoryIDs FROM message WHERE id = ?", message_id);
    if (!st) return std::unexpected(std::move(st.error()));
    auto row = steps::step(*st);
    if (!row) return std::unexpected(std::move(row.error()));
    // An id without a message is passed over, not an error.
    if (!*row) continue;
    auto list = read_text(*st, 0);
    if (!list) return std::unexpected(std::move(list.error()));
    auto ids = split_id_list(*list);
    // A message that already has the category is not rewritten, so its list stays as stored.
    // Otherwise the whole list is written anew from the ordered set: "z,b" plus m becomes "b,m,z".
    if (!ids.insert(std::string(category_id)).second) continue;
    if (auto written = steps::run(
            steps::cached(c, "UPDATE message SET userCategoryIDs = ? WHERE id = ?", join_id_set(ids), message_id));
        !written)
      return written;
  }
  return {};
}

std::vector<std::string> messages_matching_rules(std::span<const Message> messages,
                                                 std::span<const core::MailRule> rules) {
  std::vector<std::string> out;
  for (const auto& m : messages) {
    const core::RuleMessage view = rule_view(m);
    // No rules means no match, so an empty rule list gives an empty result.
    if (std::ranges::any_of(rules, [&](const core::MailRule& rule) { return core::rule_matches(rule, view); }))
      out.push_back(m.id);
  }
  return out;
}

StoreResult<void> recategorize_messages(Store& store, std::string_view category_id,
                                        const std::optional<std::vector<core::MailRule>>& rules) {
  std::vector<core::MailRule> all_rules;
  if (rules) {
    all_rules = *rules;
  } else {
    // Loaded before the write transaction below begins, because the loader takes the store and
    // reads in a transaction of its own.
    auto loaded = load_mail_rules(store);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    all_rules = std::move(*loaded);
  }
  std::vector<core::MailRule> own;
  // May leave nothing, in which case all members but the hand-filed ones lose the category.
  for (const core::MailRule* rule : rules_filing_into_category(all_rules, category_id)) own.push_back(*rule);

  return store.write([&](Connection& c) -> StoreResult<void> {
    // Bound as ?1 in both statements below. ?2 is the category id in the SELECT but the message id
    // in the UPDATE.
    const std::string wrapped = "," + std::string(category_id) + ",";
    // One pass finds the members with what the rules read; each is then taken out by its id
    // (the same expression a single UPDATE over the table would apply, row by row), and those
    // a rule still matches are put back.
    auto members = steps::fresh(c,
                                "SELECT " + rule_candidate_columns() + " FROM message WHERE " +
                                    std::string(carries_category) + " AND " + std::string(not_filed_by_hand),
                                wrapped, category_id);
    if (!members) return std::unexpected(std::move(members.error()));
    auto found = collect_rows(*members, [&](const Statement& row) { return read_rule_candidate(row); });
    if (!found) return std::unexpected(std::move(found.error()));
    // All rows are in memory by now. The SELECT is ended before the updates because they change
    // the very column it filters on.
    members->reset();
    for (const auto& m : *found)
      if (auto taken = steps::run_cached(c,
                                         "UPDATE message SET userCategoryIDs = trim(replace(',' || userCategoryIDs || "
                                         "',', ?1, ','), ',') WHERE id = ?2",
                                         wrapped, m.id);
          !taken)
        return taken;
    // Matches are taken out and put back rather than left alone, since the second write also
    // normalises the list: "b,,c,a" ends as "a,b,c", while a message that no rule matches ends as
    // "b,,a".
    std::vector<std::string> kept;
    for (const auto& m : *found) {
      const core::RuleMessage view = rule_view(m);
      if (std::ranges::any_of(own, [&](const core::MailRule& rule) { return core::rule_matches(rule, view); }))
        kept.push_back(m.id);
    }
    if (auto put = set_message_categories(c, category_id, kept); !put) return put;
    auto category = load_category(c, category_id);
    if (!category) return std::unexpected(std::move(category.error()));
    // Without a readable category there is no sorting state to reset, but the changes to the
    // messages stand.
    if (!*category) return {};
    StoredCategory next = std::move(**category);
    next.sortBefore.reset();
    next.sorted = 0;
    next.unsorted = true;
    // Takes the category off the list of those starting over; `unsorted` now says that existing
    // mail is still to be filed.
    next.startsOver = false;
    return save_category(c, next);
  });
}

}  // namespace qm::store
