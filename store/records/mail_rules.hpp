#pragma once
// The stored list of mail rules: one `mailRule` row per rule, its JSON in `payload`, its
// place in the list in `sortOrder` (0 for the first).

#include <cstddef>
#include <span>
#include <vector>

#include "core/mail_rule.hpp"
#include "store/db/store.hpp"

namespace qm::store {

// The rules in list order ("SELECT payload FROM mailRule ORDER BY sortOrder"), in the
// caller's transaction. A payload that does not read as a rule is left out without a word;
// a payload that is not text at all fails the call.
StoreResult<std::vector<core::MailRule>> read_mail_rules(Connection& connection);

// `read_mail_rules` in a read transaction of its own.
StoreResult<std::vector<core::MailRule>> load_mail_rules(Store& store);

// Replaces the whole list in one write transaction: every row deleted, then each rule
// inserted with its position as `sortOrder`. A stored row whose payload doesn't read as a
// rule is kept as it was, after the new list (unless a new rule took its id); with
// `kept_unreadable`, how many such rows were kept is stored there, so the user can be told.
// Any failure (two rules with one id, for instance) rolls everything back and the old list
// stays.
StoreResult<void> replace_mail_rules(Store& store, std::span<const core::MailRule> rules,
                                     std::size_t* kept_unreadable = nullptr);

}  // namespace qm::store
