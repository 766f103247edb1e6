#pragma once
// The interface through which the sync engine and the commands use an account's IMAP server,
// its records, and the factory that makes one client per account.
//
// Every operation but protocol_log is asynchronous: calling it makes an awaitable that does
// nothing until awaited. Failures are `ImapError` values with finished sentences. The header
// and flag fetches work on the folder the last select_folder opened ("No folder is open on the
// mail server." when none is); the operations that name a folder open it first when it is not
// the open one. One provider serves one operation at a time; its folder watcher runs beside it
// on a connection of its own.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/presets.hpp"
#include "core/server_endpoint.hpp"
#include "core/time.hpp"
#include "imap/errors.hpp"
#include "imap/protocol_text.hpp"
#include "imap/response_reader.hpp"
#include "mime/header.hpp"
#include "mime/parts.hpp"
#include "runtime/asio.hpp"
#include "runtime/blocking.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/tls.hpp"

namespace qm::imap {

// Gives the current OAuth 2 access token of a Microsoft account (renewing it when needed).
class MicrosoftTokenSource {
 public:
  virtual ~MicrosoftTokenSource();
  virtual asio::awaitable<std::expected<std::string, ImapError>> access_token() = 0;
};

// How a client signs in: a password, or a token source shared with the account.
struct MailCredential {
  struct Password {
    std::string text;
  };
  struct AccessToken {
    std::shared_ptr<MicrosoftTokenSource> source;
  };
  std::variant<Password, AccessToken> value;
};

// What an account gives its IMAP client (taken from the account's connection settings).
struct ImapConnectionSettings {
  std::string address;
  std::string username;
  core::ServerEndpoint endpoint;
  core::ProviderKind provider = core::ProviderKind::custom;
};

// One folder of the account. `name` is the server's own name exactly as it lists it: the
// folder's identity, what every operation takes and sends back unchanged. `display_name` is what
// the user sees: decoded from modified UTF-7 ("&ZeVnLIqe-" is 日本語, "Tom &- Jerry" is
// "Tom & Jerry"), or the name itself on a server that speaks UTF-8, without the personal
// namespace's prefix and with its levels separated by "/" (folder_shown_path,
// imap/folder_name.hpp). A stored folder keeps the identity and this shown form beside it.
struct RemoteFolder {
  std::string name;
  std::optional<char> delimiter;
  FolderRole role = FolderRole::other;
  std::string display_name;
  friend bool operator==(const RemoteFolder&, const RemoteFolder&) = default;
};

// The counts of a freshly selected folder; 0 for what the server did not report.
// `highest_modseq` (CONDSTORE) grows with every change of the folder's messages: flags set or
// cleared, messages added or expunged.
struct FolderStatus {
  std::uint32_t uid_validity = 0;
  std::uint32_t uid_next = 0;
  std::uint32_t exists = 0;
  std::uint64_t highest_modseq = 0;
  bool operator==(const FolderStatus&) const = default;
};

struct FlagState {
  bool seen = false;
  bool flagged = false;
  bool answered = false;
  friend bool operator==(const FlagState&, const FlagState&) = default;
};
using FlagMap = std::map<std::uint32_t, FlagState>;

// An inclusive range of UIDs, sent in the given order.
struct UidRange {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
};

// Source UID to destination UID of moved messages, as far as the server reported them.
using UidMap = std::map<std::uint32_t, std::uint32_t>;

// The copies a move on a server without MOVE has made in its target (UID COPY's COPYUID)
// before it flags and expunges the originals: the target's UIDVALIDITY and, source UID to
// copy UID, the copies the server reported.
struct MoveCopies {
  std::uint32_t uid_validity = 0;
  UidMap uids;
};
// Awaited between the copy and the first change to the originals, so that a move cut short
// after its copy can later be told from one that never began.
using OnCopied = std::function<asio::awaitable<void>(const MoveCopies&)>;

// A search on the server; every given criterion must hold.
struct ServerSearch {
  std::vector<std::string> text;
  std::vector<std::string> not_text;
  std::vector<std::string> from;
  std::vector<std::string> to_or_cc;
  std::vector<std::string> subject;
  std::optional<bool> seen;
  bool flagged = false;
  std::optional<core::Instant> since;
  std::optional<core::Instant> before;
};

// What the folder watcher reports.
enum class FolderChange {
  NewMail,       // the number of messages changed (EXISTS)
  Removed,       // messages went away (EXPUNGE, VANISHED)
  FlagsChanged,  // a message's flags or data changed (FETCH)
};
struct WatchReport {
  // A change, or the error that ended the watching (always the last report).
  std::variant<FolderChange, ImapError> event;
  // The change may only echo what this account itself did on the server (flag changes and
  // removals follow the client's own stores, moves and deletes); new mail never counts as one.
  bool possible_echo = false;
};
WatchReport watch_report(FolderChange change);
using WatchReceiver = runtime::ChannelReceiver<WatchReport>;

class ImapProvider {
 public:
  virtual ~ImapProvider();

  // Connects and signs in when there is no connection; sends nothing on an open one.
  virtual asio::awaitable<std::expected<void, ImapError>> ensure_connected() = 0;
  // The last 40 commands and events as one line; never waits and never fails.
  virtual std::string protocol_log() const = 0;
  // Every selectable folder once, with its role, sorted by name.
  virtual asio::awaitable<std::expected<std::vector<RemoteFolder>, ImapError>> list_folders() = 0;
  virtual asio::awaitable<std::expected<FolderStatus, ImapError>> select_folder(std::string name) = 0;
  // The headers of the newest `count` messages by sequence number (all when fewer); nothing is
  // sent when either number is 0.
  virtual asio::awaitable<std::expected<std::vector<mime::MessageHeader>, ImapError>> fetch_newest_headers(
      std::uint32_t count, std::uint32_t exists) = 0;
  // The headers of the messages whose UID is `first_uid` or above.
  virtual asio::awaitable<std::expected<std::vector<mime::MessageHeader>, ImapError>> fetch_headers_since(
      std::uint32_t first_uid) = 0;
  // The headers of at most `count` messages just below `below_uid`.
  virtual asio::awaitable<std::expected<std::vector<mime::MessageHeader>, ImapError>> fetch_headers_below(
      std::uint32_t below_uid, std::uint32_t count) = 0;
  // The headers of the listed UIDs that still exist.
  virtual asio::awaitable<std::expected<std::vector<mime::MessageHeader>, ImapError>> fetch_headers_for_uids(
      std::vector<std::uint32_t> uids) = 0;
  virtual asio::awaitable<std::expected<FlagMap, ImapError>> fetch_flags_in_range(UidRange range) = 0;
  virtual asio::awaitable<std::expected<FlagMap, ImapError>> fetch_flags_for_uids(std::vector<std::uint32_t> uids) = 0;
  // Texts, calendar part and attachments of one message; small inline pictures with their bytes.
  virtual asio::awaitable<std::expected<mime::FetchedMessage, ImapError>> fetch_message(std::uint32_t uid,
                                                                                       std::string folder) = 0;
  // Present true adds the flag, present false removes it, absent leaves it.
  virtual asio::awaitable<std::expected<void, ImapError>> set_flags(std::optional<bool> seen, std::optional<bool> flagged,
                                                                    std::vector<std::uint32_t> uids,
                                                                    std::string folder) = 0;
  // `on_copied`, when set, is awaited once the copies exist on a server that moves in three
  // commands, with what its COPYUID reported; not with MOVE, where nothing is left in between.
  virtual asio::awaitable<std::expected<UidMap, ImapError>> move_messages(std::vector<std::uint32_t> uids,
                                                                          std::string source, std::string target,
                                                                          OnCopied on_copied = {}) = 0;
  // Ascending, without repeats.
  virtual asio::awaitable<std::expected<std::vector<std::uint32_t>, ImapError>> find_uid_by_message_id(
      std::vector<std::string> message_ids, std::string folder) = 0;
  // `name` is the name the user typed; the client encodes it for the server and puts it under
  // the server's personal namespace where it has one. Answers the new folder's server name
  // (its identity, as the server will list it).
  virtual asio::awaitable<std::expected<std::string, ImapError>> create_folder(std::string name) = 0;
  // `old_name` is the folder's identity (RemoteFolder::name); `new_name` the name the user typed.
  virtual asio::awaitable<std::expected<void, ImapError>> rename_folder(std::string old_name, std::string new_name) = 0;
  virtual asio::awaitable<std::expected<void, ImapError>> delete_folder(std::string name) = 0;
  // The new message's UID when the server reports it.
  virtual asio::awaitable<std::expected<std::optional<std::uint32_t>, ImapError>> append_message(std::string folder,
                                                                                                 std::string message,
                                                                                                 bool seen,
                                                                                                 bool draft) = 0;
  // The decoded bytes of one part, by its section number.
  virtual asio::awaitable<std::expected<std::string, ImapError>> fetch_attachment(std::uint32_t uid, std::string folder,
                                                                                  std::string section) = 0;
  // Removes exactly these messages for good.
  virtual asio::awaitable<std::expected<void, ImapError>> delete_messages(std::vector<std::uint32_t> uids,
                                                                          std::string folder) = 0;
  // The same, also on a server without UID EXPUNGE (UIDPLUS): there the messages are marked
  // \Deleted and the folder expunged only while no other message in it carries \Deleted, so
  // that nothing else goes with them. When another one does, the answer is MoveUnsafe and the
  // folder is left as it was.
  virtual asio::awaitable<std::expected<void, ImapError>> delete_messages_alone(std::vector<std::uint32_t> uids,
                                                                                std::string folder) = 0;
  // Hands the connection to a watcher of the folder and answers where it reports; a running
  // watcher of this provider is stopped first. The channel closes when the watcher ends.
  virtual asio::awaitable<std::expected<WatchReceiver, ImapError>> watch_folder(std::string folder) = 0;
  // Matching UIDs, largest first, at most `limit`.
  virtual asio::awaitable<std::expected<std::vector<std::uint32_t>, ImapError>> search(ServerSearch criteria,
                                                                                       std::string folder,
                                                                                       std::uint32_t limit) = 0;
  // LOGOUT and closes the connection; stops the watcher. Never fails.
  virtual asio::awaitable<void> logout() = 0;
};

// What the program around the client gives it; tests replace the clock and trust their own CA.
struct ImapClientEnvironment {
  runtime::Clock* clock = &runtime::system_clock();
  std::optional<runtime::TlsContext> tls;  // the process's shared TLS settings when absent
  ReaderLimits limits;                     // what the server's answers may take
  // Whether the address a connection reached is this computer, where a password may travel
  // without encryption. Absent: loopback addresses (IPv4-mapped ones included). Tests replace
  // it to play "another computer" on loopback.
  std::function<bool(const asio::ip::address&)> is_this_computer;
  // Where large batches of header blocks are parsed; the process's blocking pool when absent.
  runtime::BlockingPool* blocking = nullptr;
};

// Makes a provider per account: disconnected, owned by the caller. Never fails, never connects.
class ImapProviderFactory {
 public:
  virtual ~ImapProviderFactory();
  virtual std::shared_ptr<ImapProvider> new_provider(const ImapConnectionSettings& settings,
                                                     MailCredential credential) const = 0;
};

// The factory of real clients. `command_time_limit` absent: each client takes 30 seconds.
class ImapClientFactory final : public ImapProviderFactory {
 public:
  ImapClientFactory(asio::any_io_executor executor, bool test_only, bool allow_emulator_host,
                    std::optional<runtime::Duration> command_time_limit = std::nullopt,
                    ImapClientEnvironment environment = {});
  std::shared_ptr<ImapProvider> new_provider(const ImapConnectionSettings& settings,
                                             MailCredential credential) const override;

 private:
  asio::any_io_executor executor_;
  bool test_only_;
  bool allow_emulator_host_;
  std::optional<runtime::Duration> command_time_limit_;
  ImapClientEnvironment environment_;
};

}  // namespace qm::imap
