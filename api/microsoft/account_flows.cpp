#include "api/microsoft/account_flows.hpp"

#include "core/test_mode.hpp"
#include "core/unicode.hpp"
#include "runtime/blocking.hpp"
#include "store/accounts/account_store.hpp"
#include "sync/secret_store.hpp"

namespace qm::api::microsoft {

namespace {

ApiError plain(std::string_view text) { return ApiError{std::string(text), std::nullopt}; }
ApiError store_failure(const store::StoreError& error) { return plain(store::read_failure_text(error)); }

store::StoreResult<std::optional<store::Account>> read_account(store::Store& db, const std::string& id) {
  return db.read([&](store::Connection& c) { return store::account_by_id(c, id); });
}

// The account read by id, with the two messages of a failed read and of a missing account.
std::expected<store::Account, ApiError> stored_account(store::Store& db, const std::string& id) {
  auto read = read_account(db, id);
  if (!read) return std::unexpected(store_failure(read.error()));
  if (!*read) return std::unexpected(plain(account_gone_text));
  return std::move(**read);
}

}  // namespace

imap::ImapConnectionSettings imap_settings(const store::Account& account) {
  return {account.address, account.configuration.username, account.configuration.imap, account.configuration.provider};
}

std::shared_ptr<AccountTokenSource> register_token_source(const MicrosoftAccountServices& services,
                                                          const std::string& account_id, OAuthTokens tokens) {
  auto source = std::make_shared<AccountTokenSource>(services.sign_in.config.fresh_copy(), account_id, services.secrets,
                                                     std::move(tokens), services.sign_in.now);
  services.sign_in.state->put_token_source(account_id, source);
  return source;
}

asio::awaitable<std::expected<store::Account, ApiError>> add_microsoft_account(MicrosoftAccountServices services,
                                                                               std::string name,
                                                                               std::optional<std::string> address) {
  // The browser sign-in with the typed address (trimmed, as typed) as hint.
  std::optional<std::string> typed;
  if (address && !core::trim(*address).empty()) typed = std::string(core::trim(*address));
  auto signed_in = co_await run_microsoft_sign_in(services.sign_in, typed);
  if (!signed_in) co_return std::unexpected(std::move(signed_in.error()));

  // The account's address, and the test-only rule on it.
  auto account_address = microsoft_account_address(signed_in->address, typed);
  if (!account_address) co_return std::unexpected(std::move(account_address.error()));
  if (auto allowed = core::check_test_account(services.test_only, *account_address); !allowed)
    co_return std::unexpected(plain(allowed.error()));

  // An early duplicate test, so no check connects for an address already added; the
  // binding test is repeated inside the write below.
  auto stored = store::accounts(*services.store);
  if (!stored) co_return std::unexpected(store_failure(stored.error()));
  for (const auto& a : *stored)
    if (core::iequals_ascii(a.address, *account_address)) co_return std::unexpected(plain(already_added_text));

  // The new account's row.
  store::Account account;
  account.id = services.new_id();
  const auto trimmed_name = core::trim(name);
  account.name = trimmed_name.empty() ? *account_address : std::string(trimmed_name);
  account.address = *account_address;
  account.colorIndex = static_cast<std::int64_t>(stored->size());
  account.configuration.provider = core::ProviderKind::outlook;
  account.configuration.username = *account_address;
  account.configuration.imap = services.sign_in.config.imap;
  account.configuration.smtp = services.sign_in.config.smtp;
  account.configuration.auth = store::AuthMethod::microsoftOAuth;
  account.createdAt = services.sign_in.now();

  // The new tokens must open the mailbox.
  const auto settings = imap_settings(account);
  auto checked =
      co_await check_microsoft_sign_in(services.sign_in.config, *services.imap_factory, settings, signed_in->tokens);
  if (!checked) co_return std::unexpected(std::move(checked.error()));

  // Tokens first, the row second; a row not written takes the tokens back.
  const std::string tokens_text = checked->to_json();
  // The keyring may wait on its unlock prompt: never on one of the runtime's I/O threads.
  if (auto set = co_await sync::set_secret(runtime::blocking_pool(), services.secrets, account.id, tokens_text); !set)
    co_return std::unexpected(plain(set.error().message()));
  auto inserted = store::insert_account_if_address_free(*services.store, account);
  if (!inserted || !*inserted) {
    (void)co_await sync::delete_secret(runtime::blocking_pool(), services.secrets, account.id);
    if (!inserted) co_return std::unexpected(store_failure(inserted.error()));
    // Another add of the same address finished while this one waited on the browser.
    co_return std::unexpected(plain(already_added_text));
  }

  // The token source, the worker and the interface's notice.
  auto source = register_token_source(services, account.id, std::move(*checked));
  if (services.start_worker) services.start_worker(account, source);
  if (services.mailbox_changed) services.mailbox_changed(account.id);
  co_return account;
}

asio::awaitable<std::expected<store::Account, ApiError>> sign_in_microsoft_account(MicrosoftAccountServices services,
                                                                                   std::string account_id) {
  // Only a stored Microsoft account signs in here.
  auto account = stored_account(*services.store, account_id);
  if (!account) co_return std::unexpected(std::move(account.error()));
  if (account->configuration.auth != store::AuthMethod::microsoftOAuth) co_return std::unexpected(plain(password_account_text));

  // The browser must sign in the stored address.
  std::optional<std::string> hint = account->address;
  auto signed_in = co_await run_microsoft_sign_in(services.sign_in, hint);
  if (!signed_in) co_return std::unexpected(std::move(signed_in.error()));
  const std::string named =
      core::to_lower(core::trim(signed_in->address && !core::trim(*signed_in->address).empty() ? *signed_in->address
                                                                                                : account->address));
  if (named != core::to_lower(account->address))
    co_return std::unexpected(plain("That signed in as " + named + ", not " + account->address + ". Sign in with " +
                                    account->address + "."));

  // The new tokens must open the mailbox.
  const auto settings = imap_settings(*account);
  auto checked =
      co_await check_microsoft_sign_in(services.sign_in.config, *services.imap_factory, settings, signed_in->tokens);
  if (!checked) co_return std::unexpected(std::move(checked.error()));

  // An account removed while the browser was open is not signed in.
  auto still = stored_account(*services.store, account_id);
  if (!still) co_return std::unexpected(std::move(still.error()));

  // The tokens are saved, then the worker restarts on them.
  const std::string tokens_text = checked->to_json();
  if (auto set = co_await sync::set_secret(runtime::blocking_pool(), services.secrets, account_id, tokens_text); !set)
    co_return std::unexpected(plain(set.error().message()));
  auto source = register_token_source(services, account_id, std::move(*checked));
  if (services.stop_worker) co_await services.stop_worker(account_id);
  if (services.start_worker) services.start_worker(*account, source);
  co_return std::move(*account);
}

}  // namespace qm::api::microsoft
