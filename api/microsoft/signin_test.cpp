/*
 * Runs whole Microsoft sign-ins against a fake local authority and checks the small helpers they
 * are built from. The fixture supplies the runtime, the registration state and a clock that moves
 * only when told. start() runs a sign-in on the runtime and hands back a future, while control()
 * sets how the authority replies and stats() reads what it received. Tests that advance the clock
 * or cancel wait for a pending timer first, which shows that the sign-in has reached its wait.
 */
#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "http/test_server.hpp"
#include "api/microsoft/oauth.hpp"
#include "core/codec.hpp"
#include "runtime/runtime.hpp"
#include "runtime/test_support.hpp"

namespace qm::api::microsoft {
namespace {

using http::testing::FakeWebServer;
using Result = std::expected<MicrosoftSignIn, ApiError>;

const core::Instant now{1'700'000'000, 0};

struct SignInTest : ::testing::Test {
  // Before the runtime: a redirect responder still running when the test ends stops its timer
  // on this clock while the runtime is destroyed.
  MicrosoftState state;
  runtime::ManualClock clock;
  runtime::Runtime rt{2};
  FakeWebServer server{{"--client-id", "client-1", "--email", "Someone@Quillmarch.test"}};

  // In test-only mode a sign-in needs no link_opener. With false the page goes to the opener the
  // test sets, and the sign-in fails if there is none.
  SignInContext context(bool test_only = true) {
    SignInContext c;
    c.config.client_id = "client-1";
    c.config.authority = server.url("http", "/common");
    c.config.test_only = test_only;
    c.state = &state;
    c.clock = &clock;
    c.now = [] { return now; };
    return c;
  }
  // Returns at once; the sign-in runs on the runtime's threads, so a test can advance the clock or
  // cancel before it calls get().
  std::future<Result> start(SignInContext c, std::optional<std::string> hint = std::nullopt) {
    return asio::co_spawn(rt.executor(), run_microsoft_sign_in(std::move(c), std::move(hint)), asio::use_future);
  }
  nlohmann::json stats() {
    auto c = http::HttpClient::create();
    http::HttpRequest r{"GET", server.url("http", "/control/stats")};
    return nlohmann::json::parse(runtime::block_on(rt.executor(), (*c)->send(std::move(r)))->body);
  }
  void control(const std::string& what, const nlohmann::json& value) {
    auto c = http::HttpClient::create();
    http::HttpRequest r{"POST", server.url("http", "/control/" + what), {}, value.dump()};
    ASSERT_EQ(runtime::block_on(rt.executor(), (*c)->send(std::move(r)))->status, 200);
  }
};

TEST_F(SignInTest, CompletesAgainstTheLocalAuthority) {
  // The spaces around the hint are trimmed, as the end of the query below shows.
  auto got = start(context(), "  Someone@Quillmarch.test ").get();
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->address, "Someone@Quillmarch.test");  // as Microsoft wrote it
  EXPECT_TRUE(got->tokens.accessToken.starts_with("at-"));
  EXPECT_TRUE(got->tokens.refreshToken.starts_with("rt-"));
  // The fixed now plus the 3600 seconds the fake grants: 1'700'003'600.
  EXPECT_EQ(got->tokens.expiresAt, (core::Instant{now.seconds + 3600, 0}));
  const std::string query = stats()["last_authorize_query"];
  EXPECT_TRUE(query.starts_with("client_id=client-1&response_type=code&redirect_uri=http%3A%2F%2Flocalhost%3A")) << query;
  EXPECT_NE(query.find("&response_mode=query&scope=openid+email+offline_access+https%3A%2F%2Foutlook.office.com%2FIMAP."
                       "AccessAsUser.All+https%3A%2F%2Foutlook.office.com%2FSMTP.Send&code_challenge="),
            std::string::npos)
      << query;
  EXPECT_NE(query.find("&code_challenge_method=S256&state="), std::string::npos);
  EXPECT_TRUE(query.ends_with("&prompt=select_account&login_hint=Someone%40Quillmarch.test")) << query;
  // The slot is free again.
  state.cancel();
}

TEST_F(SignInTest, RefusalsOnTheRedirect) {
  // In order: a recognised error name alone; a description whose AADSTS code decides the kind; an
  // unknown code, for which the description is shown; and an unknown name without a description,
  // where the name is shown even though a code came along.
  struct Case {
    nlohmann::json redirect;
    ApiError error;
  } cases[] = {
      {{{"error", "access_denied"}}, microsoft_problem_error(MicrosoftProblem::AccessNotGranted)},
      {{{"error", "invalid_request"}, {"error_description", "AADSTS90094: admin"}},
       microsoft_problem_error(MicrosoftProblem::AdminApproval)},
      {{{"error", "invalid_request"}, {"error_description", "AADSTS1: odd"}}, {"Microsoft sign-in failed: AADSTS1: odd", {}}},
      {{{"error", "server_busy"}, {"code", "c"}}, {"Microsoft sign-in failed: server_busy", {}}},
  };
  for (const auto& c : cases) {
    control("authorize-reply", c.redirect);
    auto got = start(context()).get();
    ASSERT_FALSE(got.has_value()) << c.redirect.dump();
    EXPECT_EQ(got.error(), c.error) << c.redirect.dump();
  }
}

TEST_F(SignInTest, WrongStateIsNeverTakenAndTheWaitTimesOut) {
  control("authorize-reply", {{"code", "c"}, {"state", "not-the-state"}});
  auto pending = start(context());
  // Advancing before the deadline is set would put it 300 seconds after the advanced time, and
  // get() would wait for ever.
  ASSERT_TRUE(clock.wait_for_pending(1));
  // The fake's redirect was answered 404 by the responder; only the deadline is left.
  ASSERT_TRUE(runtime::testing::eventually([&] { return stats()["authorize_requests"] == 1; }));
  clock.advance(std::chrono::seconds(300));
  auto got = pending.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "The browser didn't come back from Microsoft's sign-in within 5 minutes. Try again.");
}

TEST_F(SignInTest, NotSetUpWithoutClientId) {
  auto c = context();
  c.config.client_id.reset();
  auto got = start(c).get();
  EXPECT_EQ(got.error(), (ApiError{"Microsoft sign-in is not set up in this build.", {}}));
  // The missing client ID is noticed before the page is opened, so the authority sees no request.
  EXPECT_EQ(stats()["authorize_requests"], 0);
}

TEST_F(SignInTest, NewerSignInAndCancelEndTheWaitingOne) {
  // Outside test-only mode the page goes to the link opener, which here opens nothing.
  std::atomic<int> opened = 0;
  auto c = context(false);
  c.link_opener = [&](const std::string&) { ++opened; };
  auto first = start(c);
  // The first sign-in must be waiting before the second starts, or the two could register in
  // either order.
  ASSERT_TRUE(clock.wait_for_pending(1));
  auto second = start(c);
  auto a = first.get();
  ASSERT_FALSE(a.has_value());
  EXPECT_TRUE(a.error().message.starts_with("Sign-in was cancelled."));
  EXPECT_TRUE(a.error().help && a.error().help->ends_with("#admin-approval"));
  // The first one's end left the second's registration alone: cancel reaches it.
  ASSERT_TRUE(clock.wait_for_pending(1));
  state.cancel();
  auto b = second.get();
  ASSERT_FALSE(b.has_value());
  EXPECT_TRUE(b.error().message.starts_with("Sign-in was cancelled."));
  EXPECT_EQ(opened, 2);
  // Cancel with nobody waiting changes nothing.
  state.cancel();
}

// The browser comes back to "localhost", which it may reach on either loopback address: both
// listeners take the answer. A computer without IPv6 serves on 127.0.0.1 alone (the ctest
// "microsoft_sign_in_without_ipv6" runs these tests in a network namespace without IPv6).
TEST_F(SignInTest, TheBrowserMayComeBackOnEitherLoopbackAddress) {
  // Tries the same open and bind on ::1 as the sign-in's listener does, so a computer that can
  // make IPv6 sockets but has no IPv6 loopback address counts as having none.
  const bool has_ipv6 = [] {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io);
    error_code ec;
    a.open(asio::ip::tcp::v6(), ec);
    if (!ec) a.bind({asio::ip::address_v6::loopback(), 0}, ec);
    return !ec;
  }();
  for (const std::string host : {"127.0.0.1", "[::1]"}) {
    if (host == "[::1]" && !has_ipv6) continue;
    SCOPED_TRACE(host);
    // The opener runs on a runtime thread, and the promise hands its address to the test. A
    // promise can be set only once, so each pass makes its own.
    std::promise<std::string> page;
    auto c = context(false);  // a browser of the test's own: it fetches the page below
    c.link_opener = [&page](const std::string& address) { page.set_value(address); };
    auto result = start(std::move(c));
    auto browser = http::HttpClient::create();
    // The client doesn't follow the redirect, so the test sees the 302 and can change its target.
    auto authorize = runtime::block_on(rt.executor(), (*browser)->send({"GET", page.get_future().get()}));
    ASSERT_TRUE(authorize && authorize->status == 302);
    std::string location(authorize->header("Location").value_or(""));
    ASSERT_TRUE(location.starts_with("http://localhost:")) << location;
    // Only the host is swapped; the port and the query stay as the authority sent them.
    location.replace(0, std::string_view("http://localhost").size(), "http://" + host);
    auto back = runtime::block_on(rt.executor(), (*browser)->send({"GET", location}));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->status, 200);
    auto got = result.get();
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->address, "Someone@Quillmarch.test");
  }
}

TEST_F(SignInTest, WithoutOpenerOutsideTestOnlyMode) {
  // Opening the page fails, so the error comes back without the clock having to move.
  auto got = start(context(false)).get();
  EXPECT_EQ(got.error().message, "Quillmarch couldn't open Microsoft's sign-in page in the browser.");
}

// 48 random bytes make exactly 64 Base64 characters; 16 bytes are 128 bits, and at 6 bits a
// character that takes 22 without padding.
TEST(SignInValues, RandomTextsAndChallenge) {
  auto verifier = pkce_random_text(48);
  auto state = pkce_random_text(16);
  ASSERT_TRUE(verifier && state);
  EXPECT_EQ(verifier->size(), 64u);
  EXPECT_EQ(state->size(), 22u);
  for (const auto& t : {*verifier, *state}) EXPECT_EQ(t.find_first_of("+/="), std::string::npos) << t;
  // SHA-256, URL-safe Base64 without padding (as Python's hashlib and base64 give it).
  EXPECT_EQ(code_challenge("dBjftJeZ4CVP-mJ0fXFF8Cx6Wk8T9wRzr8o7cS3gbcw"), "fi8YAn6LvlFQGAIeqnSBgLLa6utULi7szYs5KfiPOxw");
}

TEST(SignInValues, AddressFromIdToken) {
  // Builds a token of three dotted parts in which only the payload is real, and turns the standard
  // Base64 signs into the URL-safe ones.
  const auto token = [](const std::string& payload) {
    std::string b = core::base64_encode(payload);
    for (char& c : b) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return "h." + b + ".s";
  };
  EXPECT_EQ(id_token_address(token(R"({"email":"A@b.test"})")), "A@b.test");
  // A null email falls through to preferred_username, but the empty one in the next case is
  // returned as it is.
  EXPECT_EQ(id_token_address(token(R"({"email":null,"preferred_username":"p@b.test"})")), "p@b.test");
  EXPECT_EQ(id_token_address(token(R"({"email":""})")), "");
  // Valid JSON that isn't an object names no address; neither does a token without dots or one
  // whose payload isn't Base64.
  EXPECT_EQ(id_token_address(token(R"([1])")), std::nullopt);
  EXPECT_EQ(id_token_address("no-dots"), std::nullopt);
  EXPECT_EQ(id_token_address("h.!!!.s"), std::nullopt);
}

// The result is the position in the list, not the value, and the name must match in case and
// spelling.
TEST(SignInValues, ErrorParameterIsExact) {
  EXPECT_EQ(find_error_parameter({{"code", "1"}, {"error", "x"}}), 1u);
  EXPECT_EQ(find_error_parameter({{"errors", "x"}, {"Error", "x"}}), std::nullopt);
}

TEST(SignInValues, AddressWithoutHintHasNinePairs) {
  auto a = sign_in_address("https://login.example.com/common", "c", "http://localhost:1", "ch", "st", "   ");
  ASSERT_TRUE(a);
  // Nine pairs have eight separators. A hint of spaces only is dropped; a real one would add a
  // tenth pair.
  EXPECT_EQ(std::count(a->begin(), a->end(), '&'), 8);
  EXPECT_EQ(sign_in_address("not a url", "c", "r", "ch", "st", std::nullopt).error().message,
            "Couldn't build the Microsoft sign-in address.");
}

}  // namespace
}  // namespace qm::api::microsoft
