#pragma once
// Microsoft token sets, the token endpoint's answer and its problems, and the settings a
// sign-in or an account's token renewal works with.
//
// Everything here but sign_in_http_client is a pure function of its inputs: no I/O, no clock.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/api_error.hpp"
#include "http/http_client.hpp"
#include "core/json_record.hpp"
#include "core/server_endpoint.hpp"
#include "core/time.hpp"

namespace qm::api::microsoft {

// The error a command answers is the command layer's one ApiError: a complete sentence and,
// for some, a guide link.
using qm::api::ApiError;

// Outside values: the maker's guide for Outlook and Microsoft 365 accounts, Microsoft's Outlook
// resource (the prefix of the two mail scopes) and identity platform, and its mail servers.
inline constexpr std::string_view outlook_guide = "https://quillmarch.app/guides/outlook";
inline constexpr std::string_view outlook_resource = "https://outlook.office.com";
inline constexpr std::string_view default_authority = "https://login.microsoftonline.com/common/oauth2/v2.0";

// "openid email offline_access" and the IMAP and SMTP scopes, blank-separated.
std::string token_scope();

struct OAuthTokens {
  std::string accessToken;
  std::string refreshToken;
  core::Instant expiresAt;

  // {"accessToken","refreshToken","expiresAt"} without white space; the empty text when
  // writing fails.
  std::string to_json() const;
  // The stored text read back (an object with all three keys, other keys skipped, or an array
  // of the three values); nothing when it isn't one.
  static std::optional<OAuthTokens> from_json(std::string_view text);
  bool operator==(const OAuthTokens&) const = default;
};

// The token endpoint's JSON answer; every member optional, other keys skipped.
struct TokenResponse {
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  std::optional<core::json::Value> expires_in;
  std::optional<std::string> id_token;
  std::optional<std::string> error;
  std::optional<std::string> error_description;
  std::optional<std::vector<std::uint64_t>> error_codes;

  // Reads the body by the record rules of stored texts (repeated keys refused, an array of the
  // seven values in order accepted). The failure's words are for diagnostics, never shown.
  static std::expected<TokenResponse, std::string> deserialize(std::string_view body);
};

struct TokenFailure {
  ApiError error;
  bool temporary = false;  // the same request may succeed later without the user
};

enum class MicrosoftProblem {
  AdminApproval,
  OrganisationBlocksApp,
  NoMailbox,
  ConditionalAccess,
  SignInExpired,
  AccessNotGranted,
  Other,
};

// Reads the token endpoint's answer. `fallback_refresh` is the current refresh token during a
// renewal and absent during a browser sign-in (which also decides how 65001 is read).
std::expected<OAuthTokens, TokenFailure> handle_token_response(const TokenResponse& answer, std::uint16_t status,
                                                               const std::optional<std::string>& fallback_refresh,
                                                               std::string_view temporary_message, core::Instant now);

// The numbers written right after each "AADSTS" in `text`, in order.
std::vector<std::uint64_t> microsoft_problem_codes(std::string_view text);
// The first known code decides; otherwise "access_denied" is AccessNotGranted, anything else Other.
MicrosoftProblem classify_microsoft_problem(std::span<const std::uint64_t> codes, std::optional<std::string_view> error,
                                            bool browser_sign_in);
// For every kind but Other.
ApiError microsoft_problem_error(MicrosoftProblem problem);
std::optional<std::string> microsoft_problem_help_link(MicrosoftProblem problem);

// application/x-www-form-urlencoded: pairs sorted by key (stable, byte order), every byte but
// ASCII letters, digits and "-._~" percent-encoded (a blank is "%20").
std::string form_body(std::vector<std::pair<std::string, std::string>> pairs);
// The host of an absolute address; the empty text when there is none.
std::string url_host(std::string_view address);

// The sign-in HTTP client of one set of Microsoft settings, built once on first use and shared
// by every copy of those settings; a failed build stays failed.
class SignInClientSlot {
 public:
  std::expected<std::shared_ptr<http::HttpClient>, std::string> get(const http::HttpClientSettings& settings);

 private:
  std::once_flag once_;
  std::expected<std::shared_ptr<http::HttpClient>, std::string> client_ = std::unexpected(std::string());
};

// The Microsoft settings one sign-in or one account's token source works with.
struct MicrosoftOAuthConfig {
  std::optional<std::string> client_id;  // none: every sign-in and renewal is refused
  std::string authority = std::string(default_authority);
  core::ServerEndpoint imap{"outlook.office365.com", 993, core::Security::tls};
  core::ServerEndpoint smtp{"smtp.office365.com", 587, core::Security::startTls};
  bool test_only = false;
  bool emulator_host = false;
  // What the sign-in client is built from (a test build trusts its own authority here).
  http::HttpClientSettings http;
  std::shared_ptr<SignInClientSlot> client_slot = std::make_shared<SignInClientSlot>();

  // A copy with an empty client slot of its own.
  MicrosoftOAuthConfig fresh_copy() const;
};

// The sign-in client of the settings (Part of their shared slot), or the text of its failure.
std::expected<std::shared_ptr<http::HttpClient>, std::string> sign_in_http_client(const MicrosoftOAuthConfig& config);

// The sign-in authority must be reached over https, unless its host is this computer (a test
// authority). Nothing when it is acceptable, else the refusal's sentence.
std::optional<std::string> authority_transport_refusal(std::string_view authority);

}  // namespace qm::api::microsoft
