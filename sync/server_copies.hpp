#pragma once
// Appending a message to an account's special folder (Sent, Drafts), and removing a draft's
// copies from an account's server. A copy is deleted only where it was
// recorded: in its folder, while that folder's UIDVALIDITY is still the recorded one and the
// message under the UID still carries a Message-ID of this draft; anything else may be an
// unrelated message that now has that number.

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "imap/provider.hpp"
#include "runtime/blocking.hpp"
#include "store/accounts/draft_store.hpp"
#include "store/sync/folder_sync_store.hpp"
#include "sync/worker.hpp"

namespace qm::sync {

// Where an appended message went: the stored folder and, when the server reported the new
// UID, the UID and the folder's UIDVALIDITY (read by selecting the folder after the append).
struct AppendedCopy {
  store::Folder folder;
  std::optional<std::uint32_t> uid;
  std::uint32_t uid_validity = 0;
};

// Appends `message` to the account's first stored folder with `role`, on `provider`
// (connected, and held by the caller for the whole call). When the account has no stored
// folders they are listed and stored first; when none has the role, "Drafts" (for drafts) or
// "Sent" is created and the folders are listed and stored again. A folder the server says is
// missing (TRYCREATE: another client deleted it), or one a LIST no longer shows after the server
// refused the APPEND otherwise, is created again and the message appended once more. When the
// server doesn't report the new UID (no UIDPLUS) and `message_id` is given, the copy is looked
// up by that Message-ID (the highest UID that carries it), once more after selecting the folder
// anew when the first look finds nothing; `uid` stays empty when neither finds it. Answers why
// it failed, as a sentence; the caller then gives up the connection.
asio::awaitable<std::expected<AppendedCopy, std::string>> append_to_special_folder(
    imap::ImapProvider& provider, store::FolderSyncStore& folders, runtime::BlockingPool& pool,
    const std::string& account_id, std::string message, store::FolderRole role, bool seen, bool draft,
    std::optional<std::string> message_id = std::nullopt);

// Whether the account's first stored folder with `role` holds a message whose Message-ID is
// `message_id`, on `provider` (connected, and held by the caller for the whole call); false when
// the account has no such folder stored. Answers why it couldn't tell, as a sentence.
asio::awaitable<std::expected<bool, std::string>> special_folder_holds(imap::ImapProvider& provider,
                                                                      store::FolderSyncStore& folders,
                                                                      runtime::BlockingPool& pool,
                                                                      const std::string& account_id,
                                                                      store::FolderRole role,
                                                                      const std::string& message_id);

// The copies, each once, grouped by account in account order.
std::vector<std::pair<std::string, std::vector<store::ServerDraftCopy>>> copies_by_account(
    std::vector<store::ServerDraftCopy> copies);

// A draft's id and one of its copies.
using DraftCopy = std::pair<std::string, store::ServerDraftCopy>;

// Deletes the copies of `draft_id` among `copies` that belong to `account_id`, on `provider`
// (connected, and held by the caller for the whole call), and drops their stored rows. On a
// server without UIDPLUS a folder is expunged only while nothing else in it is marked
// \Deleted: otherwise its copies stay, those in other folders still go, and the answer is
// MoveUnsafe. `waiting` names the account's copies (of any draft) whose removal an earlier
// attempt left undone: one cut short after its own \Deleted mark left that mark behind, which
// would otherwise pass for another client's; they go with these, each checked as these are.
// Answers how many copies went, or why it failed; the caller then gives up the connection.
asio::awaitable<std::expected<std::size_t, SyncError>> remove_draft_copies(imap::ImapProvider& provider,
                                                                     store::FolderSyncStore& folders,
                                                                     runtime::BlockingPool& pool,
                                                                     const std::string& account_id,
                                                                     const std::string& draft_id,
                                                                     const std::vector<store::ServerDraftCopy>& copies,
                                                                     const std::vector<DraftCopy>& waiting = {});

}  // namespace qm::sync
