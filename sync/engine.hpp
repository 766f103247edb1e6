#pragma once
// The sync engine: one worker per signed-in account, found by account or folder id, and the
// table of every account's sync state that the interface shows, announced only when it
// changes. The same object carries the outbox's store, sender factory, wake-up and claim id.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "runtime/notify.hpp"
#include "runtime/task.hpp"
#include "store/sync/outbox_store.hpp"
#include "sync/worker.hpp"

namespace qm::sync {

// An account's state as the interface shows it.
struct SyncState {
  enum class Kind { idle, syncing, failed, needsSignIn };
  Kind kind = Kind::idle;
  std::string text;  // the step, or the message; empty for idle
  friend bool operator==(const SyncState&, const SyncState&) = default;
};
using SyncStateTable = std::map<std::string, SyncState>;

// The notices of the engine and the outbox, in their fixed order.
struct SyncEvent {
  struct AccountStates {
    SyncStateTable table;
    friend bool operator==(const AccountStates&, const AccountStates&) = default;
  };
  struct NewMail {
    std::string account_id;
    std::vector<std::string> message_ids;
    friend bool operator==(const NewMail&, const NewMail&) = default;
  };
  struct MailboxChanged {
    std::string account_id;
    friend bool operator==(const MailboxChanged&, const MailboxChanged&) = default;
  };
  struct OutboxChanged {
    friend bool operator==(const OutboxChanged&, const OutboxChanged&) = default;
  };
  struct Sent {
    std::string draft_id;
    friend bool operator==(const Sent&, const Sent&) = default;
  };
  struct SendWaiting {
    std::string draft_id;
    std::string message;
    bool announce = false;
    friend bool operator==(const SendWaiting&, const SendWaiting&) = default;
  };
  struct SendFailed {
    std::string draft_id;
    std::string message;
    friend bool operator==(const SendFailed&, const SendFailed&) = default;
  };
  std::variant<AccountStates, NewMail, MailboxChanged, OutboxChanged, Sent, SendWaiting, SendFailed> value;
  friend bool operator==(const SyncEvent&, const SyncEvent&) = default;
};
using SyncNotice = std::function<void(SyncEvent)>;

// What the engine, its workers' callbacks and its delayed announcements share.
class SyncEngineCore : public std::enable_shared_from_this<SyncEngineCore> {
 public:
  SyncEngineCore(SyncSettings settings, std::shared_ptr<store::FolderSyncStore> store,
                 std::shared_ptr<const imap::ImapProviderFactory> factory, SyncNotice notice,
                 asio::any_io_executor executor, WorkerEnvironment environment = {});

  const SyncSettings& settings() const { return settings_; }
  const std::shared_ptr<store::FolderSyncStore>& store() const { return store_; }
  const std::shared_ptr<const imap::ImapProviderFactory>& factory() const { return factory_; }
  const SyncNotice& notice() const { return notice_; }
  asio::any_io_executor executor() const { return executor_; }
  const WorkerEnvironment& environment() const { return env_; }

  // Records an account's state and announces the table when it changed.
  void set_account_state(const std::string& account_id, WorkerState state);
  void forget_account(const std::string& account_id);
  // Called with every state a worker reports, before the display rule (the developer tool
  // and the peer tests wait on these); set it before the first account starts.
  using StateObserver = std::function<void(const std::string& account_id, const WorkerState& state)>;
  void set_state_observer(StateObserver observer);
  // The table as the display rule gives it now.
  SyncStateTable account_states();
  void announce();

 private:
  SyncStateTable publish_locked(runtime::Instant now) const;

  SyncSettings settings_;
  std::shared_ptr<store::FolderSyncStore> store_;
  std::shared_ptr<const imap::ImapProviderFactory> factory_;
  SyncNotice notice_;
  asio::any_io_executor executor_;
  WorkerEnvironment env_;
  std::mutex mu_;
  std::unordered_map<std::string, WorkerState> states_;
  std::unordered_map<std::string, runtime::Instant> syncing_since_;
  std::optional<SyncStateTable> last_published_;
  StateObserver observer_;
};

// One registered worker and its task. The last reference cancels the worker's task and its
// IDLE watcher (without logging anything out).
class SyncWorkerHandle {
 public:
  explicit SyncWorkerHandle(std::shared_ptr<SyncWorker> worker) : worker_(std::move(worker)) {}
  ~SyncWorkerHandle();
  SyncWorkerHandle(const SyncWorkerHandle&) = delete;
  SyncWorkerHandle& operator=(const SyncWorkerHandle&) = delete;

  const std::shared_ptr<SyncWorker>& worker() const { return worker_; }
  void set_task(runtime::TaskHandle task);
  std::optional<runtime::TaskHandle> take_task();
  // The task that takes up the account's failed Drafts-mirror work after a pass: `start` makes
  // it unless one still runs (then false). The last reference cancels it too.
  bool start_retry(const std::function<runtime::TaskHandle()>& start);
  std::optional<runtime::TaskHandle> take_retry();

 private:
  std::shared_ptr<SyncWorker> worker_;
  std::mutex task_mu_;
  std::optional<runtime::TaskHandle> task_;
  std::optional<runtime::TaskHandle> retry_;
};

struct FolderWorker {
  store::Folder folder;
  std::shared_ptr<SyncWorkerHandle> handle;
};

class SyncEngine : public std::enable_shared_from_this<SyncEngine> {
 public:
  SyncEngine(std::shared_ptr<SyncEngineCore> core, std::shared_ptr<store::OutboxStore> outbox_store = nullptr,
             std::shared_ptr<const store::SmtpSenderFactory> sender_factory = nullptr, std::uint32_t claim_id = 1);

  // Starts the account's worker unless one runs; without a credential records needsSignIn.
  void start_account(const store::AccountConnection& account, std::optional<imap::MailCredential> credential);
  // Removes and cancels the account's worker, waits for its connections' holders, logs
  // them out and forgets the account's state.
  asio::awaitable<void> stop_account(std::string account_id);
  std::shared_ptr<SyncWorkerHandle> worker(const std::string& account_id);
  asio::awaitable<SyncResult<FolderWorker>> folder_worker(std::string folder_id);
  SyncStateTable account_states() { return core_->account_states(); }
  void set_account_state(const std::string& account_id, WorkerState state) {
    core_->set_account_state(account_id, std::move(state));
  }

  const std::shared_ptr<SyncEngineCore>& core() const { return core_; }
  const std::shared_ptr<store::OutboxStore>& outbox_store() const { return outbox_store_; }
  const std::shared_ptr<const store::SmtpSenderFactory>& sender_factory() const { return sender_factory_; }
  runtime::Notify& outbox_wakeup() { return outbox_wakeup_; }
  std::uint32_t claim_id() const { return claim_id_; }

 private:
  std::shared_ptr<SyncEngineCore> core_;
  std::mutex workers_mu_;
  std::unordered_map<std::string, std::shared_ptr<SyncWorkerHandle>> workers_;
  std::shared_ptr<store::OutboxStore> outbox_store_;
  std::shared_ptr<const store::SmtpSenderFactory> sender_factory_;
  runtime::Notify outbox_wakeup_;
  std::uint32_t claim_id_;
};

}  // namespace qm::sync
