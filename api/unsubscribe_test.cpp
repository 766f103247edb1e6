/*
 * Runs HttpUnsubscriber against a local TLS web server and checks two sides: the status or error
 * text that comes back, and the requests the server recorded, read through posts(). Test-only mode
 * is what makes the local server reachable; the same server is refused in normal mode, which the
 * address table uses. Redirect chains are built by nesting encoded addresses, and time limits are
 * driven by a manual clock rather than by waiting.
 */
#include "api/unsubscribe.hpp"

#include <gtest/gtest.h>

#include <cctype>

#include <nlohmann/json.hpp>

#include "http/test_server.hpp"
#include "api/test_support.hpp"
#include "imap/test_certs.hpp"

namespace qm::api {
namespace {

using http::testing::FakeWebServer;

// Percent-encodes all but letters, digits and "-._~", so a whole address fits into one query
// value: "/" becomes "%2F" and "&" becomes "%26". Nested calls encode "%" again as "%25", so each
// redirect unwraps one layer.
std::string encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because isalnum must not get a negative value and the shift below has to give an
  // index from 0 to 15.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

class OneClick : public ::testing::Test {
 protected:
  // Requests run on a clock that stands still unless a test moves it: the 20-second limit then
  // ends only the request a test times, however slowly a loaded machine runs the others.
  runtime::ManualClock still;
  // Declared after the clock and so destroyed before it; requests on the runtime use the clock by
  // pointer.
  runtime::Runtime rt{2};
  const imap::testing::TestCerts& certs = imap::testing::test_certs();
  FakeWebServer server{{"--tls", certs.cert, certs.key}};

  // Trusts the test certificate authority, without which the TLS handshake with the local server
  // would fail. A null clock means the one that stands still.
  std::shared_ptr<Unsubscriber> unsubscriber(bool test_only, runtime::Clock* clock = nullptr) {
    core::TestOnly mode;
    mode.active = test_only;
    http::HttpClientSettings settings;
    settings.extra_ca_file = certs.ca;
    settings.clock = clock ? clock : &still;
    return std::make_shared<HttpUnsubscriber>(mode, settings);
  }
  // Blocks the test until the request has ended, so the server's record can be read right after
  // it.
  std::expected<std::uint16_t, std::string> post(Unsubscriber& u, std::string address) {
    return runtime::block_on(rt.executor(), u.one_click(std::move(address)));
  }
  std::string https(const std::string& path) { return server.url("https", path); }
  // Reads the server's record with a plain client, because an unsubscriber can only start with a
  // POST. A failed read gives a null value, whose size is 0, so the size checks that follow would
  // report it.
  nlohmann::json posts() {
    auto u = unsubscriber(true);
    http::HttpClientSettings s;
    s.extra_ca_file = certs.ca;
    s.clock = &still;
    auto client = http::HttpClient::create(s);
    auto got = runtime::block_on(rt.executor(), (*client)->send({"GET", https("/control/posts")}));
    return got ? nlohmann::json::parse(got->body) : nlohmann::json();
  }
};

TEST_F(OneClick, TheListsStatusComesBack) {
  auto u = unsubscriber(true);
  // 400 and 503 come back as values, not as errors: an answer of the server is a result whatever
  // its status.
  for (std::uint16_t code : {200, 204, 400, 503}) EXPECT_EQ(post(*u, https("/status?code=" + std::to_string(code))), code);
  // Read before the large-page request below, which would make it five.
  const auto seen = posts();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0]["content_type"], "application/x-www-form-urlencoded");
  EXPECT_EQ(seen[0]["body"], "List-Unsubscribe=One-Click");
  // A large page after the status is never read.
  EXPECT_EQ(post(*u, https("/status?code=200&n=5000000")), 200);
}

TEST_F(OneClick, AtMostFourRedirects) {
  auto u = unsubscriber(true);
  // Builds from the inside out: chain(2) is a redirect to a redirect to /status.
  auto chain = [&](int redirects) {
    std::string address = https("/status?code=200");
    for (int i = 0; i < redirects; ++i) address = https("/redirect?status=307&to=" + encode(address));
    return address;
  };
  // Four redirects and the final page are five visits, the last of which returns 200. With one
  // more redirect the fifth visit answers 307, and that status is returned without a sixth.
  EXPECT_EQ(post(*u, chain(4)), 200);
  EXPECT_EQ(post(*u, chain(5)), 307);
  // The POST survived the 307s to its last stop.
  const auto seen = posts();
  // The second chain adds its own requests, hence at least five. Index 4 is the first chain's last
  // stop, after its four redirects.
  ASSERT_GE(seen.size(), 5u);
  EXPECT_TRUE(seen[4]["path"].get<std::string>().starts_with("/status")) << seen;
  EXPECT_EQ(seen[4]["body"], "List-Unsubscribe=One-Click");
}

TEST_F(OneClick, AddressesThePolicyRefuses) {
  auto test_only = unsubscriber(true);
  auto normal = unsubscriber(false);
  const std::string https_only(unsubscribe_https_text), local(unsubscribe_local_text);
  struct Case {
    Unsubscriber* u;
    std::string address;
    std::expected<std::uint16_t, std::string> outcome;
  };
  const Case cases[] = {
      {test_only.get(), "not a url", std::unexpected(std::string("The address isn't a web address."))},
      {test_only.get(), "mailto:leave@list.example", std::unexpected(https_only)},
      {test_only.get(), server.url("http", "/status"), std::unexpected(https_only)},
      {test_only.get(), "https://list.example/u",
       std::unexpected(std::string("Test-only mode (an AI agent is running Quillmarch): only local test servers are "
                                   "allowed, not list.example."))},
      // In test-only mode a redirect away from this computer stops with its status.
      {test_only.get(), https("/redirect?to=" + encode("https://list.example/u")), 302},
      {test_only.get(), https("/redirect?status=307&to=" + encode(server.url("http", "/status"))),
       std::unexpected(https_only)},
      // Outside test-only mode this computer and the local network are never asked.
      {normal.get(), https("/status?code=200"), std::unexpected(local)},
      {normal.get(), "https://127.1/u", std::unexpected(local)},
      {normal.get(), "https://[::1]/u", std::unexpected(local)},
      {normal.get(), "https://10.0.0.1/u", std::unexpected(local)},
      {normal.get(), "https://169.254.169.254/latest", std::unexpected(local)},
      {normal.get(), "https://localhost:" + std::to_string(server.port()) + "/status", std::unexpected(local)},
  };
  // Comparing whole expected values checks the status and the error text at once, and also that
  // the right one of the two came back.
  for (const auto& c : cases) EXPECT_EQ(post(*c.u, c.address), c.outcome) << c.address;
  // Of all these, only the redirecting ones reached the server.
  EXPECT_EQ(posts().size(), 2u);
}

TEST_F(OneClick, ASilentServerRunsOutOfTime) {
  // A clock of its own, since this test has to move time.
  runtime::ManualClock clock;
  auto u = unsubscriber(true, &clock);
  auto pending = asio::co_spawn(rt.executor(), u->one_click(https("/stall")), asio::use_future);
  // Waits until the request has a timer on the clock. Advancing earlier could move time before the
  // deadline is computed, and the request would then outlast both steps.
  ASSERT_TRUE(clock.wait_for_pending(1));
  // 19 seconds is inside the 20-second limit, so the request must still be open; the further 2
  // seconds make 21 and end it.
  clock.advance(std::chrono::seconds(19));
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clock.advance(std::chrono::seconds(2));
  EXPECT_EQ(pending.get(), std::unexpected(std::string("The server didn't answer in time.")));
}

TEST(Unsubscriber, TheCoreMakesOneOnFirstUseAndKeepsAnInstalledOne) {
  auto core = testing::open_core();
  ASSERT_TRUE(core);
  auto first = unsubscriber_for(*core);
  // Compares the pointers, so the second call must return the very same object and not an equal
  // one.
  EXPECT_EQ(first, unsubscriber_for(*core));
  EXPECT_EQ(first->describe(), "HttpUnsubscriber { test_only: false }");
}

}  // namespace
}  // namespace qm::api
