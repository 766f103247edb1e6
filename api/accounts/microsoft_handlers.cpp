/*
 * Runs the Microsoft account commands by handing the shared core's parts to the sign-in flows and
 * turning their results into command answers. Adding and signing in follow the same path: check
 * that the core is opened, build a fresh set of services, await the flow, then return the
 * account's summary or the converted error. The flows reach the workers and the event channel only
 * through callbacks in those services. Cancelling skips all that and touches just the sign-in
 * state shared through the core.
 */
#include "api/accounts/microsoft_handlers.hpp"

#include "api/command_helpers.hpp"

namespace qm::api {

namespace {

ApiError from_microsoft(microsoft::ApiError error) { return ApiError{std::move(error.message), std::move(error.help)}; }

}  // namespace

// Copies the settings as they are now, so a client id cleared on the core counts from the next
// command on, while a config already made keeps its own.
microsoft::MicrosoftOAuthConfig microsoft_sign_in_config(const ApiCore& core) {
  microsoft::MicrosoftOAuthConfig config;
  config.client_id = core.microsoft.client_id;
  config.authority = core.microsoft.authority;
  config.imap = core.microsoft.imap;
  config.smtp = core.microsoft.smtp;
  config.test_only = core.test_mode.active;
  config.emulator_host = core.test_mode.emulator_host;
  return config;
}

microsoft::MicrosoftAccountServices microsoft_account_services(const std::shared_ptr<ApiCore>& core,
                                                               const OpenedCore& opened) {
  microsoft::MicrosoftAccountServices services;
  services.store = opened.store;
  services.secrets = opened.secrets;
  services.imap_factory = opened.imap_factory;
  services.test_only = core->test_mode.active;
  services.sign_in.config = microsoft_sign_in_config(*core);
  // The state and the clock below are plain pointers into the core, so whoever uses these services
  // must keep the core alive meanwhile; the handlers do so with their own shared pointer.
  services.sign_in.state = &core->microsoft_state;
  services.sign_in.link_opener = core->link_opener;
  if (core->clock) services.sign_in.clock = core->clock.get();
  // The workers are reached through the ApiCore each time (the handlers hold it alive).
  std::weak_ptr<ApiCore> weak = core;
  // Holding the core weakly means a stored copy of this callback can't keep it alive; once the
  // core is gone, the call does nothing.
  services.start_worker = [weak](const store::Account& account, std::shared_ptr<microsoft::AccountTokenSource> source) {
    auto held = weak.lock();
    if (!held || !held->opened) return;
    held->opened->workers->start_account(connection_settings(account),
                                         imap::MailCredential{imap::MailCredential::AccessToken{source}});
  };
  services.stop_worker = [weak](std::string account_id) -> asio::awaitable<void> {
    // This share stays in the coroutine's frame, so the core outlives the wait for the worker to
    // stop.
    auto held = weak.lock();
    if (!held || !held->opened) co_return;
    co_await held->opened->workers->stop_account(std::move(account_id));
  };
  services.mailbox_changed = [weak](const std::string& account_id) {
    if (auto held = weak.lock()) held->send_event(event::MailboxChanged{account_id});
  };
  services.new_id = [] { return new_uuid_text(); };
  return services;
}

HandlerResult<AccountView> handle_accounts_add_microsoft(std::shared_ptr<ApiCore> core,
                                                         records::MicrosoftSignInArgs args) {
  auto opened = require_opened(*core);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto services = microsoft_account_services(core, **opened);
  auto added = co_await microsoft::add_microsoft_account(std::move(services), std::move(args.name), std::move(args.address));
  if (!added) co_return std::unexpected(from_microsoft(std::move(added.error())));
  co_return account_summary(*added, std::nullopt);
}

HandlerResult<AccountView> handle_accounts_sign_in_microsoft(std::shared_ptr<ApiCore> core, records::IdArgs args) {
  auto opened = require_opened(*core);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto services = microsoft_account_services(core, **opened);
  auto signed_in = co_await microsoft::sign_in_microsoft_account(std::move(services), std::move(args.id));
  if (!signed_in) co_return std::unexpected(from_microsoft(std::move(signed_in.error())));
  co_return account_summary(*signed_in, std::nullopt);
}

// Answers success whether or not a sign-in was waiting.
HandlerResult<void> handle_accounts_cancel_microsoft(std::shared_ptr<ApiCore> core) {
  microsoft::handle_accounts_cancel_microsoft(core->microsoft_state);
  co_return std::expected<void, ApiError>{};
}

}  // namespace qm::api
