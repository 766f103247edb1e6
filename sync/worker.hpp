#pragma once
// One account's sync worker: its settings, store and server access, the two connection locks,
// the wake-up through which everything asks for a pass, and the status the pass and its jobs
// share. The per-folder step, the flag push and the replay of queued moves are its operations.
//
// All server access goes through an `ImapProvider`; all store access through the
// `FolderSyncStore`, whose blocking calls run on the blocking pool, never on an I/O thread.
// The status lock guards short updates only: nothing waits while it is held.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/time.hpp"
#include "imap/errors.hpp"
#include "imap/provider.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/blocking.hpp"
#include "runtime/clock.hpp"
#include "runtime/notify.hpp"
#include "runtime/task.hpp"
#include "store/accounts/draft_store.hpp"
#include "store/sync/folder_sync_store.hpp"
#include "store/sync/smtp_sender.hpp"
#include "sync/settings.hpp"

namespace qm::sync {

// The store's sentence of a failed store call.
struct StoreFailure {
  std::string text;
  friend bool operator==(const StoreFailure&, const StoreFailure&) = default;
};

// What every worker operation fails with: the provider's error as it came, or a store failure.
struct SyncError {
  std::variant<imap::ImapError, StoreFailure> value;

  static SyncError store(std::string text) { return {StoreFailure{std::move(text)}}; }
  const imap::ImapError* imap() const { return std::get_if<imap::ImapError>(&value); }
  friend bool operator==(const SyncError&, const SyncError&) = default;
};
template <class T>
using SyncResult = std::expected<T, SyncError>;

// The text a failed pass shows.
std::string sync_failure_text(const SyncError& error);
// A refusal: the server (or the client on its behalf) declined this one operation, and the
// connection stays usable (ImapError kinds 1, 2 and 3).
bool is_refusal(const imap::ImapError& error);
// The sentence of a refusal: the message of a failure, the move-unsafe sentence, the reply.
std::string refusal_text(const imap::ImapError& error);
// The notice of a refused deletion of `n` messages in `folder` (as shown): the server's sentence
// for a failure, the move-unsafe sentence, or "The server wouldn't delete ..." with the reply.
std::string delete_refused_notice(const imap::ImapError& error, std::size_t n, const std::string& folder);

// What a worker reports about itself.
struct WorkerState {
  struct Idle {
    friend bool operator==(const Idle&, const Idle&) = default;
  };
  struct Syncing {
    std::string step;
    bool show_at_once = false;
    friend bool operator==(const Syncing&, const Syncing&) = default;
  };
  struct Failed {
    std::string message;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  struct NeedsSignIn {
    std::string message;
    friend bool operator==(const NeedsSignIn&, const NeedsSignIn&) = default;
  };
  std::variant<Idle, Syncing, Failed, NeedsSignIn> value;
  friend bool operator==(const WorkerState&, const WorkerState&) = default;
};

// The flags of `request_sync`, as one 32-bit value.
inline constexpr std::uint32_t request_full_pass = 1u << 0;
inline constexpr std::uint32_t request_no_delay = 1u << 8;
inline constexpr std::uint32_t request_show_progress = 1u << 16;

struct SyncRequest {
  bool full_pass = false;
  bool no_delay = false;
  bool show_progress = false;
  static SyncRequest from_flags(std::uint32_t flags);
  friend bool operator==(const SyncRequest&, const SyncRequest&) = default;
};

// What the worker's pass, its IDLE watcher and its jobs share, behind the status lock.
struct WorkerStatus {
  std::optional<SyncRequest> request;  // asked for, not yet taken by the worker
  std::optional<runtime::OneshotSender<bool>> delay_interrupter;
  bool show_at_once = false;
  std::optional<imap::ImapError> sign_in_refusal;
  std::optional<runtime::Instant> last_server_write;  // the monotonic clock's
  std::set<std::string> kept_folders;
  std::unordered_map<std::string, runtime::Instant> flag_check_times;
  // Folders whose next step compares every stored message's flags with the server's, however
  // recent the last full comparison: asks counted per folder, so that an ask made while a step
  // runs outlives that step.
  std::unordered_map<std::string, std::uint64_t> full_flag_checks;
  std::vector<std::string> notices;
  // The Drafts-folder mirror of the account's drafts. Uploads that failed (retried after the next
  // pass, or by the draft's next save) and copies whose removal failed for a reason that may pass
  // (removed after the next pass), by draft id.
  std::set<std::string> draft_uploads_due;
  std::map<std::string, std::vector<store::ServerDraftCopy>> draft_removals_due;
  // Whether the copies an earlier run kept in the store for removal have joined them (after
  // the first pass that went through).
  bool draft_removals_loaded = false;
  // The upload failure the account's state shows, until an upload goes through or another
  // state replaces it.
  std::optional<std::string> draft_upload_problem;
  // Set once this server can't remove old draft copies without risking other messages: the
  // account's drafts are no longer copied there (the text says so), until kept copies go alone
  // again (nothing else in the folder is marked any more) or the worker restarts. The drafts
  // saved meanwhile, for the upload that follows then.
  std::optional<std::string> drafts_unmirrored;
  std::set<std::string> draft_uploads_held;
};

struct WorkerCallbacks {
  std::function<void(WorkerState)> on_state;
  std::function<void(std::vector<std::string>)> on_new_mail;
  std::function<void()> on_mailbox_changed;
  // After every successful pass, once its state is reported (the Drafts mirror's retries).
  std::function<void()> on_synced;
};

// Where the worker takes its time and runs its blocking calls; tests drive both clocks.
struct WorkerEnvironment {
  runtime::Clock* clock = &runtime::system_clock();
  std::function<core::Instant()> wall_clock;  // core::now when empty
  runtime::BlockingPool* blocking = nullptr;  // the process's pool when absent
  asio::any_io_executor executor;             // where the IDLE watcher runs; the worker's own when empty
};

// A lock over one optional connection: whoever holds `mutex` may use and replace `connection`.
struct ConnectionSlot {
  runtime::AsyncMutex mutex;
  std::shared_ptr<imap::ImapProvider> connection;
};

class SyncWorker : public std::enable_shared_from_this<SyncWorker> {
 public:
  SyncWorker(store::AccountConnection account, SyncSettings settings, std::optional<imap::MailCredential> credential,
             std::shared_ptr<store::FolderSyncStore> store, std::shared_ptr<const imap::ImapProviderFactory> factory,
             WorkerCallbacks callbacks, WorkerEnvironment environment = {});
  SyncWorker(const SyncWorker&) = delete;
  SyncWorker& operator=(const SyncWorker&) = delete;

  const store::AccountConnection& account() const { return account_; }
  const std::string& account_id() const { return account_.id; }
  const SyncSettings& settings() const { return settings_; }
  store::FolderSyncStore& store() const { return *store_; }
  runtime::Clock& clock() const { return *env_.clock; }
  core::Instant wall_now() const;
  runtime::BlockingPool& blocking() const;
  const WorkerCallbacks& callbacks() const { return callbacks_; }
  // The credential it signs in with; none when it was started without one.
  const std::optional<imap::MailCredential>& credential() const { return credential_; }

  ConnectionSlot& sync_lock() { return sync_lock_; }
  ConnectionSlot& fetch_lock() { return fetch_lock_; }
  runtime::Notify& wakeup() { return wakeup_; }

  // Runs `fn` on the status under its lock; `fn` must not wait.
  template <class F>
  auto with_status(F&& fn) {
    std::lock_guard lock(status_mutex_);
    return fn(status_);
  }

  // Asks for a pass (bits: request_full_pass, request_no_delay, request_show_progress). Flags of
  // requests not yet taken are joined; no-delay ends a running settle wait. Never waits.
  void request_sync(std::uint32_t flags);
  // The connection held in `slot` (whose mutex the caller holds), connecting when there is
  // none; a stored sign-in refusal is returned without connecting.
  asio::awaitable<std::expected<std::shared_ptr<imap::ImapProvider>, imap::ImapError>> session(ConnectionSlot& slot);
  // Logs out and drops the connection of `slot` (whose mutex the caller holds).
  static asio::awaitable<void> close_session(ConnectionSlot& slot);

  // Brings one folder up to date with the server (new headers, flags, vanished mail, the
  // new-mail report). `folder` is the stored record as the caller last read it.
  asio::awaitable<SyncResult<void>> sync_folder(imap::ImapProvider& provider, store::Folder folder);
  // Writes the seen and flagged changes made locally to the server.
  asio::awaitable<SyncResult<void>> push_flag_changes(imap::ImapProvider& provider);
  // Carries out the due moves, deletions and restores; answers the folders that received
  // moved messages.
  asio::awaitable<SyncResult<std::vector<store::Folder>>> push_pending_actions(imap::ImapProvider& provider);

  // A blocking store call on the worker's pool (runtime::in_store); its failure becomes a
  // store SyncError.
  template <class F>
  auto in_store(F fn) -> asio::awaitable<SyncResult<typename std::invoke_result_t<F&>::value_type>> {
    auto result = co_await runtime::in_store(std::move(fn), blocking());
    if (!result) co_return std::unexpected(SyncError::store(std::move(result.error())));
    if constexpr (std::is_void_v<typename std::invoke_result_t<F&>::value_type>)
      co_return SyncResult<void>{};
    else
      co_return std::move(*result);
  }

  // The worker's task: passes, then waits for a request or its idle time; never ends by itself.
  static asio::awaitable<void> run(std::shared_ptr<SyncWorker> self);
  // The IDLE watcher of the inbox (its own connection); asks for passes when mail arrives.
  static asio::awaitable<void> watch_inbox(std::shared_ptr<SyncWorker> self, std::string folder_id,
                                           std::string folder_name);
  // Reports a step of the running pass as `Syncing`.
  void report_step(std::string step);
  // Takes the IDLE watcher's task out of its slot and closes the slot: a pass that ends after
  // this starts no watcher, so none outlives a stopped worker.
  std::optional<runtime::TaskHandle> take_watcher();
  // Starts the inbox's IDLE watcher unless one runs or the slot is closed.
  asio::awaitable<void> start_watcher_if_needed();

  // Sets the last server write to now (the IDLE watcher ignores echoes of it for a while).
  void note_server_write();
  // Makes the next step of the folder compare every stored message with the server (flags and
  // vanished mail), as its periodic full check does.
  void ask_full_flag_check(const std::string& folder_id);
  void add_notice(std::string text);

 private:
  store::AccountConnection account_;
  SyncSettings settings_;
  std::optional<imap::MailCredential> credential_;
  std::shared_ptr<store::FolderSyncStore> store_;
  std::shared_ptr<const imap::ImapProviderFactory> factory_;
  WorkerCallbacks callbacks_;
  WorkerEnvironment env_;
  ConnectionSlot sync_lock_;
  ConnectionSlot fetch_lock_;
  asio::awaitable<SyncResult<void>> pass(SyncRequest flags);
  asio::awaitable<SyncResult<void>> download_missing_bodies();
  asio::awaitable<SyncResult<void>> fetch_older_mail();
  // A batch of older mail fetched and not yet written.
  struct OlderBatch {
    store::Folder folder;
    std::vector<mime::MessageHeader> headers;
  };
  asio::awaitable<SyncResult<void>> write_older_batch(std::optional<OlderBatch> batch);
  asio::awaitable<SyncRequest> wait_for_request(runtime::Instant deadline);
  void report(WorkerState state) const;

  runtime::Notify wakeup_;
  std::mutex watcher_mu_;
  std::optional<runtime::TaskHandle> watcher_;
  bool watcher_closed_ = false;  // under watcher_mu_
  std::mutex status_mutex_;
  WorkerStatus status_;
};

// A map from folder id to the folder's server name for the worker's account; empty when the
// store fails.
asio::awaitable<std::map<std::string, std::string>> folders_by_id(SyncWorker& worker);
// (key, UID) pairs sorted and grouped by key; UIDs outside 0 to 4294967295 and exact
// duplicates dropped.
std::vector<std::pair<std::string, std::vector<std::uint32_t>>> group_uids_by_folder(
    std::vector<std::pair<std::string, std::int64_t>> pairs);

// The name the user sees for a stored folder: the one its last listing gave (without the
// personal namespace's prefix, "/" between levels), else its server name decoded.
std::string shown_folder_name(const store::Folder& folder);

// The store's role of a folder the server listed (the two lists have the same order).
store::FolderRole store_role(imap::FolderRole role);

// The wall-clock time `span` before `now`; `fallback` before it when `span` cannot be taken
// away; `now` itself when neither can.
core::Instant time_before(core::Instant now, Millis span, Millis fallback);

}  // namespace qm::sync
