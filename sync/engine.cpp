/*
 * Runs one background mail worker per account and turns the states those workers report into the
 * table the interface shows. Starting an account registers a worker whose callbacks feed its
 * states to the core, which stores them under a mutex and sends a notice when the visible table
 * differs from the last one sent. A finished pass may also spawn a retry of Drafts-mirror work,
 * kept in the worker's handle. Stopping goes in a fixed order: unregister, end the tasks, close
 * both sessions, then drop the state.
 */
#include "sync/engine.hpp"

#include "sync/jobs.hpp"

namespace qm::sync {

SyncEngineCore::SyncEngineCore(SyncSettings settings, std::shared_ptr<store::FolderSyncStore> store,
                               std::shared_ptr<const imap::ImapProviderFactory> factory, SyncNotice notice,
                               asio::any_io_executor executor, WorkerEnvironment environment)
    : settings_(std::move(settings)),
      store_(std::move(store)),
      factory_(std::move(factory)),
      notice_(std::move(notice)),
      executor_(std::move(executor)),
      env_(std::move(environment)) {
  // Workers are built from environment(), so an executor left unset there falls back to the core's
  // own.
  if (!env_.executor) env_.executor = executor_;
}

// The caller must hold mu_; locking it again here would deadlock. A state that matches no branch,
// or a check too short to show, comes out as idle with empty text.
SyncStateTable SyncEngineCore::publish_locked(runtime::Instant now) const {
  SyncStateTable out;
  for (const auto& [account, state] : states_) {
    SyncState shown;
    if (const auto* syncing = std::get_if<WorkerState::Syncing>(&state.value)) {
      // A short background check never shows; one the user asked for, or one still running
      // after the display delay, does.
      auto since = syncing_since_.find(account);
      // The comparison with now keeps a start time ahead of the clock from counting as long. With
      // a delay of 3 s, a pass begun at 10 s shows from 13 s on, the moment the delayed
      // announcement wakes.
      const bool long_enough = since != syncing_since_.end() && now >= since->second &&
                               now - since->second >= settings_.syncing_display_delay;
      if (syncing->show_at_once || long_enough) shown = {SyncState::Kind::syncing, syncing->step};
    } else if (const auto* failed = std::get_if<WorkerState::Failed>(&state.value)) {
      shown = {SyncState::Kind::failed, failed->message};
    } else if (const auto* sign_in = std::get_if<WorkerState::NeedsSignIn>(&state.value)) {
      shown = {SyncState::Kind::needsSignIn, sign_in->message};
    }
    out.emplace(account, std::move(shown));
  }
  return out;
}

// Leaves last_published_ alone, so reading the table never swallows a later announcement.
SyncStateTable SyncEngineCore::account_states() {
  std::lock_guard lock(mu_);
  return publish_locked(env_.clock->now());
}

void SyncEngineCore::announce() {
  SyncStateTable table;
  {
    std::lock_guard lock(mu_);
    table = publish_locked(env_.clock->now());
    // Nothing has been published before the first call, so that one goes out even with an empty
    // table.
    if (last_published_ && *last_published_ == table) return;
    last_published_ = table;
  }
  // Sent after the lock is released, so the receiver may call account_states() without
  // deadlocking.
  if (notice_) notice_(SyncEvent{SyncEvent::AccountStates{std::move(table)}});
}

void SyncEngineCore::set_state_observer(StateObserver observer) {
  std::lock_guard lock(mu_);
  observer_ = std::move(observer);
}

void SyncEngineCore::set_account_state(const std::string& account_id, WorkerState state) {
  bool delayed = false;
  StateObserver observer;
  {
    std::lock_guard lock(mu_);
    // Copied under the lock and called outside it, so an observer may call back into the core.
    observer = observer_;
    const auto* syncing = std::get_if<WorkerState::Syncing>(&state.value);
    // The start time belongs to the whole pass: Syncing at 10 s and a new step at 12 s keep 10 s,
    // and any other state clears it. Resetting it at each step could hide a long pass for good.
    if (!syncing) {
      syncing_since_.erase(account_id);
    } else if (!syncing_since_.contains(account_id)) {
      syncing_since_.emplace(account_id, env_.clock->now());
      delayed = !syncing->show_at_once;
    }
    states_[account_id] = state;
  }
  if (observer) observer(account_id, state);
  if (delayed) {
    // Announces again once the display delay has passed, so that a pass still running then
    // shows even when it reports no further step.
    auto self = shared_from_this();
    // Holding self keeps the core alive until the timer fires, and requires that a shared_ptr owns
    // the core.
    runtime::spawn(executor_, [self]() -> asio::awaitable<void> {
      co_await runtime::sleep_for(*self->env_.clock, self->settings_.syncing_display_delay);
      // If the pass has ended meanwhile, the table is usually unchanged and nothing is sent; a
      // newer pass has its own later start time, so this wake-up can't show it early.
      self->announce();
    });
  }
  announce();
}

void SyncEngineCore::forget_account(const std::string& account_id) {
  {
    std::lock_guard lock(mu_);
    states_.erase(account_id);
    syncing_since_.erase(account_id);
  }
  announce();
}

// Only cancels and doesn't wait, unlike stop_account, which empties these slots first and joins
// each task.
SyncWorkerHandle::~SyncWorkerHandle() {
  if (auto task = take_task()) task->cancel();
  if (auto watcher = worker_->take_watcher()) watcher->cancel();
  if (auto retry = take_retry()) retry->cancel();
}

// The check and the store share one lock, so two callers can't both start a retry. `start` runs
// under that lock and must not call back into this handle's task methods.
bool SyncWorkerHandle::start_retry(const std::function<runtime::TaskHandle()>& start) {
  std::lock_guard lock(task_mu_);
  if (retry_ && !retry_->finished()) return false;
  retry_ = start();
  return true;
}

std::optional<runtime::TaskHandle> SyncWorkerHandle::take_retry() {
  std::lock_guard lock(task_mu_);
  // Emptying the slot hands the task to one caller; a second call gets nullopt.
  return std::exchange(retry_, std::nullopt);
}

void SyncWorkerHandle::set_task(runtime::TaskHandle task) {
  std::lock_guard lock(task_mu_);
  task_ = std::move(task);
}

std::optional<runtime::TaskHandle> SyncWorkerHandle::take_task() {
  std::lock_guard lock(task_mu_);
  return std::exchange(task_, std::nullopt);
}

// A claim id of 0 is stored as 1, so claim_id() never returns 0.
SyncEngine::SyncEngine(std::shared_ptr<SyncEngineCore> core, std::shared_ptr<store::OutboxStore> outbox_store,
                       std::shared_ptr<const store::SmtpSenderFactory> sender_factory, std::uint32_t claim_id)
    : core_(std::move(core)),
      outbox_store_(std::move(outbox_store)),
      sender_factory_(std::move(sender_factory)),
      claim_id_(claim_id == 0 ? 1 : claim_id) {}

void SyncEngine::start_account(const store::AccountConnection& account,
                               std::optional<imap::MailCredential> credential) {
  {
    std::lock_guard lock(workers_mu_);
    // An early exit only: the lock is released before the worker is built, so two starts may both
    // get past it. The exchange at the end settles that.
    if (workers_.contains(account.id)) return;
  }
  if (!credential) {
    // No worker is registered here, so a later call with a credential can still start one.
    core_->set_account_state(account.id, WorkerState{WorkerState::NeedsSignIn{
                                             "There's no saved password for this account. Sign in again."}});
    return;
  }
  // The callbacks hold what they call, never the engine.
  std::weak_ptr<SyncEngineCore> weak_core = core_;
  WorkerCallbacks callbacks;
  callbacks.on_state = [weak_core, id = account.id](WorkerState state) {
    if (auto core = weak_core.lock()) core->set_account_state(id, std::move(state));
  };
  callbacks.on_new_mail = [notice = core_->notice(), id = account.id](std::vector<std::string> ids) {
    if (notice) notice(SyncEvent{SyncEvent::NewMail{id, std::move(ids)}});
  };
  callbacks.on_mailbox_changed = [notice = core_->notice(), id = account.id]() {
    if (notice) notice(SyncEvent{SyncEvent::MailboxChanged{id}});
  };
  // Draft copies that couldn't go up or be removed are tried again once a pass went through; after
  // the first, so are those an earlier run kept in the store for removal.
  callbacks.on_synced = [weak_engine = weak_from_this(), id = account.id]() {
    auto engine = weak_engine.lock();
    if (!engine) return;
    auto handle = engine->worker(id);
    // Held uploads count only while drafts_unmirrored is false; with it true and nothing else due,
    // no retry starts. Removals not yet loaded are reason enough alone.
    if (!handle || !handle->worker()->with_status([](WorkerStatus& s) {
          return !s.draft_uploads_due.empty() || !s.draft_removals_due.empty() || !s.draft_removals_loaded ||
                 (!s.draft_uploads_held.empty() && !s.drafts_unmirrored);
        }))
      return;
    auto executor = engine->core()->executor();
    handle->start_retry([&] {
      // The task outlives this callback, so it copies the engine and id; the outer lambda may
      // capture by reference because start_retry calls it at once.
      return runtime::spawn(executor, [engine, id]() { return retry_draft_mirror(engine, id); });
    });
  };
  auto worker = std::make_shared<SyncWorker>(account, core_->settings(), std::move(credential), core_->store(),
                                             core_->factory(), std::move(callbacks), core_->environment());
  auto handle = std::make_shared<SyncWorkerHandle>(worker);
  // The task holds the worker, not the handle; otherwise the handle could never be destroyed, and
  // so cancel it, while the task runs.
  handle->set_task(runtime::spawn(core_->executor(), [worker]() { return SyncWorker::run(worker); }));
  std::shared_ptr<SyncWorkerHandle> replaced;
  {
    std::lock_guard lock(workers_mu_);
    auto& slot = workers_[account.id];
    // The later start wins. `replaced` lives outside this block, so the old handle is released
    // after workers_mu_ is unlocked.
    replaced = std::exchange(slot, handle);
  }
  // A concurrent start lost the race: its handle goes (and with it its tasks).
}

asio::awaitable<void> SyncEngine::stop_account(std::string account_id) {
  std::shared_ptr<SyncWorkerHandle> handle;
  {
    std::lock_guard lock(workers_mu_);
    if (auto it = workers_.find(account_id); it != workers_.end()) {
      handle = std::move(it->second);
      // Unregistered before any waiting, so worker() stops handing it out while its tasks wind
      // down.
      workers_.erase(it);
    }
  }
  if (handle) {
    auto& worker = *handle->worker();
    // The worker's task first: until it has ended it may still start a watcher or a retry of
    // Drafts-mirror work. Then the watcher, whose slot is closed once taken, and the retry.
    // Each ends at its next wait; once all have, nothing of this worker runs any more.
    if (auto task = handle->take_task()) {
      task->cancel();
      co_await task->join();
    }
    if (auto watcher = worker.take_watcher()) {
      watcher->cancel();
      co_await watcher->join();
    }
    if (auto retry = handle->take_retry()) {
      retry->cancel();
      co_await retry->join();
    }
    // A job holding a lock keeps it until it is done; the logout waits for it.
    for (auto* slot : {&worker.sync_lock(), &worker.fetch_lock()}) {
      // The guard is held while the session closes, so no job can use it midway, and is released
      // before the next slot is locked.
      auto guard = co_await slot->mutex.lock();
      co_await SyncWorker::close_session(*slot);
    }
    handle.reset();
  }
  // Comes last because a state reported by a worker still winding down would put the account back
  // in the table.
  core_->forget_account(account_id);
}

std::shared_ptr<SyncWorkerHandle> SyncEngine::worker(const std::string& account_id) {
  std::lock_guard lock(workers_mu_);
  auto it = workers_.find(account_id);
  return it == workers_.end() ? nullptr : it->second;
}

asio::awaitable<SyncResult<FolderWorker>> SyncEngine::folder_worker(std::string folder_id) {
  auto store = core_->store();
  auto& pool = core_->environment().blocking ? *core_->environment().blocking : runtime::blocking_pool();
  // The lambda may refer to locals because the coroutine's frame stays alive while it waits for
  // the pool.
  auto folder = co_await runtime::run_blocking(pool, [&] { return store->folder(folder_id); });
  // A failed read is reported as a store error; an unknown folder and an account without a worker
  // both give not_connected.
  if (!folder) co_return std::unexpected(SyncError::store(std::move(folder.error())));
  const imap::ImapError not_connected{
      imap::ImapError::Failed{"This account isn't connected. Sign in again first.", std::nullopt}};
  if (!*folder) co_return std::unexpected(SyncError{not_connected});
  auto handle = worker((*folder)->accountID);
  if (!handle) co_return std::unexpected(SyncError{not_connected});
  co_return FolderWorker{std::move(**folder), std::move(handle)};
}

}  // namespace qm::sync
