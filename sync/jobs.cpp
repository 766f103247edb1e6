#include "sync/jobs.hpp"

#include <limits>

namespace qm::sync {
namespace {

constexpr std::int64_t max_uid = std::numeric_limits<std::uint32_t>::max();

SyncError failed(std::string text) { return SyncError{imap::ImapError{imap::ImapError::Failed{std::move(text), {}}}}; }

// One attempt on the fetch lock's connection and, after any failure but a sign-in refusal, one
// more on a fresh connection. The caller holds the fetch lock.
template <class T, class Step>
asio::awaitable<SyncResult<T>> with_one_retry(SyncWorker& worker, Step& step) {
  for (int attempt = 0;; ++attempt) {
    SyncResult<T> result = std::unexpected(failed(""));
    auto connected = co_await worker.session(worker.fetch_lock());
    if (connected)
      result = co_await step(**connected);
    else
      result = std::unexpected(SyncError{std::move(connected.error())});
    if (result || attempt == 1) co_return result;
    const imap::ImapError* e = result.error().imap();
    if (e && std::holds_alternative<imap::ImapError::SignInRefused>(e->value)) co_return result;
    co_await SyncWorker::close_session(worker.fetch_lock());
  }
}

}  // namespace

std::map<std::string, std::vector<store::SyncMessage>> group_by_account(store::FolderSyncStore& store,
                                                                       const std::vector<std::string>& message_ids) {
  std::map<std::string, std::vector<store::SyncMessage>> out;
  for (const auto& id : message_ids) {
    auto m = store.message_for_sync(id);
    if (m && *m) out[(*m)->accountID].push_back(std::move(**m));
  }
  return out;
}

asio::awaitable<void> fetch_body(SyncEngine& engine, std::vector<std::string> message_ids) {
  auto store = engine.core()->store();
  auto& pool = engine.core()->environment().blocking ? *engine.core()->environment().blocking
                                                      : runtime::blocking_pool();
  auto grouped = co_await runtime::run_blocking(pool, [&] { return group_by_account(*store, message_ids); });
  for (auto& [account, messages] : grouped) {
    auto handle = engine.worker(account);
    if (!handle) continue;
    auto worker = handle->worker();
    const auto names = co_await folders_by_id(*worker);
    bool stored_any = false;
    for (const auto& m : messages) {
      auto name = names.find(m.folderID);
      if (name == names.end()) continue;
      const std::string id = m.id;
      auto again = co_await worker->in_store([&] { return worker->store().message_for_sync(id); });
      if (again && *again && (*again)->isBodyLoaded) continue;
      if (m.uid < 0 || m.uid > max_uid) continue;
      const auto uid = static_cast<std::uint32_t>(m.uid);
      const std::string folder = name->second;
      auto step = [&](imap::ImapProvider& provider) -> asio::awaitable<SyncResult<void>> {
        auto body = co_await provider.fetch_message(uid, folder);
        if (!body) co_return std::unexpected(SyncError{std::move(body.error())});
        auto parsed = mime::to_parsed_body(std::move(*body));
        co_return co_await worker->in_store([&] { return worker->store().save_message_body(id, parsed); });
      };
      auto guard = co_await worker->fetch_lock().mutex.lock();
      auto done = co_await with_one_retry<void>(*worker, step);
      stored_any |= done.has_value();
    }
    if (stored_any && worker->callbacks().on_mailbox_changed) worker->callbacks().on_mailbox_changed();
  }
}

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
  auto guard = co_await worker->fetch_lock().mutex.lock();
  co_return co_await with_one_retry<std::string>(*worker, step);
}

asio::awaitable<void> folder_check_task(SyncEngine& engine, std::string folder_id) {
  auto found = co_await engine.folder_worker(folder_id);
  if (!found) co_return;
  auto worker = found->handle->worker();
  worker->with_status([&](WorkerStatus& s) { s.kept_folders.insert(folder_id); });
  auto check = [&]() -> asio::awaitable<SyncResult<void>> {
    auto guard = co_await worker->sync_lock().mutex.lock();
    auto folder = co_await worker->in_store([&] { return worker->store().folder(folder_id); });
    if (!folder) co_return std::unexpected(std::move(folder.error()));
    if (!*folder) co_return SyncResult<void>{};
    if (worker->callbacks().on_state)
      worker->callbacks().on_state(WorkerState{WorkerState::Syncing{"Checking " + (*folder)->name, false}});
    auto connected = co_await worker->session(worker->sync_lock());
    if (!connected) co_return std::unexpected(SyncError{std::move(connected.error())});
    auto synced = co_await worker->sync_folder(**connected, **folder);
    if (!synced) co_await SyncWorker::close_session(worker->sync_lock());
    co_return synced;
  };
  auto result = co_await check();
  if (!result) {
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

}  // namespace qm::sync
