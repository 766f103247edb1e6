#pragma once
// "accounts.addMicrosoft", "accounts.signInMicrosoft" and "accounts.cancelMicrosoft" over the
// shared ApiCore; the steps themselves are in api/microsoft/account_flows.

#include <memory>
#include <optional>

#include "api/api_core.hpp"
#include "api/commands.hpp"
#include "api/microsoft/account_flows.hpp"
#include "api/records/account_args.hpp"
#include "api/records/mailbox_args.hpp"
#include "api/views_stand_in.hpp"

namespace qm::api {

// What the Microsoft commands need of the sync engine beyond SyncEngine: starting one
// account's worker with its credential, and stopping it (returning once its task has ended).
// An engine without it runs no worker, and the commands start none.
class AccountWorkerControl {
 public:
  virtual ~AccountWorkerControl();
  virtual void start_account(const store::AccountConnection& account, std::optional<imap::MailCredential> credential) = 0;
  virtual asio::awaitable<void> stop_account(std::string account_id) = 0;
};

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
