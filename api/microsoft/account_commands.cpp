/*
 * Settles which address a Microsoft account gets, tries new tokens on the mail server without
 * saving them, and turns connection errors into the error type the commands answer with. The token
 * check passes its own connection failure through that conversion.
 */
#include "api/microsoft/account_commands.hpp"

#include "core/unicode.hpp"

namespace qm::api::microsoft {

std::expected<std::string, ApiError> microsoft_account_address(const std::optional<std::string>& named,
                                                               const std::optional<std::string>& typed) {
  std::optional<std::string_view> chosen;
  if (named && !core::trim(*named).empty()) chosen = core::trim(*named);
  // Skipped when the named address isn't blank: one without an "@" fails below even if the typed
  // one is good.
  if (!chosen && typed && !core::trim(*typed).empty()) chosen = core::trim(*typed);
  if (!chosen || chosen->find('@') == std::string_view::npos)
    return std::unexpected(
        ApiError{"Microsoft didn't share the account's address. Type it above and try again.", std::nullopt});
  return core::to_lower(*chosen);
}

ApiError connection_error_to_api_error(imap::ImapError error) {
  using E = imap::ImapError;
  // These three kinds bring their own text and help link; for the others the error is still
  // unmoved when it is displayed below.
  if (auto* e = std::get_if<E::SignInRefused>(&error.value)) return {std::move(e->message), std::move(e->help_link)};
  if (auto* e = std::get_if<E::Failed>(&error.value)) return {std::move(e->message), std::move(e->help_link)};
  if (auto* e = std::get_if<E::Other>(&error.value)) return {std::move(e->message), std::move(e->help_link)};
  return {imap::imap_error_display(error), std::nullopt};
}

asio::awaitable<std::expected<OAuthTokens, ApiError>> check_microsoft_sign_in(const MicrosoftOAuthConfig& config,
                                                                             const imap::ImapProviderFactory& factory,
                                                                             const imap::ImapConnectionSettings& settings,
                                                                             OAuthTokens tokens) {
  // With no account id and no password store, tokens renewed during the check stay in this source.
  auto source = std::make_shared<AccountTokenSource>(config.fresh_copy(), std::nullopt, nullptr, std::move(tokens));
  imap::MailCredential credential{imap::MailCredential::AccessToken{source}};
  auto provider = factory.new_provider(settings, std::move(credential));
  auto connected = co_await provider->ensure_connected();
  // Comes before the result is looked at, so a failed connection gets its logout too.
  co_await provider->logout();
  if (!connected) co_return std::unexpected(connection_error_to_api_error(std::move(connected.error())));
  // Read from the source because connecting may have renewed the tokens passed in.
  auto held = co_await source->current_tokens();
  if (!held) co_return std::unexpected(ApiError{"Microsoft sign-in has expired. Sign in again.", std::nullopt});
  co_return std::move(*held);
}

}  // namespace qm::api::microsoft
