/*
 * Holds the sync worker's entry points for requests and connections, with the helpers that word
 * failures and convert values. Callers leave requests, notices and marks in one status reached
 * through with_status, and a request then wakes the worker. Sessions read the same status for a
 * standing sign-in refusal before they touch the caller's connection slot.
 */
#include "sync/worker.hpp"

#include "imap/folder_name.hpp"

namespace qm::sync {

std::string sync_failure_text(const SyncError& error) {
  if (const auto* store = std::get_if<StoreFailure>(&error.value))
    return "The mail database couldn't be updated: " + store->text;
  const auto& imap_error = std::get<imap::ImapError>(error.value);
  // Only a lost connection without a message gets the fixed sentence; one with a message goes on
  // to the general display text.
  if (const auto* lost = std::get_if<imap::ImapError::Connection>(&imap_error.value); lost && lost->message.empty())
    return "Lost the connection to the mail server. Quillmarch will reconnect.";
  return imap::imap_error_display(imap_error);
}

// A lost connection and a refused sign-in are not refusals in this sense.
bool is_refusal(const imap::ImapError& error) {
  return error.is<imap::ImapError::Failed>() || error.is<imap::ImapError::MoveUnsafe>() ||
         error.is<imap::ImapError::Refused>();
}

std::string refusal_text(const imap::ImapError& error) {
  if (const auto* refused = std::get_if<imap::ImapError::Refused>(&error.value)) return refused->reply;
  return imap::imap_error_display(error);
}

SyncRequest SyncRequest::from_flags(std::uint32_t flags) {
  return {(flags & request_full_pass) != 0, (flags & request_no_delay) != 0, (flags & request_show_progress) != 0};
}

SyncWorker::SyncWorker(store::AccountConnection account, SyncSettings settings,
                       std::optional<imap::MailCredential> credential, std::shared_ptr<store::FolderSyncStore> store,
                       std::shared_ptr<const imap::ImapProviderFactory> factory, WorkerCallbacks callbacks,
                       WorkerEnvironment environment)
    : account_(std::move(account)),
      settings_(std::move(settings)),
      credential_(std::move(credential)),
      store_(std::move(store)),
      factory_(std::move(factory)),
      callbacks_(std::move(callbacks)),
      env_(std::move(environment)) {}

core::Instant SyncWorker::wall_now() const { return env_.wall_clock ? env_.wall_clock() : core::now(); }

runtime::BlockingPool& SyncWorker::blocking() const {
  return env_.blocking ? *env_.blocking : runtime::blocking_pool();
}

// Requests made before the worker takes one merge: a full pass followed by a no-delay request
// leaves one request with both set. The status is updated before the notify, so the woken side
// finds the request there.
void SyncWorker::request_sync(std::uint32_t flags) {
  const auto asked = SyncRequest::from_flags(flags);
  std::optional<runtime::OneshotSender<bool>> interrupter;
  with_status([&](WorkerStatus& s) {
    if (!s.request) {
      s.request = asked;
    } else {
      // Flags are only ever added: a later plain request must not turn a full pass quick.
      s.request->full_pass |= asked.full_pass;
      s.request->no_delay |= asked.no_delay;
      s.request->show_progress |= asked.show_progress;
    }
    // The exchange empties the status field, which a plain move would leave engaged, so each
    // interrupter is sent to once. A request without no_delay leaves a running delay alone.
    if (asked.no_delay) interrupter = std::exchange(s.delay_interrupter, std::nullopt);
  });
  if (interrupter) interrupter->send(true);
  wakeup_.notify_one();
}

// The order matters: a recorded refusal wins even over an open connection, and an open connection
// is reused without looking at the credential. The slot is filled only after connecting succeeds,
// so a failed attempt leaves it empty and the next call builds a new provider.
asio::awaitable<std::expected<std::shared_ptr<imap::ImapProvider>, imap::ImapError>> SyncWorker::session(
    ConnectionSlot& slot) {
  auto refusal = with_status([](WorkerStatus& s) { return s.sign_in_refusal; });
  if (refusal) co_return std::unexpected(std::move(*refusal));
  if (slot.connection) co_return slot.connection;
  if (!credential_) co_return std::unexpected(imap::ImapError{imap::ImapError::SignInRefused{
      "There's no saved password for this account. Sign in again.", std::nullopt}});
  imap::ImapConnectionSettings settings{account_.address, account_.username, account_.imap, account_.provider};
  auto provider = factory_->new_provider(settings, *credential_);
  auto connected = co_await provider->ensure_connected();
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  slot.connection = provider;
  co_return provider;
}

// The slot is emptied before the wait, so a session asked for during the logout can't get the
// closing connection. Closing an empty slot does nothing.
asio::awaitable<void> SyncWorker::close_session(ConnectionSlot& slot) {
  auto connection = std::exchange(slot.connection, nullptr);
  if (connection) co_await connection->logout();
}

void SyncWorker::note_server_write() {
  const auto now = env_.clock->now();
  with_status([&](WorkerStatus& s) { s.last_server_write = now; });
}

void SyncWorker::ask_full_flag_check(const std::string& folder_id) {
  with_status([&](WorkerStatus& s) { ++s.full_flag_checks[folder_id]; });
}

void SyncWorker::add_notice(std::string text) {
  with_status([&](WorkerStatus& s) { s.notices.push_back(std::move(text)); });
}

// An empty display name counts as none.
std::string shown_folder_name(const store::Folder& folder) {
  if (folder.displayName && !folder.displayName->empty()) return *folder.displayName;
  return imap::folder_display_name(folder.name, false);
}

store::FolderRole store_role(imap::FolderRole role) {
  switch (role) {
    case imap::FolderRole::inbox: return store::FolderRole::inbox;
    case imap::FolderRole::sent: return store::FolderRole::sent;
    case imap::FolderRole::drafts: return store::FolderRole::drafts;
    case imap::FolderRole::archive: return store::FolderRole::archive;
    case imap::FolderRole::trash: return store::FolderRole::trash;
    case imap::FolderRole::junk: return store::FolderRole::junk;
    case imap::FolderRole::other: break;
  }
  return store::FolderRole::other;
}

// Tries the span, then the fallback, and gives now when neither yields a valid time. A span of
// 90,500 ms goes back 500 ms, then 90 s.
core::Instant time_before(core::Instant now, Millis span, Millis fallback) {
  for (const auto take : {span, fallback}) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(take).count();
    const auto rest_ms = (take - std::chrono::seconds(seconds)).count();
    // The cast truncates toward zero, so -500 ms gives 0 seconds and a rest of -500: both parts
    // need the check.
    if (seconds < 0 || rest_ms < 0) continue;
    auto back = core::instant_from_ms(now.to_ms() - rest_ms);
    if (!back) continue;
    auto at = core::add_seconds(*back, -seconds);
    if (at) return *at;
  }
  return now;
}

}  // namespace qm::sync
