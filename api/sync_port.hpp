#pragma once
// Where the command layer meets the sync engine (sync/engine): the settings it is built with,
// the one conversion of the engine's notices and state table into the interface's events,
// the engine's construction for ApiCore, and the start and stop of one account's worker as
// the account commands reach them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "api/app_event.hpp"
#include "imap/provider.hpp"
#include "runtime/asio.hpp"
#include "store/sync/folder_sync_store.hpp"
#include "store/sync/outbox_store.hpp"
#include "store/sync/smtp_sender.hpp"
#include "sync/engine.hpp"
#include "sync/settings.hpp"

namespace qm::api {

// The timing and size record of sync, built by the shell's setup step.
using SyncSettings = sync::SyncSettings;

// The engine keeps its own table of account states; this is the one place it becomes the
// interface's form for the "accounts" event and the account views.
SyncState to_app_sync_state(const sync::SyncState& state);
AccountStates to_app_account_states(const sync::SyncStateTable& table);

// sync_notice_to_event: the engine's or the outbox's notice as the one AppEvent it becomes.
AppEvent sync_notice_to_app_event(sync::SyncEvent notice);

// What ApiCore::open wires into the engine.
struct SyncEngineParts {
  SyncSettings settings;
  std::shared_ptr<store::FolderSyncStore> folder_store;
  std::shared_ptr<const imap::ImapProviderFactory> imap_factory;
  sync::SyncNotice on_event;
  std::shared_ptr<store::OutboxStore> outbox_store;
  std::shared_ptr<const store::SmtpSenderFactory> smtp_factory;
  std::uint32_t claim_id = 1;  // never 0
  asio::any_io_executor executor;  // where the workers run
  sync::WorkerEnvironment environment;  // the workers' clocks
};

// The engine built from its parts, with no worker running yet.
std::shared_ptr<sync::SyncEngine> build_sync_engine(SyncEngineParts parts);

// An executor for an engine whose caller gives none (tests and tools that never start a
// worker): one thread shared by the whole process, kept until it ends.
asio::any_io_executor shared_engine_executor();

// How the account commands start and stop one account's worker. The engine's own form is
// engine_workers; tests may put a recording one in front of it.
class AccountWorkerControl {
 public:
  virtual ~AccountWorkerControl();
  // Starts the account's worker unless one runs; without a credential the account shows as
  // needing sign-in.
  virtual void start_account(const store::AccountConnection& account,
                             std::optional<imap::MailCredential> credential) = 0;
  // Stops the account's worker and returns once its tasks have ended and its connections
  // are logged out.
  virtual asio::awaitable<void> stop_account(std::string account_id) = 0;
};

// The engine's workers as the account commands reach them.
std::shared_ptr<AccountWorkerControl> engine_workers(std::shared_ptr<sync::SyncEngine> engine);

// A 32-bit number, never 0, different in every run: the current time in nanoseconds and the
// process id, hashed with a key drawn at random once per process.
std::uint32_t make_claim_id();

}  // namespace qm::api
