#pragma once
// The outbox sender: the one task per process that sends queued drafts once they are due.
//
// Each pass fails the drafts an earlier run left in "sending" (once their claim is 20 minutes
// old), claims the due drafts, sends them one after another over SMTP, files what was sent
// (the local sent copy, the server's Sent folder, the answered mark, the reply reminder),
// removes the draft and its server copies, and reports every outcome as events. Between passes
// it waits for the next send time (at least 0.5 s, at most 30 s) or for its wake-up.
//
// The sender reaches the rest of the program through `OutboxHost`: the sync engine's outbox
// parts (store, SMTP sender factory, wake-up, claim id, event callback) and the accounts'
// running workers. It runs no SQL and speaks no SMTP or IMAP of its own.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/draft.hpp"
#include "core/records.hpp"
#include "core/time.hpp"
#include "imap/provider.hpp"
#include "mime/header.hpp"
#include "mime/parts.hpp"
#include "runtime/asio.hpp"
#include "runtime/blocking.hpp"
#include "runtime/clock.hpp"
#include "runtime/notify.hpp"
#include "store/records/folder.hpp"
#include "store/records/identity.hpp"
#include "store/sync/outbox_store.hpp"
#include "store/sync/smtp_sender.hpp"

namespace qm::sync {

// ---- What the outbox reports (the sync engine's events "mailbox changed" to "send failed") ----

struct OutboxMailboxChanged {
  std::string account_id;
  friend bool operator==(const OutboxMailboxChanged&, const OutboxMailboxChanged&) = default;
};
struct OutboxChanged {
  friend bool operator==(const OutboxChanged&, const OutboxChanged&) = default;
};
struct OutboxSent {
  std::string draft_id;
  friend bool operator==(const OutboxSent&, const OutboxSent&) = default;
};
struct OutboxSendWaiting {
  std::string draft_id;
  std::string message;
  bool announce = false;  // true only after the second failed attempt
  friend bool operator==(const OutboxSendWaiting&, const OutboxSendWaiting&) = default;
};
struct OutboxSendFailed {
  std::string draft_id;
  std::string message;
  friend bool operator==(const OutboxSendFailed&, const OutboxSendFailed&) = default;
};
using OutboxEvent = std::variant<OutboxMailboxChanged, OutboxChanged, OutboxSent, OutboxSendWaiting, OutboxSendFailed>;

// ---- What the outbox needs of the rest of the program ----

// An account's running sync worker, as the outbox uses it.
class OutboxWorker {
 public:
  // The flag bits of a sync request (bit 0 full pass, bit 8 no delay, bit 16 show progress).
  static constexpr std::uint32_t full_pass = 1u << 0;

  virtual ~OutboxWorker();
  // The account as the worker holds it, and the credential it signs in with.
  virtual const store::AccountConnection& account() const = 0;
  virtual const imap::MailCredential& credential() const = 0;
  // Appends `message` to the account's first folder with `role`, on the worker's main session
  // (behind the account's other server work): when the account has no stored folders they are
  // listed and stored first; when none has the role, "Sent" (or "Drafts") is created. Answers
  // why it failed, as a sentence.
  virtual asio::awaitable<std::expected<void, std::string>> append_to_special_folder(std::string message,
                                                                                     store::FolderRole role, bool seen,
                                                                                     bool draft) = 0;
  // As append_to_special_folder with role sent (seen), unless the account's stored Sent folder
  // holds a message whose Message-ID is `message_id` already: a copy filed by a run that ended
  // before it could record so. Answers why it failed, as a sentence.
  virtual asio::awaitable<std::expected<void, std::string>> file_sent_copy(std::string message_id,
                                                                           std::string message) = 0;
  // Whether the account's stored Sent folder holds a message whose Message-ID is `message_id`
  // (false when no Sent folder is stored), on the worker's main session. Answers why it
  // couldn't tell, as a sentence.
  virtual asio::awaitable<std::expected<bool, std::string>> sent_folder_holds(std::string message_id) = 0;
  // Asks the worker for a pass; never waits.
  virtual void request_sync(std::uint32_t flags) = 0;
};

// The worker of an account, or why there is none.
struct OutboxWorkerLookup {
  std::shared_ptr<OutboxWorker> worker;  // null: no worker runs for the account
  bool removed = false;                  // without a worker: the account is no longer set up at all
};

// The sync engine's side of the outbox.
class OutboxHost {
 public:
  virtual ~OutboxHost();
  // The store's outbox interface; null when the engine has none (the sender then ends at once).
  virtual std::shared_ptr<store::OutboxStore> outbox_store() = 0;
  virtual std::shared_ptr<const store::SmtpSenderFactory> smtp_sender_factory() = 0;
  // Signalled by the commands that change the Outbox; keeps one permit.
  virtual runtime::Notify& outbox_wakeup() = 0;
  // This run's claim id: never 0, different in every run.
  virtual std::uint32_t claim_id() const = 0;
  // The running worker of the account, or whether the account is gone (an account that is
  // still stored but has no worker yet, for example because its password can't be read, is
  // not "removed").
  virtual asio::awaitable<OutboxWorkerLookup> outbox_worker(std::string account_id) = 0;
  // Removes a sent draft's copies from the servers, each on its account's worker; an account
  // without a running worker is skipped. A copy is deleted only where it was recorded: in its
  // folder, while that folder's UIDVALIDITY is still the recorded one and the message there
  // still carries a Message-ID of this draft. Never fails; the accounts' "mailbox changed" is
  // reported by the host.
  virtual asio::awaitable<void> remove_server_copies(std::string draft_id,
                                                     std::vector<store::ServerDraftCopy> copies) = 0;
  // Hands one event to the engine's event callback; callable from any task.
  virtual void outbox_notice(OutboxEvent event) = 0;
};

// ---- The pieces of a pass ----

// The fixed texts.
inline constexpr std::string_view interrupted_send_text =
    "Quillmarch quit before the server confirmed it. Check Sent before you send it again.";
// The advice that ends the texts of a send whose outcome is unknown, and what takes its place
// where Sent can't hold the message's copy (the outbox files it there itself, only once the
// server confirmed the message): following the advice would send it twice.
inline constexpr std::string_view check_sent_advice = " Check Sent before you send it again.";
inline constexpr std::string_view unfiled_outcome_sentence =
    " It may have been delivered, but its copy in Sent may be missing: sending it again may deliver it twice.";
// `message` with unfiled_outcome_sentence in place of the check_sent_advice it ends with; a
// message without that advice as it is.
std::string without_sent_advice(std::string_view message);
inline constexpr std::string_view account_gone_text = "The account for this message is no longer set up.";
// An account that is still set up but whose worker isn't running (its password not read yet,
// the keyring still locked): the draft waits and is tried again.
inline constexpr std::string_view account_not_connected_text =
    "The account for this message isn't connected yet. Quillmarch will try again.";
inline constexpr std::string_view database_failure_prefix = "The mail database couldn't be updated: ";
// The notice when a sent message's copy couldn't be put in the Sent folder `folder` (as shown);
// `answer` is the server's (or the connection's) sentence.
std::string sent_copy_failed_text(std::string_view folder, std::string_view answer);
std::string no_sending_address_text(std::string_view account_address);

// The wait before the retry that follows `attempts` failed attempts (1 -> 30 s, 2 -> 60 s,
// 3 -> 120 s, 4 -> 300 s, 5 -> 600 s, 6 and more -> 900 s; 0 counts as 1).
std::chrono::seconds retry_delay(std::uint32_t attempts);

// The identity named by the draft when it names one that exists; else the first default one;
// else the first; nothing for an empty list.
std::optional<store::Identity> choose_sending_identity(const std::vector<store::Identity>& identities,
                                                       const core::Draft& draft);

// Whether the account's provider files sent mail in Sent by itself, so that the outbox appends
// no copy (gmail, yahoo, outlook, fastmail, aol, proton); an identity with its own outgoing
// server always gets the copy appended.
bool appends_sent_copy(core::ProviderKind provider, const store::Identity& identity);

// The local record of a message this program sent: header and body for record_sent_copy.
struct SentCopy {
  mime::MessageHeader header;
  mime::ParsedBody body;
};
SentCopy make_sent_copy(const core::Draft& draft, const store::Identity& identity, const std::string& message_text,
                        const std::string& message_id, core::Instant sent_at);

// The wait after a pass: until `next` (the earliest send time of a queued draft), at least
// 0.5 s and at most 30 s; 30 s when nothing is queued.
runtime::Duration wait_before_next_pass(std::optional<core::Instant> next, core::Instant now);

// Where the sender reads the time and runs its blocking store calls; tests drive both clocks.
struct OutboxEnvironment {
  // The wall clock: the pass time, from which claims and sent times are taken.
  std::function<core::Instant()> wall = [] { return core::now(); };
  // The monotonic clock: the per-draft clock and the wait between passes.
  runtime::Clock* monotonic = &runtime::system_clock();
  runtime::BlockingPool* blocking = nullptr;  // the process's pool when null
};

// One pass: fails interrupted sends, claims and sends what is due and reports.
// Answers the number of drafts claimed, or, when the claim itself failed (for example the
// database stayed busy past its time-out), database_failure_prefix followed by the store's
// text: then nothing was claimed or sent, the due drafts stay queued, and only the
// interrupted sends' notices went out.
asio::awaitable<std::expected<std::size_t, std::string>> run_outbox_pass(std::shared_ptr<OutboxHost> host,
                                                                         OutboxEnvironment env = {});

// The outbox task: passes, each followed by the wait. Never ends on its own (cancel its task);
// ends at once when the host has no outbox store. After a failed claim the next pass comes
// after the shortest wait.
asio::awaitable<void> send_outbox(std::shared_ptr<OutboxHost> host, OutboxEnvironment env = {});

}  // namespace qm::sync
