#pragma once
// What the password-account commands share ("accounts.add", "accounts.signIn" and
// "accounts.update"): their texts and bounds, reading one account by id, the incoming-server
// test, the outgoing-server test of the account editor, and the password store's calls made off
// the runtime's I/O threads.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/api_core.hpp"
#include "api/api_error.hpp"
#include "smtp/sender.hpp"
#include "store/records/account.hpp"

namespace qm::api {

// ---- Texts ----

// The address message: "Enter the whole email address, like " a sample address and ".".
inline constexpr std::string_view address_text = "Enter the whole email address, like name@example.com.";
inline constexpr std::string_view password_text = "Enter the password.";
inline constexpr std::string_view account_added_text = "This account is already in Quillmarch.";
inline constexpr std::string_view account_missing_text = "This account isn't in Quillmarch any more.";
inline constexpr std::string_view microsoft_not_password_text =
    "This account signs in with Microsoft, not with a password.";
inline constexpr std::string_view microsoft_servers_text = "This account signs in with Microsoft: use Sign In Again.";
inline constexpr std::string_view colour_text = "That isn't one of the colours.";
inline constexpr std::string_view incoming_server_prefix = "The incoming server: ";
inline constexpr std::string_view outgoing_server_prefix = "The outgoing server: ";

// ---- Bounds on what the account forms send ----

// An account name keeps at most this many characters (Unicode scalar values).
inline constexpr std::size_t max_account_name_chars = 100;
// The longest address a mail server takes (RFC 5321's path limit less its angle brackets).
inline constexpr std::size_t max_address_bytes = 254;
// The longest colour name the account editor takes.
inline constexpr std::size_t max_colour_bytes = 64;

// The address trimmed at both ends (Unicode white space) when it can be an account's
// address: not empty, holding "@", no white space or control character inside and at most
// max_address_bytes; otherwise the address message.
std::expected<std::string, ApiError> account_address(std::string_view typed);

// The name trimmed at both ends and cut to its first max_account_name_chars characters; empty
// when nothing but white space was given.
std::string account_name(std::string_view typed);

// The colour the editor saves: none for an absent or blank colour, else the colour trimmed at
// both ends; colour_text when it holds anything but ASCII letters, digits and "-" or is longer
// than max_colour_bytes.
std::expected<std::optional<std::string>, ApiError> account_colour(const std::optional<std::string>& typed);

// ---- The store and the servers ----

// The account with this id; "The mail database couldn't be read: ..." when the read fails and
// account_missing_text when there is none.
std::expected<store::Account, ApiError> stored_account(store::Store& store, std::string_view id);

// The IMAP settings of the account's incoming server.
imap::ImapConnectionSettings incoming_settings(const store::Account& account);

// Signs in to the account's incoming server with the password and logs out whatever that
// gave; nothing when the sign-in worked, otherwise the IMAP error's text (no help). The test
// opens a connection of its own and never touches the account's worker. A password never
// travels unencrypted to a server that is not on this computer (the IMAP client refuses).
asio::awaitable<std::optional<ApiError>> try_incoming_server(const imap::ImapProviderFactory& factory,
                                                              const store::Account& account, std::string password);

// The outgoing-server test's settings for the account as the editor would save it: its SMTP
// server, its user name, the password, the ApiCore's test-only settings, the default five
// time limits (30, 30, 60, 600 and 120 seconds) and the opened parts' SMTP transport.
smtp::SmtpSenderRecord outgoing_test_record(const ApiCore& core, const OpenedCore& opened, const store::Account& account,
                                            std::string password);

// Greets, upgrades, signs in and quits on the account's outgoing server without sending mail;
// nothing when that worked, otherwise "The outgoing server: " followed by the failure's
// sentence. A password never travels unencrypted to a server that is not on this computer.
asio::awaitable<std::optional<ApiError>> try_outgoing_server(smtp::SmtpSenderRecord record);

// ---- The password store, on the process's blocking pool ----

asio::awaitable<std::expected<void, ApiError>> save_secret(std::shared_ptr<sync::SecretStore> secrets, std::string key,
                                                           std::string value);
asio::awaitable<std::expected<std::optional<std::string>, ApiError>> read_secret(
    std::shared_ptr<sync::SecretStore> secrets, std::string key);
// Removes the entry; the outcome is not reported (a missing entry is no failure).
asio::awaitable<void> forget_secret(std::shared_ptr<sync::SecretStore> secrets, std::string key);

}  // namespace qm::api
