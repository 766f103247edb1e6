#pragma once
// The browser sign-in of a Microsoft account: OAuth 2 authorization code with PKCE (S256),
// the redirect caught by listeners on 127.0.0.1 and ::1, and the code redeemed for tokens.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/microsoft/token_source.hpp"
#include "api/microsoft/tokens.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"

namespace qm::api::microsoft {

// The Microsoft state the back end keeps: the waiting sign-in's slot and the account token
// sources, behind one short-held lock, and the counter that numbers sign-ins.
class MicrosoftState {
 public:
  struct Waiting {
    std::uint64_t sequence = 0;
    runtime::ChannelReceiver<bool> cancelled;  // a value: cancelled; the end without one: replaced
  };
  // Registers a new sign-in; a sign-in that was waiting sees its signal close.
  Waiting begin();
  // Empties the slot when it still holds `sequence`.
  void end(std::uint64_t sequence);
  // Takes the waiting sign-in out of the slot and fires its signal; nothing when none waits.
  void cancel();

  void put_token_source(const std::string& account_id, std::shared_ptr<AccountTokenSource> source);
  void remove_token_source(const std::string& account_id);
  std::shared_ptr<AccountTokenSource> token_source(const std::string& account_id) const;

 private:
  std::atomic<std::uint64_t> counter_ = 0;
  mutable std::mutex mu_;
  struct Slot {
    std::uint64_t sequence;
    std::shared_ptr<runtime::ChannelSender<bool>> sender;
  };
  std::optional<Slot> slot_;
  std::map<std::string, std::shared_ptr<AccountTokenSource>, std::less<>> sources_;
};

// What a sign-in needs of the program around it.
struct SignInContext {
  MicrosoftOAuthConfig config;  // copied for this sign-in
  MicrosoftState* state = nullptr;
  // Hands the address to the system browser; absent: no opener installed.
  std::function<void(const std::string&)> link_opener;
  runtime::Clock* clock = &runtime::system_clock();  // the 300-second wait and the responders' 10 s
  std::function<core::Instant()> now = core::now;     // the tokens' expiry
  asio::any_io_executor executor;  // where helper tasks run (set by the sign-in itself)
};

struct MicrosoftSignIn {
  OAuthTokens tokens;
  std::optional<std::string> address;  // as Microsoft wrote it
};

// URL-safe Base64 without padding of `count` random bytes, or the no-random-numbers error.
std::expected<std::string, ApiError> pkce_random_text(std::size_t count);
// SHA-256 of the verifier, URL-safe Base64 without padding.
std::string code_challenge(std::string_view verifier);
// The authorization address with its ten (or nine, without a hint) query pairs.
std::expected<std::string, ApiError> sign_in_address(std::string_view authority, std::string_view client_id,
                                                     std::string_view redirect_uri, std::string_view challenge,
                                                     std::string_view state, std::optional<std::string_view> login_hint);
// The address an ID token names ("email", else "preferred_username"); nothing on any fault.
std::optional<std::string> id_token_address(std::string_view id_token);
// The first pair whose key is exactly "error".
std::optional<std::size_t> find_error_parameter(const std::vector<std::pair<std::string, std::string>>& pairs);

// Opens the page in the browser, or in test-only mode fetches it from inside the program
// (following at most 4 redirects, over http only, to hosts on this computer), and returns.
std::expected<void, ApiError> open_sign_in_page(const SignInContext& context, const std::string& address);

// The whole sign-in; may wait up to 300 seconds on the context's clock for the browser.
asio::awaitable<std::expected<MicrosoftSignIn, ApiError>> run_microsoft_sign_in(SignInContext context,
                                                                                std::optional<std::string> login_hint);

inline constexpr std::string_view not_set_up = "Microsoft sign-in is not set up in this build.";

}  // namespace qm::api::microsoft
