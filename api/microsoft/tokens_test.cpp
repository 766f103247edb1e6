/*
 * Checks token storage, the reading of endpoint answers, problem classification, form encoding and
 * the address rules. Most handling tests send a JSON text through `answer` and then
 * handle_token_response with a fixed `now`, so parsing and decision are exercised together and
 * expiries can be compared exactly. The larger tests are tables whose rows are independent, and
 * many failure messages name the row or input. No test here opens a connection.
 */
#include "api/microsoft/tokens.hpp"

#include <gtest/gtest.h>

namespace qm::api::microsoft {
namespace {

using P = MicrosoftProblem;
// The nanoseconds are not zero, so the expiry checks also show that the fraction of a second is
// carried over unchanged.
const core::Instant now{1'700'000'000, 250'000'000};
constexpr std::string_view try_again = "Couldn't renew the Microsoft sign-in just now. Quillmarch will try again.";

// For bodies that must parse. ASSERT_TRUE can't be used in a function that returns a value, so a
// failed read is recorded and the test goes on with an empty response.
TokenResponse answer(std::string_view json) {
  auto r = TokenResponse::deserialize(json);
  EXPECT_TRUE(r.has_value()) << json;
  return r.value_or(TokenResponse{});
}

TEST(OAuthTokensJson, WritesCompactAndReadsBothForms) {
  // The quote inside the access token exercises escaping in both directions. 1'740'820'500 seconds
  // is 2025-03-01T09:15:00Z, and the half second is written as ".5" without trailing zeros.
  OAuthTokens t{"a\"t", "rt", core::Instant{1'740'820'500, 500'000'000}};
  EXPECT_EQ(t.to_json(), R"({"accessToken":"a\"t","refreshToken":"rt","expiresAt":"2025-03-01T09:15:00.5Z"})");
  EXPECT_EQ(OAuthTokens::from_json(t.to_json()), t);
  EXPECT_EQ(OAuthTokens::from_json(R"(["a\"t","rt","2025-03-01T09:15:00.5Z"])"), t);
  EXPECT_EQ(OAuthTokens::from_json(R"({"x":1,"accessToken":"a\"t","refreshToken":"rt","expiresAt":"2025-03-01T09:15:00.5Z"})"), t);
  // A missing key and a repeated key are both refused, as are texts that aren't an object or array
  // of the three values.
  for (const char* bad : {R"({"accessToken":"a","refreshToken":"r"})",
                          R"({"accessToken":"a","accessToken":"b","refreshToken":"r","expiresAt":"2025-03-01T09:15:00Z"})",
                          "", "null", "password123"})
    EXPECT_FALSE(OAuthTokens::from_json(bad).has_value()) << bad;
}

TEST(TokenResponseJson, ReadsStrictly) {
  EXPECT_FALSE(TokenResponse::deserialize(R"({"access_token":"a","access_token":"b"})").has_value());
  EXPECT_FALSE(TokenResponse::deserialize("<html>").has_value());
  // Text left over after a complete object makes the whole body unreadable.
  EXPECT_FALSE(TokenResponse::deserialize(R"({} x)").has_value());
  // Null counts as absent, an unknown key is skipped along with its nested value, and blanks
  // around the object are allowed.
  auto r = answer(R"( {"access_token":null,"error_codes":[1,2],"other":{"deep":[1]}} )");
  EXPECT_FALSE(r.access_token);
  EXPECT_EQ(r.error_codes, (std::vector<std::uint64_t>{1, 2}));
}

// Each `expires_in` is pasted into the body as raw JSON, so the rows with escaped quotes test the
// text form and the others test bare values. Unusable values must still give tokens, with 3600
// seconds.
TEST(HandleTokenResponse, ExpiresInTable) {
  struct Case {
    const char* expires_in;
    std::int64_t seconds;
  } cases[] = {
      {"3599", 3599},     {"\" 3599 \"", 3599}, {"\"+42\"", 42},   {"\"-7\"", -7},    {"\"abc\"", 3600},
      {"12.5", 3600},     {"null", 3600},       {"-5", -5},        {"\"\"", 3600},    {"true", 3600},
      {"18446744073709551615", 3600},           {"\"3599x\"", 3600}, {"\"++1\"", 3600}, {"[1]", 3600},
  };
  for (const auto& c : cases) {
    auto r = answer(std::string(R"({"access_token":"a","refresh_token":"r","expires_in":)") + c.expires_in + "}");
    auto t = handle_token_response(r, 200, std::nullopt, try_again, now);
    ASSERT_TRUE(t.has_value()) << c.expires_in;
    EXPECT_EQ(t->expiresAt, (core::Instant{now.seconds + c.seconds, now.nanos})) << c.expires_in;
  }
  // No "expires_in" at all: 3600.
  auto t = handle_token_response(answer(R"({"access_token":"a","refresh_token":"r"})"), 200, std::nullopt, try_again, now);
  EXPECT_EQ(t->expiresAt.seconds, now.seconds + 3600);
  // A lifetime past the end of time holds at the last instant.
  auto far = handle_token_response(answer(R"({"access_token":"a","refresh_token":"r","expires_in":9223372036854775807})"),
                                   200, std::nullopt, try_again, now);
  EXPECT_EQ(far->expiresAt, (core::Instant{core::Instant::max_seconds, 999'999'999}));
}

// The rows pin the order of the decisions. The first two share one body and differ only in status,
// 400 against 503, which turns a final failure into a temporary one. The two 65001 rows differ
// only in whether a refresh token was on hand.
TEST(HandleTokenResponse, ClassificationTable) {
  const ApiError expired{"Microsoft sign-in has expired. Sign in again.", std::nullopt};
  const ApiError temporary{std::string(try_again), std::nullopt};
  struct Case {
    const char* name;
    const char* body;
    std::uint16_t status;
    bool renewal;  // a fallback refresh token given
    ApiError error;
    bool temporary;
  } cases[] = {
      {"70008 in the description", R"({"error":"invalid_grant","error_description":"AADSTS70008: expired"})", 400, true,
       expired, false},
      {"same with 503", R"({"error":"invalid_grant","error_description":"AADSTS70008: expired"})", 503, true, temporary, true},
      {"429", R"({"error":"invalid_grant"})", 429, true, temporary, true},
      {"no error at all", R"({})", 400, true, temporary, true},
      {"temporarily_unavailable", R"({"error":"temporarily_unavailable"})", 400, true, temporary, true},
      {"server_error", R"({"error":"server_error"})", 400, true, temporary, true},
      {"empty error_codes hide the description",
       R"({"error":"access_denied","error_codes":[],"error_description":"AADSTS90094"})", 400, true,
       microsoft_problem_error(P::AccessNotGranted), false},
      {"first known code decides", R"({"error":"x","error_codes":[9999,65004]})", 400, true,
       microsoft_problem_error(P::AccessNotGranted), false},
      {"65001 renewing", R"({"error":"x","error_codes":[65001]})", 400, true, expired, false},
      {"65001 in the browser", R"({"error":"x","error_codes":[65001]})", 400, false,
       microsoft_problem_error(P::AdminApproval), false},
      {"unknown becomes expired", R"({"error":"invalid_request","error_description":"AADSTS1"})", 400, true, expired, false},
      {"no refresh token anywhere", R"({"access_token":"a"})", 200, false,
       {"Microsoft didn't let Quillmarch stay signed in. Sign in again, and allow every permission it asks for.",
        std::nullopt},
       false},
  };
  for (const auto& c : cases) {
    // The fallback's presence is what marks a renewal; its value "old" never shows up in an error.
    auto got = handle_token_response(answer(c.body), c.status,
                                     c.renewal ? std::optional<std::string>("old") : std::nullopt, try_again, now);
    // Must stop the test on failure, because error() may not be called on a result that holds
    // tokens.
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().error, c.error) << c.name;
    EXPECT_EQ(got.error().temporary, c.temporary) << c.name;
  }
  // Several rows above take their expected error from microsoft_problem_error itself, so the
  // ending of the link is checked separately here.
  auto help = microsoft_problem_error(P::AdminApproval).help;
  ASSERT_TRUE(help);
  EXPECT_TRUE(help->ends_with("#admin-approval"));
}

TEST(HandleTokenResponse, RenewalKeepsTheRefreshToken) {
  // Status 400 and an "error" member are there on purpose: with an access token present, neither
  // may turn the renewal into a failure.
  auto kept = handle_token_response(answer(R"({"access_token":"new","expires_in":60,"error":"ignored"})"), 400,
                                    std::string("old-refresh"), try_again, now);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->accessToken, "new");
  EXPECT_EQ(kept->refreshToken, "old-refresh");
  // When the answer brings its own refresh token, it must win over the fallback.
  auto replaced = handle_token_response(answer(R"({"access_token":"new","refresh_token":"r2"})"), 200,
                                        std::string("old-refresh"), try_again, now);
  EXPECT_EQ(replaced->refreshToken, "r2");
}

TEST(ProblemCodes, FoundInOrder) {
  EXPECT_EQ(microsoft_problem_codes("AADSTS50076: x. then AADSTS65001 y"), (std::vector<std::uint64_t>{50076, 65001}));
  EXPECT_TRUE(microsoft_problem_codes("ends with AADSTS").empty());
  EXPECT_TRUE(microsoft_problem_codes("AADSTSx1").empty());
  // The number doesn't fit in 64 bits, so it is left out rather than capped.
  EXPECT_TRUE(microsoft_problem_codes("AADSTS99999999999999999999999").empty());
  // The first marker has no digits after it; the search must go on right behind it to find the
  // second.
  EXPECT_EQ(microsoft_problem_codes("AADSTSAADSTS7"), (std::vector<std::uint64_t>{7}));
}

// `browser` affects 65001 alone, which the table above covers, so its value makes no difference in
// these rows. 53005 lies close to listed codes yet gives Other, because codes are matched one by
// one and not by range.
TEST(ProblemClassification, Table) {
  struct Case {
    std::vector<std::uint64_t> codes;
    std::optional<std::string_view> error;
    bool browser;
    P kind;
  } cases[] = {
      {{90094}, {}, false, P::AdminApproval},       {{90095}, {}, false, P::AdminApproval},
      {{700016}, {}, false, P::OrganisationBlocksApp}, {{7000112}, {}, false, P::OrganisationBlocksApp},
      {{650052}, {}, false, P::NoMailbox},           {{53003}, {}, false, P::ConditionalAccess},
      {{530032}, {}, false, P::ConditionalAccess},   {{50173}, {}, false, P::SignInExpired},
      {{65004}, {}, false, P::AccessNotGranted},     {{}, "access_denied", false, P::AccessNotGranted},
      {{}, "Access_denied", false, P::Other},        {{1, 2}, "invalid_grant", true, P::Other},
      {{53005}, {}, false, P::Other},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_microsoft_problem(c.codes, c.error, c.browser), c.kind);
  // These kinds have a message but no guide section, so no link may be offered.
  EXPECT_FALSE(microsoft_problem_help_link(P::SignInExpired));
  EXPECT_FALSE(microsoft_problem_help_link(P::AccessNotGranted));
  EXPECT_EQ(microsoft_problem_help_link(P::NoMailbox), std::string(outlook_guide) + "#no-mailbox");
}

TEST(FormBody, SortsAndEncodes) {
  EXPECT_EQ(form_body({{"scope", "a b"}, {"client_id", "x~y"}}), "client_id=x~y&scope=a%20b");
  // Covers three rules at once: "a" sorts before "ab", the two "b" pairs keep their given order
  // although 0 sorts before 1, and é is encoded as its two UTF-8 bytes.
  EXPECT_EQ(form_body({{"b", "1"}, {"a", "+/="}, {"b", "0"}, {"ab", "\xC3\xA9"}}), "a=%2B%2F%3D&ab=%C3%A9&b=1&b=0");
  const auto renewal = form_body({{"grant_type", "refresh_token"}, {"refresh_token", "r"}, {"scope", token_scope()},
                                  {"client_id", "c"}});
  // Only the start is compared; the closing "%20" shows that further scopes follow, which
  // token_scope builds from the Outlook resource.
  EXPECT_TRUE(renewal.starts_with("client_id=c&grant_type=refresh_token&refresh_token=r&scope=openid%20email%20offline_access%20"))
      << renewal;
}

TEST(UrlHost, HostOrEmpty) {
  EXPECT_EQ(url_host("https://login.example.com:8443/common/oauth2/v2.0"), "login.example.com");
  EXPECT_EQ(url_host("http://[::1]:9/x"), "::1");  // the host connected to, as the locality checks read it
  EXPECT_EQ(url_host("not a url"), "");
  // An address with a scheme but no host gives the empty text, just like one that can't be read.
  EXPECT_EQ(url_host("mailto:a@b"), "");
}

// The function returns the refusal's sentence, so EXPECT_FALSE means the authority is accepted and
// EXPECT_TRUE that it is refused.
TEST(AuthorityTransport, HttpsUnlessOnThisComputer) {
  EXPECT_FALSE(authority_transport_refusal("https://login.microsoftonline.com/common/oauth2/v2.0"));
  EXPECT_FALSE(authority_transport_refusal("http://127.0.0.1:8080/common"));
  EXPECT_FALSE(authority_transport_refusal("http://localhost:8080/common"));
  EXPECT_TRUE(authority_transport_refusal("http://login.example.com/common"));
  // Being on this computer excuses http only; another scheme is refused even for a loopback host.
  EXPECT_TRUE(authority_transport_refusal("ftp://127.0.0.1/common"));
}

}  // namespace
}  // namespace qm::api::microsoft
