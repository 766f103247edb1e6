// "subscriptions.unsubscribe" by one click through the real HTTP transport, against a loopback
// HTTPS server signed by the test certificate authority, in test-only mode.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "http/test_server.hpp"
#include "api/hygiene/hygiene_test_rig.hpp"
#include "api/unsubscribe.hpp"
#include "imap/test_certs.hpp"

namespace qm::api {
namespace {

using http::testing::FakeWebServer;

class OneClickOverHttps : public testing::HygieneRig {
 protected:
  void SetUp() override {
    open(TestMode{.active = true});
    // The core makes its unsubscriber on first use from these settings.
    core->web_client.extra_ca_file = certs.ca;
    core->web_client.clock = &still;
  }
  // The POSTs the server has seen.
  std::size_t posts() {
    http::HttpClientSettings settings;
    settings.extra_ca_file = certs.ca;
    settings.clock = &still;
    auto client = http::HttpClient::create(settings);
    auto got = runtime::block_on(rt.executor(), (*client)->send({"GET", server.url("https", "/control/posts")}));
    return got ? nlohmann::json::parse(got->body).size() : 0;
  }

  runtime::ManualClock still;  // the request's time limit never runs out on a loaded machine
  const imap::testing::TestCerts& certs = imap::testing::test_certs();
  FakeWebServer server{{"--tls", certs.cert, certs.key}};
};

// (A 199 is informational to HTTP: the transport waits on for a final answer, so that row is
// the command layer's, with a stand-in unsubscriber.)
TEST_F(OneClickOverHttps, OnlyATwoHundredAnswerUnsubscribesAndHttpIsNeverAsked) {
  const std::string refused = "error: The list didn't confirm the unsubscribe. Try again later, or block the sender.";
  const struct {
    std::string link;
    std::string answer;
    std::size_t posts;  // seen by the server afterwards
  } cases[] = {
      {server.url("http", "/status?code=204"), "error: Only secure unsubscribe links are used.", 0},
      {server.url("https", "/status?code=300"), refused, 1},
      {server.url("https", "/status?code=500"), refused, 2},
      {"https://127.0.0.1:1/u", "error: Couldn't unsubscribe. Couldn't connect to the server: Couldn't connect to server", 2},
      {server.url("https", "/status?code=204"), R"({"archive":null,"outcome":"done"})", 3},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string key = "list" + std::to_string(++n) + "@l.example";
    add("A1/INBOX#" + std::to_string(n), "T" + std::to_string(n), n, key, [&](store::Message& m) {
      m.unsubscribe = core::UnsubscribeInfo{c.link, std::nullopt, true};
    });
    EXPECT_EQ(answer("subscriptions.unsubscribe", R"({"key":")" + key + R"(","accountId":""})"), c.answer) << c.link;
    EXPECT_EQ(posts(), c.posts) << c.link;
  }
  EXPECT_EQ(text("SELECT key, method FROM subscriptionState"), "list5@l.example,done");
}

}  // namespace
}  // namespace qm::api
