#pragma once
// Access of outside assistants: a copy of "assistants.json" as held in memory, the accounts
// assistants may see, the account an assistant names, and the marks of the drafts they write.
//
// The store reads here are synchronous; asynchronous callers run them on the blocking pool.

#include <expected>
#include <optional>
#include <set>
#include <string>

#include "api/api_core.hpp"
#include "records/settings_assistants.hpp"

namespace qm::api::assistants {

// Marks older than this (before the newest mark's savedAt) are dropped when a mark is recorded.
inline constexpr std::int64_t draft_mark_keep_seconds = 90 * 24 * 3600;

inline constexpr std::string_view account_not_available_text =
    "That account isn't available to assistants. list_accounts shows the ones that are.";

// A copy of the whole record, taken under its lock.
records::AssistantsFile assistants_state_snapshot(const ApiCore& core);

// The ids of every stored account that is not excluded. Empty when the back end is not ready
// or the accounts can't be read; never an error.
std::set<std::string> assistant_accounts(ApiCore& core);

// No id: every account assistants may see; a visible id: that one alone; any other id: the
// account_not_available_text.
std::expected<std::set<std::string>, std::string> assistant_account(ApiCore& core,
                                                                    const std::optional<std::string>& account_id);

// Stores `mark` under `draft_id` (replacing one there), drops every mark saved 90 days or more
// before it, and rewrites "assistants.json" under the lock (a failed write is ignored).
void record_draft_mark(ApiCore& core, const std::string& draft_id, records::DraftMark mark);

}  // namespace qm::api::assistants
