#pragma once
// Removing a draft's copies from an account's server. A copy is deleted only where it was
// recorded: in its folder, while that folder's UIDVALIDITY is still the recorded one and the
// message under the UID still carries a Message-ID of this draft; anything else may be an
// unrelated message that now has that number.

#include <expected>
#include <string>
#include <vector>

#include "imap/provider.hpp"
#include "runtime/blocking.hpp"
#include "store/accounts/draft_store.hpp"
#include "store/sync/folder_sync_store.hpp"

namespace qm::sync {

// Deletes the copies of `draft_id` among `copies` that belong to `account_id`, on `provider`
// (connected, and held by the caller for the whole call), and drops their stored rows.
// Answers why it failed, as a sentence; the caller then gives up the connection.
asio::awaitable<std::expected<void, std::string>> remove_draft_copies(imap::ImapProvider& provider,
                                                                     store::FolderSyncStore& folders,
                                                                     runtime::BlockingPool& pool,
                                                                     const std::string& account_id,
                                                                     const std::string& draft_id,
                                                                     const std::vector<store::ServerDraftCopy>& copies);

}  // namespace qm::sync
