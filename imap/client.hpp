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
#include "imap/fetched_item.hpp"
#include "imap/protocol_text.hpp"
#include "imap/provider.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/blocking.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "runtime/tls.hpp"

namespace qm::imap {

// A piece of one part, `length` bytes from `origin` (BODY.PEEK[section]<origin.length>), and the
// pieces a fetch got, by section and origin.
struct PartPiece {
  std::string section;
  std::uint64_t origin = 0;
  std::uint64_t length = 0;
};
using PartPieces = std::map<std::pair<std::string, std::uint64_t>, std::string>;

struct ImapCapabilities {
  bool has_move = false;
  bool has_uidplus = false;
  bool has_x_gm_ext_1 = false;
  bool has_idle = false;
  bool has_special_use = false;
  bool has_namespace = false;
  bool has_unselect = false;
  bool has_condstore = false;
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
  bool utf8_names = false;  // UTF8=ACCEPT enabled: folder names travel in UTF-8, not modified UTF-7
  // The personal namespace, asked for once per connection (on the first folder creation) from
  // a server that offers NAMESPACE; absent until asked, and when the server gave none.
  bool namespace_asked = false;
  std::optional<PersonalNamespace> personal_namespace;
};

struct ImapSession {
  std::optional<ImapConnection> connection;
  std::optional<std::string> selected_folder;
  std::optional<std::string> current_folder;
  std::map<FolderRole, std::string> role_folders;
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

enum class RetryRule { read, write };

// Which messages one fetch covers: sequence numbers first:last (FETCH), UIDs from n on
// (UID FETCH n:*), or a UID list (UID FETCH, one command for the whole list).
struct FetchSet {
  struct Range {
    std::uint32_t first = 0;
    std::uint32_t last = 0;
  };
  struct From {
    std::uint32_t n = 0;
  };
  struct Uids {
    std::vector<std::uint32_t> uids;
  };
  std::variant<Range, From, Uids> value;
};

// The three item lists of the header fetches.
inline constexpr std::string_view kFullItems = "(UID FLAGS INTERNALDATE RFC822.SIZE BODYSTRUCTURE BODY.PEEK[HEADER])";
inline constexpr std::string_view kUidItems = "(UID FLAGS)";
inline constexpr std::string_view kNoStructureItems = "(UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[HEADER])";

// The body structure of one message: gone from the server, present but not usable (fetch the
// whole message instead), or its leaf parts.
struct BodyStructureAnswer {
  struct Gone {};
  struct Unusable {};
  struct Parts {
    std::vector<mime::BodyPart> parts;
  };
  std::variant<Gone, Unusable, Parts> value;
};

// The search terms of a ServerSearch, in their fixed order.
std::vector<std::string> build_search_criteria(const ServerSearch& search);

class ImapClient final : public ImapProvider, public std::enable_shared_from_this<ImapClient> {
 public:
  static std::shared_ptr<ImapClient> create(asio::any_io_executor executor, ImapClientSettings settings,
                                            ImapClientEnvironment environment = {});
  ~ImapClient() override;

  // ---- the provider's operations ----
  asio::awaitable<std::expected<void, ImapError>> ensure_connected() override;
  std::string protocol_log() const override { return log_->render(); }
  asio::awaitable<std::expected<std::vector<RemoteFolder>, ImapError>> list_folders() override;
  // SELECT, always sent (fresh counts).
  asio::awaitable<std::expected<FolderStatus, ImapError>> select_folder(std::string name) override;
  asio::awaitable<std::expected<std::vector<mime::MessageHeader>, ImapError>> fetch_newest_headers(
      std::uint32_t count, std::uint32_t exists) override;
  asio::awaitable<std::expected<std::vector<mime::MessageHeader>, ImapError>> fetch_headers_since(
      std::uint32_t first_uid) override;
  asio::awaitable<std::expected<std::vector<mime::MessageHeader>, ImapError>> fetch_headers_below(
      std::uint32_t below_uid, std::uint32_t count) override;
  asio::awaitable<std::expected<std::vector<mime::MessageHeader>, ImapError>> fetch_headers_for_uids(
      std::vector<std::uint32_t> uids) override;
  asio::awaitable<std::expected<FlagMap, ImapError>> fetch_flags_in_range(UidRange range) override;
  asio::awaitable<std::expected<FlagMap, ImapError>> fetch_flags_for_uids(std::vector<std::uint32_t> uids) override;
  asio::awaitable<std::expected<mime::FetchedMessage, ImapError>> fetch_message(std::uint32_t uid,
                                                                               std::string folder) override;
  asio::awaitable<std::expected<void, ImapError>> set_flags(std::optional<bool> seen, std::optional<bool> flagged,
                                                            std::vector<std::uint32_t> uids,
                                                            std::string folder) override;
  asio::awaitable<std::expected<UidMap, ImapError>> move_messages(std::vector<std::uint32_t> uids, std::string source,
                                                                  std::string target, OnCopied on_copied = {}) override;
  asio::awaitable<std::expected<std::vector<std::uint32_t>, ImapError>> find_uid_by_message_id(
      std::vector<std::string> message_ids, std::string folder) override;
  // Creates the folder under the server's personal namespace (NAMESPACE, RFC 2342) when the
  // typed name is not already inside it: "Archive" becomes "INBOX.Archive" on a server whose
  // personal prefix is "INBOX.". Answers the created folder's server name.
  asio::awaitable<std::expected<std::string, ImapError>> create_folder(std::string name) override;
  asio::awaitable<std::expected<void, ImapError>> rename_folder(std::string old_name, std::string new_name) override;
  asio::awaitable<std::expected<void, ImapError>> delete_folder(std::string name) override;
  asio::awaitable<std::expected<std::optional<std::uint32_t>, ImapError>> append_message(std::string folder,
                                                                                         std::string message,
                                                                                         bool seen,
                                                                                         bool draft) override;
  asio::awaitable<std::expected<std::string, ImapError>> fetch_attachment(std::uint32_t uid, std::string folder,
                                                                          std::string section) override;
  asio::awaitable<std::expected<void, ImapError>> delete_messages(std::vector<std::uint32_t> uids,
                                                                  std::string folder) override;
  asio::awaitable<std::expected<void, ImapError>> delete_messages_alone(std::vector<std::uint32_t> uids,
                                                                        std::string folder) override;
  asio::awaitable<std::expected<WatchReceiver, ImapError>> watch_folder(std::string folder) override;
  asio::awaitable<std::expected<std::vector<std::uint32_t>, ImapError>> search(ServerSearch criteria,
                                                                               std::string folder,
                                                                               std::uint32_t limit) override;
  // LOGOUT on the live connection, if any; forgets the open and current folder. Never fails.
  asio::awaitable<void> logout() override;

  // ---- for the developer tool ----
  // The capability names of the live connection, connecting first when needed.
  asio::awaitable<std::expected<std::vector<std::string>, ImapError>> capabilities_for_tool();
  // One read-only command in the frame: its untagged answers.
  asio::awaitable<std::expected<std::vector<Response>, ImapError>> command_for_tool(std::string label,
                                                                                     std::string command);

  // ---- the frame, for the operations of this module ----
  template <class T>
  using Body = std::function<asio::awaitable<std::expected<T, SessionFailure>>(ImapSession&)>;
  template <class T>
  asio::awaitable<std::expected<T, ImapError>> run_operation(RetryRule rule, bool keep_server_words, Body<T> body);
  // One attempt of `attempt` with the frame's single retry: the per-operation bookkeeping is
  // cleared before each run, and a time-out or lost connection runs it once more when `rule`
  // allows. Needs the session lock. Operations that work in pieces call it once per piece.
  template <class T>
  using Attempt = std::function<asio::awaitable<std::expected<T, SessionFailure>>()>;
  template <class T>
  asio::awaitable<std::expected<T, SessionFailure>> run_with_retry(RetryRule rule, Attempt<T> attempt);

  // One exchange on the live wire: sends the command and reads up to its completion.
  using Exchange =
      std::function<asio::awaitable<std::expected<ProtocolSession::Completed, ProtocolFailure>>(ProtocolSession&)>;
  // The per-command steps around `exchange`: connect when needed, note `label` and count the
  // command, fail when `sendable` is false (an argument that cannot be sent, after logging),
  // classify a failure and drop the connection after a time-out, a lost connection or an
  // unreadable answer.
  asio::awaitable<std::expected<ProtocolSession::Completed, SessionFailure>> run_exchange(ImapSession& session,
                                                                                          std::string_view label,
                                                                                          bool sendable,
                                                                                          Exchange exchange);
  // The per-command steps for a plain command. `command` absent: an argument that cannot be
  // sent. `on_untagged` may take untagged answers instead of them being collected.
  asio::awaitable<std::expected<ProtocolSession::Completed, SessionFailure>> run_command(
      ImapSession& session, std::string_view label, std::optional<std::string> command,
      ProtocolSession::OnContinuation on_continuation = {}, ProtocolSession::OnUntagged on_untagged = {},
      ProtocolSession::Pace pace = {});
  // The one reader of FETCH answers: a command whose well-formed FETCH answers (of `only_uid`
  // alone, when given) go to `use` as they arrive; every other untagged answer is dropped.
  // `pace`, when given, is awaited after each answer (ProtocolSession::Pace).
  using FetchUse = std::function<void(const FetchAnswer&)>;
  asio::awaitable<std::expected<ProtocolSession::Completed, SessionFailure>> run_fetch_command(
      ImapSession& session, std::string_view label, std::string command, FetchUse use,
      std::optional<std::uint32_t> only_uid, ProtocolSession::Pace pace = {});
  asio::awaitable<std::expected<ImapCapabilities, SessionFailure>> ensure_session_connected(ImapSession& session);
  void mark_disconnected(ImapSession& session);
  ImapError map_session_error(const SessionFailure& failure, bool keep_server_words) const;
  void note_timeout();
  void stop_watcher();
  // Clears the per-operation bookkeeping, as the frame does before each attempt.
  void start_attempt();
  bool retryable(const SessionFailure& f, RetryRule rule) const;
  bool new_connection() const { return new_connection_; }

  // Selecting (select.cpp).
  asio::awaitable<std::expected<FolderStatus, SessionFailure>> select_mailbox(ImapSession& session, std::string name);
  asio::awaitable<std::expected<void, SessionFailure>> select_if_needed(ImapSession& session, std::string name);
  asio::awaitable<std::expected<void, SessionFailure>> ensure_folder_selected(ImapSession& session);
  // Fills in `status.uid_next` for a folder just selected whose answer had no UIDNEXT.
  asio::awaitable<std::expected<void, SessionFailure>> find_uid_next(ImapSession& session, const std::string& name,
                                                                    FolderStatus& status);

  // Folders (folders.cpp).
  asio::awaitable<std::expected<std::vector<RemoteFolder>, SessionFailure>> list_remote_folders(ImapSession& session);
  asio::awaitable<std::expected<std::optional<std::string>, SessionFailure>> find_folder_by_role(ImapSession& session,
                                                                                                FolderRole role);
  asio::awaitable<std::expected<void, SessionFailure>> close_folder_if_selected(ImapSession& session,
                                                                               std::string name);
  // The personal namespace of the connection (asked once; none from a server without
  // NAMESPACE, or when it refuses or answers something unreadable).
  asio::awaitable<std::expected<std::optional<PersonalNamespace>, SessionFailure>> personal_namespace(
      ImapSession& session);
  // Whether the server lists a folder of exactly this name.
  asio::awaitable<std::expected<bool, SessionFailure>> folder_exists(ImapSession& session, std::string name);

  // Headers and flags (headers.cpp).
  asio::awaitable<std::expected<std::vector<FetchedItem>, SessionFailure>> run_fetch(ImapSession& session,
                                                                                   FetchSet set,
                                                                                   std::string_view items);
  // The same, handing each item to `sink` as its answer arrives instead of collecting them.
  asio::awaitable<std::expected<void, SessionFailure>> run_fetch_into(ImapSession& session, FetchSet set,
                                                                      std::string_view items,
                                                                      std::function<void(FetchedItem&&)> sink,
                                                                      ProtocolSession::Pace pace = {});
  asio::awaitable<std::expected<std::vector<mime::MessageHeader>, SessionFailure>> fetch_header_batch(
      ImapSession& session, FetchSet set);
  // The sequence number of the first message whose UID is `uid` or above: one past the last
  // message when every UID lies below it; nothing in an empty folder (or when the server's
  // answers contradict each other).
  asio::awaitable<std::expected<std::optional<std::uint32_t>, SessionFailure>> probe_uids(ImapSession& session,
                                                                                         std::uint32_t uid);
  // The highest UID of the open folder and its sequence number ("UID FETCH * (UID)"); nothing
  // when the folder is empty.
  struct LastMessage {
    std::uint32_t uid = 0;
    std::uint32_t sequence = 0;
  };
  asio::awaitable<std::expected<std::optional<LastMessage>, SessionFailure>> last_message(ImapSession& session);
  asio::awaitable<std::expected<FlagMap, SessionFailure>> fetch_flags(ImapSession& session, std::string set_text);

  // Bodies and parts (bodies.cpp).
  asio::awaitable<std::expected<BodyStructureAnswer, SessionFailure>> fetch_body_structure(ImapSession& session,
                                                                                          std::uint32_t uid);
  // The bytes of `sections`; with `pieces_out`, the bytes of each of `pieces` too (keyed by section
  // and origin), as far as the server gave them.
  asio::awaitable<std::expected<mime::PartContents, SessionFailure>> fetch_sections(
      ImapSession& session, std::uint32_t uid, std::vector<std::string> sections,
      const std::vector<PartPiece>& pieces = {}, PartPieces* pieces_out = nullptr);
  asio::awaitable<std::expected<std::string, SessionFailure>> fetch_raw_message(ImapSession& session,
                                                                               std::string folder, std::uint32_t uid);
  asio::awaitable<std::expected<mime::FetchedMessage, SessionFailure>> fetch_message_body(ImapSession& session,
                                                                                         std::uint32_t uid,
                                                                                         std::string folder);
  asio::awaitable<std::expected<std::string, SessionFailure>> fetch_attachment_part(ImapSession& session,
                                                                                   std::string folder,
                                                                                   std::string section,
                                                                                   std::uint32_t uid);

  // Changes (changes.cpp, append.cpp).
  asio::awaitable<std::expected<void, SessionFailure>> store_flags(ImapSession& session, std::optional<bool> seen,
                                                                  std::optional<bool> flagged,
                                                                  const std::vector<std::uint32_t>& uids,
                                                                  std::string folder);
  asio::awaitable<std::expected<UidMap, SessionFailure>> copy_or_move_uids(ImapSession& session,
                                                                          const std::vector<std::uint32_t>& uids,
                                                                          std::string source, std::string target,
                                                                          const OnCopied& on_copied);
  asio::awaitable<std::expected<void, SessionFailure>> expunge_uids(ImapSession& session,
                                                                   const std::vector<std::uint32_t>& uids,
                                                                   std::string folder);
  // Without UIDPLUS: \Deleted and EXPUNGE while no other message of the folder is marked.
  asio::awaitable<std::expected<void, SessionFailure>> expunge_uids_alone(ImapSession& session,
                                                                         const std::vector<std::uint32_t>& uids,
                                                                         std::string folder);

  // Searching (search.cpp): the UIDs of every untagged SEARCH answer of "UID SEARCH <query>",
  // ascending without repeats; with `keep`, only the `keep` largest.
  asio::awaitable<std::expected<std::vector<std::uint32_t>, SessionFailure>> uid_search(
      ImapSession& session, std::string query, std::optional<std::uint32_t> keep = std::nullopt);
  asio::awaitable<std::expected<std::vector<std::uint32_t>, SessionFailure>> run_server_search(
      ImapSession& session, const std::vector<std::string>& terms, std::string folder, std::uint32_t limit);

  // Connecting and signing in (connect.cpp).
  asio::awaitable<std::expected<ImapConnection, ImapError>> imap_connect();

  // Whether the live connection names folders in UTF-8 (false without one).
  static bool utf8_names(const ImapSession& session) { return session.connection && session.connection->utf8_names; }

  const ImapClientSettings& settings() const { return settings_; }
  runtime::Duration command_time_limit() const { return time_limit_; }
  std::shared_ptr<ProtocolLog> shared_log() const { return log_; }
  runtime::Clock& clock() const { return *env_.clock; }
  runtime::BlockingPool& blocking_pool() const { return env_.blocking ? *env_.blocking : runtime::blocking_pool(); }
  asio::any_io_executor executor() const { return executor_; }

 private:
  ImapClient(asio::any_io_executor executor, ImapClientSettings settings, ImapClientEnvironment environment);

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
asio::awaitable<std::expected<T, SessionFailure>> ImapClient::run_with_retry(RetryRule rule, Attempt<T> attempt) {
  start_attempt();
  auto result = co_await attempt();
  if (!result && retryable(result.error(), rule)) {
    start_attempt();
    result = co_await attempt();
  }
  co_return result;
}

template <class T>
asio::awaitable<std::expected<T, ImapError>> ImapClient::run_operation(RetryRule rule, bool keep_server_words,
                                                                       Body<T> body) {
  auto self = shared_from_this();
  auto guard = co_await session_lock_.lock();
  Attempt<T> attempt = [&] { return body(session_); };
  auto result = co_await run_with_retry<T>(rule, std::move(attempt));
  if (!result) co_return std::unexpected(map_session_error(result.error(), keep_server_words));
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, ImapError>{};
  } else {
    co_return std::move(*result);
  }
}

}  // namespace qm::imap
