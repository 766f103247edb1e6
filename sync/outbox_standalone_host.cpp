/*
 * Carries out the outbox's mailbox work with one worker per account, built on first lookup and
 * then kept in a map. A lookup reads the account and its password on the blocking pool, then joins
 * both to a new IMAP provider. Each mailbox operation on a worker holds that worker's session lock
 * from connecting to the last reply, and logs out if it fails. Two locks divide the state: mu_
 * guards the map and is never held across an await, while session_ is held across awaits to keep
 * one connection to one operation at a time.
 */
#include "sync/outbox_standalone_host.hpp"

#include <algorithm>
#include <atomic>

#include "store/records/account.hpp"
#include "store/sync/store_folder_sync.hpp"
#include "store/sync/store_outbox.hpp"
#include "sync/server_copies.hpp"

namespace qm::sync {


// The public operations take session_ and then call the *_locked helpers, which expect it to be
// held. The helpers never take it themselves, because file_locked calls append_locked while the
// lock is already held.
class StandaloneOutboxHost::Worker final : public OutboxWorker {
 public:
  Worker(store::AccountConnection account, imap::MailCredential credential, std::shared_ptr<imap::ImapProvider> provider,
         std::shared_ptr<store::FolderSyncStore> folders, runtime::BlockingPool& pool)
      : account_(std::move(account)),
        credential_(std::move(credential)),
        provider_(std::move(provider)),
        folders_(std::move(folders)),
        pool_(pool) {}

  const store::AccountConnection& account() const override { return account_; }
  const imap::MailCredential& credential() const override { return credential_; }

  asio::awaitable<std::expected<void, std::string>> append_to_special_folder(std::string message,
                                                                             store::FolderRole role, bool seen,
                                                                             bool draft) override {
    auto guard = co_await session_.lock();
    auto r = co_await append_locked(std::move(message), role, seen, draft);
    if (!r) co_await provider_->logout();  // the next user connects afresh
    co_return r;
  }

  // The search and the append run under one hold of the lock, so no other operation of this worker
  // can add the same message between them.
  asio::awaitable<std::expected<void, std::string>> file_sent_copy(std::string message_id,
                                                                   std::string message) override {
    auto guard = co_await session_.lock();
    auto r = co_await file_locked(message_id, std::move(message));
    if (!r) co_await provider_->logout();
    co_return r;
  }

  asio::awaitable<std::expected<bool, std::string>> sent_folder_holds(std::string message_id) override {
    auto guard = co_await session_.lock();
    // Starts out holding false, but both branches below overwrite it before it is read.
    std::expected<bool, std::string> there;
    if (auto c = co_await provider_->ensure_connected(); !c)
      there = std::unexpected(imap::imap_error_display(c.error()));
    else
      there = co_await special_folder_holds(*provider_, *folders_, pool_, account_.id, store::FolderRole::sent,
                                            message_id);
    // Tests for an error, not for the answer: a Sent folder that was searched and lacks the
    // message gives a value of false, and the connection stays open.
    if (!there) co_await provider_->logout();
    co_return there;
  }

  // Starts no pass and ignores its argument; it only counts. The counter is atomic because this
  // runs without the host's mu_, which sync_requests() holds while reading.
  void request_sync(std::uint32_t) override { ++sync_requests; }

  // Deletes the copies of one account (all of `draft_id`), each only where it was recorded.
  asio::awaitable<void> remove(const std::string& draft_id, const std::vector<store::ServerDraftCopy>& copies) {
    auto guard = co_await session_.lock();
    // The error text is dropped here, so the caller can't tell a failed removal from a finished
    // one.
    if (auto r = co_await remove_locked(draft_id, copies); !r) co_await provider_->logout();
  }

  // Waits for a running operation to end before logging out. The worker stays usable, since its
  // operations begin with ensure_connected.
  asio::awaitable<void> close() {
    auto guard = co_await session_.lock();
    co_await provider_->logout();
  }

  std::atomic<std::size_t> sync_requests{0};

 private:
  asio::awaitable<std::expected<void, std::string>> append_locked(std::string message, store::FolderRole role, bool seen,
                                                                  bool draft) {
    if (auto c = co_await provider_->ensure_connected(); !c)
      co_return std::unexpected(imap::imap_error_display(c.error()));
    // The sync:: is needed: inside the class the plain name finds the member function, which hides
    // the free one.
    auto appended = co_await sync::append_to_special_folder(*provider_, *folders_, pool_, account_.id,
                                                            std::move(message), role, seen, draft);
    if (!appended) co_return std::unexpected(std::move(appended.error()));
    co_return std::expected<void, std::string>{};
  }

  asio::awaitable<std::expected<void, std::string>> file_locked(const std::string& message_id, std::string message) {
    if (auto c = co_await provider_->ensure_connected(); !c)
      co_return std::unexpected(imap::imap_error_display(c.error()));
    auto there = co_await special_folder_holds(*provider_, *folders_, pool_, account_.id, store::FolderRole::sent,
                                               message_id);
    if (!there) co_return std::unexpected(std::move(there.error()));
    // Already filed counts as success. Filing the same id twice appends on the first call, and the
    // second ends here once the search finds that copy.
    if (*there) co_return std::expected<void, std::string>{};
    co_return co_await append_locked(std::move(message), store::FolderRole::sent, true, false);
  }

  asio::awaitable<std::expected<void, std::string>> remove_locked(const std::string& draft_id,
                                                                  const std::vector<store::ServerDraftCopy>& copies) {
    if (auto c = co_await provider_->ensure_connected(); !c)
      co_return std::unexpected(imap::imap_error_display(c.error()));
    auto removed = co_await remove_draft_copies(*provider_, *folders_, pool_, account_.id, draft_id, copies);
    if (!removed) co_return std::unexpected(sync_failure_text(removed.error()));
    co_return std::expected<void, std::string>{};
  }

  store::AccountConnection account_;
  imap::MailCredential credential_;
  std::shared_ptr<imap::ImapProvider> provider_;
  std::shared_ptr<store::FolderSyncStore> folders_;
  // Held by reference, so the pool must outlive every worker.
  runtime::BlockingPool& pool_;
  runtime::AsyncMutex session_;
};

// settings_ is declared before the two stores and so is initialised first; they read the store
// from it because the parameter has been moved from by then.
StandaloneOutboxHost::StandaloneOutboxHost(StandaloneOutboxSettings settings)
    : settings_(std::move(settings)),
      outbox_(std::make_shared<store::StoreOutbox>(settings_.store)),
      folders_(std::make_shared<store::StoreFolderSync>(settings_.store)) {}

// Logs nothing out: a destructor can't await, so close() has to be awaited before the host goes.
StandaloneOutboxHost::~StandaloneOutboxHost() = default;

runtime::BlockingPool& StandaloneOutboxHost::pool() {
  return settings_.blocking ? *settings_.blocking : runtime::blocking_pool();
}

// Without a worker, the second field of the result tells why: true means the store was read and
// has no such account, false means there is no worker for now. Failures aren't remembered, so a
// later call tries again from the start.
asio::awaitable<OutboxWorkerLookup> StandaloneOutboxHost::outbox_worker(std::string account_id) {
  {
    // The inner block releases mu_ before the awaits below; a std::mutex must be unlocked by the
    // thread that locked it, and a coroutine may resume on another.
    std::lock_guard lock(mu_);
    // A kept worker is returned without reading the account or password again, so it goes on with
    // the ones it was made with.
    if (auto w = workers_.find(account_id); w != workers_.end()) co_return OutboxWorkerLookup{w->second, false};
  }
  auto account = co_await runtime::run_blocking(pool(), [&] {
    return settings_.store->read([&](store::Connection& c) { return store::account_by_id(c, account_id); });
  });
  // A store that can't be read says nothing about the account: it waits rather than fails.
  if (!account) co_return OutboxWorkerLookup{nullptr, false};
  if (!*account) co_return OutboxWorkerLookup{nullptr, true};
  const store::Account& a = **account;
  if (a.configuration.auth != store::AuthMethod::password) co_return OutboxWorkerLookup{nullptr, false};
  auto password = co_await runtime::run_blocking(pool(), [&] { return settings_.password(account_id); });
  if (!password) co_return OutboxWorkerLookup{nullptr, false};

  store::AccountConnection connection{a.id,
                                      a.address,
                                      a.configuration.username,
                                      a.configuration.imap,
                                      a.configuration.smtp,
                                      a.configuration.auth,
                                      a.configuration.provider};
  imap::MailCredential credential{imap::MailCredential::Password{*password}};
  // The provider must be made before the next statement moves the credential away.
  auto provider = settings_.imap->new_provider(
      imap::ImapConnectionSettings{a.address, a.configuration.username, a.configuration.imap, a.configuration.provider},
      credential);
  auto worker = std::make_shared<Worker>(std::move(connection), std::move(credential), std::move(provider), folders_,
                                         pool());
  // Two lookups of one new account may both get this far. The first emplace stores its worker; the
  // second changes nothing and yields the stored one, so both callers share one connection lock.
  std::lock_guard lock(mu_);
  auto at = workers_.emplace(account_id, worker).first;  // a worker made meanwhile wins
  co_return OutboxWorkerLookup{at->second, false};
}

asio::awaitable<void> StandaloneOutboxHost::remove_server_copies(std::string draft_id,
                                                                 std::vector<store::ServerDraftCopy> copies) {
  const auto groups = copies_by_account(std::move(copies));
  for (const auto& [account_id, group] : groups) {
    auto found = co_await outbox_worker(account_id);
    // An account without a worker is passed over, and its copies are left alone.
    if (!found.worker) continue;
    // The cast relies on outbox_worker handing out nothing but Worker objects from workers_.
    co_await static_cast<Worker&>(*found.worker).remove(draft_id, group);
    outbox_notice(OutboxMailboxChanged{account_id});
  }
}

void StandaloneOutboxHost::outbox_notice(OutboxEvent event) {
  // Calling an empty std::function throws, so a host without a notice callback drops the event.
  if (settings_.notice) settings_.notice(std::move(event));
}

asio::awaitable<void> StandaloneOutboxHost::close() {
  std::map<std::string, std::shared_ptr<Worker>, std::less<>> workers;
  {
    std::lock_guard lock(mu_);
    // Copies the shared pointers so that the logouts can be awaited without mu_. Workers added
    // after this point aren't closed.
    workers = workers_;
  }
  for (auto& entry : workers) co_await entry.second->close();
}

std::size_t StandaloneOutboxHost::sync_requests() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  // Workers are never taken out of the map, so this is the total since the host was made: counts
  // of 2 and 1 give 3.
  for (const auto& [id, w] : workers_) n += w->sync_requests.load();
  return n;
}

}  // namespace qm::sync
