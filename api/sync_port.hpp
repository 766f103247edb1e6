#pragma once
// The sync engine as the command layer builds and reaches it.
//
// STAND-IN until the sync engine (sync/engine) is merged: the engine's own types live there.
// This file declares only what ApiCore needs of it: the settings it is built with, the
// notices it gives (SyncEvent), the parts ApiCore wires into it, and the few operations the
// command layer calls. `IdleSyncEngine` keeps the wiring and runs no worker; ApiCore::open
// builds it unless the caller passes a builder of the real engine.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "api/app_event.hpp"
#include "imap/provider.hpp"
#include "store/sync/folder_sync_store.hpp"
#include "store/sync/outbox_store.hpp"
#include "store/sync/smtp_sender.hpp"
#include "sync/engine.hpp"

namespace qm::api {

// The timing and size record of sync, built by the shell's setup step.
struct SyncSettings {
  std::vector<std::chrono::nanoseconds> retry_delays{std::chrono::seconds(15), std::chrono::seconds(60),
                                                     std::chrono::seconds(300)};
  std::chrono::nanoseconds flag_refresh_interval = std::chrono::seconds(3600);
  std::chrono::nanoseconds action_grace = std::chrono::seconds(10);
  std::chrono::nanoseconds moved_retention = std::chrono::seconds(3600);
  std::chrono::nanoseconds idle_interval = std::chrono::seconds(600);
  std::chrono::nanoseconds first_retry_delay = std::chrono::seconds(2);
  std::chrono::nanoseconds settle_delay = std::chrono::seconds(2);
  std::chrono::nanoseconds full_settle_delay = std::chrono::milliseconds(500);
  std::chrono::nanoseconds echo_window = std::chrono::seconds(5);
  std::chrono::nanoseconds syncing_display_delay = std::chrono::seconds(2);
  std::chrono::nanoseconds reconnect_base = std::chrono::seconds(30);
  std::chrono::nanoseconds day = std::chrono::seconds(86400);
  std::uint32_t first_fill_inbox = 500;
  std::uint32_t first_fill_sent = 200;
  std::uint32_t first_fill_drafts = 50;
  std::uint32_t first_fill_other = 100;
  std::uint32_t bodies_per_pass = 60;
  std::uint32_t older_mail_batch = 500;
  std::uint32_t older_mail_cap = 10000;
  std::uint32_t flag_window = 1000;
};

// The engine keeps its own table of account states; this is the one place it becomes the
// interface's form for the "accounts" event and the account views.
SyncState to_app_sync_state(const sync::SyncState& state);
AccountStates to_app_account_states(const sync::SyncStateTable& table);

// The notices of the engine and the outbox, seven kinds in this order.
namespace notice {
struct AccountStates {
  api::AccountStates states;
};
struct NewMail {
  std::string account_id;
  std::vector<std::string> message_ids;
};
struct MailboxChanged {
  std::string account_id;
};
struct OutboxChanged {};
struct Sent {
  std::string draft_id;
};
struct SendWaiting {
  std::string draft_id;
  std::string message;
  bool announce = false;
};
struct SendFailed {
  std::string draft_id;
  std::string message;
};
}  // namespace notice

using SyncEvent = std::variant<notice::AccountStates, notice::NewMail, notice::MailboxChanged, notice::OutboxChanged,
                               notice::Sent, notice::SendWaiting, notice::SendFailed>;

// The function the engine reports through; callable from any thread, never waits.
using SyncEventSink = std::function<void(SyncEvent)>;

// What ApiCore::open wires into the engine.
struct SyncEngineParts {
  SyncSettings settings;
  std::shared_ptr<store::FolderSyncStore> folder_store;
  std::shared_ptr<imap::ImapProviderFactory> imap_factory;
  SyncEventSink on_event;
  std::shared_ptr<store::OutboxStore> outbox_store;
  std::shared_ptr<store::SmtpSenderFactory> smtp_factory;
  std::uint32_t claim_id = 1;  // never 0
};

// The flags of SyncEngine::request_sync: bit 0 full pass, bit 8 no delay, bit 16 progress.
inline constexpr std::uint32_t sync_full = 1u << 0;
inline constexpr std::uint32_t sync_no_delay = 1u << 8;
inline constexpr std::uint32_t sync_show_progress = 1u << 16;

class SyncEngine {
 public:
  virtual ~SyncEngine();
  // Every known account's state, in the engine's order.
  virtual AccountStates account_states() const = 0;
  // Asks the account's worker for a pass; false when the account has no running worker.
  virtual bool request_sync(std::string_view account_id, std::uint32_t flags) = 0;
  // Wakes the outbox sender.
  virtual void wake_outbox() = 0;
  // Stops every worker (process end).
  virtual void stop_all() = 0;
  // The parts the engine was built with.
  virtual const SyncEngineParts& parts() const = 0;
};

// Builds the engine from its parts.
using SyncEngineBuilder = std::function<std::shared_ptr<SyncEngine>(SyncEngineParts)>;

// The engine while no worker code is linked: no account runs, requests are refused, the
// outbox wake-ups are only counted.
class IdleSyncEngine final : public SyncEngine {
 public:
  explicit IdleSyncEngine(SyncEngineParts parts) : parts_(std::move(parts)) {}
  AccountStates account_states() const override { return {}; }
  bool request_sync(std::string_view, std::uint32_t) override { return false; }
  void wake_outbox() override;
  void stop_all() override {}
  const SyncEngineParts& parts() const override { return parts_; }
  std::uint64_t outbox_wakeups() const;

 private:
  SyncEngineParts parts_;
  mutable std::mutex mu_;
  std::uint64_t wakeups_ = 0;
};

std::shared_ptr<SyncEngine> build_idle_sync_engine(SyncEngineParts parts);

// A 32-bit number, never 0, different in every run: the current time in nanoseconds and the
// process id, hashed with a key drawn at random once per process.
std::uint32_t make_claim_id();

}  // namespace qm::api
