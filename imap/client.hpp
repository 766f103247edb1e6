#pragma once
// The IMAP client of one account: its settings, its one connection behind an asynchronous
// session lock, and the operation frame every operation runs in.
//
// An account has at most one live connection. Operations take turns on it under the session
// lock (FIFO, held across every wait of the operation, released when the operation ends or its
// awaitable is dropped). Within the frame each command goes through run_command: connect when
// needed, note the command in the protocol log, send it, read up to its completion, and drop
// the connection after a time-out, a lost connection or an unreadable answer (never after NO or
// BAD). A time-out or lost connection is retried once on a fresh connection, unless the failing
// connection was itself made during the operation, or (for operations that change the mailbox)
// more than one command had gone out.

#include <atomic>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/presets.hpp"
#include "core/server_endpoint.hpp"
#include "imap/errors.hpp"
#include "imap/protocol_log.hpp"
#include "imap/protocol_session.hpp"
#include "imap/protocol_text.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "runtime/tls.hpp"

namespace qm::imap {

// Gives the current OAuth 2 access token of a Microsoft account (renewing it when needed).
class MicrosoftTokenSource {
 public:
  virtual ~MicrosoftTokenSource();
  virtual asio::awaitable<std::expected<std::string, ImapError>> access_token() = 0;
};

struct MailCredential {
  struct Password {
    std::string text;
  };
  struct AccessToken {
    std::shared_ptr<MicrosoftTokenSource> source;
  };
  std::variant<Password, AccessToken> value;
};

struct ImapCapabilities {
  bool has_move = false;
  bool has_uidplus = false;
  bool has_x_gm_ext_1 = false;
  bool has_idle = false;
  bool has_special_use = false;
  bool has_namespace = false;
  bool has_unselect = false;
  bool operator==(const ImapCapabilities&) const = default;
};
// The XOAUTH2 initial response: base64 of "user=" U ^A "auth=Bearer " T ^A ^A.
std::string xoauth2_initial_response(std::string_view username, std::string_view token);

// Flags from capability names (ASCII case ignored; AUTH= entries and the version are not flags).
ImapCapabilities capabilities_from_names(const std::vector<std::string>& names);

struct ImapConnection {
  std::unique_ptr<ProtocolSession> session;
  ImapCapabilities capabilities;
  std::vector<std::string> capability_names;  // as the server announced them after sign-in
};

struct ImapSession {
  std::optional<ImapConnection> connection;
  std::optional<std::string> selected_folder;
  std::optional<std::string> current_folder;
  std::map<FolderRole, std::string> role_folders;
};

struct FolderStatus {
  std::uint32_t uid_validity = 0;
  std::uint32_t uid_next = 0;
  std::uint32_t exists = 0;
  bool operator==(const FolderStatus&) const = default;
};

// What the account gives the client.
struct ImapClientSettings {
  core::ServerEndpoint endpoint;
  std::string username;
  std::string address;
  bool test_only = false;
  bool allow_emulator_host = false;
  MailCredential credential;
  std::optional<runtime::Duration> command_time_limit;  // 30 s when absent
  core::ProviderKind provider = core::ProviderKind::custom;
};

// What the program around the client gives it; tests replace the clock and trust their own CA.
struct ImapClientEnvironment {
  runtime::Clock* clock = &runtime::system_clock();
  std::optional<runtime::TlsContext> tls;  // the process's shared TLS settings when absent
};

enum class RetryRule { read, write };

class ImapClient : public std::enable_shared_from_this<ImapClient> {
 public:
  static std::shared_ptr<ImapClient> create(asio::any_io_executor executor, ImapClientSettings settings,
                                            ImapClientEnvironment environment = {});
  ~ImapClient();

  // ---- operations ----
  // Connects and signs in when there is no live connection; sends nothing on a live one.
  asio::awaitable<std::expected<void, ImapError>> ensure_connected();
  // The protocol log as one line; never waits for the session.
  std::string protocol_log() const { return log_->render(); }
  // SELECT, always sent (fresh counts).
  asio::awaitable<std::expected<FolderStatus, ImapError>> select_folder(std::string name);
  // LOGOUT on the live connection, if any; forgets the open and current folder. Never fails.
  asio::awaitable<void> logout();
  // The capability names of the live connection, connecting first when needed.
  asio::awaitable<std::expected<std::vector<std::string>, ImapError>> capabilities_for_tool();
  // One read-only command in the frame, for the developer tool: its untagged answers.
  asio::awaitable<std::expected<std::vector<Response>, ImapError>> command_for_tool(std::string label,
                                                                                     std::string command);

  // ---- the frame, for the operations of this module ----
  template <class T>
  using Body = std::function<asio::awaitable<std::expected<T, SessionFailure>>(ImapSession&)>;
  template <class T>
  asio::awaitable<std::expected<T, ImapError>> run_operation(RetryRule rule, bool keep_server_words, Body<T> body);

  // The per-command steps. `command` absent: an argument that cannot be sent (after logging).
  // `on_untagged` sees each untagged answer instead of it being collected.
  asio::awaitable<std::expected<ProtocolSession::Completed, SessionFailure>> run_command(
      ImapSession& session, std::string_view label, std::optional<std::string> command,
      ProtocolSession::OnContinuation on_continuation = {});
  asio::awaitable<std::expected<ImapCapabilities, SessionFailure>> ensure_session_connected(ImapSession& session);
  void mark_disconnected(ImapSession& session);
  ImapError map_session_error(const SessionFailure& failure, bool keep_server_words) const;
  void note_timeout();
  void stop_watcher();

  asio::awaitable<std::expected<FolderStatus, SessionFailure>> select_mailbox(ImapSession& session, std::string name);
  asio::awaitable<std::expected<void, SessionFailure>> select_if_needed(ImapSession& session, std::string name);
  asio::awaitable<std::expected<void, SessionFailure>> ensure_folder_selected(ImapSession& session);

  // Connecting and signing in (connect.cpp).
  asio::awaitable<std::expected<ImapConnection, ImapError>> imap_connect();

  const ImapClientSettings& settings() const { return settings_; }
  runtime::Duration command_time_limit() const { return time_limit_; }
  std::shared_ptr<ProtocolLog> shared_log() const { return log_; }
  runtime::Clock& clock() const { return *env_.clock; }
  asio::any_io_executor executor() const { return executor_; }

 private:
  ImapClient(asio::any_io_executor executor, ImapClientSettings settings, ImapClientEnvironment environment);
  bool retryable(const SessionFailure& f, RetryRule rule) const;

  struct Greeted;
  asio::awaitable<std::expected<Greeted, ImapError>> open_and_greet();
  asio::awaitable<std::expected<std::unique_ptr<TlsStream>, ImapError>> imap_tls_connect(TcpSocket tcp);
  asio::awaitable<std::expected<void, ImapError>> sign_in(ProtocolSession& wire, bool login_disabled);
  ImapError connection_failure(std::string_view technical) const;

  asio::any_io_executor executor_;
  ImapClientSettings settings_;
  ImapClientEnvironment env_;
  runtime::Duration time_limit_;
  std::shared_ptr<ProtocolLog> log_;
  runtime::AsyncMutex session_lock_;
  ImapSession session_;
  std::mutex watcher_mu_;
  std::optional<runtime::TaskHandle> watcher_;
  std::atomic<std::uint32_t> command_count_{0};
  bool new_connection_ = false;
  bool ever_connected_ = false;
};

// The guide a sign-in refusal points at when an organisation turned IMAP off.
inline constexpr std::string_view kImapTurnedOffHelp = "https://quillmarch.app/guides/outlook#imap-turned-off";

template <class T>
asio::awaitable<std::expected<T, ImapError>> ImapClient::run_operation(RetryRule rule, bool keep_server_words,
                                                                       Body<T> body) {
  auto self = shared_from_this();
  auto guard = co_await session_lock_.lock();
  command_count_ = 0;
  new_connection_ = false;
  auto result = co_await body(session_);
  if (!result && retryable(result.error(), rule)) {
    command_count_ = 0;
    new_connection_ = false;
    result = co_await body(session_);
  }
  if (!result) co_return std::unexpected(map_session_error(result.error(), keep_server_words));
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, ImapError>{};
  } else {
    co_return std::move(*result);
  }
}

}  // namespace qm::imap
