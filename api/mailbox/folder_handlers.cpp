/*
 * Counts, empties and refreshes mail folders by combining store reads with jobs on the account's
 * sync worker. The jobs that wait for the server (emptying, loading older mail) take the worker's
 * `sync_lock` first, and the helpers in the unnamed namespace rely on their caller holding it.
 * Those helpers hand failures back as values, and the handler then closes the session while it
 * still has the lock. The refresh and folder-check handlers start work and return without waiting
 * for its result.
 */
#include "api/mailbox/folder_handlers.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "api/command_helpers.hpp"
#include "api/password_workers.hpp"
#include "api/view_helpers.hpp"
#include "api/mailbox/view_rows.hpp"
#include "store/accounts/account_store.hpp"
#include "store/mail/folder_queries.hpp"
#include "sync/jobs.hpp"

namespace qm::api {

namespace {

using sync::SyncError;
using sync::SyncResult;
using sync::SyncWorker;
using sync::WorkerState;

// The callback may be unset, so it is tested before the call; a worker nobody listens to runs on
// silently. The same holds for the mailbox callback below.
void report_state(SyncWorker& worker, WorkerState state) {
  if (worker.callbacks().on_state) worker.callbacks().on_state(std::move(state));
}
void report_mailbox_changed(SyncWorker& worker) {
  if (worker.callbacks().on_mailbox_changed) worker.callbacks().on_mailbox_changed();
}

// Dresses a local refusal as an IMAP failure, so that it travels the same `SyncError` path as a
// server's answer and reaches the user through `sync_failure_text`.
SyncError refused(std::string text) {
  return SyncError{imap::ImapError{imap::ImapError::Failed{std::move(text), std::nullopt}}};
}

// A refusal that says nothing about the connection: the session stays.
struct EmptyOutcome {
  // On success, the UIDs handed to the server for deletion, counted. `keep_session` matters only
  // beside an error, and its default of false means that a failure path that doesn't mention it
  // gets the session closed.
  SyncResult<std::uint32_t> result;
  bool keep_session = false;
};

// Steps under the job lock of "folder.empty"; the store is touched only after the server
// deleted.
asio::awaitable<EmptyOutcome> empty_on_server(SyncWorker& worker, const store::Folder& folder, std::uint32_t highest,
                                              std::uint32_t stored_validity) {
  // The lock is passed in, not taken: `handle_folder_empty` already holds its mutex here, and
  // taking it again would wait on itself.
  auto connected = co_await worker.session(worker.sync_lock());
  if (!connected) co_return EmptyOutcome{std::unexpected(SyncError{std::move(connected.error())})};
  imap::ImapProvider& provider = **connected;
  auto selected = co_await provider.select_folder(folder.name);
  if (!selected) co_return EmptyOutcome{std::unexpected(SyncError{std::move(selected.error())})};
  // Stored UIDs name messages only within the UIDVALIDITY they were stored under: after the
  // server renumbered the folder, 1 to highest would name mail the user has never seen here.
  if (stored_validity == 0 || selected->uid_validity != stored_validity)
    co_return EmptyOutcome{std::unexpected(refused(std::string(folder_changed_text))), true};
  const std::string folder_id = folder.id;
  auto pending = co_await worker.in_store([&] { return worker.store().uids_with_pending_actions(folder_id); });
  if (!pending) co_return EmptyOutcome{std::unexpected(std::move(pending.error()))};
  // The range ends at the highest UID stored here, so mail that reached the server since the last
  // sync, which gets a higher UID, is not deleted unseen.
  auto on_server = co_await provider.fetch_flags_in_range(imap::UidRange{1, highest});
  if (!on_server) co_return EmptyOutcome{std::unexpected(SyncError{std::move(on_server.error())})};
  std::vector<std::uint32_t> doomed;
  // With `highest` 40, server UIDs 12, 38 and 40, and a pending action on 38, `doomed` becomes 12
  // and 40. The message with UID 38 is left for its own queued action.
  for (const auto& [uid, flags] : *on_server)
    if (uid >= 1 && uid <= highest && !pending->contains(uid)) doomed.push_back(uid);
  std::ranges::sort(doomed);
  auto deleted = co_await provider.delete_messages(doomed, folder.name);
  if (!deleted) co_return EmptyOutcome{std::unexpected(SyncError{std::move(deleted.error())})};
  worker.note_server_write();
  // Runs after the server confirmed the deletion. In the other order a failed deletion would leave
  // mail on the server that is already gone from the store.
  auto local = co_await worker.in_store([&] { return worker.store().delete_local_up_to_uid(folder_id, highest); });
  if (!local) co_return EmptyOutcome{std::unexpected(std::move(local.error()))};
  co_return EmptyOutcome{count_to_u32(doomed.size())};
}

// One folder of "sync.loadOlder" under its worker's job lock: the headers fetched.
asio::awaitable<SyncResult<std::uint32_t>> load_older_in(SyncWorker& worker, const std::string& folder_id) {
  auto& st = worker.store();
  auto folder = co_await worker.in_store([&] { return st.folder(folder_id); });
  if (!folder) co_return std::unexpected(std::move(folder.error()));
  // An unknown folder and one with nothing older on the server both count 0 here, before any
  // connection is made or any state is reported.
  if (!*folder || !(*folder)->olderOnServer) co_return 0u;
  std::uint32_t mark = 0;
  // A mark left by an earlier batch takes precedence. Without one, the first of the stored UID
  // bounds is the starting point: bounds of 500 and 900 ask for headers below 500.
  if ((*folder)->backfillBelowUID) {
    mark = *(*folder)->backfillBelowUID;
  } else {
    auto bounds = co_await worker.in_store([&] { return st.uid_bounds(folder_id); });
    if (!bounds) co_return std::unexpected(std::move(bounds.error()));
    if (!*bounds) {
      // Nothing stored from the server: nothing older can be asked for.
      auto none = co_await worker.in_store(
          [&] { return st.lower_backfill_mark(folder_id, std::span<const mime::MessageHeader>{}, 1); });
      if (!none) co_return std::unexpected(std::move(none.error()));
      co_return 0u;
    }
    mark = (*bounds)->first;
  }
  const auto shown = folder_display_name(**folder);
  // Reported just before connecting. The matching idle state is set at the successful end of this
  // function; after an error the caller reports the failed state instead, so an early return must
  // not leave out its error.
  report_state(worker, WorkerState{WorkerState::Syncing{"Downloading older mail in " + shown, false}});
  auto connected = co_await worker.session(worker.sync_lock());
  if (!connected) co_return std::unexpected(SyncError{std::move(connected.error())});
  auto selected = co_await (*connected)->select_folder((*folder)->name);
  if (!selected) co_return std::unexpected(SyncError{std::move(selected.error())});
  const std::uint32_t batch = worker.settings().older_mail_batch;
  auto headers = co_await (*connected)->fetch_headers_below(mark, batch);
  if (!headers) co_return std::unexpected(SyncError{std::move(headers.error())});
  const store::Folder current = **folder;
  // Headers are saved before the mark is lowered. If saving fails, the mark stays where it was and
  // the next call asks for the same range; lowering it first would skip those messages.
  auto saved = co_await worker.in_store([&] { return st.save_fetched_headers(current, *headers); });
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  auto lowered = co_await worker.in_store([&] { return st.lower_backfill_mark(folder_id, *headers, batch); });
  if (!lowered) co_return std::unexpected(std::move(lowered.error()));
  report_state(worker, WorkerState{WorkerState::Idle{}});
  co_return count_to_u32(headers->size());
}

// The task owns its share of the engine while the check runs.
asio::awaitable<void> folder_check(std::shared_ptr<sync::SyncEngine> engine, std::string folder_id) {
  // `engine` is a by-value parameter and so lives in this coroutine's frame, which keeps the
  // reference passed on valid until the check ends.
  co_await sync::folder_check_task(*engine, std::move(folder_id));
}

}  // namespace

HandlerResult<std::uint32_t> handle_folder_count(std::shared_ptr<ApiCore> core, records::IdArgs args) {
  auto opened = require_opened(*core);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto count = co_await in_store([&] { return store::folder_message_count(*(*opened)->store, args.id); });
  if (!count) co_return std::unexpected(store_error_to_api_error(count.error()));
  // A negative count is turned into 0 before the cast; cast as it is, -1 would become the largest
  // 64-bit number.
  co_return count_to_u32(*count < 0 ? 0 : static_cast<std::uint64_t>(*count));
}

HandlerResult<std::uint32_t> handle_folder_empty(std::shared_ptr<ApiCore> core, records::IdArgs args) {
  auto opened = require_opened(*core);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto stored = co_await in_store([&] { return store::folder(*(*opened)->store, args.id); });
  if (!stored) co_return std::unexpected(store_error_to_api_error(stored.error()));
  if (!*stored) co_return std::unexpected(ApiError::plain("This folder isn't here any more."));
  // Both values come from the same stored row and belong together: `empty_on_server` uses
  // `highest` only once the server has confirmed `validity`.
  const std::uint32_t highest = (*stored)->highestUID;
  const std::uint32_t validity = (*stored)->uidValidity;

  auto found = co_await (*opened)->engine->folder_worker(args.id);
  if (!found) co_return std::unexpected(ApiError::plain(sync::sync_failure_text(found.error())));
  if (found->folder.role != store::FolderRole::trash && found->folder.role != store::FolderRole::junk)
    co_return std::unexpected(ApiError::plain("Only Trash and Junk can be emptied."));

  std::uint32_t count = 0;
  // A highest UID of 0 means there is no range to delete: the server isn't asked, and the answer
  // is 0 after the usual announcement.
  if (highest != 0) {
    auto worker = found->handle->worker();
    SyncResult<std::uint32_t> result = 0u;
    {
      // The guard's scope also covers closing the session and the mailbox report, so no other job
      // under this lock can pick up a session that is about to be closed. It ends before the error
      // is turned into an answer.
      auto guard = co_await worker->sync_lock().mutex.lock();
      auto outcome = co_await empty_on_server(*worker, found->folder, highest, validity);
      if (!outcome.result && !outcome.keep_session) co_await SyncWorker::close_session(worker->sync_lock());
      result = std::move(outcome.result);
      // Sent after failures too, because the server may have deleted the messages before the local
      // step failed.
      report_mailbox_changed(*worker);
    }
    if (!result) co_return std::unexpected(ApiError::plain(sync::sync_failure_text(result.error())));
    count = *result;
  }
  announce_mailbox_changed_all(*core);
  co_return count;
}

HandlerResult<void> handle_sync_refresh(std::shared_ptr<ApiCore> core, records::AccountArgs args) {
  auto opened = require_opened(*core);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  constexpr std::uint32_t all = sync::request_full_pass | sync::request_no_delay | sync::request_show_progress;
  auto& engine = *(*opened)->engine;
  // Accounts whose password a locked keyring kept from being read try again now.
  (void)runtime::spawn(engine.core()->executor(), [core] { return retry_locked_password_workers(core); });
  if (args.accountId) {
    // An account id without a running worker is passed over, and the call still succeeds.
    if (auto handle = engine.worker(*args.accountId)) handle->worker()->request_sync(all);
    co_return std::expected<void, ApiError>{};
  }
  for (const auto& id : account_ids(*core))
    if (auto handle = engine.worker(id)) handle->worker()->request_sync(all);
  co_return std::expected<void, ApiError>{};
}

HandlerResult<void> handle_sync_folder(std::shared_ptr<ApiCore> core, records::IdArgs args) {
  auto opened = require_opened(*core);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto engine = (*opened)->engine;
  // Fetched before the lambda's capture moves `engine` away; after that the local pointer is
  // empty.
  auto executor = engine->core()->executor();
  (void)runtime::spawn(executor, [engine = std::move(engine), id = std::move(args.id)]() {
    return folder_check(engine, id);
  });
  co_return std::expected<void, ApiError>{};
}

HandlerResult<std::uint32_t> handle_sync_load_older(std::shared_ptr<ApiCore> core, records::FoldersArgs args) {
  auto opened = require_opened(*core);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto engine = (*opened)->engine;
  // The stored folders, read once, so that a long list of unknown ids costs no store read each
  // (they would be skipped anyway); when they can't be read, every id is tried.
  std::optional<std::unordered_set<std::string>> known;
  if (auto accounts = co_await in_store([&] { return store::accounts(*(*opened)->store); })) {
    known.emplace();
    for (const auto& account : *accounts) {
      auto folders = co_await in_store([&] { return store::folders(*(*opened)->store, account.id); });
      if (!folders) {
        // A partial set would make folders of the unread accounts look unknown and skip them, so
        // the whole set is dropped and the loop below tries every id.
        known.reset();
        break;
      }
      for (auto& f : *folders) known->insert(std::move(f.id));
    }
  }
  std::uint64_t total = 0;
  for (const auto& id : args.folderIds) {
    if (known && !known->contains(id)) continue;
    auto found = co_await engine->folder_worker(id);
    if (!found) continue;
    auto worker = found->handle->worker();
    // Held for one folder and released at the end of the iteration, so other jobs of the account
    // can run between two folders. A folder id listed twice isn't filtered out and may fetch a
    // second batch.
    auto guard = co_await worker->sync_lock().mutex.lock();
    auto result = co_await load_older_in(*worker, id);
    if (!result) {
      // The session is closed under the lock, then the failure is shown, and the loop goes on: one
      // broken account doesn't stop the folders that follow.
      co_await SyncWorker::close_session(worker->sync_lock());
      report_state(*worker, WorkerState{WorkerState::Failed{sync::sync_failure_text(result.error())}});
      continue;
    }
    report_mailbox_changed(*worker);
    total += *result;
  }
  co_return count_to_u32(total);
}

}  // namespace qm::api
