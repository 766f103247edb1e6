/*
 * Hands out an account's access token from the nearest place that has a usable one: memory, then
 * the password store, then the token endpoint. access_token() takes the lock, tries the first two
 * and passes its tokens to renew(), which relies on that lock being held and replaces the cache
 * only once a renewal has succeeded. Refusals by the endpoint are sorted on the way: temporary
 * ones become Failed, the others SignInRefused.
 */
#include "api/microsoft/token_source.hpp"

#include "core/test_mode.hpp"

namespace qm::api::microsoft {

namespace {

constexpr std::string_view try_again = "Couldn't renew the Microsoft sign-in just now. Quillmarch will try again.";
constexpr std::string_view unreachable = "Couldn't reach Microsoft to renew the sign-in. Quillmarch will try again.";

imap::ImapError failed(std::string_view message, std::optional<std::string> help = std::nullopt) {
  return imap::ImapError{imap::ImapError::Failed{std::string(message), std::move(help)}};
}
imap::ImapError refused(ApiError e) {
  return imap::ImapError{imap::ImapError::SignInRefused{std::move(e.message), std::move(e.help)}};
}

}  // namespace

bool fresh_enough(core::Instant expiry, core::Instant now) {
  // expiry - now >= 300 s, in seconds and nanoseconds (both differences fit 64 bits over the
  // whole range of instants).
  std::int64_t seconds = expiry.seconds - now.seconds;
  // Borrows a second when the nanoseconds fall short: from 1000 s and 1 ns to 1300 s and 0 ns the
  // plain difference is 300, but only 299 whole seconds remain, so the answer is false.
  if (expiry.nanos < now.nanos) --seconds;
  return seconds >= 300;
}

AccountTokenSource::AccountTokenSource(MicrosoftOAuthConfig config, std::optional<std::string> key,
                                       std::shared_ptr<sync::SecretStore> store, std::optional<OAuthTokens> tokens,
                                       std::function<core::Instant()> now, runtime::BlockingPool* pool)
    : config_(std::move(config)),
      key_(std::move(key)),
      store_(std::move(store)),
      now_(std::move(now)),
      pool_(pool ? pool : &runtime::blocking_pool()),
      cache_(std::move(tokens)) {}

asio::awaitable<std::optional<OAuthTokens>> AccountTokenSource::current_tokens() {
  auto guard = co_await mu_.lock();
  co_return cache_;
}

asio::awaitable<std::expected<std::string, imap::ImapError>> AccountTokenSource::access_token() {
  auto guard = co_await mu_.lock();
  // Read after the lock is won, so a caller that waited through another's renewal is judged by the
  // time of its own turn.
  const core::Instant now = now_();
  if (cache_ && fresh_enough(cache_->expiresAt, now)) co_return cache_->accessToken;

  if (key_ && store_) {
    // Another source of this account, or a new sign-in, may have stored a later set. A failed
    // read or an unreadable entry counts as none.
    auto stored = co_await sync::get_secret(*pool_, store_, *key_);
    if (stored && *stored) {
      if (auto tokens = OAuthTokens::from_json(**stored)) {
        if (!cache_ || tokens->expiresAt > cache_->expiresAt) {
          // A later set is taken over even when it is too short as well, so that its refresh token
          // is the one redeemed below.
          cache_ = std::move(*tokens);
          if (fresh_enough(cache_->expiresAt, now)) co_return cache_->accessToken;
        }
      }
    }
  }
  if (!cache_) co_return std::unexpected(refused(microsoft_problem_error(MicrosoftProblem::SignInExpired)));
  // A copy, because renew() takes a reference and assigns cache_ while that parameter is still in
  // scope.
  const OAuthTokens held = *cache_;
  co_return co_await renew(held, now);
}

asio::awaitable<std::expected<std::string, imap::ImapError>> AccountTokenSource::renew(const OAuthTokens& held,
                                                                                        core::Instant now) {
  if (!config_.client_id) co_return std::unexpected(failed("Microsoft sign-in is not set up in this build."));
  if (auto ok = core::check_test_server(config_.test_only, config_.emulator_host, url_host(config_.authority)); !ok)
    co_return std::unexpected(imap::ImapError{imap::ImapError::Other{ok.error(), std::nullopt}});
  if (auto refusal = authority_transport_refusal(config_.authority))
    co_return std::unexpected(failed(*refusal));

  std::vector<std::pair<std::string, std::string>> pairs = {{"grant_type", "refresh_token"},
                                                            {"refresh_token", held.refreshToken},
                                                            {"scope", token_scope()},
                                                            {"client_id", *config_.client_id}};
  auto client = sign_in_http_client(config_);
  if (!client) co_return std::unexpected(imap::ImapError{imap::ImapError::Connection{client.error()}});

  http::HttpRequest request{"POST", config_.authority + "/token",
                            {{"Content-Type", "application/x-www-form-urlencoded"}}, form_body(std::move(pairs))};
  auto answer = co_await (*client)->send(std::move(request));
  if (!answer) co_return std::unexpected(failed(unreachable));
  auto response = TokenResponse::deserialize(answer->body);
  if (!response) co_return std::unexpected(failed(try_again));
  // The held refresh token stands in when the answer brings none. Expiry counts from now, which
  // was read before the request was sent, so it comes out slightly early rather than late.
  auto tokens = handle_token_response(*response, answer->status, held.refreshToken, try_again, now);
  if (!tokens) {
    auto& e = tokens.error();
    if (e.temporary) co_return std::unexpected(failed(e.error.message, e.error.help));
    co_return std::unexpected(refused(std::move(e.error)));
  }
  if (key_ && store_) {
    // A failed write is dropped: the set is still good in memory, and the next renewal of
    // this or another source will store again.
    (void)co_await sync::set_secret(*pool_, store_, *key_, tokens->to_json());
  }
  // Every error return above leaves cache_ as it was, so the next call can try the same refresh
  // token again.
  cache_ = std::move(*tokens);
  co_return cache_->accessToken;
}

}  // namespace qm::api::microsoft
