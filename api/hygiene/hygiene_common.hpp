#pragma once
// What the hygiene command handlers share: store results turned into command errors, the
// rule records in both forms, and the announcement that mailbox views must be read again.

#include <expected>
#include <string>
#include <vector>

#include "api/api_core.hpp"
#include "api/api_error.hpp"
#include "api/command_helpers.hpp"
#include "records/shared.hpp"
#include "core/mail_rule.hpp"
#include "store/db/store.hpp"

namespace qm::api {

// A store result as a command's: its error becomes "The mail database couldn't be read: ...".
template <class T>
std::expected<T, ApiError> from_store(store::StoreResult<T>&& result) {
  if (!result) return std::unexpected(store_error_to_api_error(result.error()));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*result);
}

// mailboxChanged for every stored account (in the store's order); nothing when the back end
// isn't ready or the accounts can't be read. Reads the store: call it on the blocking pool.
inline void announce_hygiene_change(ApiCore& core) { announce_mailbox_changed_all(core); }

// A stored rule as the interface shows it, every field copied.
records::RuleView rule_view(const core::MailRule& rule);
std::vector<records::RuleView> rule_views(const std::vector<core::MailRule>& rules);
// The interface's rule as stored: a blank id becomes a new one, an empty account id every
// account; names and values are kept as given.
core::MailRule mail_rule_from_view(const records::RuleView& view);

}  // namespace qm::api
