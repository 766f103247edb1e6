/*
 * Checks when an account's access token is served from memory, taken from the password store or
 * renewed, and which error each failure becomes. source() builds a token source over the fixture's
 * fake authority and in-memory store, and token() drives it to an answer on the runtime. Sources
 * made with the store share one key, so writing to secrets imitates another source of the same
 * account. Time stands still at now, so the expiry given to the tokens decides whether a renewal
 * is due.
 */
#include "api/microsoft/token_source.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "http/test_server.hpp"
#include "runtime/runtime.hpp"

namespace qm::api::microsoft {
namespace {

using http::testing::FakeWebServer;

const core::Instant now{1'700'000'000, 0};
core::Instant at(std::int64_t seconds_from_now, std::int32_t nanos = 0) { return {now.seconds + seconds_from_now, nanos}; }

struct TokenSourceTest : ::testing::Test {
  runtime::Runtime rt{2};
  FakeWebServer server{{"--client-id", "client-1"}};
  std::shared_ptr<sync::MemorySecrets> secrets = std::make_shared<sync::MemorySecrets>();

  MicrosoftOAuthConfig config() {
    MicrosoftOAuthConfig c;
    c.client_id = "client-1";
    c.authority = server.url("http", "");
    c.test_only = true;
    return c;
  }
  // Key and store are given or left out together, since the source uses the store only when it has
  // both.
  std::shared_ptr<AccountTokenSource> source(std::optional<OAuthTokens> tokens, bool with_store = true) {
    return std::make_shared<AccountTokenSource>(config(), with_store ? std::optional<std::string>("acct-1") : std::nullopt,
                                                with_store ? secrets : nullptr, std::move(tokens), [] { return now; });
  }
  std::expected<std::string, imap::ImapError> token(const std::shared_ptr<AccountTokenSource>& s) {
    return runtime::block_on(rt.executor(), s->access_token());
  }
  nlohmann::json stats() {
    auto c = http::HttpClient::create();
    auto r = runtime::block_on(rt.executor(), (*c)->send({"GET", server.url("http", "/control/stats")}));
    return nlohmann::json::parse(r->body);
  }
  // A failed ASSERT leaves only this helper; the calling test goes on.
  void control(const std::string& what, const nlohmann::json& value) {
    auto c = http::HttpClient::create();
    http::HttpRequest request{"POST", server.url("http", "/control/" + what), {}, value.dump()};
    auto r = runtime::block_on(rt.executor(), (*c)->send(std::move(request)));
    ASSERT_TRUE(r && r->status == 200);
  }
};

TEST_F(TokenSourceTest, CachedTokenNeedsNoRequest) {
  auto s = source(OAuthTokens{"cached", "rt", at(300)});
  EXPECT_EQ(token(s), "cached");  // exactly 300 s left is enough
  EXPECT_EQ(stats()["token_requests"], 0);
  EXPECT_TRUE(secrets->keys().empty());  // nor was the password store written
}

TEST_F(TokenSourceTest, RenewsWhenShortAndKeepsTheRefreshToken) {
  control("add-refresh-token", {{"refresh_token", "rt-1"}, {"username", "a@quillmarch.test"}});
  // One nanosecond short of 300 seconds, so fresh_enough counts 299 whole seconds and the token is
  // renewed.
  auto s = source(OAuthTokens{"old", "rt-1", at(299, 999'999'999)});
  auto renewed = token(s);
  ASSERT_TRUE(renewed.has_value());
  EXPECT_NE(*renewed, "old");
  auto st = stats();
  EXPECT_EQ(st["refresh_requests"], 1);
  const std::string body = st["last_token_body"];
  // The body starts with client_id although renew() lists grant_type first: the order of the pairs
  // there is not the order sent.
  EXPECT_TRUE(body.starts_with("client_id=client-1&grant_type=refresh_token&refresh_token=rt-1&scope=openid%20email"))
      << body;
  // The answer had no refresh token: the old one is kept, in memory and in the store.
  auto held = runtime::block_on(rt.executor(), s->current_tokens());
  EXPECT_EQ(held->refreshToken, "rt-1");
  EXPECT_EQ(held->expiresAt, at(3600));
  auto stored = OAuthTokens::from_json(secrets->get("acct-1").value().value_or(""));
  EXPECT_EQ(stored, held);
}

TEST_F(TokenSourceTest, TwentyConcurrentCallersRenewOnce) {
  control("add-refresh-token", {{"refresh_token", "rt-1"}, {"username", "a@quillmarch.test"}});
  // 10 seconds left is too short, so the first caller to get the lock renews; the other 19 then
  // find 3600 seconds in the cache and return the same token.
  auto s = source(OAuthTokens{"old", "rt-1", at(10)});
  std::vector<std::future<std::expected<std::string, imap::ImapError>>> callers;
  for (int i = 0; i < 20; ++i) callers.push_back(asio::co_spawn(rt.executor(), s->access_token(), asio::use_future));
  std::set<std::string> tokens;
  for (auto& c : callers) {
    auto t = c.get();
    ASSERT_TRUE(t.has_value());
    tokens.insert(*t);
  }
  EXPECT_EQ(tokens.size(), 1u);
  EXPECT_EQ(stats()["token_requests"], 1);
}

TEST_F(TokenSourceTest, NewerStoredSetIsAdopted) {
  auto s = source(OAuthTokens{"old", "rt-old", at(10)});
  ASSERT_TRUE(secrets->set("acct-1", OAuthTokens{"stored", "rt-stored", at(1000)}.to_json()));
  // 1000 seconds beat the cached 10 and pass the 300 limit, so the stored token is returned
  // without a request.
  EXPECT_EQ(token(s), "stored");
  EXPECT_EQ(stats()["token_requests"], 0);

  // A stored set expiring at the same instant as the cached one is not taken over.
  auto same = source(OAuthTokens{"cached", "rt-c", at(1000)});
  auto t = source(OAuthTokens{"mine", "rt-m", at(20)});
  // Only a later expiry is adopted, and 20 is not later than 20, so the set in memory stays and is
  // renewed.
  ASSERT_TRUE(secrets->set("acct-1", OAuthTokens{"theirs", "rt-t", at(20)}.to_json()));
  control("token-reply", {{"status", 200}, {"body", R"({"access_token":"renewed","expires_in":3600})"}});
  EXPECT_EQ(token(t), "renewed");
  // The reply had no refresh token, so the one used for the renewal is kept; rt-m and not rt-t
  // shows that the stored set was passed over.
  EXPECT_EQ(runtime::block_on(rt.executor(), t->current_tokens())->refreshToken, "rt-m");
  // An unreadable stored entry is passed over.
  ASSERT_TRUE(secrets->set("acct-1", "not tokens"));
  EXPECT_EQ(token(same), "cached");
}

TEST_F(TokenSourceTest, FailuresAndTheirKinds) {
  using E = imap::ImapError;
  // Nothing cached, nothing stored.
  auto none = source(std::nullopt);
  // Without tokens there is no refresh token to redeem, so this is answered as an expired sign-in
  // before renew() is reached.
  EXPECT_EQ(token(none).error(), (E{E::SignInRefused{"Microsoft sign-in has expired. Sign in again.", std::nullopt}}));

  // Makes a fresh source each time, with 1 second left to force a renewal and no store to find
  // other tokens in, so one case can't affect the next.
  auto short_lived = [&] { return source(OAuthTokens{"old", "rt-x", at(1)}, false); };
  control("token-reply", {{"status", 400}, {"body", R"({"error":"invalid_grant","error_description":"AADSTS70008: x"})"}});
  EXPECT_EQ(token(short_lived()).error(),
            (E{E::SignInRefused{"Microsoft sign-in has expired. Sign in again.", std::nullopt}}));
  // The same body as before, but a 503 makes the failure temporary: the status outweighs the error
  // name, and the result is Failed instead of SignInRefused.
  control("token-reply", {{"status", 503}, {"body", R"({"error":"invalid_grant","error_description":"AADSTS70008: x"})"}});
  EXPECT_EQ(token(short_lived()).error(),
            (E{E::Failed{"Couldn't renew the Microsoft sign-in just now. Quillmarch will try again.", std::nullopt}}));
  control("token-reply", {{"status", 200}, {"body", "<html>busy</html>"}});
  EXPECT_EQ(token(short_lived()).error(),
            (E{E::Failed{"Couldn't renew the Microsoft sign-in just now. Quillmarch will try again.", std::nullopt}}));

  // A failed renewal leaves the cache as it was.
  auto kept = short_lived();
  control("token-reply", {{"status", 500}, {"body", "{}"}});
  ASSERT_FALSE(token(kept).has_value());
  EXPECT_EQ(runtime::block_on(rt.executor(), kept->current_tokens())->accessToken, "old");

  // No client id.
  auto c = config();
  c.client_id.reset();
  // Built directly, because source() offers no way to change the configuration. It can live on the
  // stack, as block_on returns only when the coroutine has finished.
  AccountTokenSource unset(c, std::nullopt, nullptr, OAuthTokens{"old", "rt", at(1)}, [] { return now; });
  EXPECT_EQ(runtime::block_on(rt.executor(), unset.access_token()).error(),
            (E{E::Failed{"Microsoft sign-in is not set up in this build.", std::nullopt}}));

  // Test-only mode refuses an authority that isn't on this computer.
  c = config();
  c.authority = "https://login.example.com/common";
  AccountTokenSource remote(c, std::nullopt, nullptr, OAuthTokens{"old", "rt", at(1)}, [] { return now; });
  // Refused by the host check in renew() before a client is made, hence Other and not Failed.
  EXPECT_TRUE(runtime::block_on(rt.executor(), remote.access_token()).error().is<E::Other>());

  // An authority that doesn't parse: test-only mode refuses its empty host; otherwise the
  // request can't be sent.
  c = config();
  c.authority = "not an address";
  AccountTokenSource unparsed_test_only(c, std::nullopt, nullptr, OAuthTokens{"old", "rt", at(1)}, [] { return now; });
  EXPECT_TRUE(runtime::block_on(rt.executor(), unparsed_test_only.access_token()).error().is<E::Other>());
  c.test_only = false;
  AccountTokenSource unparsed(c, std::nullopt, nullptr, OAuthTokens{"old", "rt", at(1)}, [] { return now; });
  EXPECT_EQ(runtime::block_on(rt.executor(), unparsed.access_token()).error(),
            (E{E::Failed{"Couldn't reach Microsoft to renew the sign-in. Quillmarch will try again.", std::nullopt}}));

  // Nothing listens: the authority can't be reached.
  c = config();
  // The host is this computer, so the test-only check lets it pass and the failure comes from
  // sending the request.
  c.authority = "http://127.0.0.1:1/common";
  AccountTokenSource unreachable(c, std::nullopt, nullptr, OAuthTokens{"old", "rt", at(1)}, [] { return now; });
  EXPECT_EQ(runtime::block_on(rt.executor(), unreachable.access_token()).error(),
            (E{E::Failed{"Couldn't reach Microsoft to renew the sign-in. Quillmarch will try again.", std::nullopt}}));
}

}  // namespace
}  // namespace qm::api::microsoft
