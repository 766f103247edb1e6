/*
 * Runs the network jobs that commands start on an account's worker: body and attachment downloads,
 * single-folder checks, server searches, and the replay of queued actions and flag changes. A job
 * finds its worker through the engine or is handed it, locks one of the worker's two mutexes, asks
 * for the session that belongs to that lock, talks to the server, and writes results through
 * in_store. A session may be used or closed only while its lock is held, because jobs share the
 * connection. After most failures the session is closed, so that the next use starts on a fresh
 * connection. Results reach the interface through the store and the optional worker callbacks.
 */
#include "sync/jobs.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "smtp/outgoing_message.hpp"
#include "sync/outbox_sender.hpp"
#include "sync/server_copies.hpp"

namespace qm::sync {
namespace {

// Stored UIDs are signed and wider than the 32-bit UIDs of IMAP. Checking against this bound
// before a cast keeps the value from wrapping: 4294967296 would turn into UID 0.
constexpr std::int64_t max_uid = std::numeric_limits<std::uint32_t>::max();

SyncError failed(std::string text) { return SyncError{imap::ImapError{imap::ImapError::Failed{std::move(text), {}}}}; }

// One attempt on the fetch lock's connection and, after any failure but a sign-in refusal, one
// more on a fresh connection. The caller holds the fetch lock.
template <class T, class Step>
asio::awaitable<SyncResult<T>> with_one_retry(SyncWorker& worker, Step& step) {
  // The step can run twice, so it must be repeatable and must not consume what it captures. It is
  // taken by reference and has to outlive this coroutine, which holds because both callers await
  // it with the step in their own frame.
  for (int attempt = 0;; ++attempt) {
    // Only a placeholder, since the result needs some value before the branches; both of them
    // overwrite it.
    SyncResult<T> result = std::unexpected(failed(""));
    auto connected = co_await worker.session(worker.fetch_lock());
    if (connected)
      result = co_await step(**connected);
    else
      result = std::unexpected(SyncError{std::move(connected.error())});
    if (result || attempt == 1) co_return result;
    // An error without an ImapError, such as a failed store write inside the step, gives null here
    // and is retried like a lost connection.
    const imap::ImapError* e = result.error().imap();
    if (e && std::holds_alternative<imap::ImapError::SignInRefused>(e->value)) co_return result;
    // Without the close, the next session call could hand back the connection that just failed.
    co_await SyncWorker::close_session(worker.fetch_lock());
  }
}

}  // namespace

// Reads the store synchronously, one call per id, so coroutines run it on a blocking pool. An id
// listed twice yields two records. The map orders the accounts by their ids.
std::map<std::string, std::vector<store::SyncMessage>> group_by_account(store::FolderSyncStore& store,
                                                                       const std::vector<std::string>& message_ids) {
  std::map<std::string, std::vector<store::SyncMessage>> out;
  for (const auto& id : message_ids) {
    auto m = store.message_for_sync(id);
    // The outer test is for a failed read, the inner one for an id without a record. The account
    // id is read before push_back moves the record away.
    if (m && *m) out[(*m)->accountID].push_back(std::move(**m));
  }
  return out;
}

// Works account by account on a snapshot of the records, then message by message. The arguments
// are taken by value so that the coroutine's frame owns them across suspensions; the engine is
// only referenced and must outlive the task.
asio::awaitable<void> fetch_body(SyncEngine& engine, std::vector<std::string> message_ids,
                                 std::shared_ptr<const std::atomic<bool>> stop) {
  const auto stopped = [&] { return stop && stop->load(); };
  auto store = engine.core()->store();
  auto& pool = engine.core()->environment().blocking ? *engine.core()->environment().blocking
                                                      : runtime::blocking_pool();
  auto grouped = co_await runtime::run_blocking(pool, [&] { return group_by_account(*store, message_ids); });
  for (auto& [account, messages] : grouped) {
    if (stopped()) break;
    auto handle = engine.worker(account);
    if (!handle) continue;
    auto worker = handle->worker();
    // The records carry folder ids, but the server is asked by folder name. The names are read
    // once per account, and a message whose folder isn't among them is skipped.
    const auto names = co_await folders_by_id(*worker);
    bool stored_any = false;
    for (const auto& m : messages) {
      if (stopped()) break;
      auto name = names.find(m.folderID);
      if (name == names.end()) continue;
      const std::string id = m.id;
      // The snapshot may be old by now: another job, or the same id earlier in the list, may have
      // stored the body. Only a record that says the body is loaded skips the download; a failed
      // read doesn't.
      auto again = co_await worker->in_store([&] { return worker->store().message_for_sync(id); });
      if (again && *again && (*again)->isBodyLoaded) continue;
      if (m.uid < 0 || m.uid > max_uid) continue;
      const auto uid = static_cast<std::uint32_t>(m.uid);
      const std::string folder = name->second;
      // Download, parse and save form one step, so a failed save also counts as a failed attempt
      // and the body is fetched again.
      auto step = [&](imap::ImapProvider& provider) -> asio::awaitable<SyncResult<void>> {
        auto body = co_await provider.fetch_message(uid, folder);
        if (!body) co_return std::unexpected(SyncError{std::move(body.error())});
        auto parsed = mime::to_parsed_body(std::move(*body));
        co_return co_await worker->in_store([&] { return worker->store().save_message_body(id, parsed); });
      };
      // Locked anew for each message and released at the end of the iteration, so that an
      // attachment download waiting on the same worker can get in between two bodies.
      auto guard = co_await worker->fetch_lock().mutex.lock();
      if (stopped()) break;  // the caller gave up while this waited for the worker's other jobs
      auto done = co_await with_one_retry<void>(*worker, step);
      stored_any |= done.has_value();
    }
    // Reported once per account rather than per message, and also when a stop ended the loop after
    // some bodies were stored.
    if (stored_any && worker->callbacks().on_mailbox_changed) worker->callbacks().on_mailbox_changed();
  }
}

// Resolves the message to its folder and that folder's worker, then downloads on the fetch
// connection. Unlike fetch_body it reports each failure to the caller, and the bytes are returned
// without being stored.
asio::awaitable<SyncResult<std::string>> fetch_attachment(SyncEngine& engine, std::string message_id,
                                                          std::string section) {
  auto store = engine.core()->store();
  auto& pool = engine.core()->environment().blocking ? *engine.core()->environment().blocking
                                                      : runtime::blocking_pool();
  auto message = co_await runtime::run_blocking(pool, [&] { return store->message_for_sync(message_id); });
  if (!message) co_return std::unexpected(SyncError::store(std::move(message.error())));
  if (!*message) co_return std::unexpected(failed("This attachment can't be downloaded."));
  auto found = co_await engine.folder_worker((*message)->folderID);
  if (!found) co_return std::unexpected(std::move(found.error()));
  if ((*message)->uid < 0 || (*message)->uid > max_uid)
    co_return std::unexpected(failed("This attachment can't be downloaded."));
  const auto uid = static_cast<std::uint32_t>((*message)->uid);
  const std::string folder = found->folder.name;
  auto worker = found->handle->worker();
  auto step = [&](imap::ImapProvider& provider) -> asio::awaitable<SyncResult<std::string>> {
    auto bytes = co_await provider.fetch_attachment(uid, folder, section);
    if (!bytes) co_return std::unexpected(SyncError{std::move(bytes.error())});
    co_return std::move(*bytes);
  };
  // Held until the retry helper has finished, because both attempts and the close between them use
  // the locked session.
  auto guard = co_await worker->fetch_lock().mutex.lock();
  co_return co_await with_one_retry<std::string>(*worker, step);
}

asio::awaitable<void> folder_check_task(SyncEngine& engine, std::string folder_id) {
  auto found = co_await engine.folder_worker(folder_id);
  if (!found) co_return;
  auto worker = found->handle->worker();
  // Recorded before the first check, so the folder stays among the kept ones even when both checks
  // fail.
  worker->with_status([&](WorkerStatus& s) { s.kept_folders.insert(folder_id); });
  // The lock is taken inside the check, not around both tries, so other jobs can use the main
  // connection during the retry delay. The folder is read again under the lock each time, and one
  // that is gone by then counts as success.
  auto check = [&]() -> asio::awaitable<SyncResult<void>> {
    auto guard = co_await worker->sync_lock().mutex.lock();
    auto folder = co_await worker->in_store([&] { return worker->store().folder(folder_id); });
    if (!folder) co_return std::unexpected(std::move(folder.error()));
    if (!*folder) co_return SyncResult<void>{};
    if (worker->callbacks().on_state) {
      const auto shown = shown_folder_name(**folder);
      worker->callbacks().on_state(WorkerState{WorkerState::Syncing{"Checking " + shown, false}});
    }
    auto connected = co_await worker->session(worker->sync_lock());
    if (!connected) co_return std::unexpected(SyncError{std::move(connected.error())});
    auto synced = co_await worker->sync_folder(**connected, **folder);
    // Drops the connection so that the second check doesn't continue on one whose last exchange
    // failed.
    if (!synced) co_await SyncWorker::close_session(worker->sync_lock());
    co_return synced;
  };
  auto result = co_await check();
  if (!result) {
    // One retry after any error, a refused sign-in included, which differs from with_one_retry.
    co_await runtime::sleep_for(worker->clock(), worker->settings().first_retry_delay);
    result = co_await check();
  }
  if (worker->callbacks().on_state) {
    if (result)
      worker->callbacks().on_state(WorkerState{WorkerState::Idle{}});
    else
      worker->callbacks().on_state(WorkerState{WorkerState::Failed{sync_failure_text(result.error())}});
  }
  if (worker->callbacks().on_mailbox_changed) worker->callbacks().on_mailbox_changed();
}

namespace {

void report_state(SyncWorker& worker, WorkerState state) {
  if (worker.callbacks().on_state) worker.callbacks().on_state(std::move(state));
}

// One search under the sync lock (which the caller holds). Hits not yet stored get their
// headers first, so that every recorded hit names a stored message.
asio::awaitable<SyncResult<std::uint32_t>> search_folders(SyncWorker& worker, const imap::ServerSearch& criteria,
                                                         const std::string& search_text,
                                                         const std::vector<store::FolderRole>& roles,
                                                         std::uint32_t limit) {
  auto& st = worker.store();
  const std::string account = worker.account_id();
  auto folders = co_await worker.in_store([&] { return st.folders(account); });
  if (!folders) co_return std::unexpected(std::move(folders.error()));
  // Keeps only the folders whose role was asked for; with no roles nothing is left and the answer
  // is 0 hits.
  std::erase_if(*folders, [&](const store::Folder& f) { return std::ranges::find(roles, f.role) == roles.end(); });
  auto connected = co_await worker.session(worker.sync_lock());
  if (!connected) co_return std::unexpected(SyncError{std::move(connected.error())});
  imap::ImapProvider& provider = **connected;
  std::uint32_t hits = 0;
  for (const auto& folder : *folders) {
    // UIDs start at 1, so a mark of 0 means no pass has stored mail here yet. The folder gets its
    // normal sync before any search hits are added.
    if (folder.highestUID == 0) {
      auto synced = co_await worker.sync_folder(provider, folder);
      if (!synced) co_return std::unexpected(std::move(synced.error()));
    }
    const auto shown = shown_folder_name(folder);
    report_state(worker, WorkerState{WorkerState::Syncing{"Searching " + shown, true}});
    // Each folder's search gets the whole limit, so with a limit of 50 and three folders the total
    // can reach 150.
    auto found = co_await provider.search(criteria, folder.name, limit);
    if (!found) co_return std::unexpected(SyncError{std::move(found.error())});
    const std::vector<std::uint32_t> uids = std::move(*found);
    auto known = co_await worker.in_store([&] { return st.known_uids(folder.id, uids); });
    if (!known) co_return std::unexpected(std::move(known.error()));
    std::vector<std::uint32_t> missing;
    // Skips stored UIDs and repeats: for hits 5, 7, 7, 9 with 5 stored, the headers of 7 and 9 are
    // fetched.
    for (auto uid : uids)
      if (!known->contains(uid) && std::ranges::find(missing, uid) == missing.end()) missing.push_back(uid);
    if (!missing.empty()) {
      // The header fetch takes no folder name and works on the selected folder, so the selection
      // must come first.
      auto selected = co_await provider.select_folder(folder.name);
      if (!selected) co_return std::unexpected(SyncError{std::move(selected.error())});
      auto headers = co_await provider.fetch_headers_for_uids(missing);
      if (!headers) co_return std::unexpected(SyncError{std::move(headers.error())});
      // The copy from the start of the search may predate the sync above, so the row is read
      // again; the old copy serves only when the row is gone.
      auto again = co_await worker.in_store([&] { return st.folder(folder.id); });
      if (!again) co_return std::unexpected(std::move(again.error()));
      const store::Folder current = *again ? **again : folder;
      // The hits may lie above the folder's highest stored UID; storing them must not move
      // that mark, or the next sync would skip the mail between the old mark and the hit.
      auto saved = co_await worker.in_store([&] { return st.save_searched_headers(current, *headers); });
      if (!saved) co_return std::unexpected(std::move(saved.error()));
    }
    std::vector<std::string> ids;
    ids.reserve(uids.size());
    // Must match the form of the store's message ids: UID 42 in folder "f1" becomes "f1#42". All
    // hits are recorded, not just the newly fetched ones.
    for (auto uid : uids) ids.push_back(fmt::format("{}#{}", folder.id, uid));
    const auto at = worker.wall_now();
    // Written folder by folder, so hits of earlier folders stay recorded when a later folder
    // fails.
    auto recorded = co_await worker.in_store([&] { return st.save_server_search_hits(search_text, ids, at); });
    if (!recorded) co_return std::unexpected(std::move(recorded.error()));
    // Added in 64 bits and then capped: 4294967290 plus 10 hits gives 4294967295, where a 32-bit
    // sum would wrap to 4.
    const std::uint64_t total = std::uint64_t{hits} + uids.size();
    hits = static_cast<std::uint32_t>(std::min<std::uint64_t>(total, max_uid));
  }
  co_return hits;
}

}  // namespace

asio::awaitable<std::optional<std::uint32_t>> server_search_job(SyncWorker& worker, imap::ServerSearch criteria,
                                                                std::string search_text,
                                                                std::vector<store::FolderRole> roles,
                                                                std::uint32_t limit) {
  // One lock covers the search, the close after a failure and the state reports, so no other job's
  // work on this connection falls in between.
  auto guard = co_await worker.sync_lock().mutex.lock();
  auto result = co_await search_folders(worker, criteria, search_text, roles, limit);
  if (!result) {
    co_await SyncWorker::close_session(worker.sync_lock());
    report_state(worker, WorkerState{WorkerState::Failed{sync_failure_text(result.error())}});
    co_return std::nullopt;
  }
  report_state(worker, WorkerState{WorkerState::Idle{}});
  if (worker.callbacks().on_mailbox_changed) worker.callbacks().on_mailbox_changed();
  co_return *result;
}

asio::awaitable<void> run_queued_job(SyncEngine& engine, std::string account_id) {
  auto handle = engine.worker(account_id);
  if (!handle) co_return;
  auto worker = handle->worker();
  {
    auto guard = co_await worker->sync_lock().mutex.lock();
    // Pushes the queued actions first, since that yields the folders to sync. The first error ends
    // the replay and leaves the remaining folders to a later sync.
    auto replay = [&]() -> asio::awaitable<SyncResult<void>> {
      auto connected = co_await worker->session(worker->sync_lock());
      if (!connected) co_return std::unexpected(SyncError{std::move(connected.error())});
      auto touched = co_await worker->push_pending_actions(**connected);
      if (!touched) co_return std::unexpected(std::move(touched.error()));
      for (const auto& folder : *touched) {
        auto synced = co_await worker->sync_folder(**connected, folder);
        if (!synced) co_return synced;
      }
      co_return SyncResult<void>{};
    };
    if (!(co_await replay())) co_await SyncWorker::close_session(worker->sync_lock());
    if (worker->callbacks().on_mailbox_changed) worker->callbacks().on_mailbox_changed();
  }
}

runtime::TaskHandle start_flag_push(std::shared_ptr<SyncEngine> engine, std::set<std::string> accounts) {
  // Fetched in its own statement because the lambda moves the engine pointer away, and the order
  // in which call arguments are evaluated isn't fixed.
  auto executor = engine->core()->executor();
  return runtime::spawn(executor, [engine = std::move(engine), accounts = std::move(accounts)]() {
    return flag_push_task(engine, accounts);
  });
}

asio::awaitable<void> push_flags_job(SyncEngine& engine, std::string account_id) {
  auto handle = engine.worker(account_id);
  if (!handle) co_return;
  auto worker = handle->worker();
  auto guard = co_await worker->sync_lock().mutex.lock();
  auto connected = co_await worker->session(worker->sync_lock());
  // Stays false both when no session could be opened and when the push failed, so either way the
  // session is closed before the lock is released.
  bool ok = false;
  if (connected) ok = (co_await worker->push_flag_changes(**connected)).has_value();
  if (!ok) co_await SyncWorker::close_session(worker->sync_lock());
}

// Holds the shared pointer for the whole run, since push_flags_job takes the engine only by
// reference.
asio::awaitable<void> flag_push_task(std::shared_ptr<SyncEngine> engine, std::set<std::string> accounts) {
  for (const auto& id : accounts) co_await push_flags_job(*engine, id);
}

asio::awaitable<void> apply_rules_task(std::shared_ptr<SyncEngine> engine, std::vector<std::string> account_ids) {
  for (const auto& id : account_ids) {
    // Flags go first because a move gives a message a new UID in its target folder, and a change
    // still pending under the old UID would no longer find it. Each job takes the sync lock
    // itself, so other work may run between the two.
    co_await push_flags_job(*engine, id);
    co_await run_queued_job(*engine, id);
  }
}

}  // namespace qm::sync
