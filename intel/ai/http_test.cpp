// The transport against the scripted model peer: every byte on the wire, the limits, the
// deadlines on a driven clock, TLS and the proxy rule.
#include "intel/ai/http.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <future>

#include "imap/test_certs.hpp"
#include "core/unicode.hpp"
#include "intel/ai/json_value.hpp"
#include "intel/ai/model_peer.hpp"
#include "runtime/runtime.hpp"

namespace qm::intel::ai {
namespace {

using testing::ModelPeer;
using TK = TransportError::Kind;

// The peer's script is JSON and can't carry raw bytes such as 0x80, so those go in as Base64.
std::string b64(std::string_view bytes) {
  static constexpr char t[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Three bytes make 24 bits and so four characters of 6 bits. The test is written i + 2 < size
  // because size() - 2 would wrap round for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += {t[n >> 18], t[(n >> 12) & 63], t[(n >> 6) & 63], t[n & 63]};
  }
  // One byte left gives two characters and two signs of padding, so "a" becomes "YQ=="; two bytes
  // give three and one. With nothing left no padding is added.
  if (i + 1 == bytes.size()) {
    const unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    out += {t[n >> 18], t[(n >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += {t[n >> 18], t[(n >> 12) & 63], t[(n >> 6) & 63], '='};
  }
  return out;
}

struct Transport : ::testing::Test {
  runtime::Runtime rt{2};
  // Time on this clock moves when a test advances it, so a slow machine can't run into the
  // deadlines of send_lines(). It is declared before the transport, which keeps a pointer to it.
  runtime::ManualClock clock;
  CurlHttpTransport transport{CurlTransportSettings{imap::testing::test_certs().ca, &clock}};

  static HttpRequest request(std::string url, std::string method = "GET", std::optional<std::string> body = {}) {
    HttpRequest r;
    r.url = std::move(url);
    r.method = std::move(method);
    r.body = std::move(body);
    r.timeout = std::chrono::seconds(5);
    // Requests count as meant for this computer unless a test clears the flag, as the proxy test
    // does.
    r.loopback = true;
    return r;
  }
  TransportResult send(HttpRequest r) { return runtime::block_on(rt.executor(), transport.send(std::move(r))); }
  TransportResult lines(HttpRequest r, std::vector<std::string>& out) {
    // The lines are gathered on the runtime's threads, but the caller reads them after block_on()
    // has returned, so no lock is needed.
    return runtime::block_on(rt.executor(), transport.send_lines(std::move(r), [&](std::string_view line) {
                               out.emplace_back(line);
                               return LineStep::proceed;
                             }));
  }
};

TEST_F(Transport, RequestBytesAndHeaderConversion) {
  ModelPeer peer;
  // The first answer has one header to keep and one to lose: the tab in X-Tab is allowed, the byte
  // 0x80 in X-Bin is not. The three script entries answer the three requests below in turn.
  peer.script(R"([{"status":200,"body":"{}","headers":[["X-Tab","a\tb"]],"raw_headers":")" +
              b64("X-Bin: a\x80z\r\n") + R"("},{"status":200,"body":"ok"},{"status":200,"body":""}])");
  auto r = request(peer.base("/v1/chat/completions"), "POST", R"({"a":1})");
  r.headers = {{"Authorization", "Bearer k"}};
  auto got = send(r);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->header("x-tab"), "a\tb");
  EXPECT_FALSE(got->header("x-bin"));
  ASSERT_TRUE(send(request(peer.base("/v1/models"), "post", R"({"ignored":1})")));
  ASSERT_TRUE(send(request(peer.base("/v1/models"))));

  const auto record = peer.requests();
  ASSERT_EQ(record.items.size(), 3u);
  EXPECT_EQ(*jv::get_text(record.items[0], "method"), "POST");
  EXPECT_EQ(*jv::get_text(record.items[0], "target"), "/v1/chat/completions");
  EXPECT_EQ(*jv::get_text(record.items[0], "body"), R"({"a":1})");
  std::vector<std::pair<std::string, std::string>> sent;
  for (const auto& h : jv::get(record.items[0], "headers")->items) sent.emplace_back(h.items[0].string, h.items[1].string);
  // Gives the position on the wire, or sent.size() for a name that wasn't sent. The comparison is
  // exact, so the names must be in the case in which they go out.
  const auto at = [&](std::string_view name) {
    return std::find_if(sent.begin(), sent.end(), [&](const auto& h) { return h.first == name; }) - sent.begin();
  };
  // build_http_request() adds the content type before the caller's own headers.
  EXPECT_LT(at("content-type"), at("Authorization"));
  EXPECT_EQ(sent[at("content-type")].second, "application/json");
  // "post" in lower case goes as GET, without body; a request without body has no content type.
  EXPECT_EQ(*jv::get_text(record.items[1], "method"), "GET");
  EXPECT_EQ(*jv::get_text(record.items[1], "body"), "");
  for (const auto& h : jv::get(record.items[2], "headers")->items) EXPECT_NE(core::ascii_lower(h.items[0].string), "content-type");
}

TEST_F(Transport, LimitsAndBrokenAnswers) {
  ModelPeer peer;
  // Four answers, each past a limit or broken: an error body of 10,000 bytes, a body of 17 MiB
  // against the limit of 16, a line of 2 MiB against the limit of 1, and a body that ends too
  // early.
  peer.script(R"([{"status":500,"body":")" + std::string(10000, 'e') + R"("},)"
              R"({"status":200,"size":17825792},)"
              R"({"status":200,"chunks":[{"data":")" + std::string(2 * 1024 * 1024, 'l') + R"("}]},)"
              R"({"status":200,"body":"cut short","cut":true}])");
  std::vector<std::string> seen;
  // Status 500 is a result with a response. The body stops at 4,096 bytes, and the handler isn't
  // called.
  auto refused = lines(request(peer.base("/v1/chat/completions")), seen);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 500);
  EXPECT_EQ(refused->body, std::string(4096, 'e'));
  EXPECT_TRUE(seen.empty());

  auto huge = send(request(peer.base("/huge")));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind, TK::other);
  auto long_line = lines(request(peer.base("/line")), seen);
  ASSERT_FALSE(long_line);
  EXPECT_EQ(long_line.error().kind, TK::other);
  // No part of the overlong line was handed over.
  EXPECT_TRUE(seen.empty());
  auto cut = send(request(peer.base("/cut")));
  ASSERT_FALSE(cut);
  // A connection that breaks off in the body is classed with servers that don't answer.
  EXPECT_EQ(cut.error().kind, TK::not_answering);
}

TEST_F(Transport, LinesSplitAnywhere) {
  ModelPeer peer;
  // The cuts fall inside the two bytes of an accented letter and inside "second". The script also
  // has two carriage returns before a line feed, an empty line, a byte that isn't UTF-8 and a last
  // line without line feed.
  peer.script(R"([{"status":200,"chunks":[{"b64":")" + b64("data: h\xC3") + R"("},{"b64":")" + b64("\xA9llo\r\r\nsec") +
              R"("},{"data":"ond\n\n: ping\nevent: x\n"},{"b64":")" + b64("bad \xFF byte\nlast") + R"("}]}])");
  std::vector<std::string> seen;
  auto got = lines(request(peer.base("/v1/chat/completions")), seen);
  ASSERT_TRUE(got) << got.error().text;
  // The splitter knows nothing of event streams, so ": ping" and "event: x" come through like
  // other lines. The byte 0xFF becomes the replacement character, and "last" is delivered by
  // finish().
  EXPECT_EQ(seen, (std::vector<std::string>{"data: h\xC3\xA9llo", "second", "", ": ping", "event: x",
                                            "bad \xEF\xBF\xBD byte", "last"}));
}

TEST_F(Transport, StopEndsTheReading) {
  ModelPeer peer;
  // All three lines arrive in one piece, so "three" is already in the buffer when the handler
  // stops. Nothing advances the clock here, so no deadline can be what ends the call.
  peer.script(R"([{"status":200,"chunks":[{"data":"one\ntwo\nthree\n"}],"silence":30}])");
  std::vector<std::string> seen;
  auto got = runtime::block_on(rt.executor(), transport.send_lines(request(peer.base("/s")), [&](std::string_view l) {
                                 seen.emplace_back(l);
                                 return l == "two" ? LineStep::stop : LineStep::proceed;
                               }));
  ASSERT_TRUE(got);
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "two"}));
}

// The lines a streamed answer handed over, gathered from the transport's thread, and a wait for
// them from the test's (bounded, so a fault fails the test instead of hanging it).
struct SeenLines {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;

  // The handler keeps a pointer to this object, which must outlive the stream. It copies each
  // line, since the view is good for the call alone.
  auto handler() {
    return [this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
      cv.notify_all();
      return LineStep::proceed;
    };
  }
  bool wait_for_count(std::size_t n) {
    std::unique_lock lock(mu);
    // At least n, as more lines may arrive before the waiting thread wakes. The 30 seconds are
    // real time, not the manual clock's.
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return lines.size() >= n; });
  }
};

TEST_F(Transport, SilenceAfterTheHeadTimesOutAfterTheLinesReceived) {
  ModelPeer peer;
  peer.script(R"([{"status":200,"chunks":[{"data":"data: one\ndata: tw"}],"silence":60}])");
  SeenLines seen;
  // Spawned with a future instead of block_on(), because the test's thread has to advance the
  // clock while the reader waits.
  auto future = asio::co_spawn(rt.executor(), transport.send_lines(request(peer.base("/v1/chat/completions")), seen.handler()),
                               asio::use_future);
  ASSERT_TRUE(seen.wait_for_count(1));
  // The reader now waits for the next piece under a fresh deadline.
  ASSERT_TRUE(clock.wait_for_pending(1));
  // Six seconds pass the five of request(). If the clock moved before the timer was pending, the
  // reader would count its deadline from the later time and wait on.
  clock.advance(std::chrono::seconds(6));
  auto got = future.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, TK::timed_out);
  // "data: tw" had no line feed yet, and a time-out drops it.
  EXPECT_EQ(seen.lines, (std::vector<std::string>{"data: one"}));
}

TEST_F(Transport, TlsTrustedAndUntrusted) {
  const auto& certs = imap::testing::test_certs();
  ModelPeer peer({"--tls", certs.cert, certs.key});
  peer.script(R"([{"status":200,"body":"secure"}])");
  auto got = send(request(peer.base("/v1/models")));
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->body, "secure");
  // A second transport is needed, since a client is built once with the authority it was given.
  // This one doesn't know the test authority, and the failed TLS handshake counts as not
  // answering.
  CurlHttpTransport untrusting{CurlTransportSettings{std::nullopt, &clock}};
  auto refused = runtime::block_on(rt.executor(), untrusting.send(request(peer.base("/v1/models"))));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, TK::not_answering);
}

TEST_F(Transport, ProxyOnlyForRequestsNotMeantForThisComputer) {
  ModelPeer direct;
  ModelPeer proxy;
  direct.script(R"([{"status":200,"body":"direct"}])");
  proxy.script(R"([{"status":200,"body":"via proxy"}])");
  setenv("http_proxy", proxy.base().c_str(), 1);
  setenv("HTTP_PROXY", proxy.base().c_str(), 1);
  // An exception list from the environment could send the request for models.example past the
  // proxy.
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  // Uses the name localhost, so the address check works on what the name resolved to.
  auto local = send(request(direct.base("/v1/models", "localhost")));
  // The host is a reserved example name, so the answer has to come through the proxy.
  auto far = request("http://models.example/v1/models");
  far.loopback = false;
  auto remote = send(far);
  // A request flagged for this computer must land on it: another address is refused before
  // any connection (and never goes through the proxy).
  auto refused = send(request("http://192.0.2.1:9/v1/models"));
  // Cleared before the assertions, because a failed ASSERT leaves the test and the later ones
  // would inherit the proxy.
  unsetenv("http_proxy");
  unsetenv("HTTP_PROXY");
  ASSERT_TRUE(local) << local.error().text;
  EXPECT_EQ(local->body, "direct");
  ASSERT_TRUE(remote) << remote.error().text;
  EXPECT_EQ(remote->body, "via proxy");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, TK::other);
  const auto seen = proxy.requests();
  // One request in the proxy's record means that neither the local nor the refused one went
  // through it.
  ASSERT_EQ(seen.items.size(), 1u);
  // A proxy is sent the whole URL as the target, not just the path.
  EXPECT_EQ(*jv::get_text(seen.items[0], "target"), "http://models.example/v1/models");
  EXPECT_EQ(direct.requests().items.size(), 1u);
}

TEST(LineSplitterTest, CutsAtEveryByteTheSame) {
  const std::string body = "data: a\r\n\ndata: \xC3\xA9t\xC3\xA9\nno end";
  std::vector<std::string> whole;
  LineSplitter one([&](std::string_view l) { whole.emplace_back(l); return LineStep::proceed; });
  one.feed(body);
  one.finish();
  EXPECT_EQ(whole, (std::vector<std::string>{"data: a", "", "data: \xC3\xA9t\xC3\xA9", "no end"}));
  // Both pieces are non-empty at each cut. Among the cuts are the one between "\r" and "\n" and
  // those between the two bytes of a letter.
  for (std::size_t cut = 1; cut < body.size(); ++cut) {
    std::vector<std::string> parts;
    LineSplitter two([&](std::string_view l) { parts.emplace_back(l); return LineStep::proceed; });
    two.feed(body.substr(0, cut));
    two.feed(body.substr(cut));
    two.finish();
    EXPECT_EQ(parts, whole) << cut;
  }
  LineSplitter bounded([](std::string_view) { return LineStep::proceed; }, 8);
  // Eight bytes are just within the limit, as the line feed isn't counted. The nine bytes below
  // are refused at once, without waiting for a line feed.
  EXPECT_EQ(bounded.feed("12345678\n"), LineSplitter::Outcome::more);
  EXPECT_EQ(bounded.feed("123456789"), LineSplitter::Outcome::too_long);
}

}  // namespace
}  // namespace qm::intel::ai

namespace qm::intel::ai {
namespace {

// A stream of one-byte pieces that then stalls: every wait a piece ended put its deadline's
// timer away (one timer pending while the reader waits, not one per piece), and a reader
// cancelled while it waits ends at once and leaves no timer behind.
TEST_F(Transport, OneBytePiecesThenStallThenCancel) {
  // Four lines end in a line feed; "four" doesn't and stays in the splitter's buffer, so the test
  // waits for a count of 4.
  const std::string text = "data: one\ndata: two\n\nthree\r\nfour";
  std::string chunks;
  for (const char c : text) {
    if (!chunks.empty()) chunks += ",";
    // Each byte is a chunk of its own, in Base64 so that line feeds and carriage returns need no
    // escaping in the script.
    chunks += R"({"b64":")" + b64(std::string(1, c)) + R"(","delay":0.002})";
  }
  ModelPeer peer;
  peer.script(R"([{"status":200,"chunks":[)" + chunks + R"(],"silence":60}])");
  SeenLines seen;
  // The signal must outlive the coroutine bound to its slot.
  asio::cancellation_signal cancel;
  auto future = asio::co_spawn(rt.executor(), transport.send_lines(request(peer.base("/v1/chat/completions")), seen.handler()),
                               asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  ASSERT_TRUE(seen.wait_for_count(4));
  {
    std::lock_guard lock(seen.mu);
    EXPECT_EQ(seen.lines, (std::vector<std::string>{"data: one", "data: two", "", "three"}));
  }
  ASSERT_TRUE(clock.wait_for_pending(1));
  // The stream had one piece per byte of the text, so timers left behind by finished waits would
  // show up here as a larger count.
  EXPECT_EQ(clock.pending_timers(), 1u);
  asio::post(rt.executor(), [&] { cancel.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // Cancelling makes the pending wait throw, and the future passes the exception on instead of a
  // TransportResult.
  EXPECT_THROW(future.get(), boost::system::system_error);
  EXPECT_EQ(clock.pending_timers(), 0u);
}

}  // namespace
}  // namespace qm::intel::ai
