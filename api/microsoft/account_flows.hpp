#pragma once
// "accounts.addMicrosoft" and "accounts.signInMicrosoft" as sequences of steps over the parts of
// the back end they use. The command layer fills MicrosoftAccountServices from its shared state
// and turns the stored account into its view; everything in between lives here, so it can be
// driven against a local authority and a temporary store.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/microsoft/account_commands.hpp"
#include "api/microsoft/oauth.hpp"
#include "store/records/account.hpp"
#include "store/db/store.hpp"
#include "sync/secret_store.hpp"

namespace qm::api::microsoft {

struct MicrosoftAccountServices {
  std::shared_ptr<store::Store> store;
  std::shared_ptr<sync::SecretStore> secrets;
  std::shared_ptr<const imap::ImapProviderFactory> imap_factory;
  bool test_only = false;  // accounts outside the test domain are refused
  // The browser sign-in; its config also carries the Outlook endpoints a new account gets.
  SignInContext sign_in;
  // Starts the account's sync worker with its token source.
  std::function<void(const store::Account&, std::shared_ptr<AccountTokenSource>)> start_worker;
  // Stops the account's worker and returns once its task has ended.
  std::function<asio::awaitable<void>(std::string account_id)> stop_worker;
  // Tells the interface that the account's mailbox changed.
  std::function<void(const std::string& account_id)> mailbox_changed;
  // A new record id (a random version 4 UUID as 36 lower-case characters).
  std::function<std::string()> new_id;
};

// The connection settings of the account's IMAP server.
imap::ImapConnectionSettings imap_settings(const store::Account& account);

// Registers a token source for the account, reading and writing its tokens in the password
// store under the account's id, starting from `tokens`.
std::shared_ptr<AccountTokenSource> register_token_source(const MicrosoftAccountServices& services,
                                                          const std::string& account_id, OAuthTokens tokens);

// Adds a Microsoft account: browser sign-in, the IMAP check, then the tokens and the account
// row (the row only when no account has the address, tested in the same transaction), the
// token source, the worker and the mailbox notice. Answers the stored account.
asio::awaitable<std::expected<store::Account, ApiError>> add_microsoft_account(MicrosoftAccountServices services,
                                                                               std::string name,
                                                                               std::optional<std::string> address);

// Signs a stored Microsoft account in again; answers the account as read before the browser
// opened. The stored tokens and the worker change only after every check passed.
asio::awaitable<std::expected<store::Account, ApiError>> sign_in_microsoft_account(MicrosoftAccountServices services,
                                                                                   std::string account_id);

inline constexpr std::string_view already_added_text = "This account is already in Quillmarch.";
inline constexpr std::string_view account_gone_text = "This account isn't in Quillmarch any more.";
inline constexpr std::string_view password_account_text = "This account signs in with a password, not with Microsoft.";

}  // namespace qm::api::microsoft
