// "accounts.update" and the pieces the password-account commands share.
#include "api/accounts/account_edit.hpp"

#include <map>

#include "api/accounts/account_handlers.hpp"
#include "api/command_helpers.hpp"
#include "core/test_mode.hpp"
#include "core/unicode.hpp"
#include "imap/errors.hpp"
#include "smtp/dialogue.hpp"
#include "store/accounts/account_store.hpp"
#include "sync/secret_store.hpp"

namespace qm::api {

// Trims the typed address, then tests it as a whole. The length limit counts bytes, not
// characters, and the capitals are returned as typed; "accounts.add" compares addresses without
// regard to ASCII capitals on its own.
std::expected<std::string, ApiError> account_address(std::string_view typed) {
  const auto address = core::trim(typed);
  bool usable = !address.empty() && address.size() <= max_address_bytes && address.find('@') != std::string_view::npos;
  // White space or a control character inside can't be part of an address a server signs in;
  // refused here, they never reach the store or the sign-in.
  for (std::size_t pos = 0; usable && pos < address.size();) {
    // Decoding moves pos past the character, which is why the loop has no step of its own. Going
    // by character and not by byte lets the tests see white space that takes several bytes in
    // UTF-8.
    const char32_t c = core::decode_utf8(address, pos);
    usable = !core::is_white_space(c) && !core::is_control(c);
  }
  if (!usable) return std::unexpected(ApiError::plain(std::string(address_text)));
  return std::string(address);
}

// The limit is in characters, so it is turned into a byte length first and the cut can't split a
// UTF-8 character. A blank name gives an empty text, and the callers choose what to do with it: an
// add takes the address, an update keeps the stored name.
std::string account_name(std::string_view typed) {
  const auto name = core::trim(typed);
  return std::string(name.substr(0, core::byte_len_of_chars(name, max_account_name_chars)));
}

// There are three outcomes: a usable colour, no colour for a missing or blank text, and an error.
// An error must not be taken for "no colour", because the update stores the latter and so clears
// the colour.
std::expected<std::optional<std::string>, ApiError> account_colour(const std::optional<std::string>& typed) {
  if (!typed) return std::optional<std::string>();
  const auto colour = core::trim(*typed);
  if (colour.empty()) return std::optional<std::string>();
  bool usable = colour.size() <= max_colour_bytes;
  // Only ASCII letters, digits and hyphens pass, so "#ff0000" is refused for its first character.
  for (const char c : colour)
    usable = usable && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
  if (!usable) return std::unexpected(ApiError::plain(std::string(colour_text)));
  return std::optional<std::string>(std::string(colour));
}

// The read has two layers: the outer one fails when the store does, the inner one is empty when no
// account has this id. They get different messages, and past both the account is moved out.
std::expected<store::Account, ApiError> stored_account(store::Store& store, std::string_view id) {
  auto read = store.read([&](store::Connection& c) { return store::account_by_id(c, id); });
  if (!read) return std::unexpected(store_error_to_api_error(read.error()));
  if (!*read) return std::unexpected(ApiError::plain(std::string(account_missing_text)));
  return std::move(**read);
}

// The values are matched to the fields by position, so their order has to follow the struct's
// declaration.
imap::ImapConnectionSettings incoming_settings(const store::Account& account) {
  return {account.address, account.configuration.username, account.configuration.imap, account.configuration.provider};
}

// Tries one sign-in with a provider made just for it; nothing means success. The account needn't
// be stored, so callers can pass one with new servers and save it only afterwards.
asio::awaitable<std::optional<ApiError>> try_incoming_server(const imap::ImapProviderFactory& factory,
                                                              const store::Account& account, std::string password) {
  auto provider = factory.new_provider(incoming_settings(account), {imap::MailCredential::Password{std::move(password)}});
  auto connected = co_await provider->ensure_connected();
  // The logout runs after a failed connection too, and the provider is destroyed before the answer
  // is built. The result is held in a variable of its own, so its error can still be read then.
  co_await provider->logout();
  provider.reset();
  // The text has no prefix. "accounts.add" and "accounts.signIn" return it as it is, and
  // "accounts.update" puts its own prefix before it to tell the two servers apart.
  if (!connected) co_return ApiError::plain(imap::imap_error_display(connected.error()));
  co_return std::nullopt;
}

smtp::SmtpSenderRecord outgoing_test_record(const ApiCore& core, const OpenedCore& opened, const store::Account& account,
                                            std::string password) {
  smtp::SmtpSenderRecord record;
  record.server = account.configuration.smtp;
  record.username = account.configuration.username;
  // The test-only mode travels with the record, because the sender gets no ApiCore to read it
  // from.
  record.test_mode = core.test_mode;
  record.credential = {imap::MailCredential::Password{std::move(password)}};
  record.timeouts = smtp::SmtpTimeouts{};
  record.provider = account.configuration.provider;
  record.transport = opened.smtp_transport;
  return record;
}

asio::awaitable<std::optional<ApiError>> try_outgoing_server(smtp::SmtpSenderRecord record) {
  auto tested = co_await smtp::test_outgoing_server(std::move(record));
  // The prefix is added here, unlike for the incoming server, so the caller returns this error
  // unchanged.
  if (!tested) co_return ApiError::plain(std::string(outgoing_server_prefix) + tested.error().message);
  co_return std::nullopt;
}

// The password store's call can block, so it runs on the blocking pool. Key and value are taken by
// value, which keeps them alive in the coroutine while it is suspended.
asio::awaitable<std::expected<void, ApiError>> save_secret(std::shared_ptr<sync::SecretStore> secrets, std::string key,
                                                           std::string value) {
  auto saved = co_await sync::set_secret(runtime::blocking_pool(), std::move(secrets), std::move(key), std::move(value));
  if (!saved) co_return std::unexpected(ApiError::plain(saved.error().message()));
  co_return std::expected<void, ApiError>{};
}

// An error means the password store couldn't be read; an empty optional means it was read and has
// no such entry.
asio::awaitable<std::expected<std::optional<std::string>, ApiError>> read_secret(
    std::shared_ptr<sync::SecretStore> secrets, std::string key) {
  auto read = co_await sync::get_secret(runtime::blocking_pool(), std::move(secrets), std::move(key));
  if (!read) co_return std::unexpected(ApiError::plain(read.error().message()));
  co_return std::move(*read);
}

// The outcome is dropped on purpose: callers use this to undo a save when they already have
// another error to answer.
asio::awaitable<void> forget_secret(std::shared_ptr<sync::SecretStore> secrets, std::string key) {
  (void)co_await sync::delete_secret(runtime::blocking_pool(), std::move(secrets), std::move(key));
}

namespace {

std::optional<ApiError> test_server_refusal(const ApiCore& core, std::string_view host) {
  auto allowed = core::check_test_server(core.test_mode.active, core.test_mode.emulator_host, host);
  if (allowed) return std::nullopt;
  return problem_to_api_error(Problem{allowed.error(), std::nullopt});
}

// The password in force for the tests: the given one when it is not empty, else the saved one.
asio::awaitable<std::expected<std::string, ApiError>> password_in_force(const OpenedCore& opened, const std::string& id,
                                                                        const std::optional<std::string>& given) {
  // An empty password counts as not given, so a form sent with its password field left blank uses
  // the saved one.
  if (given && !given->empty()) co_return *given;
  auto saved = co_await read_secret(opened.secrets, id);
  if (!saved || !*saved) co_return std::unexpected(ApiError::plain(std::string(password_text)));
  co_return std::move(**saved);
}

}  // namespace

HandlerResult<AccountView> handle_accounts_update(std::shared_ptr<ApiCore> core, records::AccountUpdate args) {
  auto opened_or = require_opened(*core);
  if (!opened_or) co_return std::unexpected(std::move(opened_or.error()));
  const OpenedCore& opened = **opened_or;

  // The stored account, changed below.
  auto stored = stored_account(*opened.store, args.id);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  // The change is made on a copy of the whole row. The final write stores every field, so those
  // the form doesn't carry, such as the creation time and colour index, must come along from here.
  store::Account updated = *stored;

  // Name and colour.
  if (auto name = account_name(args.name); !name.empty()) updated.name = std::move(name);
  auto colour = account_colour(args.color);
  if (!colour) co_return std::unexpected(std::move(colour.error()));
  updated.color = std::move(*colour);

  // New servers are tried before anything is saved.
  std::optional<std::string> password;       // the password in force, with new servers
  std::optional<std::string> new_password;   // a password given to be saved
  // Without servers in the form, both passwords stay unset, so a change of name or colour tries no
  // connection, touches no password entry and leaves the worker running.
  if (args.servers) {
    const auto& servers = *args.servers;
    if (stored->configuration.auth == store::AuthMethod::microsoftOAuth)
      co_return std::unexpected(ApiError::plain(std::string(microsoft_servers_text)));
    auto imap = check_server_name_port(servers.imap);
    if (!imap) co_return std::unexpected(std::move(imap.error()));
    auto smtp = check_server_name_port(servers.smtp);
    if (!smtp) co_return std::unexpected(std::move(smtp.error()));
    if (auto refused = test_server_refusal(*core, imap->host)) co_return std::unexpected(std::move(*refused));
    if (auto refused = test_server_refusal(*core, smtp->host)) co_return std::unexpected(std::move(*refused));

    auto in_force = co_await password_in_force(opened, updated.id, servers.password);
    if (!in_force) co_return std::unexpected(std::move(in_force.error()));
    password = std::move(*in_force);
    // Set only for a password that came with the form. One read from the password store is already
    // there and needs neither saving nor undoing.
    if (servers.password && !servers.password->empty()) new_password = password;

    const auto username = core::trim(servers.username);
    // A blank user name falls back to the address, as in "accounts.add", but any other is stored
    // trimmed here.
    updated.configuration.username = username.empty() ? updated.address : std::string(username);
    updated.configuration.imap = std::move(*imap);
    updated.configuration.smtp = std::move(*smtp);
    updated.configuration.auth = store::AuthMethod::password;

    if (!opened.imap_factory) co_return std::unexpected(not_ready_error());
    // The copy already holds the new servers and user name, so the sign-in is tried with what
    // would be stored.
    if (auto failed = co_await try_incoming_server(*opened.imap_factory, updated, *password))
      co_return std::unexpected(ApiError::plain(std::string(incoming_server_prefix) + failed->message));
    if (auto failed = co_await try_outgoing_server(outgoing_test_record(*core, opened, updated, *password)))
      co_return std::unexpected(std::move(*failed));
  }

  // The new password is saved first; should the row then not be written,
  // the saved password goes back to what it was, so that the stored servers and the stored
  // password always belong together.
  std::optional<std::optional<std::string>> previous;  // outer: the old entry could be read
  if (new_password) {
    // Three states result: unset when the old entry couldn't be read, set but empty when there was
    // none, and set with the old text. It has to be read before the save below overwrites it.
    if (auto old = co_await read_secret(opened.secrets, updated.id)) previous = std::move(*old);
    if (auto saved = co_await save_secret(opened.secrets, updated.id, *new_password); !saved)
      co_return std::unexpected(std::move(saved.error()));
  }
  if (auto written = co_await in_store([&] { return store::insert_account(*opened.store, updated); }); !written) {
    if (new_password) {
      if (previous && *previous)
        (void)co_await save_secret(opened.secrets, updated.id, **previous);
      else
        co_await forget_secret(opened.secrets, updated.id);
    }
    co_return std::unexpected(store_error_to_api_error(written.error()));
  }

  // At most one worker per account, so the old one has ended before the new starts.
  if (password) {
    // The restart happens whenever servers were given, even with the saved password, because the
    // running worker still uses the old connection settings.
    co_await opened.workers->stop_account(updated.id);
    opened.workers->start_account(connection_settings(updated), imap::MailCredential{imap::MailCredential::Password{*password}});
  }

  // The answer carries the account's sync state; the interface hears of the change.
  std::optional<SyncState> state;
  // The state stays empty when the engine lists none for this account.
  for (auto& entry : to_app_account_states(opened.engine->account_states()))
    if (entry.accountId == updated.id) state = std::move(entry.state);
  // Sent only once the row is written, so an interface that reloads on this event finds the new
  // values.
  core->send_event(event::MailboxChanged{updated.id});
  co_return account_summary(updated, state);
}

}  // namespace qm::api
