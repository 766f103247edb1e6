// The copies of drafts in the servers' Drafts folders: uploads while a draft is written, the
// removal of copies a later save, a discard or a send leaves behind, and what the account's
// state says when either fails.
//
// Failures that may pass (a cut link, a server that refuses for now) are kept in the worker's
// status and tried again after its next pass; the account's state shows them meanwhile, and
// the pass's own report replaces that. A refusal that won't pass is kept as a notice for the
// end of the next pass too.
#include <algorithm>

#include <fmt/format.h>

#include "imap/folder_name.hpp"
#include "smtp/outgoing_message.hpp"
#include "sync/jobs.hpp"
#include "sync/outbox_sender.hpp"
#include "sync/server_copies.hpp"

namespace qm::sync {
namespace {

runtime::BlockingPool& pool_of(SyncEngine& engine) {
  return engine.core()->environment().blocking ? *engine.core()->environment().blocking : runtime::blocking_pool();
}

// A failure's sentence with its full stop, so that another sentence can follow it.
std::string as_sentence(std::string text) {
  if (text.empty()) text = imap::kConnectionLostText;
  if (text.back() != '.' && text.back() != '!' && text.back() != '?') text += '.';
  return text;
}

std::string reason_of(const SyncError& error) {
  return as_sentence(error.imap() ? imap::imap_error_display(*error.imap()) : sync_failure_text(error));
}

// The account's Drafts folder as shown; "Drafts" when none is stored.
asio::awaitable<std::string> drafts_folder_shown(SyncWorker& worker) {
  const std::string account = worker.account_id();
  auto folders = co_await worker.in_store([&] { return worker.store().folders(account); });
  if (folders)
    for (const auto& f : *folders)
      if (f.role == store::FolderRole::drafts) co_return shown_folder_name(f);
  co_return std::string("Drafts");
}

void show(SyncWorker& worker, std::string text) {
  if (worker.callbacks().on_state) worker.callbacks().on_state(WorkerState{WorkerState::Failed{std::move(text)}});
}

// A problem that won't pass by itself: shown now, and again when the next pass ends.
void show_lasting(SyncWorker& worker, std::string text) {
  worker.with_status([&](WorkerStatus& s) {
    if (std::ranges::find(s.notices, text) == s.notices.end()) s.notices.push_back(text);
  });
  show(worker, std::move(text));
}

bool is_sign_in_refusal(const imap::ImapError& e) { return e.is<imap::ImapError::SignInRefused>(); }

// An upload that failed: tried again later; the account's state says so unless it asks for a
// new sign-in already.
asio::awaitable<void> upload_failed(SyncWorker& worker, const std::string& draft_id, std::string reason,
                                    bool sign_in_refused) {
  worker.with_status([&](WorkerStatus& s) { s.draft_uploads_due.insert(draft_id); });
  if (sign_in_refused) co_return;
  std::string text = draft_upload_failed_text(co_await drafts_folder_shown(worker), as_sentence(std::move(reason)));
  worker.with_status([&](WorkerStatus& s) { s.draft_upload_problem = text; });
  show(worker, std::move(text));
}

// The account's state goes back to idle where it still shows `problem` (and nothing since).
void no_longer_shown(SyncEngine& engine, SyncWorker& worker, const std::optional<std::string>& problem) {
  if (!problem) return;
  const auto states = engine.account_states();
  const auto shown = states.find(worker.account_id());
  if (shown != states.end() && shown->second == SyncState{SyncState::Kind::failed, *problem} &&
      worker.callbacks().on_state)
    worker.callbacks().on_state(WorkerState{WorkerState::Idle{}});
}

// An upload that went through: no longer due, and the account's state no longer shows an
// upload failure once none is left (only while it still shows that very failure).
void upload_went_through(SyncEngine& engine, SyncWorker& worker, const std::string& draft_id) {
  auto problem = worker.with_status([&](WorkerStatus& s) -> std::optional<std::string> {
    s.draft_uploads_due.erase(draft_id);
    if (!s.draft_uploads_due.empty()) return std::nullopt;
    return std::exchange(s.draft_upload_problem, std::nullopt);
  });
  no_longer_shown(engine, worker, problem);
}

// While the mirror is stopped: the text that says so, and `draft_id` held for when it goes on.
std::optional<std::string> held_while_stopped(SyncWorker& worker, const std::string& draft_id) {
  return worker.with_status([&](WorkerStatus& s) -> std::optional<std::string> {
    if (s.drafts_unmirrored) s.draft_uploads_held.insert(draft_id);
    return s.drafts_unmirrored;
  });
}

// Old copies went alone, so nothing else in Drafts is marked for deletion now: the mirror goes
// on, and its sentence is no longer shown or kept for the passes' ends. The drafts saved while
// it was stopped go up after the retry's removals.
void mirror_goes_on(SyncEngine& engine, SyncWorker& worker) {
  auto stopped = worker.with_status([](WorkerStatus& s) -> std::optional<std::string> {
    auto text = std::exchange(s.drafts_unmirrored, std::nullopt);
    if (text) std::erase(s.notices, *text);
    return text;
  });
  no_longer_shown(engine, worker, stopped);
}

// The mirror stops on this server (every later upload would leave one more copy), saying why:
// the uploads still due wait with those saved from now on.
void mirror_stops(SyncWorker& worker, std::string text) {
  worker.with_status([&](WorkerStatus& s) {
    s.drafts_unmirrored = text;
    s.draft_uploads_held.merge(s.draft_uploads_due);
    s.draft_uploads_due.clear();
  });
  show_lasting(worker, std::move(text));
}

// The copies of `worker`'s account whose removal an earlier attempt left undone: those this
// process holds and those the store keeps (also from an earlier run).
asio::awaitable<std::vector<DraftCopy>> removals_waiting(SyncEngine& engine, SyncWorker& worker) {
  std::vector<DraftCopy> out = worker.with_status([](WorkerStatus& s) {
    std::vector<DraftCopy> held;
    for (const auto& due : s.draft_removals_due)
      for (const auto& c : due.second) held.emplace_back(due.first, c);
    return held;
  });
  if (auto outbox = engine.outbox_store()) {
    const std::string account = worker.account_id();
    auto kept = co_await runtime::run_blocking(pool_of(engine), [&] { return outbox->draft_copy_removals(account); });
    if (kept)
      for (auto& k : *kept)
        if (std::ranges::find(out, k) == out.end()) out.push_back(std::move(k));
  }
  co_return out;
}

// Copies of `draft_id` that stayed on the server of `worker`'s account.
asio::awaitable<void> copies_left(SyncEngine& engine, SyncWorker& worker, const std::string& draft_id,
                                  const std::vector<store::ServerDraftCopy>& copies, const SyncError& error) {
  const std::string folder = co_await drafts_folder_shown(worker);
  const imap::ImapError* e = error.imap();
  auto outbox = engine.outbox_store();
  if (e && is_refusal(*e) && !e->is<imap::ImapError::MoveUnsafe>()) {
    if (outbox) co_await runtime::run_blocking(pool_of(engine), [&] { return outbox->forget_draft_copy_removals(copies); });
    show_lasting(worker, delete_refused_notice(*e, copies.size(), folder));
    co_return;
  }
  // Kept for after the next passes, also where removing them isn't safe now: once nothing else
  // in the folder is marked for deletion, they go. The store keeps them too, for after a
  // restart (a failure to keep them leaves them to this process).
  worker.with_status([&](WorkerStatus& s) {
    auto& due = s.draft_removals_due[draft_id];
    for (const auto& c : copies)
      if (std::ranges::find(due, c) == due.end()) due.push_back(c);
  });
  if (outbox)
    co_await runtime::run_blocking(pool_of(engine), [&] { return outbox->keep_draft_copy_removals(draft_id, copies); });
  if (e && e->is<imap::ImapError::MoveUnsafe>()) {
    // Every later upload would leave one more copy: the mirror stops on this server.
    mirror_stops(worker, drafts_unmirrored_text(folder));
    co_return;
  }
  // The pass shows that the account needs a new sign-in; the copies go after it.
  if (e && is_sign_in_refusal(*e)) co_return;
  show(worker, draft_copies_left_text(folder, copies.size(), reason_of(error)));
}

}  // namespace

std::string draft_upload_failed_text(std::string_view folder, std::string_view reason) {
  return fmt::format("A draft couldn't be saved to {} on the server: {} Quillmarch will try again.", folder, reason);
}

std::string draft_copies_left_text(std::string_view folder, std::size_t copies, std::string_view reason) {
  return fmt::format("{} old {} of a draft couldn't be deleted from {} on the server: {} Quillmarch will try again.",
                     copies, copies == 1 ? "copy" : "copies", folder, reason);
}

std::string drafts_unfound_text(std::string_view folder) {
  return fmt::format(
      "Drafts are no longer saved to {} on this server: it doesn't show the copy Quillmarch just saved there, so "
      "later copies couldn't replace it.",
      folder);
}

std::string drafts_unmirrored_text(std::string_view folder) {
  return fmt::format(
      "Drafts are no longer saved to {} on this server: it can't delete their older copies there without also "
      "deleting other messages marked for deletion.",
      folder);
}

asio::awaitable<void> discard_server_draft_job(SyncEngine& engine, std::string draft_id,
                                               std::vector<store::ServerDraftCopy> copies) {
  const auto groups = copies_by_account(std::move(copies));
  // (No structured bindings here: g++ 12 miscompiles them inside coroutines.)
  for (const auto& group : groups) {
    auto handle = engine.worker(group.first);
    if (!handle) continue;
    auto worker = handle->worker();
    std::optional<SyncError> failure;
    std::size_t removed_alone = 0;
    std::vector<DraftCopy> waiting;
    {
      auto guard = co_await worker->sync_lock().mutex.lock();
      waiting = co_await removals_waiting(engine, *worker);
      auto connected = co_await worker->session(worker->sync_lock());
      if (!connected) {
        failure = SyncError{std::move(connected.error())};
      } else {
        auto removed = co_await remove_draft_copies(**connected, worker->store(), worker->blocking(), group.first,
                                                    draft_id, group.second, waiting);
        if (!removed)
          failure = std::move(removed.error());
        else
          removed_alone = *removed;
      }
      // The mirror stops before the lock goes, so that no upload waiting for it adds a copy.
      if (failure && failure->imap() && failure->imap()->is<imap::ImapError::MoveUnsafe>()) {
        std::string text = drafts_unmirrored_text(co_await drafts_folder_shown(*worker));
        worker->with_status([&](WorkerStatus& s) { s.drafts_unmirrored = std::move(text); });
      }
      if (failure) co_await SyncWorker::close_session(worker->sync_lock());
    }
    if (failure) {
      co_await copies_left(engine, *worker, draft_id, group.second, *failure);
    } else {
      // The copies that waited went with these (or are no longer there to go).
      std::vector<store::ServerDraftCopy> gone = group.second;
      for (const auto& w : waiting) gone.push_back(w.second);
      worker->with_status([&](WorkerStatus& s) {
        for (auto& due : s.draft_removals_due)
          std::erase_if(due.second, [&](const store::ServerDraftCopy& c) { return std::ranges::find(gone, c) != gone.end(); });
        std::erase_if(s.draft_removals_due, [](const auto& due) { return due.second.empty(); });
      });
      if (auto outbox = engine.outbox_store())
        co_await runtime::run_blocking(pool_of(engine), [&] { return outbox->forget_draft_copy_removals(gone); });
      if (removed_alone > 0) mirror_goes_on(engine, *worker);
    }
    if (worker->callbacks().on_mailbox_changed) worker->callbacks().on_mailbox_changed();
  }
}

asio::awaitable<void> save_draft_to_server_job(std::shared_ptr<SyncEngine> engine, std::string draft_id) {
  auto outbox = engine->outbox_store();
  if (!outbox) co_return;
  auto& pool = pool_of(*engine);
  auto loaded = co_await runtime::run_blocking(pool, [&] { return outbox->load_draft(draft_id); });
  if (!loaded || !*loaded || (*loaded)->state != core::DraftState::editing) co_return;
  const core::Draft draft = std::move(**loaded);
  auto identities = co_await runtime::run_blocking(pool, [&] { return outbox->sending_identity(draft.accountId); });
  if (!identities) co_return;
  if (!choose_sending_identity(*identities, draft)) co_return;
  auto handle = engine->worker(draft.accountId);
  if (!handle) co_return;
  auto worker = handle->worker();
  if (auto stopped = held_while_stopped(*worker, draft_id)) {
    // Each save the user makes meanwhile hears again that its copy isn't kept on the server.
    show(*worker, std::move(*stopped));
    co_return;
  }

  std::optional<AppendedCopy> appended;
  std::optional<std::string> failure;
  bool sign_in_refused = false;
  {
    auto guard = co_await worker->sync_lock().mutex.lock();
    // Mirroring may have stopped while this upload waited for the lock (a save just before it
    // found that old copies can't be removed): it would leave one more copy behind.
    if (auto stopped = held_while_stopped(*worker, draft_id)) {
      show(*worker, std::move(*stopped));
      co_return;
    }
    // The draft as it is now, read under the lock: uploads of one draft append in the order
    // they read it, so a higher UID always holds the later save.
    auto current = co_await runtime::run_blocking(pool, [&] { return outbox->load_draft(draft_id); });
    if (!current || !*current || (*current)->state != core::DraftState::editing ||
        (*current)->accountId != draft.accountId) {
      worker->with_status([&](WorkerStatus& s) { s.draft_uploads_due.erase(draft_id); });
      co_return;
    }
    auto identity = choose_sending_identity(*identities, **current);
    if (!identity) co_return;
    auto outgoing = smtp::compose_outgoing_message(**current, *identity, true);
    auto connected = co_await worker->session(worker->sync_lock());
    if (!connected) {
      sign_in_refused = is_sign_in_refusal(connected.error());
      failure = imap::imap_error_display(connected.error());
    } else {
      auto done = co_await append_to_special_folder(**connected, worker->store(), pool, draft.accountId,
                                                    std::move(outgoing.text), store::FolderRole::drafts, true, true,
                                                    outgoing.message_id);
      if (done)
        appended = std::move(*done);
      else
        failure = std::move(done.error());
    }
    if (failure) co_await SyncWorker::close_session(worker->sync_lock());
    // A copy the server neither reported nor lets be found stays unrecorded: nothing can name
    // it safely (a later upload or a discard removes it once a pass has stored it). Every later
    // upload would leave one more, so the mirror stops before the lock goes.
    if (appended && !appended->uid) {
      const std::string folder = co_await drafts_folder_shown(*worker);
      worker->with_status([&](WorkerStatus& s) { s.drafts_unmirrored = drafts_unfound_text(folder); });
    }
  }
  if (failure) {
    co_await upload_failed(*worker, draft_id, std::move(*failure), sign_in_refused);
    co_return;
  }
  upload_went_through(*engine, *worker, draft_id);
  if (!appended->uid) {
    const std::string folder = co_await drafts_folder_shown(*worker);
    mirror_stops(*worker, drafts_unfound_text(folder));
    co_return;
  }
  const store::ServerDraftCopy fresh{draft.accountId, *appended->uid, appended->folder.id, appended->uid_validity};
  auto recorded = co_await runtime::run_blocking(pool, [&] { return outbox->set_server_draft_uid(fresh, draft_id); });
  std::vector<store::ServerDraftCopy> doomed;
  if (recorded && recorded->stored) {
    if (recorded->previous && *recorded->previous != fresh) doomed.push_back(*recorded->previous);
    auto own = co_await runtime::run_blocking(pool, [&] { return outbox->own_server_drafts(draft_id); });
    if (own) {
      for (auto& copy : *own) {
        if (copy == fresh) continue;
        // A copy at or above the new UID in the same account was appended by a later save.
        if (copy.accountID == fresh.accountID && copy.uid >= fresh.uid) continue;
        doomed.push_back(std::move(copy));
      }
    }
  } else {
    // The draft was queued, sent or deleted meanwhile, or a later upload's copy is recorded
    // already: nothing refers to the new copy.
    doomed.push_back(fresh);
  }
  if (doomed.empty()) co_return;
  // Kept in the store before they go, so that a copy whose removal this process doesn't live to
  // make (killed while later saves hold the connection) is removed by the next run.
  co_await runtime::run_blocking(pool, [&] { return outbox->keep_draft_copy_removals(draft_id, doomed); });
  co_await discard_server_draft_job(*engine, draft_id, std::move(doomed));
}

asio::awaitable<void> retry_draft_mirror(std::shared_ptr<SyncEngine> engine, std::string account_id) {
  auto handle = engine->worker(account_id);
  if (!handle) co_return;
  auto worker = handle->worker();
  auto uploads = worker->with_status([](WorkerStatus& s) { return std::exchange(s.draft_uploads_due, {}); });
  auto removals = worker->with_status([](WorkerStatus& s) { return std::exchange(s.draft_removals_due, {}); });
  // After the worker's first pass, the copies an earlier run kept for removal join them.
  if (!worker->with_status([](WorkerStatus& s) { return s.draft_removals_loaded; })) {
    if (auto outbox = engine->outbox_store()) {
      auto kept = co_await runtime::run_blocking(pool_of(*engine),
                                                 [&] { return outbox->draft_copy_removals(account_id); });
      if (kept) {
        for (auto& entry : *kept) {
          auto& due = removals[entry.first];
          if (std::ranges::find(due, entry.second) == due.end()) due.push_back(std::move(entry.second));
        }
        worker->with_status([](WorkerStatus& s) { s.draft_removals_loaded = true; });
      }
    }
  }
  handle.reset();
  for (const auto& id : uploads) co_await save_draft_to_server_job(engine, id);
  for (auto& removal : removals) co_await discard_server_draft_job(*engine, removal.first, std::move(removal.second));
  // The mirror may go on now (here or after a discard since): the drafts saved while it was
  // stopped go up, each as it is now.
  std::set<std::string> held;
  if (auto again = engine->worker(account_id))
    held = again->worker()->with_status([](WorkerStatus& s) {
      return s.drafts_unmirrored ? std::set<std::string>{} : std::exchange(s.draft_uploads_held, {});
    });
  for (const auto& id : held) co_await save_draft_to_server_job(engine, id);
}

}  // namespace qm::sync
