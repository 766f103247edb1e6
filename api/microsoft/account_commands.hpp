#pragma once
// Pieces of the Microsoft account commands ("accounts.addMicrosoft", "accounts.signInMicrosoft",
// "accounts.cancelMicrosoft") that stand apart from the command table: the address an added
// account takes, the IMAP check of new tokens, and the cancel.

#include <optional>
#include <string>

#include "api/microsoft/oauth.hpp"
#include "imap/provider.hpp"

namespace qm::api::microsoft {

// The added account's address: Microsoft's when it named a non-blank one, else the typed one
// (trimmed; nothing when blank); trimmed and lower-cased. A blank claim counts as none, so a
// typed address is not lost to an empty "email" claim. Fails with "Microsoft didn't share the
// account's address. Type it above and try again." when there is none or it holds no "@".
std::expected<std::string, ApiError> microsoft_account_address(const std::optional<std::string>& named,
                                                               const std::optional<std::string>& typed);

// Connects to the account's IMAP server with the new tokens (a token source tied to no account
// and no password store) and logs out in every case; answers the tokens the source holds after
// the connection (renewed ones when a renewal took place), or the connection's error.
asio::awaitable<std::expected<OAuthTokens, ApiError>> check_microsoft_sign_in(const MicrosoftOAuthConfig& config,
                                                                             const imap::ImapProviderFactory& factory,
                                                                             const imap::ImapConnectionSettings& settings,
                                                                             OAuthTokens tokens);

// The ApiError of an account connection error: messages that carry help keep both.
ApiError connection_error_to_api_error(imap::ImapError error);

// "accounts.cancelMicrosoft": cancels the waiting sign-in, if any; always succeeds.
inline void handle_accounts_cancel_microsoft(MicrosoftState& state) { state.cancel(); }

}  // namespace qm::api::microsoft
