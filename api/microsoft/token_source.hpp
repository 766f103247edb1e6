#pragma once
// The access token of one Microsoft account, renewed when it runs short.
//
// One object per account, shared by everything that connects for it (its sync worker, its
// folder watcher, its SMTP sending). access_token() answers the cached token while it has at
// least 300 seconds left; otherwise it adopts a newer set from the password store, or redeems
// the refresh token at the authority's token endpoint. An asynchronous lock is held across the
// whole call, so an account renews at most once at a time and callers that waited find the
// fresh set.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/microsoft/tokens.hpp"
#include "imap/provider.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/blocking.hpp"
#include "sync/secret_store.hpp"

namespace qm::api::microsoft {

class AccountTokenSource final : public imap::MicrosoftTokenSource {
 public:
  // Without `key` or `store` the source neither reads nor writes the password store (the
  // connection check of a new sign-in). `now` is the wall clock (tests fix it).
  AccountTokenSource(MicrosoftOAuthConfig config, std::optional<std::string> key,
                     std::shared_ptr<sync::SecretStore> store, std::optional<OAuthTokens> tokens,
                     std::function<core::Instant()> now = core::now,
                     runtime::BlockingPool* pool = nullptr);

  asio::awaitable<std::expected<std::string, imap::ImapError>> access_token() override;

  // The tokens held now, read under the lock (after a renewal: the renewed set).
  asio::awaitable<std::optional<OAuthTokens>> current_tokens();

 private:
  asio::awaitable<std::expected<std::string, imap::ImapError>> renew(const OAuthTokens& held, core::Instant now);

  MicrosoftOAuthConfig config_;
  std::optional<std::string> key_;
  std::shared_ptr<sync::SecretStore> store_;
  std::function<core::Instant()> now_;
  runtime::BlockingPool* pool_;
  runtime::AsyncMutex mu_;
  std::optional<OAuthTokens> cache_;  // guarded by mu_
};

// Whether tokens expiring at `expiry` still have the 300 seconds a connection needs at `now`.
bool fresh_enough(core::Instant expiry, core::Instant now);

}  // namespace qm::api::microsoft
