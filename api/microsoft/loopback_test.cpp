/*
 * Checks the request decision and the replies as plain functions, then the whole responder over a
 * real loopback connection. The fixture connects a client, starts the responder on the accepted
 * socket and keeps the receiving end of its channel. A test then writes a request, reads until the
 * connection closes and looks at what was handed over. Time comes from a manual clock, so the
 * deadline test needs no real ten-second wait.
 */
#include "api/microsoft/loopback.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace qm::api::microsoft {
namespace {

const std::string state = "abcdefghijklmnopqrstuv";

TEST(SignInAnswer, DecisionTable) {
  // An empty answer means the request must be refused. In the percent-encoded case %76 stands for
  // "v", the last letter of the state, so that row would match if the query were decoded before
  // comparing.
  struct Case {
    const char* name;
    std::string request;
    std::optional<std::string> answer;
  } cases[] = {
      {"code and state", "GET /?code=x%20y&state=" + state + " HTTP/1.1\r\nHost: l\r\n\r\n", "code=x%20y&state=" + state},
      {"error and state", "GET /?error=access_denied&error_description=no&state=" + state + " HTTP/1.1\r\n\r\n",
       "error=access_denied&error_description=no&state=" + state},
      {"page icon", "GET /favicon.ico HTTP/1.1\r\n\r\n", std::nullopt},
      {"other path", "GET /x?code=1&state=" + state + " HTTP/1.1\r\n\r\n", std::nullopt},
      {"state missing", "GET /?code=1 HTTP/1.1\r\n\r\n", std::nullopt},
      {"state differs", "GET /?code=1&state=" + state + "x HTTP/1.1\r\n\r\n", std::nullopt},
      {"POST", "POST /?code=1&state=" + state + " HTTP/1.1\r\n\r\n", std::nullopt},
      {"neither code nor error", "GET /?state=" + state + "&x=1 HTTP/1.1\r\n\r\n", std::nullopt},
      {"percent-encoded state", "GET /?code=1&state=abcdefghijklmnopqrstu%76 HTTP/1.1\r\n\r\n", std::nullopt},
      {"capital State", "GET /?code=1&State=" + state + " HTTP/1.1\r\n\r\n", std::nullopt},
      {"one word", "GET\r\n\r\n", std::nullopt},
      {"no query", "GET / HTTP/1.1\r\n\r\n", std::nullopt},
      {"blanks between words", "GET \t /?code=1&state=" + state + "   HTTP/1.1\r\n\r\n", "code=1&state=" + state},
  };
  for (const auto& c : cases) EXPECT_EQ(sign_in_answer(c.request, state), c.answer) << c.name;
}

TEST(SignInAnswer, RepliesAreExact) {
  EXPECT_EQ(sign_in_page().size(), 548u);
  EXPECT_EQ(not_found_reply().size(), 64u);
  const std::string reply = sign_in_page_reply();
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 548\r\n"
                                "Cache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nContent-Security-Policy: "
                                "default-src 'none'; style-src 'unsafe-inline'\r\nConnection: close\r\n\r\n<!doctype html>"));
}

// One responder on a loopback connection; what the client reads back and what the sign-in got.
struct Exchange : ::testing::Test {
  // Before the runtime: a responder still running when the test ends stops its timer on this
  // clock while the runtime is destroyed.
  runtime::ManualClock clock;
  runtime::Runtime rt{2};
  // Port 0 lets the system pick a free port; SetUp asks the acceptor which one it got.
  asio::ip::tcp::acceptor acceptor{rt.context(), {asio::ip::address_v4::loopback(), 0}};
  asio::ip::tcp::socket client{rt.context()};
  runtime::ChannelReceiver<std::string> answers;
  runtime::TaskHandle responder;

  void SetUp() override {
    auto [tx, rx] = runtime::make_channel<std::string>(4);
    answers = std::move(rx);
    // Connecting before accepting works on one thread, because the listening socket queues the
    // connection.
    client.connect(acceptor.local_endpoint());
    auto server = std::make_shared<asio::ip::tcp::socket>(acceptor.accept());
    responder = runtime::spawn(rt.executor(), [server, tx, this]() mutable -> asio::awaitable<void> {
      co_await serve_sign_in_redirect(std::move(*server), state, tx, clock);
    });
  }
  std::string read_all() {
    std::string out;
    error_code ec;
    // Reads until the connection ends. That end arrives as an error, which is dropped so that the
    // bytes received so far are returned.
    asio::read(client, asio::dynamic_buffer(out), ec);
    return out;
  }
  std::optional<std::string> answer() {
    // The responder sends the answer after it has closed the socket, so a look at the channel
    // right after read_all could come too early.
    EXPECT_TRUE(responder.wait_finished(std::chrono::seconds(10)));
    return answers.try_receive();
  }
};

TEST_F(Exchange, TheAnswerGetsThePageAndIsHandedOver) {
  asio::write(client, asio::buffer("GET /?code=C&state=" + state + " HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  EXPECT_EQ(read_all(), sign_in_page_reply());
  EXPECT_EQ(answer(), "code=C&state=" + state);
}

TEST_F(Exchange, AnythingElseGetsNotFound) {
  // Wrapped in a string because asio::buffer on a literal would also send its terminating zero
  // byte.
  asio::write(client, asio::buffer(std::string("GET /favicon.ico HTTP/1.1\r\n\r\n")));
  EXPECT_EQ(read_all(), not_found_reply());
  EXPECT_EQ(answer(), std::nullopt);
}

TEST_F(Exchange, RequestPastSixteenKibIsClosedWithoutReply) {
  std::string request = "GET /?code=C&state=" + state + " HTTP/1.1\r\nX: ";
  // The text so far is 55 bytes, so 16326 letters and the 4 end bytes make 16385, one past the
  // limit. The end marker comes last, so the head isn't complete before the limit is passed.
  request += std::string(16385 - request.size() - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(request.size(), 16385u);
  error_code ec;
  asio::write(client, asio::buffer(request), ec);
  EXPECT_EQ(read_all(), "");
  EXPECT_EQ(answer(), std::nullopt);
}

TEST_F(Exchange, SlowClientIsClosedAfterTenSeconds) {
  // There is no blank line at the end, so the responder goes on reading.
  asio::write(client, asio::buffer("GET /?code=C&state=" + state + " HTTP/1.1\r\n"));
  // The deadline is counted from the clock's time when the timer starts; advancing earlier would
  // put it ten seconds further on.
  ASSERT_TRUE(clock.wait_for_pending(1));
  clock.advance(std::chrono::seconds(10));
  EXPECT_EQ(read_all(), "");
  EXPECT_EQ(answer(), std::nullopt);
}

TEST_F(Exchange, NotUtf8IsClosedWithoutReply) {
  // The byte 0xFF can't occur in UTF-8; the rest of the request would be accepted.
  asio::write(client, asio::buffer("GET /?code=\xff&state=" + state + " HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(read_all(), "");
  EXPECT_EQ(answer(), std::nullopt);
}

}  // namespace
}  // namespace qm::api::microsoft
