/*
 * Turns the token endpoint's JSON answers into a token set to store or a worded failure, and
 * builds the texts and the HTTP client that sign-in requests need. A body goes through
 * TokenResponse::deserialize to handle_token_response, which either works out an expiry from the
 * caller's `now` or collects problem codes, classifies them and words the error. The functions
 * keep no state between calls. The one shared thing is SignInClientSlot, whose client is built on
 * first use and then handed to each config copy that points to the same slot.
 */
#include "api/microsoft/tokens.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <charconv>
#include <limits>

#include "http/address.hpp"
#include "core/test_mode.hpp"
#include "core/unicode.hpp"

// The key names are the stored format: reading needs all three, so renaming one makes texts
// already stored unreadable. The order counts too, since the array form is read by position.
template <>
struct qm::core::json::Record<qm::api::microsoft::OAuthTokens> {
  using R = qm::api::microsoft::OAuthTokens;
  static constexpr std::string_view name = "OAuthTokens";
  static constexpr auto fields = std::tuple{field("accessToken", &R::accessToken),
                                            field("refreshToken", &R::refreshToken), field("expiresAt", &R::expiresAt)};
};

// Keys follow the endpoint's own spelling. Because the members are optional, an absent key or a
// null leaves its member empty rather than failing the read.
template <>
struct qm::core::json::Record<qm::api::microsoft::TokenResponse> {
  using R = qm::api::microsoft::TokenResponse;
  static constexpr std::string_view name = "TokenResponse";
  static constexpr auto fields =
      std::tuple{field("access_token", &R::access_token), field("refresh_token", &R::refresh_token),
                 field("expires_in", &R::expires_in),     field("id_token", &R::id_token),
                 field("error", &R::error),               field("error_description", &R::error_description),
                 field("error_codes", &R::error_codes)};
};

namespace qm::api::microsoft {

// "offline_access" is what asks for a refresh token; without one, a first sign-in ends in the
// `stay_signed_in` failure below.
std::string token_scope() {
  return "openid email offline_access " + std::string(outlook_resource) + "/IMAP.AccessAsUser.All " +
         std::string(outlook_resource) + "/SMTP.Send";
}

std::string OAuthTokens::to_json() const {
  try {
    return core::json::write_json(*this);
  } catch (...) {
    return {};
  }
}

std::optional<OAuthTokens> OAuthTokens::from_json(std::string_view text) {
  auto read = core::json::read_json<OAuthTokens>(text);
  if (!read) return std::nullopt;
  // `*read` is an lvalue, so without the move both token strings would be copied into the result.
  return std::move(*read);
}

std::expected<TokenResponse, std::string> TokenResponse::deserialize(std::string_view body) {
  auto read = core::json::read_json<TokenResponse>(body);
  if (!read) return std::unexpected(std::move(read.error().message));
  return std::move(*read);
}

namespace {

constexpr std::int64_t default_lifetime = 3600;

// "expires_in": a signed 64-bit integer as a number or as a trimmed decimal text; else 3600.
std::int64_t lifetime_of(const std::optional<core::json::Value>& v) {
  using core::json::Kind;
  if (!v) return default_lifetime;
  switch (v->kind) {
    // A negative lifetime is kept as it is: -5 gives an expiry five seconds before `now`, so the
    // token counts as already expired.
    case Kind::negative_integer:
      return v->negative_integer;
    case Kind::unsigned_integer:
      // Checked before the cast, which would wrap: 18446744073709551615 would turn into -1 instead
      // of falling back to 3600.
      if (v->unsigned_integer > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return default_lifetime;
      return static_cast<std::int64_t>(v->unsigned_integer);
    case Kind::string: {
      std::string_view t = v->string;
      // "White space" as JSON texts use it here: ASCII blanks, tabs and line ends.
      while (!t.empty() && (t.front() == ' ' || t.front() == '\t' || t.front() == '\n' || t.front() == '\r'))
        t.remove_prefix(1);
      while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\n' || t.back() == '\r'))
        t.remove_suffix(1);
      // std::from_chars accepts a minus sign but no plus, so one plus is taken off here: "+42"
      // reads as 42, while "++1" still starts with a plus and gets the default.
      if (!t.empty() && t.front() == '+') t.remove_prefix(1);
      if (t.empty() || t.front() == '+') return default_lifetime;
      std::int64_t n = 0;
      auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
      // from_chars stops quietly at the first character it can't use, so the end is compared too:
      // "3599x" parses 3599 but leaves the "x" and gives 3600. A number too large for 64 bits sets
      // `ec` and also gives 3600.
      if (ec != std::errc() || end != t.data() + t.size()) return default_lifetime;
      return n;
    }
    // Other kinds, such as fractions, booleans and arrays, are not an error; the tokens are still
    // used, with the default lifetime.
    default:
      return default_lifetime;
  }
}

// When the sum can't be represented, the sign of the lifetime picks the end to hold at, so a huge
// lifetime means the last instant instead of an overflowed one.
core::Instant expiry_after(core::Instant now, std::int64_t lifetime) {
  if (auto at = core::add_seconds(now, lifetime)) return *at;
  if (lifetime > 0) return core::Instant{core::Instant::max_seconds, 999'999'999};
  return core::Instant{core::Instant::min_seconds, 0};
}

constexpr std::string_view stay_signed_in =
    "Microsoft didn't let Quillmarch stay signed in. Sign in again, and allow every permission it asks for.";

}  // namespace

std::expected<OAuthTokens, TokenFailure> handle_token_response(const TokenResponse& answer, std::uint16_t status,
                                                               const std::optional<std::string>& fallback_refresh,
                                                               std::string_view temporary_message, core::Instant now) {
  // The access token alone decides success: an answer that has one is accepted even with an
  // "error" member or status 400.
  if (!answer.access_token) {
    const auto temporary = [&] { return std::unexpected(TokenFailure{ApiError{std::string(temporary_message), {}}, true}); };
    if (!answer.error) return temporary();
    if (*answer.error == "temporarily_unavailable" || *answer.error == "server_error") return temporary();
    // Tested before the codes are looked at, so a 503 whose description says AADSTS70008 stays
    // temporary and doesn't send the user to sign in again.
    if (status == 429 || status >= 500) return temporary();
    // A present `error_codes` wins even when it is empty; the description is searched only when
    // the member is absent.
    const std::vector<std::uint64_t> codes =
        answer.error_codes ? *answer.error_codes : microsoft_problem_codes(answer.error_description.value_or(""));
    // No fallback refresh token means a browser sign-in, which changes the reading of 65001.
    auto kind = classify_microsoft_problem(codes, *answer.error, !fallback_refresh.has_value());
    // An unrecognised refusal isn't retried; it is reported as an expired sign-in, so the user is
    // asked to sign in again.
    if (kind == MicrosoftProblem::Other) kind = MicrosoftProblem::SignInExpired;
    return std::unexpected(TokenFailure{microsoft_problem_error(kind), false});
  }
  // A renewal may answer without a new refresh token, and then the current one stays in use. A new
  // one replaces it.
  std::optional<std::string> refresh = answer.refresh_token ? answer.refresh_token : fallback_refresh;
  if (!refresh) return std::unexpected(TokenFailure{ApiError{std::string(stay_signed_in), {}}, false});
  return OAuthTokens{*answer.access_token, std::move(*refresh), expiry_after(now, lifetime_of(answer.expires_in))};
}

std::vector<std::uint64_t> microsoft_problem_codes(std::string_view text) {
  constexpr std::string_view marker = "AADSTS";
  std::vector<std::uint64_t> codes;
  // `at` is moved past each marker before the next search, so the loop advances even when no
  // digits follow. In "AADSTSAADSTS7" the first marker yields nothing, the search resumes at
  // offset 6, finds the second and reads 7.
  for (std::size_t at = text.find(marker); at != std::string_view::npos; at = text.find(marker, at)) {
    at += marker.size();
    std::size_t end = at;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (end == at) continue;
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(text.data() + at, text.data() + end, n);
    // Digits that overflow 64 bits are dropped, not capped, and the search goes on.
    if (ec == std::errc() && p == text.data() + end) codes.push_back(n);
  }
  return codes;
}

MicrosoftProblem classify_microsoft_problem(std::span<const std::uint64_t> codes, std::optional<std::string_view> error,
                                            bool browser_sign_in) {
  using P = MicrosoftProblem;
  // Order matters: the first code with a case returns, so {9999, 65004} passes over 9999 and gives
  // AccessNotGranted.
  for (const std::uint64_t c : codes) {
    switch (c) {
      case 90094: case 90095:
        return P::AdminApproval;
      case 65001:
        return browser_sign_in ? P::AdminApproval : P::SignInExpired;
      case 50020: case 50105: case 65005: case 500014: case 700016: case 7000112:
        return P::OrganisationBlocksApp;
      case 500011: case 650052:
        return P::NoMailbox;
      case 50097: case 50158: case 53000: case 53001: case 53002: case 53003: case 53004: case 530003: case 530032:
        return P::ConditionalAccess;
      case 50076: case 50078: case 50079: case 50133: case 50173: case 70008: case 70043: case 700082:
        return P::SignInExpired;
      case 65004:
        return P::AccessNotGranted;
      default:
        // Leaves only the switch; the loop then tries the next code.
        break;
    }
  }
  // Reached only when no code was recognised. The comparison is exact, so "Access_denied" gives
  // Other.
  if (error && *error == "access_denied") return P::AccessNotGranted;
  return P::Other;
}

std::optional<std::string> microsoft_problem_help_link(MicrosoftProblem problem) {
  const auto link = [](std::string_view code) { return std::string(outlook_guide) + "#" + std::string(code); };
  switch (problem) {
    case MicrosoftProblem::AdminApproval: return link("admin-approval");
    case MicrosoftProblem::OrganisationBlocksApp: return link("organisation-blocks-app");
    case MicrosoftProblem::NoMailbox: return link("no-mailbox");
    case MicrosoftProblem::ConditionalAccess: return link("conditional-access");
    default: return std::nullopt;
  }
}

ApiError microsoft_problem_error(MicrosoftProblem problem) {
  // The switch has no default, so a new enumerator needs its own case here; without one the
  // message would stay empty.
  std::string_view message;
  switch (problem) {
    case MicrosoftProblem::AdminApproval:
      message = "Your organisation's IT admin has to approve Quillmarch before this account can sign in. Learn More "
                "has what to send them.";
      break;
    case MicrosoftProblem::OrganisationBlocksApp:
      message = "Your organisation doesn't let Quillmarch sign in to this account. Its IT admin can allow it.";
      break;
    case MicrosoftProblem::NoMailbox:
      message = "This account has no Microsoft 365 mailbox to read. Check the address, or ask your organisation's IT "
                "admin.";
      break;
    case MicrosoftProblem::ConditionalAccess:
      message = "Your organisation's sign-in rules don't allow this sign-in (conditional access or security "
                "defaults). Its IT admin can say what's needed.";
      break;
    case MicrosoftProblem::AccessNotGranted:
      message = "Quillmarch wasn't given access to the mailbox. Sign in again and accept what it asks for: reading "
                "and sending mail.";
      break;
    case MicrosoftProblem::SignInExpired:
    case MicrosoftProblem::Other:  // callers word Other themselves; expired is the safe reading
      message = "Microsoft sign-in has expired. Sign in again.";
      break;
  }
  return ApiError{std::string(message), microsoft_problem_help_link(problem)};
}

std::string form_body(std::vector<std::pair<std::string, std::string>> pairs) {
  // Stable, so pairs with the same key keep the caller's order: b=1 then b=0 stays that way.
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const auto encode = [](std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    for (const char ch : text) {
      // Where char is signed, bytes from 0x80 up are negative, and the shift below would then
      // index outside `hex`.
      const auto c = static_cast<unsigned char>(ch);
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
          c == '_' || c == '~') {
        out += ch;
      } else {
        out += '%';
        // High half first, then low: byte 0xC3 gives hex[12] and hex[3], written "%C3".
        out += hex[c >> 4];
        out += hex[c & 15];
      }
    }
  };
  std::string out;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i) out += '&';
    encode(out, pairs[i].first);
    out += '=';
    encode(out, pairs[i].second);
  }
  return out;
}

std::string url_host(std::string_view address) {
  // The host the connection will be made to; nothing for an address whose host readers take apart.
  const auto reading = http::read_address(address);
  return reading ? reading->host : std::string();
}

std::optional<std::string> authority_transport_refusal(std::string_view authority) {
  auto parsed = boost::urls::parse_absolute_uri(authority);
  if (!parsed) return std::nullopt;  // an address that doesn't parse fails where it is used
  // Schemes are case-insensitive, so "HTTPS" has to pass as well.
  const auto scheme = core::ascii_lower(parsed->scheme());
  if (scheme == "https") return std::nullopt;
  // The host comes from url_host, not from `parsed`, so the loopback test judges the same host the
  // connection will go to.
  if (scheme == "http" && core::is_loopback_host(url_host(authority))) return std::nullopt;
  return "Quillmarch only signs in to Microsoft over a secure connection.";
}

std::expected<std::shared_ptr<http::HttpClient>, std::string> SignInClientSlot::get(
    const http::HttpClientSettings& settings) {
  // Only the first caller's settings count; concurrent callers wait for that build and get its
  // result. A failure returned by create is kept, but if the lambda throws, the flag stays unset
  // and the next call tries again.
  std::call_once(once_, [&] {
    http::HttpClientSettings s = settings;
    // Set on the local copy, so it replaces the caller's time limit for this client alone.
    s.time_limit = std::chrono::seconds(30);
    client_ = http::HttpClient::create(std::move(s));
  });
  return client_;
}

// A plain copy shares the slot pointer and with it any client already built. Use this when `http`
// is to differ, since a used slot ignores later settings.
MicrosoftOAuthConfig MicrosoftOAuthConfig::fresh_copy() const {
  MicrosoftOAuthConfig copy = *this;
  copy.client_slot = std::make_shared<SignInClientSlot>();
  return copy;
}

std::expected<std::shared_ptr<http::HttpClient>, std::string> sign_in_http_client(const MicrosoftOAuthConfig& config) {
  // The slot is a plain shared pointer that can be null, for example in a config that was moved
  // from.
  if (!config.client_slot) return std::unexpected(std::string("The sign-in connection isn't set up."));
  return config.client_slot->get(config.http);
}

}  // namespace qm::api::microsoft
