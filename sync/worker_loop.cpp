// The worker's task: passes over the account, the waits between them, the retry schedule, and
// the IDLE watcher that asks for a pass when mail arrives.
#include <algorithm>
#include <limits>
#include <random>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "sync/worker.hpp"

namespace qm::sync {
namespace {

// Signed 64-bit although the largest UID fits 32 bits, so that the store's signed UIDs compare
// with it directly and a negative one stays negative.
constexpr std::int64_t max_uid = std::numeric_limits<std::uint32_t>::max();

// `imap()` is null for a store failure, so only a provider error can stop the worker for sign-in;
// a store failure goes through the ordinary retry schedule.
bool is_sign_in_refusal(const SyncError& e) {
  const auto* imap_error = e.imap();
  return imap_error && imap_error->is<imap::ImapError::SignInRefused>();
}


}  // namespace

// The worker is held by reference across the store call, so the caller must keep it alive until
// this ends. A caller can't tell a failed store from an account without folders: both give an
// empty map.
asio::awaitable<std::map<std::string, std::string>> folders_by_id(SyncWorker& worker) {
  std::map<std::string, std::string> out;
  const std::string account = worker.account_id();
  auto folders = co_await worker.in_store([&] { return worker.store().folders(account); });
  if (folders)
    for (const auto& f : *folders) out[f.id] = f.name;
  co_return out;
}

// Example: (b,2), (a,5), (a,5), (a,-1), (a,3) becomes a: 3, 5 and b: 2.
std::vector<std::pair<std::string, std::vector<std::uint32_t>>> group_uids_by_folder(
    std::vector<std::pair<std::string, std::int64_t>> pairs) {
  // Filtered before anything else, so the narrowing cast below can't turn an out-of-range number
  // into another message's UID.
  std::erase_if(pairs, [](const auto& p) { return p.second < 0 || p.second > max_uid; });
  // The sort serves both steps that follow: `unique` removes only neighbouring duplicates, and the
  // loop opens a new group whenever the key differs from the last one.
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  std::vector<std::pair<std::string, std::vector<std::uint32_t>>> out;
  for (const auto& [key, uid] : pairs) {
    if (out.empty() || out.back().first != key) out.push_back({key, {}});
    out.back().second.push_back(static_cast<std::uint32_t>(uid));
  }
  return out;
}

void SyncWorker::report(WorkerState state) const {
  if (callbacks_.on_state) callbacks_.on_state(std::move(state));
}

// The flag is copied out under the status lock and the callback runs after it is released, so a
// callback may use the status itself.
void SyncWorker::report_step(std::string step) {
  const bool at_once = with_status([](WorkerStatus& s) { return s.show_at_once; });
  report(WorkerState{WorkerState::Syncing{std::move(step), at_once}});
}

// Closing the slot and emptying it happen under one lock. `start_watcher_if_needed` checks the
// flag under the same lock, so it either stores its watcher before this takes it or starts none.
std::optional<runtime::TaskHandle> SyncWorker::take_watcher() {
  std::lock_guard lock(watcher_mu_);
  watcher_closed_ = true;
  return std::exchange(watcher_, std::nullopt);
}

// One pass: local changes go to the server, folders are brought up to date, then missing bodies
// and, in a full pass, older mail are downloaded. The first error from a folder step or the store
// ends it, and `run` decides when to try again. Only a body that can't be had is passed over.
asio::awaitable<SyncResult<void>> SyncWorker::pass(SyncRequest flags) {
  auto& st = *store_;
  const std::string account = account_.id;
  // A copy for the whole pass; a folder marked as kept while the pass runs is first seen by the
  // next one.
  auto kept = with_status([](WorkerStatus& s) { return s.kept_folders; });
  auto folders = co_await in_store([&] { return st.folders(account); });
  if (!folders) co_return std::unexpected(std::move(folders.error()));
  std::optional<store::Folder> inbox;
  for (const auto& f : *folders)
    if (f.role == store::FolderRole::inbox) {
      inbox = f;
      break;
    }
  // A light pass syncs the inbox alone, so without a stored inbox the pass has to be full and list
  // the folders first. The dereference of `inbox` in the light branch relies on this.
  const bool full = flags.full_pass || !inbox;
  const bool at_once = !inbox || flags.show_progress || !inbox->lastSyncedAt;
  // Set before the first `report_step`, which reads it. A failed pass leaves it as it is, and the
  // next pass computes it afresh.
  with_status([&](WorkerStatus& s) { s.show_at_once = at_once; });

  {
    // Held over the pushes and all folder steps, because they share one connection and its
    // selected folder.
    auto guard = co_await sync_lock_.mutex.lock();
    report_step("Checking for new mail");
    auto connected = co_await session(sync_lock_);
    if (!connected) co_return std::unexpected(SyncError{std::move(connected.error())});
    auto& provider = **connected;
    // Local changes go out before any folder is compared, so the folder steps below see a server
    // that already has them.
    auto pushed = co_await push_flag_changes(provider);
    if (!pushed) co_return std::unexpected(std::move(pushed.error()));
    auto replayed = co_await push_pending_actions(provider);
    if (!replayed) co_return std::unexpected(std::move(replayed.error()));

    if (!full) {
      auto synced = co_await sync_folder(provider, *inbox);
      if (!synced) co_return std::unexpected(std::move(synced.error()));
    } else {
      auto listed = co_await provider.list_folders();
      if (!listed) co_return std::unexpected(SyncError{std::move(listed.error())});
      std::vector<store::ListedFolder> as_stored;
      bool lists_inbox = false;
      for (const auto& f : *listed) {
        as_stored.push_back({f.name, store_role(f.role), f.display_name});
        lists_inbox |= f.role == imap::FolderRole::inbox;
      }
      // The answer may also hold folders the server no longer lists, which is why each one is
      // checked against the list below.
      auto stored = co_await in_store([&] { return st.upsert_folder(account, as_stored); });
      if (!stored) co_return std::unexpected(std::move(stored.error()));
      std::vector<store::Folder> remaining;
      for (const auto& f : *stored) {
        const bool listed_now = std::any_of(as_stored.begin(), as_stored.end(),
                                            [&](const store::ListedFolder& l) { return l.name == f.name; });
        // A list without an inbox is not trusted to say what is gone.
        if (lists_inbox && !listed_now) {
          const std::string id = f.id;
          auto deleted = co_await in_store([&] { return st.delete_folder(id); });
          if (!deleted) co_return std::unexpected(std::move(deleted.error()));
          // Removed from the shared set and from this pass's copy: the copy still chooses the
          // folders to sync further down, the shared set serves later passes.
          with_status([&](WorkerStatus& s) { s.kept_folders.erase(id); });
          kept.erase(id);
          continue;
        }
        remaining.push_back(f);
      }
      // The first folder of each main role comes first, inbox before sent before drafts, so new
      // mail doesn't wait for the rest. Then come the kept folders not chosen yet. Any other
      // folder, such as a second one with the sent role, is synced only if it is kept.
      std::vector<store::Folder> order;
      for (const auto role : {store::FolderRole::inbox, store::FolderRole::sent, store::FolderRole::drafts})
        for (const auto& f : remaining)
          if (f.role == role) {
            order.push_back(f);
            break;
          }
      for (const auto& f : remaining)
        if (kept.contains(f.id) &&
            std::none_of(order.begin(), order.end(), [&](const store::Folder& o) { return o.id == f.id; }))
          order.push_back(f);
      for (const auto& f : order) {
        auto synced = co_await sync_folder(provider, f);
        if (!synced) co_return std::unexpected(std::move(synced.error()));
      }
    }
  }

  // The lock's block has ended here on purpose: the two downloads take the same lock themselves,
  // for one message or one batch at a time, so other users of the connection get a turn in
  // between.
  auto bodies = co_await download_missing_bodies();
  if (!bodies) co_return std::unexpected(std::move(bodies.error()));
  if (full) {
    auto older = co_await fetch_older_mail();
    if (!older) co_return std::unexpected(std::move(older.error()));
  }
  with_status([](WorkerStatus& s) { s.show_at_once = false; });
  co_return SyncResult<void>{};
}

// Collects messages without a body from two queries, then fetches them one by one. Messages it
// skips or fails to get are left for a later pass's query.
asio::awaitable<SyncResult<void>> SyncWorker::download_missing_bodies() {
  auto& st = *store_;
  const std::string account = account_.id;
  const std::vector<store::FolderRole> both{store::FolderRole::inbox, store::FolderRole::sent};
  const std::uint32_t limit = settings_.bodies_per_pass;
  auto wanted = co_await in_store([&] { return st.messages_needing_bodies(account, both, std::nullopt, limit); });
  if (!wanted) co_return std::unexpected(std::move(wanted.error()));
  const std::vector<store::FolderRole> sent{store::FolderRole::sent};
  // 2,592,000,000 ms are 30 days. Span and fallback are equal, so if the subtraction can't be made
  // the result is the current time.
  const auto month_ago = time_before(wall_now(), Millis{2'592'000'000}, Millis{2'592'000'000});
  // Sent mail has its own limit of 20, so a full first list can't crowd it out. The merged list
  // can therefore be up to 20 longer than `bodies_per_pass`; the check by id keeps a message found
  // by both queries from being fetched twice.
  auto recent_sent = co_await in_store([&] { return st.messages_needing_bodies(account, sent, month_ago, 20); });
  if (!recent_sent) co_return std::unexpected(std::move(recent_sent.error()));
  std::vector<store::SyncMessage> list = std::move(*wanted);
  for (auto& m : *recent_sent)
    if (std::none_of(list.begin(), list.end(), [&](const store::SyncMessage& o) { return o.id == m.id; }))
      list.push_back(std::move(m));
  if (list.empty()) co_return SyncResult<void>{};
  report_step(list.size() == 1 ? std::string("Downloading 1 message")
                               : fmt::format("Downloading {} messages", list.size()));
  const auto names = co_await folders_by_id(*this);
  for (const auto& m : list) {
    auto name = names.find(m.folderID);
    if (name == names.end()) continue;
    const std::string id = m.id;
    // The list may be old by now, since the lock is free between messages and the body may have
    // been loaded meanwhile. Only a body known to be loaded is skipped; a failed lookup still
    // leads to the fetch.
    auto again = co_await in_store([&] { return st.message_for_sync(id); });
    if (again && *again && (*again)->isBodyLoaded) continue;
    if (m.uid < 0 || m.uid > max_uid) continue;
    auto guard = co_await sync_lock_.mutex.lock();
    auto connected = co_await session(sync_lock_);
    // Covers all three steps: connecting, fetching and storing. After a failure the session is
    // closed while the lock is still held, and the next message's `session` call connects again.
    bool failed = !connected;
    if (connected) {
      auto body = co_await (*connected)->fetch_message(static_cast<std::uint32_t>(m.uid), name->second);
      failed = !body;
      if (body) {
        auto parsed = mime::to_parsed_body(std::move(*body));
        auto saved = co_await in_store([&] { return st.save_message_body(id, parsed); });
        failed = !saved;
      }
    }
    // A body that can't be had never fails the pass; the connection starts afresh.
    if (failed) co_await close_session(sync_lock_);
  }
  co_return SyncResult<void>{};
}

// Writes one batch of older mail: the headers, then the folder's lowered mark, each one
// transaction as before. A batch stored without its mark (a failure or a stop in between) is
// fetched again from the old mark; its messages, stored already, are not stored twice.
asio::awaitable<SyncResult<void>> SyncWorker::write_older_batch(std::optional<OlderBatch> batch) {
  // An empty batch counts as written, so the caller can pair a write with every fetch, even the
  // first, when there is nothing to write yet.
  if (!batch) co_return SyncResult<void>{};
  auto& st = *store_;
  auto saved = co_await in_store([&] { return st.save_fetched_headers(batch->folder, batch->headers); });
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  const std::uint32_t asked = settings_.older_mail_batch;
  auto lowered = co_await in_store([&] { return st.lower_backfill_mark(batch->folder.id, batch->headers, asked); });
  if (!lowered) co_return std::unexpected(std::move(lowered.error()));
  if (callbacks_.on_mailbox_changed) callbacks_.on_mailbox_changed();
  co_return SyncResult<void>{};
}

// Fetching a batch (the network) and writing one (the store) take about as long as each other,
// so they overlap: the batch fetched last is written while the next one is fetched, one batch
// deep, with one writer, in order. The next fetch needs only what the unwritten batch will
// leave in the store: its mark exactly (the lowest UID, as lower_backfill_mark sets it) and the
// folder's count at most (count + batch size; a batch may hold messages stored already). Where
// that bound reaches the cap, the write is awaited and the store's own count decides.
asio::awaitable<SyncResult<void>> SyncWorker::fetch_older_mail() {
  using namespace asio::experimental::awaitable_operators;
  auto& st = *store_;
  const std::string account = account_.id;
  auto kept = with_status([](WorkerStatus& s) { return s.kept_folders; });
  auto folders = co_await in_store([&] { return st.folders(account); });
  if (!folders) co_return std::unexpected(std::move(folders.error()));
  // Lives outside the folder loop: the last batch of one folder is written during the first fetch
  // of the next. An early return drops it at no loss, because its folder's mark hasn't been
  // lowered and the batch is fetched again.
  std::optional<OlderBatch> unwritten;
  for (const auto& candidate : *folders) {
    const bool main_role = candidate.role == store::FolderRole::inbox || candidate.role == store::FolderRole::sent;
    if (candidate.historyComplete || (!main_role && !kept.contains(candidate.id))) continue;
    const std::string id = candidate.id;
    struct Foreseen {
      std::uint64_t count_at_most;
      std::uint32_t mark;
    };
    std::optional<Foreseen> foreseen;  // while a batch of this folder is unwritten
    for (;;) {
      // Example with a cap of 500: 480 stored and 50 fetched gives at most 530, so the batch is
      // written first. If 40 of the 50 were stored already, the real count is 490 and fetching
      // goes on.
      if (foreseen && foreseen->count_at_most >= settings_.older_mail_cap) {
        auto written = co_await write_older_batch(std::exchange(unwritten, std::nullopt));
        if (!written) co_return std::unexpected(std::move(written.error()));
        foreseen.reset();
      }
      // Read again each round, as the folder may have been deleted or changed while the last batch
      // was on its way.
      auto reloaded = co_await in_store([&] { return st.folder(id); });
      if (!reloaded) co_return std::unexpected(std::move(reloaded.error()));
      if (!*reloaded) break;
      const store::Folder folder = **reloaded;
      std::uint64_t count = 0;
      std::optional<std::uint32_t> mark;
      // The store doesn't know the unwritten batch yet. Its own mark would be the old one, and the
      // same batch would be fetched twice.
      if (foreseen) {
        count = foreseen->count_at_most;
        mark = foreseen->mark;
      } else {
        auto counted = co_await in_store([&] { return st.message_count(id); });
        if (!counted) co_return std::unexpected(std::move(counted.error()));
        count = *counted;
        mark = folder.backfillBelowUID;
        if (!mark) {
          // No mark yet, so older mail starts below the lowest UID stored. The mark itself is
          // excluded from the fetch: with a lowest UID of 120, the first batch holds 119 and
          // below.
          auto bounds = co_await in_store([&] { return st.uid_bounds(id); });
          if (!bounds) co_return std::unexpected(std::move(bounds.error()));
          if (*bounds)
            mark = (*bounds)->first;
          else if (folder.highestUID != 0)
            // Mail was stored, but none is left and no mark was written (a stop between the
            // first fill and its mark, then the messages went): everything below what was
            // seen is still to be fetched. Taking the folder for complete would hide it.
            mark = folder.highestUID == max_uid ? folder.highestUID : folder.highestUID + 1;
        }
      }
      // A count that reaches the cap here is the store's own, since a foreseen one that high was
      // written and dropped above. The upper bound alone therefore never completes a folder.
      if (count >= settings_.older_mail_cap || !folder.olderOnServer) {
        auto done = co_await in_store([&] { return st.mark_history_complete(id); });
        if (!done) co_return std::unexpected(std::move(done.error()));
        break;
      }
      // Never filled: its first fill decides where older mail starts, so it isn't complete.
      if (!mark) break;
      report_step(fmt::format("Downloading older mail in {} ({})", shown_folder_name(folder), count));
      const std::uint32_t below = *mark;
      // The coroutine uses `folder`, `below` and the closure by reference, so all of them have to
      // outlive the await below; they do, as locals of this round.
      auto fetch = [&]() -> asio::awaitable<SyncResult<std::vector<mime::MessageHeader>>> {
        auto guard = co_await sync_lock_.mutex.lock();
        auto connected = co_await session(sync_lock_);
        if (!connected) co_return std::unexpected(SyncError{std::move(connected.error())});
        // Selected for every batch: the lock was free since the last one, and its other users may
        // have selected another folder or replaced the connection.
        auto selected = co_await (*connected)->select_folder(folder.name);
        if (!selected) co_return std::unexpected(SyncError{std::move(selected.error())});
        auto headers = co_await (*connected)->fetch_headers_below(below, settings_.older_mail_batch);
        if (!headers) co_return std::unexpected(SyncError{std::move(headers.error())});
        // Keeps the mark moving strictly down. A UID at or above `below` would be counted and
        // stored again, and a 0 would become the lowest UID and end the history at once.
        std::erase_if(*headers, [&](const mime::MessageHeader& h) { return h.uid == 0 || h.uid >= below; });
        co_return std::move(*headers);
      };
      // Named: g++ 12 mishandles temporaries with destructors inside co_await.
      auto fetching = fetch();
      auto writing = write_older_batch(std::exchange(unwritten, std::nullopt));
      // Waits for both. Errors come back as values, so a failed fetch doesn't cancel the write
      // running beside it, and its batch is still stored.
      auto [fetched, written] = co_await (std::move(fetching) && std::move(writing));
      if (!written) co_return std::unexpected(std::move(written.error()));
      if (!fetched) co_return std::unexpected(std::move(fetched.error()));
      const std::size_t got = fetched->size();
      // Starts at the old mark, so an empty batch leaves the mark where it was. Otherwise it ends
      // at the batch's smallest UID: from 120, a batch of 70 to 119 gives 70.
      std::uint32_t lowest = below;
      for (const auto& h : *fetched) lowest = std::min(lowest, h.uid);
      foreseen = Foreseen{count + got, lowest};
      unwritten = OlderBatch{folder, std::move(*fetched)};
      // Fewer headers than asked for means nothing is left below. The batch stays in `unwritten`
      // for the next folder's fetch or the final write.
      if (got < settings_.older_mail_batch) break;
    }
  }
  // The last batch of all has no later fetch to run beside.
  auto written = co_await write_older_batch(std::exchange(unwritten, std::nullopt));
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return SyncResult<void>{};
}

// Runs after each successful pass, so a watcher that ended by itself is replaced then, and an
// inbox that first appears in a later pass still gets one.
asio::awaitable<void> SyncWorker::start_watcher_if_needed() {
  {
    // Released before the store call, since a plain mutex must not be held across a `co_await`.
    // That is why the closed flag is checked again before the watcher is stored.
    std::lock_guard lock(watcher_mu_);
    if (watcher_closed_ || (watcher_ && !watcher_->finished())) co_return;
  }
  const std::string account = account_.id;
  auto folders = co_await in_store([&] { return store_->folders(account); });
  if (!folders) co_return;
  for (const auto& f : *folders) {
    if (f.role != store::FolderRole::inbox) continue;
    auto executor = env_.executor ? env_.executor : co_await asio::this_coro::executor;
    auto self = shared_from_this();
    std::lock_guard lock(watcher_mu_);
    // The worker was stopped while the folders were read: its watcher would keep a connection
    // signed in for an account that is gone.
    if (watcher_closed_) co_return;
    // Another call may have stored a watcher while the folders were read. It is cancelled before
    // its handle is replaced, so two never watch for one worker.
    if (watcher_) watcher_->cancel();
    // The lambda holds the worker, and `watch_inbox` takes its arguments by value, so the task
    // keeps alive all it uses until it ends.
    watcher_ = runtime::spawn(executor, [self, id = f.id, name = f.name]() { return watch_inbox(self, id, name); });
    co_return;
  }
}

// Turns wake-ups and the idle deadline into one request. It peeks at the pending request, lets it
// settle, and takes it only afterwards, so what is asked during the wait joins the same pass.
asio::awaitable<SyncRequest> SyncWorker::wait_for_request(runtime::Instant deadline) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    const bool woken = co_await wakeup_.wait_until(*env_.clock, deadline);
    // The idle time ran out: a full pass is asked for through the same path as any other request,
    // so it joins whatever is pending.
    if (!woken) request_sync(request_full_pass);
    auto pending = with_status([](WorkerStatus& s) { return s.request; });
    // A wake-up can be left over from a request that an earlier round has taken already.
    if (!pending) continue;
    if (!pending->no_delay) {
      auto [tx, rx] = runtime::make_oneshot<bool>();
      // Handed out under the status lock so that a no-delay request can end the wait. It is taken
      // back after the wait, when nobody listens any more.
      with_status([&](WorkerStatus& s) { s.delay_interrupter = std::move(tx); });
      const auto settle = pending->full_pass ? settings_.full_settle_delay : settings_.settle_delay;
      co_await (rx.receive() || runtime::sleep_for(*env_.clock, settle));
      with_status([](WorkerStatus& s) { s.delay_interrupter.reset(); });
    }
    auto taken = with_status([](WorkerStatus& s) { return std::exchange(s.request, std::nullopt); });
    co_return taken ? *taken : SyncRequest{true, false, false};
  }
}

// Failures in a row are counted in `failures`. The first is retried quietly, with the state
// unchanged; from the second on the failure is reported. `flags` stays as it was, so a retry
// repeats the same kind of pass.
asio::awaitable<void> SyncWorker::run(std::shared_ptr<SyncWorker> self) {
  SyncRequest flags{true, false, false};
  std::uint32_t failures = 0;
  for (;;) {
    auto result = co_await self->pass(flags);
    if (result) {
      failures = 0;
      co_await self->start_watcher_if_needed();
      // Taken out as they are read, so each notice is shown after one pass only. The pass itself
      // went through, but the notices take the place of the idle state so that the user sees them.
      auto notices = self->with_status([](WorkerStatus& s) { return std::exchange(s.notices, {}); });
      if (!notices.empty())
        self->report(WorkerState{WorkerState::Failed{fmt::format("{}", fmt::join(notices, " "))}});
      else
        self->report(WorkerState{WorkerState::Idle{}});
      if (self->callbacks_.on_mailbox_changed) self->callbacks_.on_mailbox_changed();
      if (self->callbacks_.on_synced) self->callbacks_.on_synced();
      const auto deadline = self->env_.clock->now() + self->settings_.idle_interval;
      flags = co_await self->wait_for_request(deadline);
      continue;
    }
    {
      // `pass` has returned, so its guard is gone and the lock can be taken. The retry then starts
      // on a new connection instead of one in an unknown state.
      auto guard = co_await self->sync_lock_.mutex.lock();
      co_await close_session(self->sync_lock_);
    }
    if (is_sign_in_refusal(result.error())) {
      const auto refusal = *result.error().imap();
      // Kept in the status so that `session` answers with it and nothing else signs in with the
      // refused credential meanwhile.
      self->with_status([&](WorkerStatus& s) { s.sign_in_refusal = refusal; });
      failures = 0;
      self->report(WorkerState{WorkerState::NeedsSignIn{imap::imap_error_display(refusal)}});
      // Only a request the user made (with progress shown) tries again.
      for (;;) {
        co_await self->wakeup_.notified();
        // Requests without progress shown are taken and dropped here, so the IDLE watcher or a
        // background job can't cause another sign-in attempt.
        auto taken = self->with_status([](WorkerStatus& s) { return std::exchange(s.request, std::nullopt); });
        if (taken && taken->show_progress) {
          // Has to go before the next pass, whose `session` call would otherwise return the old
          // refusal without connecting.
          self->with_status([](WorkerStatus& s) { s.sign_in_refusal.reset(); });
          flags = *taken;
          break;
        }
      }
      continue;
    }
    if (failures < std::numeric_limits<std::uint32_t>::max()) ++failures;
    if (failures == 1) {
      co_await runtime::sleep_for(*self->env_.clock, self->settings_.first_retry_delay);
      continue;
    }
    self->report(WorkerState{WorkerState::Failed{sync_failure_text(result.error())}});
    const auto& delays = self->settings_.retry_delays;
    // The second failure uses the first delay, and the last one repeats. With three delays,
    // failures 2, 3, 4 and 5 use entries 0, 1, 2 and 2.
    const Millis wait = delays.empty() ? Millis{300'000}
                                       : delays[std::min<std::size_t>(failures - 2, delays.size() - 1)];
    co_await runtime::sleep_for(*self->env_.clock, wait);
  }
}

// Each round makes its own connection, watches until that ends, then waits and reconnects. It uses
// neither connection lock, so a long IDLE never holds up a pass. It ends by itself in two cases
// only: no credential, or a refused sign-in.
asio::awaitable<void> SyncWorker::watch_inbox(std::shared_ptr<SyncWorker> self, std::string folder_id,
                                              std::string folder_name) {
  std::uint32_t failures = 0;
  // Whether an earlier attempt ran (this one then follows a lost or refused connection), and
  // the inbox's HIGHESTMODSEQ when the last watch began, where the server gives one.
  bool reconnecting = false;
  std::optional<std::uint64_t> watched_modseq;
  for (;;) {
    if (!self->credential_) co_return;
    imap::ImapConnectionSettings settings{self->account_.address, self->account_.username, self->account_.imap,
                                          self->account_.provider};
    auto provider = self->factory_->new_provider(settings, *self->credential_);
    std::optional<imap::ImapError> ended;
    auto connected = co_await provider->ensure_connected();
    std::optional<imap::FolderStatus> status;
    std::optional<imap::WatchReceiver> reports;
    if (!connected) ended = std::move(connected.error());
    if (!ended) {
      auto selected = co_await provider->select_folder(folder_name);
      if (!selected) ended = std::move(selected.error());
      else status = *selected;
    }
    if (!ended) {
      auto watching = co_await provider->watch_folder(folder_name);
      if (!watching) ended = std::move(watching.error());
      else reports.emplace(std::move(*watching));
    }
    if (!ended) {
      failures = 0;
      // While nobody watched, other clients may have flagged, read or expunged anything in the
      // inbox, not only delivered to it: unless the server's HIGHESTMODSEQ shows that nothing
      // changed, the next pass compares the whole inbox, as its periodic full check does.
      const bool unchanged = status->highest_modseq != 0 && watched_modseq == status->highest_modseq;
      if (reconnecting && !unchanged) {
        self->ask_full_flag_check(folder_id);
        self->request_sync(0);
      } else {
        auto stored = co_await self->in_store([&] { return self->store_->folder(folder_id); });
        if (stored && *stored) {
          // Example: with 41 as the highest stored UID, `next` is 42. A server announcing 45 has
          // had newer mail, one announcing 42 has not. The cap keeps the result within the UID
          // range.
          const std::uint64_t next = std::min<std::uint64_t>(std::uint64_t{(*stored)->highestUID} + 1, max_uid);
          if (next < status->uid_next) self->request_sync(0);  // mail came while nobody watched
        }
      }
      watched_modseq.reset();
      if (status->highest_modseq != 0) watched_modseq = status->highest_modseq;
      for (;;) {
        auto report = co_await reports->receive();
        if (!report) break;  // the watcher ended without an error
        if (const auto* error = std::get_if<imap::ImapError>(&report->event)) {
          ended = *error;
          break;
        }
        // The worker's own flag changes and moves come back as reports. Without this check each
        // pass that writes could trigger the next one.
        if (report->possible_echo) {
          const auto now = self->env_.clock->now();
          const auto last = self->with_status([](WorkerStatus& s) { return s.last_server_write; });
          if (last && now - *last < self->settings_.echo_window) continue;
        }
        self->request_sync(0);
      }
    }
    co_await provider->logout();
    if (ended && ended->is<imap::ImapError::SignInRefused>()) {
      self->with_status([&](WorkerStatus& s) { s.sign_in_refusal = *ended; });
      // The full pass meets the stored refusal in `session`, and `run` then reports that sign-in
      // is needed; the watcher reports no state itself.
      self->request_sync(request_full_pass);
      co_return;
    }
    reconnecting = true;
    // Stops at the maximum instead of wrapping to 0, where the subtraction in the next line would
    // underflow.
    if (failures < std::numeric_limits<std::uint32_t>::max()) ++failures;
    const auto steps = std::min<std::uint32_t>(failures, 6) - 1;
    // Doubles up to the sixth failure. A base of 10 s gives 10, 20, 40, 80, 160 and then 320 s
    // each time; the 30-minute limit matters only for a base above 56.25 s. A watch that got going
    // sets the count back, so a lost connection waits just the base.
    const auto wait = std::min<Millis>(self->settings_.reconnect_base * (1LL << steps), Millis{1'800'000});
    // Let go before the wait, so no old connection is held while the worker sleeps.
    provider.reset();
    co_await runtime::sleep_for(*self->env_.clock, wait);
  }
}

}  // namespace qm::sync
