/*
 * Lets the outbox sender run on a sync engine: the host hands it the engine's store, sender
 * factory and wakeup, and looks up a worker by account id. A usable worker comes wrapped in an
 * adapter that does its IMAP work under that worker's sync lock; without one, the answer says
 * whether the account is gone or its mail should wait. IMAP failures come back as text and also
 * give up the session. Events travel the other way, converted to the engine's own type before they
 * reach its notice callback.
 */
#include "sync/engine_outbox.hpp"

#include "store/records/account.hpp"
#include "sync/jobs.hpp"
#include "sync/server_copies.hpp"

namespace qm::sync {
namespace {

// "Sent" names the folder when the account has none stored (the copy would have made it).
asio::awaitable<std::string> sent_copy_notice(SyncWorker& worker, const std::string& answer) {
  std::string folder = "Sent";
  const std::string account = worker.account_id();
  // The lambda borrows locals, which stay alive because this coroutine is suspended until the read
  // is done. If the folders can't be read, the notice still goes out with the default name; with
  // several Sent folders, the first one listed is named.
  auto folders = co_await worker.in_store([&] { return worker.store().folders(account); });
  if (folders)
    for (const auto& f : *folders)
      if (f.role == store::FolderRole::sent) {
        folder = shown_folder_name(f);
        break;
      }
  co_return sent_copy_failed_text(folder, answer);
}

// A running SyncWorker as the outbox sees it. It holds the worker's handle, so that the worker
// stays registered-or-not exactly as the engine decides; its own life is one send.
class EngineOutboxWorker final : public OutboxWorker {
 public:
  // The parameter is already moved from when the credential is read, so the read goes through
  // `handle_`, which must stay declared before `credential_`. The caller must have checked that
  // the worker has a credential, as outbox_worker does.
  explicit EngineOutboxWorker(std::shared_ptr<SyncWorkerHandle> handle)
      : handle_(std::move(handle)), credential_(*handle_->worker()->credential()) {}

  const store::AccountConnection& account() const override { return handle_->worker()->account(); }
  const imap::MailCredential& credential() const override { return credential_; }

  asio::awaitable<std::expected<void, std::string>> append_to_special_folder(std::string message,
                                                                             store::FolderRole role, bool seen,
                                                                             bool draft) override {
    // Without a Message-ID there is no duplicate check: calling this twice with the same message
    // appends it twice.
    co_return co_await append(std::move(message), role, seen, draft, std::nullopt);
  }

  asio::awaitable<std::expected<void, std::string>> file_sent_copy(std::string message_id,
                                                                   std::string message) override {
    // The Message-ID makes a repeated call harmless: if Sent holds the message already, this
    // succeeds without appending. The copy is filed as seen and not as a draft.
    co_return co_await append(std::move(message), store::FolderRole::sent, true, false, std::move(message_id));
  }

  asio::awaitable<std::expected<bool, std::string>> sent_folder_holds(std::string message_id) override {
    auto& worker = *handle_->worker();
    // Held until the coroutine returns, so the lookup and a possible close_session both finish
    // before another job gets the session.
    auto guard = co_await worker.sync_lock().mutex.lock();
    auto connected = co_await worker.session(worker.sync_lock());
    if (!connected) {
      co_await SyncWorker::close_session(worker.sync_lock());
      co_return std::unexpected(imap::imap_error_display(connected.error()));
    }
    auto there = co_await sync::special_folder_holds(**connected, worker.store(), worker.blocking(),
                                                     worker.account_id(), store::FolderRole::sent, message_id);
    // This tests whether the lookup worked, not what it found: a plain "not there" keeps the
    // session open.
    if (!there) co_await SyncWorker::close_session(worker.sync_lock());
    co_return there;
  }

  void request_sync(std::uint32_t flags) override { handle_->worker()->request_sync(flags); }

 private:
  // On the worker's main session, behind its other server work. With `unless_there`, nothing is
  // appended when the folder holds a message with that Message-ID already.
  asio::awaitable<std::expected<void, std::string>> append(std::string message, store::FolderRole role, bool seen,
                                                           bool draft, std::optional<std::string> unless_there) {
    auto& worker = *handle_->worker();
    // One lock spans the lookup and the append, so no other job that takes it can file the same
    // message between the two.
    auto guard = co_await worker.sync_lock().mutex.lock();
    auto connected = co_await worker.session(worker.sync_lock());
    // Without a session this returns before the notice step, even for Sent; just a failed lookup
    // or append leads to a notice.
    if (!connected) {
      co_await SyncWorker::close_session(worker.sync_lock());
      co_return std::unexpected(imap::imap_error_display(connected.error()));
    }
    // A default-constructed expected<void> means success, so the append runs unless the lookup
    // puts an error here.
    std::expected<void, std::string> outcome;
    if (unless_there) {
      // A lookup error skips the append and joins the failure branch below; "there" returns
      // success at once; "not there" leaves the outcome good and goes on to append.
      auto there = co_await sync::special_folder_holds(**connected, worker.store(), worker.blocking(),
                                                       worker.account_id(), role, *unless_there);
      if (!there) outcome = std::unexpected(std::move(there.error()));
      else if (*there) co_return outcome;
    }
    if (outcome) {
      auto appended = co_await sync::append_to_special_folder(**connected, worker.store(), worker.blocking(),
                                                              worker.account_id(), std::move(message), role, seen,
                                                              draft);
      if (!appended) outcome = std::unexpected(std::move(appended.error()));
    }
    if (!outcome) {
      co_await SyncWorker::close_session(worker.sync_lock());
      // The mail itself went out; the user hears (with the next pass's state) that Sent won't
      // show it, instead of finding it missing there.
      if (role == store::FolderRole::sent) {
        std::string notice = co_await sent_copy_notice(worker, outcome.error());
        worker.add_notice(std::move(notice));
      }
      co_return outcome;
    }
    // The new message in Sent is ours: the IDLE watcher ignores its echo for a while.
    worker.note_server_write();
    co_return outcome;
  }

  std::shared_ptr<SyncWorkerHandle> handle_;
  imap::MailCredential credential_;
};

class EngineOutboxHost final : public OutboxHost {
 public:
  EngineOutboxHost(std::shared_ptr<SyncEngine> engine, AccountStoredLookup account_stored)
      : engine_(std::move(engine)), account_stored_(std::move(account_stored)) {}

  std::shared_ptr<store::OutboxStore> outbox_store() override { return engine_->outbox_store(); }
  std::shared_ptr<const store::SmtpSenderFactory> smtp_sender_factory() override { return engine_->sender_factory(); }
  runtime::Notify& outbox_wakeup() override { return engine_->outbox_wakeup(); }
  std::uint32_t claim_id() const override { return engine_->claim_id(); }

  asio::awaitable<OutboxWorkerLookup> outbox_worker(std::string account_id) override {
    if (auto handle = engine_->worker(account_id)) {
      // A worker without a credential is treated like no worker: the stored-account lookup below
      // decides.
      if (handle->worker()->credential())
        co_return OutboxWorkerLookup{std::make_shared<EngineOutboxWorker>(std::move(handle)), false};
    }
    if (!account_stored_) co_return OutboxWorkerLookup{nullptr, false};
    const auto& env = engine_->core()->environment();
    auto& pool = env.blocking ? *env.blocking : runtime::blocking_pool();
    // Runs on a blocking pool because the lookup may block. A result of false gives "gone"; true
    // or an error gives "not gone".
    auto stored = co_await runtime::run_blocking(pool, [&] { return account_stored_(account_id); });
    // A store that can't be read says nothing about the account: its mail waits.
    co_return OutboxWorkerLookup{nullptr, stored.has_value() && !*stored};
  }

  asio::awaitable<void> remove_server_copies(std::string draft_id,
                                             std::vector<store::ServerDraftCopy> copies) override {
    co_await discard_server_draft_job(*engine_, std::move(draft_id), std::move(copies));
  }

  void outbox_notice(OutboxEvent event) override {
    // With no callback set, the event is dropped.
    if (const auto& notice = engine_->core()->notice()) notice(to_sync_event(std::move(event)));
  }

 private:
  std::shared_ptr<SyncEngine> engine_;
  AccountStoredLookup account_stored_;
};

}  // namespace

AccountStoredLookup stored_account_lookup(std::shared_ptr<store::Store> store) {
  return [store = std::move(store)](std::string_view account_id) -> std::expected<bool, std::string> {
    // The result nests two answers: the outer one says whether the read worked, the inner one
    // whether the account has a row. A missing row is therefore false, not an error.
    auto found = store->read([&](store::Connection& c) { return store::account_by_id(c, account_id); });
    if (!found) return std::unexpected(found.error().text());
    return found->has_value();
  };
}

std::shared_ptr<OutboxHost> engine_outbox_host(std::shared_ptr<SyncEngine> engine, AccountStoredLookup account_stored) {
  return std::make_shared<EngineOutboxHost>(std::move(engine), std::move(account_stored));
}

runtime::TaskHandle start_engine_outbox(std::shared_ptr<SyncEngine> engine, AccountStoredLookup account_stored,
                                        OutboxEnvironment env) {
  // Taken first because the next line moves `engine` away. The host then shares ownership of the
  // engine for as long as the task keeps the host.
  auto executor = engine->core()->executor();
  auto host = engine_outbox_host(std::move(engine), std::move(account_stored));
  return runtime::spawn(executor, [host = std::move(host), env = std::move(env)]() { return send_outbox(host, env); });
}

SyncEvent to_sync_event(OutboxEvent event) {
  // Visiting a moved event makes `e` an rvalue reference, so its type is decayed before the
  // comparisons. The last branch takes whatever the others don't name: a new event kind with a
  // draft_id and a message would compile and be reported as SendFailed.
  return std::visit(
      [](auto&& e) -> SyncEvent {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, OutboxMailboxChanged>)
          return SyncEvent{SyncEvent::MailboxChanged{std::move(e.account_id)}};
        else if constexpr (std::is_same_v<E, OutboxChanged>)
          return SyncEvent{SyncEvent::OutboxChanged{}};
        else if constexpr (std::is_same_v<E, OutboxSent>)
          return SyncEvent{SyncEvent::Sent{std::move(e.draft_id)}};
        else if constexpr (std::is_same_v<E, OutboxSendWaiting>)
          return SyncEvent{SyncEvent::SendWaiting{std::move(e.draft_id), std::move(e.message), e.announce}};
        else
          return SyncEvent{SyncEvent::SendFailed{std::move(e.draft_id), std::move(e.message)}};
      },
      std::move(event));
}

}  // namespace qm::sync
