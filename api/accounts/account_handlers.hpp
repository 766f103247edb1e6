#pragma once
// The account commands of password accounts: "app.info", "accounts.list" and
// "accounts.presets", which need no server, and "accounts.add", "accounts.remove",
// "accounts.signIn", "accounts.settings" and "accounts.update" (account_commands.cpp and
// account_edit.cpp). Each answers a whole sentence for the user as its error, with no help.

#include <memory>
#include <vector>

#include "api/api_core.hpp"
#include "api/commands.hpp"
#include "records/account_args.hpp"
#include "records/app_views.hpp"
#include "records/mailbox_args.hpp"
#include "records/mailbox_views.hpp"

namespace qm::api {

using records::AccountSettingsView;
using records::AccountView;
using records::AppInfoView;
using records::ProviderPresetView;

// The program's version and the launch intents, each answered once. Needs no started part.
HandlerResult<AppInfoView> handle_app_info(std::shared_ptr<ApiCore> core);
// Every stored account with its sync state, in the store's order.
HandlerResult<std::vector<AccountView>> handle_accounts_list(std::shared_ptr<ApiCore> core);
// The provider presets the add-account form offers; the Microsoft one only when this build
// has a Microsoft client id. Needs no started part.
HandlerResult<std::vector<ProviderPresetView>> handle_accounts_presets(std::shared_ptr<ApiCore> core);

// Adds a password account once its incoming server took the address (or user name) and the
// password; stores nothing before that. Saves the password under the new id, writes the row
// (refused when an account with the address, ASCII case ignored, was stored meanwhile, and then
// the password goes again), starts the account's worker and answers it idle. Sends no event.
HandlerResult<AccountView> handle_accounts_add(std::shared_ptr<ApiCore> core, records::NewAccount args);
// Stops the account's worker and waits for it, then deletes the account with everything stored
// for it in one transaction, its saved attachment copies, its password, its identities' relay
// passwords and its Microsoft token source, and sends mailboxChanged. An id that names no
// account answers null too (the event is still sent) and deletes nothing.
HandlerResult<void> handle_accounts_remove(std::shared_ptr<ApiCore> core, records::IdArgs args);
// Deletes the password-store entries removed accounts still owe (a removal killed before it
// deleted them, or a keyring that refused); run at start, before the workers start.
asio::awaitable<void> sweep_removed_account_secrets(std::shared_ptr<ApiCore> core);
// Tries the new password on the incoming server, saves it and restarts the account's worker
// with it; the row is not written and no event is sent.
HandlerResult<AccountView> handle_accounts_sign_in(std::shared_ptr<ApiCore> core, records::SignInArgs args);
// The editable settings of one account as stored.
HandlerResult<AccountSettingsView> handle_accounts_settings(std::shared_ptr<ApiCore> core, records::IdArgs args);
// Saves the name and colour and, when servers are given, the user name, both servers and a new
// password, after both servers took them; restarts the worker when servers changed; sends
// mailboxChanged and answers the account with its current state. A failure leaves the stored
// account, its saved password and its worker as they were.
HandlerResult<AccountView> handle_accounts_update(std::shared_ptr<ApiCore> core, records::AccountUpdate args);

// The version "app.info" answers.
inline constexpr std::string_view app_version = "1.1.0";
// The platform "app.info" answers: this build runs on Linux.
inline constexpr std::string_view app_platform = "linux";

}  // namespace qm::api
