#pragma once
// Work that commands start on an account's worker between its passes: downloads of bodies and
// attachments (on the second connection, behind the fetch lock, so that the reading view never
// waits for a pass) and the check of one folder (on the main connection, behind the sync lock).

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "store/accounts/draft_store.hpp"
#include "sync/engine.hpp"

namespace qm::sync {

// The stored records of `message_ids` grouped by account, each group in the list's order; ids
// the store doesn't hold (or can't read) are skipped.
std::map<std::string, std::vector<store::SyncMessage>> group_by_account(store::FolderSyncStore& store,
                                                                       const std::vector<std::string>& message_ids);

// Downloads and stores the bodies of those messages that still lack one. Every failure is
// absorbed; callers read the store afterwards. When `stop` is given and set, no further
// message is started; the one being fetched is read to its end, so the connection never holds
// half an answer that the account's next job would take for its own.
asio::awaitable<void> fetch_body(SyncEngine& engine, std::vector<std::string> message_ids,
                                 std::shared_ptr<const std::atomic<bool>> stop = nullptr);
// The decoded bytes of one attachment of a stored message.
asio::awaitable<SyncResult<std::string>> fetch_attachment(SyncEngine& engine, std::string message_id,
                                                          std::string section);
// Checks one folder now and keeps it in step in later full passes; reports through the
// account's state.
asio::awaitable<void> folder_check_task(SyncEngine& engine, std::string folder_id);

// Searches the server in the account's folders of `roles` and records the hits under
// `search_text`; answers the number of hits, or nothing when the search failed (the failure
// shows as the account's state).
asio::awaitable<std::optional<std::uint32_t>> server_search_job(SyncWorker& worker, imap::ServerSearch criteria,
                                                                std::string search_text,
                                                                std::vector<store::FolderRole> roles,
                                                                std::uint32_t limit);
// Replays the account's due queued moves and deletions on the server and checks the folders
// that received messages. Failures are dropped; the mailbox is reported changed either way.
asio::awaitable<void> run_queued_job(SyncEngine& engine, std::string account_id);

// Pushes the account's pending seen and flagged changes on its main connection; nothing without
// a running worker. Failures are dropped (the next pass pushes again).
asio::awaitable<void> push_flags_job(SyncEngine& engine, std::string account_id);
// The flag push of each touched account, one after another in ascending order of their ids.
asio::awaitable<void> flag_push_task(std::shared_ptr<SyncEngine> engine, std::set<std::string> accounts);
// After a rule changed the inbox: for each account in the given order, its flag push, then the
// replay of its due queued actions as `run_queued_job` does.
asio::awaitable<void> apply_rules_task(std::shared_ptr<SyncEngine> engine, std::vector<std::string> account_ids);

// The command side of a seen or flagged change: starts `flag_push_task` for the touched
// accounts on the engine's executor and answers its task at once (the command doesn't wait for
// the server; dropping the handle leaves the task running).
runtime::TaskHandle start_flag_push(std::shared_ptr<SyncEngine> engine, std::set<std::string> accounts);

// Mirrors the draft `draft_id` to its account's Drafts folder while it is being edited: the
// draft's server copy is appended on the account's worker (creating "Drafts" when the account
// has no such folder, or again when another client deleted it), found by its Message-ID when
// the server doesn't report its UID, recorded in the draft, and the copies it replaces are
// removed; when the draft stopped being edited meanwhile, the new copy itself is removed. A
// failed upload shows as the account's state and is tried again after the worker's next pass
// (or with the draft's next save). Once the server can't remove old copies safely the
// account's drafts are no longer mirrored, and each save says so.
asio::awaitable<void> save_draft_to_server_job(std::shared_ptr<SyncEngine> engine, std::string draft_id);

// Removes server copies of the draft `draft_id`, each on its account's worker; an account
// without a running worker is skipped. A copy goes only where it was recorded (its folder,
// that folder's UIDVALIDITY, a Message-ID of this draft), so that a UID that now names another
// message never deletes it. Copies left behind show as the account's state: removed again
// after the next pass when the failure may pass (the connection), otherwise with the server's
// reason; a server that can't remove them without risking other messages stops the account's
// mirror. Each visited account's mailbox is reported changed.
asio::awaitable<void> discard_server_draft_job(SyncEngine& engine, std::string draft_id,
                                               std::vector<store::ServerDraftCopy> copies);

// After a pass of the account's worker: the uploads and removals of draft copies that failed
// for it, tried again (each reports as it did the first time).
asio::awaitable<void> retry_draft_mirror(std::shared_ptr<SyncEngine> engine, std::string account_id);

// The account notices of the Drafts mirror; `folder` is the Drafts folder as shown, `reason`
// the failure's sentence.
std::string draft_upload_failed_text(std::string_view folder, std::string_view reason);
std::string draft_copies_left_text(std::string_view folder, std::size_t copies, std::string_view reason);
std::string drafts_unmirrored_text(std::string_view folder);
// The server took a draft's copy without saying where (no UIDPLUS) and doesn't show it by its
// Message-ID, even after the folder was selected anew: later copies couldn't replace it.
std::string drafts_unfound_text(std::string_view folder);

}  // namespace qm::sync
