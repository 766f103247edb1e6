/*
 * Drives the HTTP client through real sockets against a fake web server on loopback, and checks
 * the address classifier against a table. Requests run as coroutines on a runtime's own threads
 * while the test thread blocks for the result, so plain assertions can follow each call. The time
 * limit test and the client-side limit test swap in a clock moved by hand, so no test has to wait
 * out a limit. Paths such as "/stall", "/bytes" and "/redirect" choose how the server behaves, and
 * the request's options choose what the client must allow or refuse.
 */
#include "http/http_client.hpp"

#include <gtest/gtest.h>

#include <future>
#include <optional>

#include "http/test_server.hpp"
#include "imap/test_certs.hpp"
#include "runtime/runtime.hpp"
#include "runtime/test_support.hpp"

namespace qm::api::http {
namespace {

using testing::FakeWebServer;
using K = HttpError::Kind;

// The runtime belongs to the fixture, so it outlives the servers, clocks and clients that a test
// body declares as locals.
struct Fixture : ::testing::Test {
  runtime::Runtime rt{2};

  std::shared_ptr<HttpClient> client(HttpClientSettings s = {}) {
    auto c = HttpClient::create(std::move(s));
    EXPECT_TRUE(c.has_value());
    return *c;
  }
  // Blocks the test thread until the request has ended, so lambdas in the options may capture a
  // test's locals by reference. The options are taken by value: a test can pass the same object to
  // several calls, and the move empties just the copy.
  std::expected<HttpResponse, HttpError> send(std::shared_ptr<HttpClient> c, HttpRequest r, RequestOptions o = {}) {
    return runtime::block_on(rt.executor(), c->send(std::move(r), std::move(o)));
  }
  // Adds the test authority to the system's roots. A default client lacks it, which is the single
  // difference between the trusted and the untrusted certificate tests.
  static HttpClientSettings trusting_test_ca() {
    HttpClientSettings s;
    s.extra_ca_file = imap::testing::test_certs().ca;
    return s;
  }
};


TEST_F(Fixture, PlainGetAndPostOverLoopback) {
  FakeWebServer server;
  auto c = client();
  auto got = send(c, {"GET", server.url("http", "/hello")});
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "hello");
  EXPECT_EQ(got->header("content-type"), "text/plain");

  auto posted = send(c, {"POST", server.url("http", "/echo"), {{"Content-Type", "application/x-www-form-urlencoded"}}, "a=1&b=2"});
  ASSERT_TRUE(posted.has_value()) << posted.error().text;
  // The server answers with a description of what it received, so finding the form text there
  // shows that the body arrived unchanged, with "&" and "=" not escaped again.
  EXPECT_NE(posted->body.find("\"body\": \"a=1&b=2\""), std::string::npos) << posted->body;
  EXPECT_NE(posted->body.find("application/x-www-form-urlencoded"), std::string::npos);
}

TEST_F(Fixture, HttpsWithTrustedCertificate) {
  const auto& certs = imap::testing::test_certs();
  FakeWebServer server({"--tls", certs.cert, certs.key});
  auto got = send(client(trusting_test_ca()), {"GET", server.url("https", "/hello")});
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(got->body, "hello");
}

TEST_F(Fixture, UntrustedCertificateIsRefused) {
  const auto& certs = imap::testing::test_certs();
  FakeWebServer server({"--tls", certs.cert, certs.key});
  // Same server certificate as in the test above, but a client with default settings, so the
  // failure comes from the missing authority and not from the server's setup.
  auto got = send(client(), {"GET", server.url("https", "/hello")});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, K::tls);
  EXPECT_TRUE(got.error().text.starts_with("The secure connection failed: ")) << got.error().text;
}

TEST_F(Fixture, CertificateForAnotherNameIsRefused) {
  const auto& certs = imap::testing::test_certs();
  FakeWebServer server({"--tls", certs.other_cert, certs.other_key});
  auto got = send(client(trusting_test_ca()), {"GET", server.url("https", "/hello")});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, K::tls);
}

TEST_F(Fixture, ServerOfferingOnlyTls11IsRefused) {
  const auto& certs = imap::testing::test_certs();
  // The server goes no higher than TLS 1.1 and the client no lower than 1.2, so they share no
  // version and the handshake has to fail.
  FakeWebServer server({"--tls", certs.cert, certs.key, "--max-tls", "1.1"});
  auto got = send(client(trusting_test_ca()), {"GET", server.url("https", "/hello")});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, K::tls) << got.error().text;
}

TEST_F(Fixture, BodyOverItsCapEndsWithClearError) {
  FakeWebServer server;
  auto c = client();
  RequestOptions o;
  // The cap is inclusive: a body of 1000 bytes passes whole and one of 1001 fails. Both sides of
  // the edge are requested so that an off-by-one in the comparison shows.
  o.max_body = 1000;
  auto at_cap = send(c, {"GET", server.url("http", "/bytes?n=1000")}, o);
  ASSERT_TRUE(at_cap.has_value());
  EXPECT_EQ(at_cap->body.size(), 1000u);
  auto over = send(c, {"GET", server.url("http", "/bytes?n=1001")}, o);
  ASSERT_FALSE(over.has_value());
  // Compares kind and text together. The text gives the limit, not the size of the answer.
  EXPECT_EQ(over.error(), (HttpError{K::too_large, "The server's answer is larger than 1000 bytes."}));
}

TEST_F(Fixture, AddressCheckRunsOnTheConnectedAddress) {
  FakeWebServer server;
  auto c = client();
  RequestOptions remote;
  remote.address_check = is_public_address;
  // "localhost" passes any check on the name; the check sees the loopback address it resolves to.
  auto got = send(c, {"GET", "http://localhost:" + std::to_string(server.port()) + "/hello"}, remote);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, K::address_refused);
}

TEST_F(Fixture, RedirectsAreCheckedHopByHop) {
  FakeWebServer server;
  auto c = client();
  const std::string hello = server.url("http", "/hello");
  const std::string to_hello = server.url("http", "/redirect?to=" + hello);

  // Without a rule the redirect answer itself comes back.
  auto unfollowed = send(c, {"GET", to_hello});
  ASSERT_TRUE(unfollowed.has_value());
  EXPECT_EQ(unfollowed->status, 302);

  RequestOptions follow;
  // `visited` is 1 at the first redirect, so this rule lets four redirects through and refuses the
  // fifth.
  follow.redirects = [](std::string_view, std::size_t visited) { return visited < 5; };
  auto followed = send(c, {"GET", to_hello}, follow);
  ASSERT_TRUE(followed.has_value());
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "hello");
  EXPECT_EQ(followed->url, hello);

  // A relative Location resolves against the address that gave it.
  auto relative = send(c, {"GET", server.url("http", "/redirect?to=/hello")}, follow);
  ASSERT_TRUE(relative.has_value());
  EXPECT_EQ(relative->body, "hello");

  // The rule sees every hop: refusing https stops at the redirect.
  RequestOptions only_http = follow;
  only_http.redirects = [](std::string_view to, std::size_t) { return to.starts_with("http://"); };
  // Nothing listens on port 1, so following this redirect would end in an error. Getting the 302
  // back as a normal result shows the target was never requested.
  auto refused = send(c, {"GET", server.url("http", "/redirect?to=https://127.0.0.1:1/x")}, only_http);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 302);

  // A chain longer than the rule allows ends at the last redirect answer.
  std::string chain = hello;
  // Each turn wraps the address in one more redirect, giving six redirects in front of "/hello".
  // The rule is asked with 1, 2, 3 and 4 and agrees, then with 5 and refuses, so the fifth
  // redirect's 302 is the result and `hops` stays at 5.
  for (int i = 0; i < 6; ++i) chain = server.url("http", "/redirect?to=" + chain);
  std::size_t hops = 0;
  RequestOptions counted;
  counted.redirects = [&](std::string_view, std::size_t visited) {
    hops = visited;
    return visited < 5;
  };
  auto long_chain = send(c, {"GET", chain}, counted);
  ASSERT_TRUE(long_chain.has_value());
  EXPECT_EQ(long_chain->status, 302);
  EXPECT_EQ(hops, 5u);
}

TEST_F(Fixture, RedirectToPrivateAddressRefusedForRemoteFetch) {
  FakeWebServer server;
  auto c = client();
  RequestOptions remote;
  // The rule agrees to this redirect, so the refusal below can come only from the address check.
  remote.redirects = [](std::string_view, std::size_t visited) { return visited < 5; };
  // The first hop is allowed here (a stand-in for a public server on loopback); the redirect's
  // target is checked on its own connection.
  int connections = 0;
  // The count goes up on every call because the increment stands before the `&&`. The first
  // connection passes if it is loopback; each later one is refused whatever its address.
  remote.address_check = [&](const asio::ip::address& a) { return ++connections == 1 && a.is_loopback(); };
  auto got = send(c, {"GET", server.url("http", "/redirect?to=http://localhost:" + std::to_string(server.port()) + "/hello")},
                  remote);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, K::address_refused);
  EXPECT_GE(connections, 2);  // "localhost" may resolve to both ::1 and 127.0.0.1
}

TEST_F(Fixture, TimeLimitEndsAStalledRequest) {
  FakeWebServer server;
  // The client's settings hold a plain pointer to this clock, so it is declared before the client
  // and destroyed after it.
  runtime::ManualClock clock;
  HttpClientSettings s;
  s.clock = &clock;
  s.time_limit = std::chrono::seconds(30);
  auto c = client(s);
  // Started without blocking, because the test thread itself has to move the clock while the
  // request waits.
  auto pending = asio::co_spawn(rt.executor(), c->send({"GET", server.url("http", "/stall")}), asio::use_future);
  // The request's timer must exist before the clock moves. If the 29 seconds passed first, the
  // limit would be counted from there and end at 59, the clock would stop at 31, and
  // `pending.get()` would wait forever.
  ASSERT_TRUE(clock.wait_for_pending(1));
  clock.advance(std::chrono::seconds(29));
  // At 29 of 30 seconds the request must still be open; the 50 milliseconds are real time, giving
  // a wrong early end a chance to show. The next step brings the clock to 31, past the limit.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clock.advance(std::chrono::seconds(2));
  auto got = pending.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), (HttpError{K::timed_out, "The server didn't answer in time."}));
}

// A request still waiting on its server when the runtime that sent it goes is stopped, and its
// answer is never handed to the freed runtime (the sanitizers caught that when a test ended with
// a sign-in page still being fetched).
TEST(HttpClientOwnerGoes, ARequestStillWaitingIsStoppedWithItsRuntime) {
  FakeWebServer server;
  auto c = *HttpClient::create();
  // A second runtime does the polling here and the final request, since the first one is destroyed
  // halfway through. The `optional` around the first makes that possible at a chosen moment.
  runtime::Runtime other{1};
  std::optional<runtime::Runtime> rt(std::in_place, 2);
  auto pending = asio::co_spawn(rt->executor(), c->send({"POST", server.url("http", "/stall"), {}, "x"}), asio::use_future);
  // Waits until the server reports the POST, so the runtime is destroyed with the request truly
  // under way and not still being set up. A poll that fails counts as "not yet" and is tried
  // again.
  ASSERT_TRUE(runtime::testing::eventually([&] {
    auto seen = runtime::block_on(other.executor(), c->send({"GET", server.url("http", "/control/posts")}));
    return seen && seen->body != "[]";
  }));
  rt.reset();
  // Gone with the runtime's pending work, unanswered: the exchange no longer holds it.
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  // Destroying the coroutine drops its promise without a value, which a future reports as
  // `std::future_error`. An ordinary result here would mean the request had completed.
  EXPECT_THROW(pending.get(), std::future_error);
  // The client goes on serving the runtimes still there.
  auto hello = runtime::block_on(other.executor(), c->send({"GET", server.url("http", "/hello")}));
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->body, "hello");
}

TEST_F(Fixture, ErrorsNeverCarryTheQuery) {
  auto c = client();
  // Port 1 on loopback: nothing listens, the connection is refused.
  auto got = send(c, {"GET", "http://127.0.0.1:1/token?access_token=SECRET-TOKEN", {{"Authorization", "Bearer SECRET"}}});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, K::cannot_connect);
  // The query's token and the header's value both contain "SECRET", so one search covers both.
  EXPECT_EQ(got.error().text.find("SECRET"), std::string::npos);

  // Each of these lacks an http or https scheme or a host. The kind must be `bad_address`, not a
  // connection error, so they are turned away as addresses before any connecting.
  for (const char* bad : {"", "not a url", "ftp://127.0.0.1/x", "http:///nohost", "file:///etc/passwd"}) {
    auto r = send(c, {"GET", bad});
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().kind, K::bad_address) << bad;
  }
}

TEST_F(Fixture, StreamedBodyArrivesPieceByPiece) {
  FakeWebServer server;
  auto c = client();
  // The lambda captures by reference and is itself a temporary. That holds because `block_on` runs
  // the coroutine to its end within the same full expression.
  auto collected = runtime::block_on(rt.executor(), [&]() -> asio::awaitable<std::vector<StreamItem>> {
    // (A named request: g++ 12 destroys a braced temporary argument of a coroutine twice.)
    HttpRequest request{"GET", server.url("http", "/chunks?n=40")};
    auto s = co_await c->stream(std::move(request));
    std::vector<StreamItem> items;
    // An empty list makes the size check below fail, so a stream that can't start is reported as a
    // test failure.
    if (!s) co_return items;
    while (auto item = co_await s->next()) items.push_back(std::move(*item));
    co_return items;
  }());
  ASSERT_GE(collected.size(), 2u);
  ASSERT_TRUE(std::holds_alternative<StreamHead>(collected.front()));
  EXPECT_EQ(std::get<StreamHead>(collected.front()).status, 200);
  std::string body;
  for (std::size_t i = 1; i < collected.size(); ++i) {
    ASSERT_TRUE(std::holds_alternative<std::string>(collected[i])) << i;
    body += std::get<std::string>(collected[i]);
  }
  // Only the joined text is compared, since the network may split or merge what the server wrote;
  // where one piece ends and the next begins is not promised.
  std::string expected;
  for (int i = 0; i < 40; ++i) expected += "piece " + std::to_string(i) + ";";
  EXPECT_EQ(body, expected);
}

TEST_F(Fixture, StreamOverItsCapEndsWithTheError) {
  FakeWebServer server;
  auto c = client();
  RequestOptions o;
  o.max_body = 100;
  auto last = runtime::block_on(rt.executor(), [&]() -> asio::awaitable<std::optional<StreamItem>> {
    HttpRequest request{"GET", server.url("http", "/bytes?n=100000")};
    auto s = co_await c->stream(std::move(request), o);
    // Stays empty if the stream can't start, which the first assertion below catches. Pieces may
    // arrive before the cap is reached, so just the final item is kept and judged.
    std::optional<StreamItem> last;
    while (auto item = co_await s->next()) last = std::move(item);
    co_return last;
  }());
  ASSERT_TRUE(last.has_value());
  ASSERT_TRUE(std::holds_alternative<HttpError>(*last));
  EXPECT_EQ(std::get<HttpError>(*last).kind, K::too_large);
}

TEST_F(Fixture, HeadersThatCantBeSentAreRefusedBeforeSending) {
  FakeWebServer server;
  auto c = client();
  // In order: a line break that would start a second header, a NUL inside the value, a space in
  // the name, an empty name, a colon in the name, and the DEL control character. The explicit
  // length 6 keeps the NUL and the "z" after it, where a plain literal would end at "sk-1".
  const Header bad[] = {{"X-Key", "sk-1\r\nX-Injected: 1"}, {"X-Key", std::string("sk-1\0z", 6)},
                        {"X Key", "v"}, {"", "v"}, {"X-Key:", "v"}, {"X-Key", "a\x7f"}};
  for (const auto& h : bad) {
    auto r = send(c, {"GET", server.url("http", "/hello"), {h}});
    ASSERT_FALSE(r.has_value()) << h.first;
    EXPECT_EQ(r.error().kind, K::bad_header) << h.first;
    EXPECT_EQ(r.error().text.find("sk-1"), std::string::npos);
    auto streamed = runtime::block_on(rt.executor(), [&]() -> asio::awaitable<bool> {
      HttpRequest request{"GET", server.url("http", "/hello"), {h}};
      // The refusal must be the result of `stream` itself, not a failure item read later from a
      // stream that had started.
      auto s = co_await c->stream(std::move(request));
      co_return !s && s.error().kind == K::bad_header;
    }());
    EXPECT_TRUE(streamed) << h.first;
  }
  // A tab and bytes above 0x7F are values a header may carry.
  EXPECT_TRUE(send(c, {"GET", server.url("http", "/hello"), {{"X-Ok", "a\tb \xC3\xA9"}}}).has_value());
}

TEST_F(Fixture, StreamWithoutWholeTransferLimitOutlastsTheClientsLimit) {
  FakeWebServer server;
  runtime::ManualClock clock;
  HttpClientSettings settings;
  settings.clock = &clock;
  settings.time_limit = std::chrono::seconds(1);
  auto c = client(settings);
  RequestOptions o;
  o.whole_transfer_limit = false;
  auto body = runtime::block_on(rt.executor(), [&]() -> asio::awaitable<std::string> {
    HttpRequest request{"GET", server.url("http", "/chunks?n=5")};
    auto s = co_await c->stream(std::move(request), o);
    std::string out;
    if (!s) co_return out;
    // No timer was started for the whole transfer: nothing can stop it whatever the clock does.
    EXPECT_EQ(clock.pending_timers(), 0u);
    // The head is skipped, and so is a failure item; a transfer that broke off would show as a
    // body shorter than the expected one.
    while (auto item = co_await s->next())
      if (auto* piece = std::get_if<std::string>(&*item)) out += *piece;
    co_return out;
  }());
  EXPECT_EQ(body, "piece 0;piece 1;piece 2;piece 3;piece 4;");
}

TEST_F(Fixture, ResolverDecidesWhereANameLeads) {
  FakeWebServer server;
  auto c = client();
  std::vector<std::string> asked;
  RequestOptions o;
  o.resolver = [&](std::string host) -> asio::awaitable<std::expected<std::vector<asio::ip::address>, HttpError>> {
    // Records every lookup in order, so the end of the test can tell which hosts were asked for.
    asked.push_back(host);
    // The request below spells the host "Pictures.TEST", so this match works only if the client
    // hands the name over in lower case. Otherwise the lookup falls through to the refusal.
    if (host == "pictures.test") co_return std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.1")};
    co_return std::unexpected(HttpError{K::address_refused, "Refused by the resolver."});
  };
  const std::string port = std::to_string(server.port());
  auto got = send(c, {"GET", "http://Pictures.TEST:" + port + "/hello"}, o);
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(got->body, "hello");
  // The resolver's refusal is the request's error; an IP literal is not looked up.
  auto refused = send(c, {"GET", "http://other.test:" + port + "/hello"}, o);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), (HttpError{K::address_refused, "Refused by the resolver."}));
  auto literal = send(c, {"GET", server.url("http", "/hello")}, o);
  ASSERT_TRUE(literal.has_value());
  // Two lookups for three requests: the one to the IP literal added none.
  EXPECT_EQ(asked, (std::vector<std::string>{"pictures.test", "other.test"}));
}

TEST_F(Fixture, NoProxyIgnoresTheEnvironmentsProxy) {
  FakeWebServer server;
  // A proxy address where nothing listens: a request that went through it would fail.
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  ::setenv("no_proxy", "", 1);
  auto c = client();
  auto through_proxy = send(c, {"GET", server.url("http", "/hello")});
  RequestOptions direct;
  direct.no_proxy = true;
  auto without_proxy = send(c, {"GET", server.url("http", "/hello")}, direct);
  ::unsetenv("http_proxy");
  ::unsetenv("no_proxy");
  // Checked after the variables are removed, because a failed `ASSERT` leaves the test at once and
  // would leave the proxy set for later tests in the same process.
  EXPECT_FALSE(through_proxy.has_value());
  ASSERT_TRUE(without_proxy.has_value()) << without_proxy.error().text;
  EXPECT_EQ(without_proxy->body, "hello");
}

TEST(PublicAddress, Ranges) {
  struct Case {
    const char* address;
    bool public_;
  } cases[] = {
      {"93.184.216.34", true},   {"2606:4700::1111", true}, {"127.0.0.1", false},  {"10.1.2.3", false},
      {"172.16.0.1", false},     {"172.32.0.1", true},      {"192.168.1.1", false}, {"169.254.169.254", false},
      {"100.64.0.1", false},     {"0.0.0.0", false},        {"224.0.0.1", false},   {"255.255.255.255", false},
      {"::1", false},            {"::", false},             {"fe80::1", false},     {"fd00::1", false},
      {"::ffff:127.0.0.1", false}, {"::ffff:8.8.8.8", true}, {"2001:db8::1", false}, {"2002:7f00:1::", false},
  };
  // Uses `EXPECT` and prints the address, so one run lists every wrong entry instead of stopping
  // at the first.
  for (const auto& c : cases) EXPECT_EQ(is_public_address(asio::ip::make_address(c.address)), c.public_) << c.address;
}

}  // namespace
}  // namespace qm::api::http
