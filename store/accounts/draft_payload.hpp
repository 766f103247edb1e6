#pragma once
// Rewriting a stored draft's payload in place (store/accounts/draft_store.cpp).

#include <string_view>

#include "store/db/store.hpp"

namespace qm::store {

// Replaces the stored payload of draft `id` by `payload` (a serialised record) and keeps the
// server copy's folder and UIDVALIDITY, which the record has no fields for: without them the
// copy could no longer be removed once the draft is sent or discarded.
StoreResult<void> replace_draft_payload(Connection& c, std::string_view id, std::string_view payload);

}  // namespace qm::store
