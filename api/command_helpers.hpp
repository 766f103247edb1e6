#pragma once
// What the command handlers of every area share: the readiness check, the wording of a failed
// store read, announcements of changed mailboxes, the account records made from a stored
// Account, the preset view, today's date, localised placeholders, and the small functions of
// the account handlers.

#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_core.hpp"
#include "api/api_error.hpp"
#include "records/mailbox_views.hpp"
#include "core/json_reader.hpp"
#include "core/presets.hpp"
#include "runtime/blocking.hpp"
#include "store/records/account.hpp"
#include "store/sync/smtp_sender.hpp"

namespace qm::api {

// Blocking calls of commands and jobs go to the process's blocking pool.
using runtime::in_store;

using records::AccountView;
using records::ProviderPresetView;

// The opened parts, or "This part of Quillmarch isn't ready yet." without help. Every handler
// that uses the store, the engine, the password store, the Downloads folder or the IMAP
// factory runs this first and answers its error unchanged.
std::expected<const OpenedCore*, ApiError> require_opened(const ApiCore& core);

// The distinct ids of the accounts that own messages of these threads.
std::expected<std::set<std::string>, ApiError> thread_account_ids(const ApiCore& core,
                                                                   std::span<const std::string> thread_ids);
// Every stored account's id, in the store's order; empty when not ready or unreadable.
std::vector<std::string> account_ids(const ApiCore& core);
// Every stored account's address, lower-cased by the full Unicode mapping.
std::expected<std::set<std::string>, ApiError> own_address_set(const ApiCore& core);

// mailboxChanged for every stored account, in the store's order; nothing when none or
// unreadable.
void announce_mailbox_changed_all(ApiCore& core);
// mailboxChanged for the detected item's account; every failure is dropped.
void announce_detected_item_change(ApiCore& core, std::string_view item_id);

// Account::to_summary: the account as the lists show it; idle when no state is given.
AccountView account_summary(const store::Account& account, const std::optional<SyncState>& state);
// Account::connection_settings: what a worker and the connectors need of the account.
store::AccountConnection connection_settings(const store::Account& account);
// One provider preset as the add-account form shows it.
ProviderPresetView preset_view(const core::ProviderPreset& preset);

// Today's date in the system's time zone (UTC when none can be found).
CalendarDate local_now();
CalendarDate local_date_of(core::Instant at);

// Every "%1$@" replaced by `value` when the template holds one, otherwise every "%@".
std::string fill_text_placeholder(std::string_view localised, std::string_view value);

// ---- Shared by the account handlers ----

// A problem of the test-only checks: its message becomes the error, the detail is dropped.
struct Problem {
  std::string message;
  std::optional<std::string> detail;
};
std::optional<ApiError> problem_to_api_error(const std::optional<Problem>& problem);

// True when some account's address has the same bytes as `address`, ASCII letters compared
// without regard to case. No trimming, no other folding.
bool find_account_by_address(std::span<const store::Account> accounts, std::string_view address);

// The text itself when it holds a character that is not Unicode white space; none otherwise.
std::optional<std::string> non_blank_text(const std::optional<std::string>& text);

// 16 bytes as 36 lower-case characters in groups of 8, 4, 4, 4 and 12, joined by "-".
std::string uuid_text(const std::array<unsigned char, 16>& uuid);
// A random version 4 UUID from the system's random source, as uuid_text.
std::string new_uuid_text();

// ---- The account editor's server entries ----

// "Enter the server's name, like imap.example.com."
inline constexpr std::string_view server_name_text = "Enter the server's name, like imap.example.com.";
// "Enter the server's port."
inline constexpr std::string_view server_port_text = "Enter the server's port.";
// The longest host name DNS can carry (RFC 1035: 253 characters written out).
inline constexpr std::size_t max_host_name_bytes = 253;

// A server entry of the account editor: the host trimmed at both ends (Unicode white space);
// an empty host, one with white space or a control character inside, or one longer than a
// host name can be gives server_name_text; then port 0 gives server_port_text; otherwise the
// endpoint with the trimmed host. The host is checked before the port.
std::expected<core::ServerEndpoint, ApiError> check_server_name_port(const records::Endpoint& entry);

// ---- Small operations other command areas borrow ----

// The signed-in user's name for model prompts and the reply-expectation job: USERNAME, else
// USER (Linux desktops rarely set USERNAME), read once per process on first use; a value that
// is empty or not valid UTF-8 counts as none. Later changes of the environment are not seen.
std::optional<std::string> user_name_from_env();

// The error of "attachment.showInFolder": nothing without a failure text, else "Its folder
// couldn't be shown: " and the text.
std::optional<ApiError> folder_error_message(const std::optional<std::string>& failure);

// One element of an address list an outside assistant gave: its text, or the error
// "{name} must be a list of addresses." (the caller ends the list there).
std::expected<std::string, std::string> address_list_element(const core::json::Value& element,
                                                             std::string_view name);

}  // namespace qm::api
