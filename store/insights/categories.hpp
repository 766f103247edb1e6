#pragma once
// User categories: the categories the user makes beside the built-in ones. Each is one
// `userCategory` row holding its record as JSON; a message belongs to the categories whose
// ids its `userCategoryIDs` lists (ids joined by "," in ascending byte order, no blanks, no
// duplicates, no empty parts). Membership comes from mail rules with a category action and
// from the user's own filing; a conversation the user took out of a category
// (`categoryExclusion`) stays out through the schema's trigger.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/hygiene.hpp"
#include "core/json_record.hpp"
#include "core/mail_rule.hpp"
#include "store/records/message.hpp"
#include "store/records/record_text.hpp"
#include "store/db/store.hpp"

namespace qm::store {

// One user category as stored. The last four fields are its sorting state.
struct StoredCategory {
  std::string id;
  std::string name;
  std::string symbol;                     // the icon's name
  std::optional<std::string> definition;  // what belongs in it, in the user's words
  std::optional<double> sortBefore;       // written as null when not finite
  std::int64_t sorted = 0;
  bool unsorted = false;    // members were recomputed; existing mail not yet filed
  bool startsOver = false;  // members are still to be recomputed from its rules

  friend bool operator==(const StoredCategory&, const StoredCategory&) = default;
};

// What the category list shows of a category's sorting.
enum class CategorySortState : std::uint8_t {
  unsorted_without_definition = 0,
  unsorted_with_definition = 1,
  sorted = 2,
  positioned = 4,  // sortBefore is present
};

// The state code of a category: 4 with sortBefore, else 1 when unsorted with a definition
// that is not blank, 0 when unsorted otherwise, 2 when not unsorted.
CategorySortState category_sort_state(const StoredCategory& category);

// The category record the commands work with (for a user category shortName is the name and
// isBuiltIn false).
using CategoryInfo = core::Category;

// The compact payload text, keys in field order ("definition" and "sortBefore" only when
// present).
std::string category_payload(const StoredCategory& category);
// The payload read leniently as to order and unknown keys; nothing when it is not JSON,
// repeats a key, lacks "id", "name" or "symbol", or holds a value of the wrong kind.
std::optional<StoredCategory> read_category_payload(std::string_view payload);

// Inserts or replaces the category's row, in the caller's write transaction.
StoreResult<void> save_category(Connection& c, const StoredCategory& category);
// The stored category, or nothing when there is none or its payload does not read.
StoreResult<std::optional<StoredCategory>> load_category(Connection& c, std::string_view id);

// Saves a category from the editor in a write transaction of its own: name, symbol and
// definition always take the new values. A new category, an unreadable one, or one whose
// definition changed (both trimmed, absent counting as empty) starts over with a fresh
// sorting state; otherwise the stored sorting state is kept.
StoreResult<void> edit_category(Store& store, const CategoryInfo& info);

// Deletes the category's row (its exclusions go with it) and takes its id off every message,
// in one write transaction. An id without a row still leaves every message.
StoreResult<void> delete_category(Store& store, std::string_view id);

// Every readable category as a CategoryInfo, ordered by name lower-cased (full Unicode, byte
// order, stable); unreadable payloads are left out.
StoreResult<std::vector<CategoryInfo>> list_categories(Store& store);

// Ids of the categories whose stored startsOver is true, in row order.
StoreResult<std::vector<std::string>> categories_starting_over(Connection& c);

// Adds the category to each listed message that exists and lacks it, in the caller's write
// transaction (the exclusion trigger may take it off again).
StoreResult<void> set_message_categories(Connection& c, std::string_view category_id,
                                         std::span<const std::string> message_ids);


// The ids of the messages that at least one of the rules matches, in the messages' order.
std::vector<std::string> messages_matching_rules(std::span<const Message> messages,
                                                 std::span<const core::MailRule> rules);

// Recomputes a category's members: the category is taken off every message that carries it
// (except conversations the user filed into it by hand and has not taken out since) and put
// back on those that one of its enabled rules still matches; then its sorting state becomes
// unsorted. Without `rules`, the stored rule list is read first in a read transaction of its
// own. Never adds the category to a message that did not carry it.
StoreResult<void> recategorize_messages(Store& store, std::string_view category_id,
                                        const std::optional<std::vector<core::MailRule>>& rules);


// Every user category's sort state, by id, in the caller's transaction.
StoreResult<std::map<std::string, CategorySortState>> user_categories(Connection& connection);

}  // namespace qm::store

template <>
struct qm::core::json::Record<qm::store::StoredCategory> {
  using R = qm::store::StoredCategory;
  static constexpr std::string_view name = "StoredCategory";
  static constexpr auto fields = std::tuple{field("id", &R::id),
                                            field("name", &R::name),
                                            field("symbol", &R::symbol),
                                            omitted_when_absent("definition", &R::definition),
                                            omitted_when_absent("sortBefore", &R::sortBefore),
                                            defaulted("sorted", &R::sorted),
                                            defaulted("unsorted", &R::unsorted),
                                            defaulted("startsOver", &R::startsOver)};
};
