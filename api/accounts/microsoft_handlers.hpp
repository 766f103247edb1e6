#pragma once
// "accounts.addMicrosoft", "accounts.signInMicrosoft" and "accounts.cancelMicrosoft" over the
// shared ApiCore; the steps themselves are in api/microsoft/account_flows.

#include <memory>
#include <optional>

#include "api/api_core.hpp"
#include "api/commands.hpp"
#include "api/microsoft/account_flows.hpp"
#include "records/account_args.hpp"
#include "records/mailbox_args.hpp"
#include "records/mailbox_views.hpp"

namespace qm::api {

using records::AccountView;

// The Microsoft settings as one sign-in or token source works with them.
microsoft::MicrosoftOAuthConfig microsoft_sign_in_config(const ApiCore& core);
// The commands' view of `core`: its store, password store, IMAP factory, sign-in state, the
// engine's workers and the event channel. Needs the opened parts.
microsoft::MicrosoftAccountServices microsoft_account_services(const std::shared_ptr<ApiCore>& core,
                                                               const OpenedCore& opened);

HandlerResult<AccountView> handle_accounts_add_microsoft(std::shared_ptr<ApiCore> core,
                                                         records::MicrosoftSignInArgs args);
HandlerResult<AccountView> handle_accounts_sign_in_microsoft(std::shared_ptr<ApiCore> core, records::IdArgs args);
// Cancels the sign-in waiting for the browser, if any; never fails and needs no started part.
HandlerResult<void> handle_accounts_cancel_microsoft(std::shared_ptr<ApiCore> core);

}  // namespace qm::api
