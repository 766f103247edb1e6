/*
 * Carries IMAP commands over one connection, opened on demand, and decides what a failure means
 * for that connection and for a retry. Except for LOGOUT, commands here go through run_exchange;
 * run_command and run_fetch_command only wrap their arguments for it. Inside an operation a
 * failure stays a SessionFailure, so that retryable can judge its kind, and map_session_error
 * turns it into an ImapError at the outer edge. The retry decision reads new_connection_ and
 * command_count_, so start_attempt has to run before each attempt. The inner steps take no lock
 * themselves and rely on the caller holding the session lock.
 */
#include "imap/client.hpp"

#include "core/unicode.hpp"

namespace qm::imap {

ImapCapabilities capabilities_from_names(const std::vector<std::string>& names) {
  ImapCapabilities c;
  for (const auto& raw : names) {
    std::string n = raw;
    // Folds a-z by arithmetic, independent of the locale; other bytes pass unchanged, so
    // "x-gm-ext-1" becomes "X-GM-EXT-1". Names that match nothing below are ignored.
    for (auto& ch : n) ch = (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 'a' + 'A') : ch;
    if (n == "MOVE") c.has_move = true;
    else if (n == "UIDPLUS") c.has_uidplus = true;
    else if (n == "X-GM-EXT-1") c.has_x_gm_ext_1 = true;
    else if (n == "IDLE") c.has_idle = true;
    else if (n == "SPECIAL-USE") c.has_special_use = true;
    else if (n == "NAMESPACE") c.has_namespace = true;
    else if (n == "UNSELECT") c.has_unselect = true;
    else if (n == "CONDSTORE") c.has_condstore = true;
  }
  return c;
}

std::shared_ptr<ImapClient> ImapClient::create(asio::any_io_executor executor, ImapClientSettings settings,
                                               ImapClientEnvironment environment) {
  // The constructor is private, which rules out make_shared. The client must be owned by a
  // shared_ptr because operations call shared_from_this.
  return std::shared_ptr<ImapClient>(new ImapClient(std::move(executor), std::move(settings), std::move(environment)));
}

ImapClient::ImapClient(asio::any_io_executor executor, ImapClientSettings settings, ImapClientEnvironment environment)
    : executor_(std::move(executor)),
      settings_(std::move(settings)),
      env_(std::move(environment)),
      time_limit_(settings_.command_time_limit.value_or(std::chrono::seconds(30))),
      log_(std::make_shared<ProtocolLog>(*env_.clock)) {}

// Dropping the client drops its connection without LOGOUT and lets go of the watcher's handle;
// the watcher ends by itself once nobody receives its reports.
ImapClient::~ImapClient() = default;

// ever_connected_ is deliberately left alone: it spans attempts and makes a later connect log
// "reconnecting".
void ImapClient::start_attempt() {
  command_count_ = 0;
  new_connection_ = false;
}

bool ImapClient::retryable(const SessionFailure& f, RetryRule rule) const {
  if (f.kind != SessionFailure::Kind::TimedOut && f.kind != SessionFailure::Kind::ConnectionLost) return false;
  if (new_connection_) return false;
  // A write qualifies only while at most one command was counted. If the first command times out
  // on an older connection, the count is 1 and the attempt is repeated; if the second does, the
  // count is 2 and the failure stands, since the first may already have taken effect.
  return rule == RetryRule::read || command_count_.load() < 2;
}

void ImapClient::note_timeout() { log_->push("no answer in", time_limit_text(time_limit_), env_.clock->now()); }

void ImapClient::mark_disconnected(ImapSession& session) {
  // A selection belongs to its connection, so both go together. current_folder and role_folders
  // survive the drop.
  session.connection.reset();
  session.selected_folder.reset();
}

void ImapClient::stop_watcher() {
  std::optional<runtime::TaskHandle> handle;
  {
    std::lock_guard lock(watcher_mu_);
    // Taking the handle out under the mutex means just one caller gets to cancel it, and cancel
    // runs after the mutex is released.
    handle = std::exchange(watcher_, std::nullopt);
  }
  if (handle) handle->cancel();
}

ImapError ImapClient::map_session_error(const SessionFailure& f, bool keep_server_words) const {
  using K = SessionFailure::Kind;
  switch (f.kind) {
    case K::Error: return *f.error;
    case K::Refused:
      // Tested first, so a caller that wants the server's own words gets them even when the reply
      // matches the text below.
      if (keep_server_words) return {ImapError::Refused{f.reply}};
      if (f.reply.find("authenticated but not connected") != std::string::npos)
        return {ImapError::SignInRefused{
            "Signed in, but your organisation has turned off IMAP for this mailbox, and Quillmarch reads mail over "
            "IMAP. Its IT admin can turn it on.",
            std::string(kImapTurnedOffHelp)}};
      return {ImapError::Failed{"The server refused: " + f.reply, std::nullopt}};
    case K::TimedOut: return {ImapError::Connection{std::string(kTimedOutText)}};
    case K::ConnectionLost: return {ImapError::Connection{std::string(kConnectionLostText)}};
    case K::Unreadable: return {ImapError::Connection{std::string(kUnreadableText)}};
  }
  return {ImapError::Connection{std::string(kConnectionLostText)}};
}

asio::awaitable<std::expected<ImapCapabilities, SessionFailure>> ImapClient::ensure_session_connected(
    ImapSession& session) {
  if (session.connection) co_return session.connection->capabilities;
  if (ever_connected_) log_->note("reconnecting");
  auto made = co_await imap_connect();
  if (!made) co_return std::unexpected(SessionFailure::of(std::move(made.error())));
  session.connection = std::move(*made);
  session.selected_folder.reset();
  // Marks the connection as made during this attempt, which makes retryable refuse: a fresh
  // connection that fails is not replaced by another.
  new_connection_ = true;
  ever_connected_ = true;
  co_return session.connection->capabilities;
}

asio::awaitable<std::expected<ProtocolSession::Completed, SessionFailure>> ImapClient::run_exchange(
    ImapSession& session, std::string_view label, bool sendable, Exchange exchange) {
  if (auto connected = co_await ensure_session_connected(session); !connected)
    co_return std::unexpected(std::move(connected.error()));
  log_->note(label);
  // Counted before the sendable check and before anything is written, so a command that fails
  // part-way still weighs against retrying a write.
  ++command_count_;
  if (!session.connection) co_return std::unexpected(SessionFailure::connection_lost());
  if (!sendable) co_return std::unexpected(classify_protocol_failure({ProtocolFailure::Kind::bad_argument, {}, {}}));
  std::expected<ProtocolSession::Completed, ProtocolFailure> outcome;
  try {
    outcome = co_await exchange(*session.connection->session);
  } catch (...) {
    // Cancelled part-way: what the server has seen of the command is unknown.
    mark_disconnected(session);
    throw;
  }
  if (outcome) {
    if (!session.connection->session->stream().peer_closed_now()) co_return std::move(*outcome);
    mark_disconnected(session);
    co_return std::unexpected(SessionFailure::connection_lost());
  }
  // Classified before the connection is dropped. A Refused failure leaves the connection and its
  // selected folder in place for the next command.
  auto failure = classify_protocol_failure(outcome.error());
  if (failure.kind == SessionFailure::Kind::TimedOut) note_timeout();
  if (failure.kind == SessionFailure::Kind::TimedOut || failure.kind == SessionFailure::Kind::ConnectionLost ||
      failure.kind == SessionFailure::Kind::Unreadable)
    mark_disconnected(session);
  co_return std::unexpected(std::move(failure));
}

asio::awaitable<std::expected<ProtocolSession::Completed, SessionFailure>> ImapClient::run_command(
    ImapSession& session, std::string_view label, std::optional<std::string> command,
    ProtocolSession::OnContinuation on_continuation, ProtocolSession::OnUntagged on_untagged,
    ProtocolSession::Pace pace) {
  const bool sendable = command.has_value();
  // Captures by reference and moves the callbacks out, so it can run only once. The references
  // stay valid because this coroutine's frame outlives the await below. Dereferencing command is
  // fine, as run_exchange returns before calling the exchange when sendable is false.
  Exchange exchange = [&](ProtocolSession& wire) {
    return wire.command(*command, std::move(on_continuation), std::move(on_untagged), std::move(pace));
  };
  auto r = co_await run_exchange(session, label, sendable, std::move(exchange));
  co_return r;
}

asio::awaitable<std::expected<ProtocolSession::Completed, SessionFailure>> ImapClient::run_fetch_command(
    ImapSession& session, std::string_view label, std::string command, FetchUse use,
    std::optional<std::uint32_t> only_uid, ProtocolSession::Pace pace) {
  ProtocolSession::OnUntagged take = [&](Response& r) {
    if (r.is_data("FETCH"))
      if (const auto answer = decode_fetch(r); answer && (!only_uid || answer->uid() == only_uid)) use(*answer);
    return ProtocolSession::Untagged::taken;
  };
  std::optional<std::string> line = std::move(command);
  ProtocolSession::OnContinuation none;
  auto r = co_await run_command(session, label, std::move(line), std::move(none), std::move(take), std::move(pace));
  co_return r;
}

asio::awaitable<std::expected<void, ImapError>> ImapClient::ensure_connected() {
  // Keeps the client alive across the waits. Declared before guard, it is destroyed after it, so
  // the lock is released while the client still exists.
  auto self = shared_from_this();
  auto guard = co_await session_lock_.lock();
  if (session_.connection) co_return std::expected<void, ImapError>{};
  // This path bypasses run_with_retry, so it clears the bookkeeping itself and makes a single
  // connection attempt.
  start_attempt();
  auto r = co_await ensure_session_connected(session_);
  if (!r) co_return std::unexpected(map_session_error(r.error(), false));
  co_return std::expected<void, ImapError>{};
}

asio::awaitable<void> ImapClient::logout() {
  auto self = shared_from_this();
  stop_watcher();
  auto guard = co_await session_lock_.lock();
  // Moved out first, so the session already counts as disconnected while LOGOUT is under way, and
  // the connection closes when this coroutine ends, whatever the answer.
  auto connection = std::exchange(session_.connection, std::nullopt);
  session_.selected_folder.reset();
  session_.current_folder.reset();
  if (connection) {
    log_->note("LOGOUT");
    (void)co_await connection->session->command("LOGOUT");
  }
}

asio::awaitable<std::expected<std::vector<std::string>, ImapError>> ImapClient::capabilities_for_tool() {
  Body<std::vector<std::string>> body =
      [this](ImapSession& s) -> asio::awaitable<std::expected<std::vector<std::string>, SessionFailure>> {
    auto c = co_await ensure_session_connected(s);
    if (!c) co_return std::unexpected(c.error());
    co_return s.connection->capability_names;
  };
  auto result = co_await run_operation<std::vector<std::string>>(RetryRule::read, false, std::move(body));
  co_return result;
}

asio::awaitable<std::expected<std::vector<Response>, ImapError>> ImapClient::command_for_tool(std::string label,
                                                                                              std::string command) {
  Body<std::vector<Response>> body =
      [this, label, command](ImapSession& s) -> asio::awaitable<std::expected<std::vector<Response>, SessionFailure>> {
    auto r = co_await run_command(s, label, command);
    if (!r) co_return std::unexpected(r.error());
    co_return std::move(r->untagged);
  };
  auto result = co_await run_operation<std::vector<Response>>(RetryRule::read, false, std::move(body));
  co_return result;
}

}  // namespace qm::imap
