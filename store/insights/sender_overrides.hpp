#pragma once
// Filing all mail of one sender: every stored message of the address gets a built-in
// category (marked as the user's decision) and gains or loses one user category, and the
// address's override is recorded so that new mail from it is filed the same way. The result
// carries what the messages and the override were before, so the change can be undone.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/records/row_records.hpp"
#include "store/db/store.hpp"

namespace qm::store {

// One message of the sender as it was before the change.
using SenderCategoryRow = SenderMessageRow;

struct SenderCategoryChange {
  std::string address;                          // lower-cased (full Unicode)
  std::vector<SenderCategoryRow> rows;          // every message of the sender, before the change
  std::optional<std::string> previousOverride;  // the override's category before, if any

  friend bool operator==(const SenderCategoryChange&, const SenderCategoryChange&) = default;
};

// In one write transaction: reads the previous override and every message whose sender
// address, lower-cased (full Unicode, both sides), equals the address (all accounts and
// folders), rewrites each with the category, decisionSource 'correction' and its user
// categories with `user_category_id` added (add) or removed, then records the override.
StoreResult<SenderCategoryChange> set_sender_category(Store& store, std::string_view address,
                                                      std::string_view category_id,
                                                      std::string_view user_category_id, bool add, core::Instant now);

// Takes one sender's change back in one write transaction: each row's three category fields
// as they were (a null decisionSource stays null), then the override as it was: deleted when
// there was none, else written again with `now`.
StoreResult<void> restore_sender_category(Store& store, std::string_view address,
                                          std::span<const SenderCategoryRow> rows,
                                          const std::optional<std::string>& previous_override, core::Instant now);

}  // namespace qm::store
