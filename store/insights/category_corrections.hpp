#pragma once
// The user's corrections of categories, each call one write transaction on the writer:
// conversations filed into a category by hand, conversations taken out of a user category
// (kept out by the schema's exclusion trigger), and the undo of such a removal. Every call
// records 'category' or 'notCategory' rows in `correction` for the conversation's newest
// message.

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.hpp"
#include "store/db/store.hpp"

namespace qm::store {

// True for "primary", "updates" and "promotions", held in a message's `categoryID`.
bool is_builtin_category(std::string_view id);
// An id that can stand in a message's comma-separated `userCategoryIDs`: not empty, no ",".
// Any other id changes no message's user categories.
bool is_listable_category_id(std::string_view id);

// Files each conversation (in order) into the category. Its newest message without a pending
// action decides; a conversation without one is skipped. A built-in category goes into every
// message's `categoryID` (decisionSource 'correction') and the sender's override, except when
// the sender is one of `own_addresses` (lower case): the user's own reply says nothing about
// where the correspondent's mail belongs. A user category first loses the conversation's
// exclusion, then is added to every message. Then one 'category' correction row.
StoreResult<void> file_threads_in_category(Store& store, std::span<const std::string> thread_ids,
                                           std::string_view category_id, const std::set<std::string>& own_addresses,
                                           core::Instant now);

// What a removal changed, for its undo.
struct CategoryRemoval {
  std::vector<std::string> messageIds;         // messages that lost the category, in order
  std::vector<std::string> excludedThreadIds;  // conversations whose exclusion this call made
  std::vector<std::int64_t> correctionIds;     // the 'notCategory' rows inserted

  friend bool operator==(const CategoryRemoval&, const CategoryRemoval&) = default;
};

// Takes the category off every message of each conversation (newest first; the remaining ids
// sorted), excludes the conversation from it and records a 'notCategory' correction for the
// newest message. A conversation without messages is skipped.
StoreResult<CategoryRemoval> take_threads_out_of_category(Store& store, std::span<const std::string> thread_ids,
                                                          std::string_view category_id, core::Instant now);

// Undoes a removal: its exclusions and corrections deleted first (so the trigger lets the
// category back), then the category added back to exactly its messages.
StoreResult<void> undo_category_removal(Store& store, std::string_view category_id, const CategoryRemoval& removal);

}  // namespace qm::store
