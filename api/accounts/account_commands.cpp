// "accounts.add", "accounts.remove", "accounts.signIn" and "accounts.settings".
#include <filesystem>

#include "api/accounts/account_edit.hpp"
#include "api/accounts/account_handlers.hpp"
#include "api/command_helpers.hpp"
#include "core/test_mode.hpp"
#include "core/time.hpp"
#include "runtime/blocking.hpp"
#include "store/accounts/account_store.hpp"
#include "store/mail/attachment_files.hpp"

namespace qm::api {

namespace {

std::optional<ApiError> refusal(const std::expected<void, std::string>& checked) {
  if (checked) return std::nullopt;
  return problem_to_api_error(Problem{checked.error(), std::nullopt});
}

records::Endpoint endpoint_view(const core::ServerEndpoint& endpoint) {
  return {endpoint.host, endpoint.port, endpoint.security};
}

imap::MailCredential password_credential(std::string password) {
  return imap::MailCredential{imap::MailCredential::Password{std::move(password)}};
}

}  // namespace

// Deletes each owed password-store entry; a key leaves the owed list only once its entry is gone.
static asio::awaitable<void> delete_owed_secrets(const OpenedCore& opened, const std::vector<std::string>& keys) {
  for (const auto& key : keys) {
    auto deleted = co_await sync::delete_secret(runtime::blocking_pool(), opened.secrets, key);
    if (!deleted) continue;
    auto& db = *opened.store;
    // By reference: g++ 12 destroys a lambda's captures twice when it is a temporary inside co_await.
    (void)co_await in_store([&] { return store::forget_removed_account_secret(db, key); });
  }
}

asio::awaitable<void> sweep_removed_account_secrets(std::shared_ptr<ApiCore> core) {
  if (!core->opened) co_return;
  auto db = core->opened->store;
  auto owed = co_await in_store([&] { return store::removed_account_secrets(*db); });
  if (owed && !owed->empty()) co_await delete_owed_secrets(*core->opened, *owed);
}

HandlerResult<AccountView> handle_accounts_add(std::shared_ptr<ApiCore> core, records::NewAccount args) {
  auto opened_or = require_opened(*core);
  if (!opened_or) co_return std::unexpected(std::move(opened_or.error()));
  const OpenedCore& opened = **opened_or;

  // The typed fields first: the address comes before the password, the test-only rules after both.
  auto address = account_address(args.address);
  if (!address) co_return std::unexpected(std::move(address.error()));
  if (args.password.empty()) co_return std::unexpected(ApiError::plain(std::string(password_text)));
  const auto& mode = core->test_mode;
  if (auto refused = refusal(core::check_test_account(mode.active, *address))) co_return std::unexpected(std::move(*refused));
  if (auto refused = refusal(core::check_test_server(mode.active, mode.emulator_host, args.imap.host)))
    co_return std::unexpected(std::move(*refused));
  if (auto refused = refusal(core::check_test_server(mode.active, mode.emulator_host, args.smtp.host)))
    co_return std::unexpected(std::move(*refused));

  // One account per address.
  auto stored = co_await in_store([&] { return store::accounts(*opened.store); });
  if (!stored) co_return std::unexpected(store_error_to_api_error(stored.error()));
  if (find_account_by_address(*stored, *address))
    co_return std::unexpected(ApiError::plain(std::string(account_added_text)));

  // The servers get the editor's entry check, so a host that can't be one (blank,
  // white space or a control inside, over a host name's length) is answered before connecting.
  auto imap = check_server_name_port(args.imap);
  if (!imap) co_return std::unexpected(std::move(imap.error()));
  auto smtp = check_server_name_port(args.smtp);
  if (!smtp) co_return std::unexpected(std::move(smtp.error()));
  store::Account account;
  account.id = new_uuid_text();
  const std::string name = account_name(args.name);
  account.name = name.empty() ? *address : name;
  account.address = *address;
  account.configuration.provider = args.provider;
  account.configuration.username = non_blank_text(args.username).value_or(*address);
  account.configuration.imap = std::move(*imap);
  account.configuration.smtp = std::move(*smtp);
  account.configuration.auth = store::AuthMethod::password;
  auto counted = co_await in_store([&] { return store::accounts(*opened.store); });
  if (!counted) co_return std::unexpected(store_error_to_api_error(counted.error()));
  account.colorIndex = static_cast<std::int64_t>(counted->size());
  account.createdAt = core::now();

  // The incoming server must take the password before anything is saved.
  if (!opened.imap_factory) co_return std::unexpected(not_ready_error());
  if (auto failed = co_await try_incoming_server(*opened.imap_factory, account, args.password))
    co_return std::unexpected(std::move(*failed));

  // The password, then the row. The address is tested again inside the row's write: two adds
  // of one address that both passed the test above while their servers were tried can't both
  // be stored.
  if (auto saved = co_await save_secret(opened.secrets, account.id, args.password); !saved)
    co_return std::unexpected(std::move(saved.error()));
  auto inserted =
      co_await in_store([&] { return store::insert_account_if_address_free(*opened.store, account); });
  if (!inserted || !*inserted) {
    co_await forget_secret(opened.secrets, account.id);
    if (!inserted) co_return std::unexpected(store_error_to_api_error(inserted.error()));
    co_return std::unexpected(ApiError::plain(std::string(account_added_text)));
  }

  // The new account syncs at once.
  opened.workers->start_account(connection_settings(account), password_credential(std::move(args.password)));
  co_return account_summary(account, std::nullopt);
}

HandlerResult<void> handle_accounts_remove(std::shared_ptr<ApiCore> core, records::IdArgs args) {
  // The worker has ended before its rows go, so it can't write them again.
  auto opened_or = require_opened(*core);
  if (!opened_or) co_return std::unexpected(std::move(opened_or.error()));
  const OpenedCore& opened = **opened_or;
  co_await opened.workers->stop_account(args.id);

  // The account's rows, in one write.
  auto db = opened.store;
  const std::string& id = args.id;
  auto removed = co_await in_store([&] { return store::remove_account(*db, id); });
  if (!removed) co_return std::unexpected(store_error_to_api_error(removed.error()));

  // The password store is touched only for an account that was there: an id
  // that names none must not delete another entry stored under that text (an identity's relay
  // password, a model provider's key). The account's identities' relay passwords go with it.
  // The row's write listed these keys as owed; each leaves that list once its entry is gone,
  // so a kill or a refusing keyring here leaves them to the next start's sweep.
  co_await in_store([&] { store::remove_attachment_files(*opened.store, removed->attachment_paths); });
  if (removed->existed) co_await delete_owed_secrets(opened, removed->secret_keys);

  // Its Microsoft token source goes, and the interface hears of the change.
  core->microsoft_state.remove_token_source(args.id);
  core->send_event(event::MailboxChanged{args.id});
  co_return std::expected<void, ApiError>{};
}

HandlerResult<AccountView> handle_accounts_sign_in(std::shared_ptr<ApiCore> core, records::SignInArgs args) {
  // Only a stored password account signs in again, and only with a password.
  auto opened_or = require_opened(*core);
  if (!opened_or) co_return std::unexpected(std::move(opened_or.error()));
  const OpenedCore& opened = **opened_or;
  auto account = stored_account(*opened.store, args.id);
  if (!account) co_return std::unexpected(std::move(account.error()));
  if (account->configuration.auth == store::AuthMethod::microsoftOAuth)
    co_return std::unexpected(ApiError::plain(std::string(microsoft_not_password_text)));
  if (args.password.empty()) co_return std::unexpected(ApiError::plain(std::string(password_text)));

  // The old password and the running worker stay until the new one works.
  if (!opened.imap_factory) co_return std::unexpected(not_ready_error());
  if (auto failed = co_await try_incoming_server(*opened.imap_factory, *account, args.password))
    co_return std::unexpected(std::move(*failed));
  if (auto saved = co_await save_secret(opened.secrets, account->id, args.password); !saved)
    co_return std::unexpected(std::move(saved.error()));

  // The worker restarts with the new password.
  co_await opened.workers->stop_account(account->id);
  opened.workers->start_account(connection_settings(*account), password_credential(std::move(args.password)));
  co_return account_summary(*account, std::nullopt);
}

HandlerResult<AccountSettingsView> handle_accounts_settings(std::shared_ptr<ApiCore> core, records::IdArgs args) {
  auto opened_or = require_opened(*core);
  if (!opened_or) co_return std::unexpected(std::move(opened_or.error()));
  auto account = stored_account(*(*opened_or)->store, args.id);
  if (!account) co_return std::unexpected(std::move(account.error()));
  const auto& c = account->configuration;
  AccountSettingsView view;
  view.id = account->id;
  view.name = account->name;
  view.address = account->address;
  view.provider = c.provider;
  view.color = account->color;
  view.signsInWithMicrosoft = c.auth == store::AuthMethod::microsoftOAuth;
  view.username = c.username;
  view.imap = endpoint_view(c.imap);
  view.smtp = endpoint_view(c.smtp);
  co_return view;
}

}  // namespace qm::api
