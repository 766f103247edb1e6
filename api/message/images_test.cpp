/*
 * Checks the query and address rules by calling them directly, then whole fetches through a
 * fixture. Fetches that are meant to load run in test-only mode, where a fake TLS server on this
 * computer may be reached; one test leaves that mode to show that local addresses are then
 * refused. In the fixture, start() opens the core, sets up its web client, starts the server and
 * registers a token, so it comes before fetch() and refusal(). Tests that need another clock,
 * resolver or budget replace it in the core after start().
 */
#include "api/message/images.hpp"

#include <gtest/gtest.h>

#include <cctype>

#include "http/test_server.hpp"
#include "api/message/test_rig.hpp"
#include "api/view_pictures.hpp"
#include "imap/test_certs.hpp"

namespace qm::api {
namespace {

using http::testing::FakeWebServer;

// Escapes bytes outside the unreserved set, so an address with its own "&" and "=" survives as one
// query value. The loop variable is unsigned because isalnum must not be given a negative value
// and the shift indexes the digit table: a colon, 0x3A, gives "%3A".
std::string encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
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

TEST(PictureQuery, ValuesAreDecodedOnce) {
  struct Case {
    const char* query;
    char key;
    // Optional, so that a key with an empty value ("u=") and a key that is missing are told apart.
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"m=abc&u=https%3A%2F%2Fx.example%2Fa.png", 'u', "https://x.example/a.png"},
      {"m=abc&u=https%3A%2F%2Fx.example%2Fa.png", 'm', "abc"},
      {"u=a%2", 'u', "a%2"},          // a broken escape stays as it is
      {"u=a%zz+b", 'u', "a%zz+b"},    // so do "%zz" and "+"
      {"u=%FF&u=good", 'u', "good"},  // not UTF-8: skipped, the next one counts
      {"uu=x&u=", 'u', ""},
      {"x=1", 'u', std::nullopt},
      {"", 'm', std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(picture_query_value(c.query, c.key), c.value) << c.query;
}

TEST(PictureAddresses, OnlyPublicHttpAndHttps) {
  const std::string local(local_picture_text);
  const std::string not_address(not_a_picture_address);
  // The host is part of the text, so a row also proves which host the rule was shown.
  auto test_only_refusal = [](std::string host) {
    return "Test-only mode (an AI agent is running Quillmarch): only local test servers are allowed, not " + host + ".";
  };
  struct Case {
    const char* url;
    // The expected refusal outside and inside test-only mode; nullopt means the address may be
    // fetched. The two modes are nearly opposites: loopback is allowed only in the second, the
    // public name only in the first, and other private addresses in neither, with a different text
    // for each mode.
    std::optional<std::string> normal, test_only;
  };
  const Case cases[] = {
      {"https://pictures.example/a.png", std::nullopt, test_only_refusal("pictures.example")},
      {"ftp://pictures.example/a.png", not_address, not_address},
      {"file:///etc/passwd", not_address, not_address},
      {"data:image/png;base64,AAAA", not_address, not_address},
      {"http://127.0.0.1/a.png", local, std::nullopt},
      {"http://[::1]/a.png", local, std::nullopt},
      {"http://127.1/a.png", local, std::nullopt},       // the WHATWG parser reads 127.0.0.1
      {"http://0x7f000001/a.png", local, std::nullopt},  // likewise
      {"http://[::ffff:127.0.0.1]/a.png", local, std::nullopt},
      {"http://10.0.0.1/a.png", local, test_only_refusal("10.0.0.1")},
      {"http://192.168.1.10/a.png", local, test_only_refusal("192.168.1.10")},
      {"http://169.254.1.1/a.png", local, test_only_refusal("169.254.1.1")},
  };
  for (const auto& c : cases) {
    auto url = reader::parse_whatwg_url(c.url);
    // Even the ftp, file and data addresses have to parse, so their refusal is known to come from
    // check_picture_address and not from the parser.
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(check_picture_address(*url, false, false), c.normal) << c.url;
    EXPECT_EQ(check_picture_address(*url, true, false), c.test_only) << c.url;
  }
}

// Runs the real fetch code against a fake web server. `token` is the one fetch() uses by default;
// a test may replace it to start with new budgets.
class PictureFetch : public testing::MessageRig {
 protected:
  // Fetches run on a clock that stands still unless a test moves it: the time limit then ends
  // only the fetch a test times, however slowly a loaded machine serves the others.
  runtime::ManualClock still;
  const imap::testing::TestCerts& certs = imap::testing::test_certs();
  std::unique_ptr<FakeWebServer> server;
  std::string token;

  // open() goes first because the lines after it change the core. The server's certificate comes
  // from the test authority, which the web client has to be told of before a TLS connection can
  // succeed.
  void start(bool test_only) {
    open(test_only);
    core->web_client.extra_ca_file = certs.ca;
    core->web_client.clock = &still;
    server = std::make_unique<FakeWebServer>(std::vector<std::string>{"--tls", certs.cert, certs.key});
    token = new_token();
  }
  // Registering returns an address prefix that holds the token after "m="; the 32 characters there
  // are cut out, since fetch() builds its own query.
  std::string new_token() {
    const std::string prefix = register_picture_token(*core, "qm-img://localhost/?u=");
    const auto m = prefix.find("m=");
    return prefix.substr(m + 2, 32);
  }
  std::string https(const std::string& path) { return server->url("https", path); }
  // An absent `with_token` means the fixture's token, while an empty string is sent as an empty
  // token. The address is encoded and the token is not. block_on waits here until the fetch has
  // finished.
  std::expected<FetchedPicture, std::string> fetch(const std::string& address, std::optional<std::string> with_token = {}) {
    const std::string query = "m=" + with_token.value_or(token) + "&u=" + encode(address);
    return runtime::block_on(rt.executor(), fetch_remote_picture(query, core));
  }
  // An unexpected success is reported but gives an empty text instead of ending the test, so the
  // remaining rows of a table still run.
  std::string refusal(const std::string& address) {
    auto got = fetch(address);
    EXPECT_FALSE(got) << address << " loaded";
    return got ? "" : got.error();
  }
};

TEST_F(PictureFetch, AnswersDecideWhatLoads) {
  start(true);
  // The type is sent in mixed case with a parameter; the result must be lower case and bare.
  auto png = fetch(https("/picture?n=100&type=" + encode("image/PNG; charset=x")));
  ASSERT_TRUE(png) << png.error();
  EXPECT_EQ(png->media_type, "image/png");
  EXPECT_EQ(png->bytes, std::string(100, 'x'));

  const std::string not_picture = "That address isn't a picture.";
  struct Case {
    std::string path, refusal;
  };
  // The 304 row shows a 3xx code that isn't followed. The gzip row shows that the limit counts
  // unpacked bytes. The last two rows show that a redirect's target goes through the same address
  // check as the first address, with the refusal naming the target's host.
  const Case cases[] = {
      {"/picture?n=5&type=text/html", not_picture},
      {"/picture?n=5&type=none", not_picture},
      {"/picture?n=5&type=" + encode("image/png\x01"), not_picture},
      {"/picture?n=0&status=304", "The picture's server answered 304 Not Modified."},
      {"/status?code=404", "The picture's server answered 404 Not Found."},
      {"/status?code=599", "The picture's server answered 599 <unknown status code>."},
      {"/gzip?n=20000000", "The picture is too large."},  // a few KB that unpack to 20 MB
      {"/endless", "The picture is too large."},
      {"/redirect?to=" + encode("file:///etc/passwd"), std::string(not_a_picture_address)},
      {"/redirect?to=" + encode("http://10.0.0.1/a.png"),
       "Test-only mode (an AI agent is running Quillmarch): only local test servers are allowed, not 10.0.0.1."},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(https(c.path)), c.refusal) << c.path;
  // A relative address isn't one.
  EXPECT_EQ(refusal("/picture?n=5"), not_a_picture_address);
}

// 10 * 1024 * 1024 is 10,485,760. The pair of sizes pins the comparison: a total equal to the
// limit passes and one byte above it fails.
TEST_F(PictureFetch, TenMebibytesLoadOneByteMoreDoesNot) {
  start(true);
  auto at_limit = fetch(https("/picture?n=10485760"));
  ASSERT_TRUE(at_limit) << at_limit.error();
  EXPECT_EQ(at_limit->bytes.size(), 10'485'760u);
  EXPECT_EQ(refusal(https("/picture?n=10485761")), "The picture is too large.");
}

TEST_F(PictureFetch, FourRedirectsAreFollowedAFifthIsTheAnswer) {
  start(true);
  // Built from the inside out: the picture's address is wrapped once per redirect, and the last
  // wrap is the first address fetched. Each round encodes the whole earlier address again, so that
  // it stays a single "to" value.
  auto chain = [&](int redirects) {
    std::string address = https("/picture?n=7");
    for (int i = 0; i < redirects; ++i) address = https("/redirect?to=" + encode(address));
    return address;
  };
  // Four redirects make five requests, and the fifth brings the picture. With five redirects the
  // fifth request is answered by another 302, which isn't followed and so becomes the refusal.
  auto four = fetch(chain(4));
  ASSERT_TRUE(four) << four.error();
  EXPECT_EQ(four->bytes.size(), 7u);
  EXPECT_EQ(refusal(chain(5)), "The picture's server answered 302 Found.");
  // A relative Location resolves against the address that gave it.
  EXPECT_TRUE(fetch(https("/redirect?to=" + encode("/picture?n=3"))));
}

TEST_F(PictureFetch, TokensAndBudgets) {
  start(true);
  // An empty token, one that was never registered, a query without a token and a missing core give
  // the same text. None of these four charges the fixture's token, so the loop below still finds
  // its 150 pictures unused.
  EXPECT_EQ(fetch(https("/picture?n=1"), "").error(), not_a_picture_address);
  EXPECT_EQ(fetch(https("/picture?n=1"), std::string(32, 'a')).error(), not_a_picture_address);
  EXPECT_EQ(runtime::block_on(rt.executor(), fetch_remote_picture("u=" + encode(https("/picture?n=1")), core)).error(),
            not_a_picture_address);
  EXPECT_EQ(runtime::block_on(rt.executor(), fetch_remote_picture("m=" + token, nullptr)).error(), not_a_picture_address);

  // 150 pictures per token, failed ones counted too: the 151st is refused before any fetch.
  for (int i = 0; i < 150; ++i) ASSERT_EQ(refusal("ftp://x/" + std::to_string(i)), not_a_picture_address) << i;
  EXPECT_EQ(refusal(https("/picture?n=1")), "This message has too many pictures to load.");

  // Bytes per token (40 MiB in the program; smaller here): exactly the budget loads, the chunk
  // that would pass it fails its picture.
  EXPECT_EQ(core->picture_fetcher->byte_budget, 41'943'040u);
  // The budget is handed over at each count, so a change takes effect at once. The old token has
  // no pictures left, hence a new one. 1000 + 2000 reaches 3000 exactly and is allowed; one byte
  // more would make 3001.
  core->picture_fetcher->byte_budget = 3000;
  token = new_token();
  ASSERT_TRUE(fetch(https("/picture?n=1000")));
  ASSERT_TRUE(fetch(https("/picture?n=2000")));
  EXPECT_EQ(refusal(https("/picture?n=1")), "This message's pictures are too large to load.");
  // A fresh rendering gets fresh budgets.
  token = new_token();
  EXPECT_TRUE(fetch(https("/picture?n=1")));
}

// What the scheme answers with a bare 404 stays with the shown message: how many pictures failed
// and why, each reason once, for "images.failures" to tell.
TEST_F(PictureFetch, FailuresAreKeptWithTheShownMessage) {
  start(true);
  // The third argument ties the token to a message, which is how failures noted under a token can
  // be asked for by message.
  const std::string shown = register_picture_token(*core, "qm-img://localhost/?u=", "A1/INBOX#7");
  token = shown.substr(shown.find("m=") + 2, 32);
  ASSERT_TRUE(fetch(https("/picture?n=3")));
  // Three failures with two different texts: the repeated 404 raises the count but adds no second
  // reason. The picture that loaded before them counts for nothing.
  EXPECT_EQ(refusal(https("/status?code=404")), "The picture's server answered 404 Not Found.");
  EXPECT_EQ(refusal(https("/picture?n=5&type=text/html")), "That address isn't a picture.");
  EXPECT_EQ(refusal(https("/status?code=404")), "The picture's server answered 404 Not Found.");
  // Another message's pictures and a token nobody was given leave these alone.
  const std::string other = register_picture_token(*core, "qm-img://localhost/?u=", "A1/INBOX#8");
  EXPECT_FALSE(fetch(https("/status?code=500"), other.substr(other.find("m=") + 2, 32)));
  // This token was never registered, so its failure must not turn up under a message.
  EXPECT_FALSE(fetch(https("/status?code=500"), std::string(32, 'b')));

  const PictureFailures kept = core->pictures.failures_of_message("A1/INBOX#7");
  EXPECT_EQ(kept.failed, 3u);
  EXPECT_EQ(kept.reasons, (std::vector<std::string>{"The picture's server answered 404 Not Found.", "That address isn't a picture."}));
  // Each message has its own count, and one that was never registered reads as zero.
  EXPECT_EQ(core->pictures.failures_of_message("A1/INBOX#8").failed, 1u);
  EXPECT_EQ(core->pictures.failures_of_message("A1/INBOX#9").failed, 0u);
  // The command as the window asks it.
  const auto view = run("images.failures", R"({"id":"A1/INBOX#7"})");
  ASSERT_TRUE(view) << view.error().message;
  EXPECT_EQ(*view,
            R"({"failed":3,"reasons":["The picture's server answered 404 Not Found.","That address isn't a picture."]})");
  // The message shown again with its pictures starts afresh.
  register_picture_token(*core, "qm-img://localhost/?u=", "A1/INBOX#7");
  // Registering the same message again clears what was kept for it.
  EXPECT_EQ(core->pictures.failures_of_message("A1/INBOX#7").failed, 0u);
}

TEST_F(PictureFetch, TheTimeLimitCoversTheWholeRequest) {
  start(true);
  // A clock of this test's own, set before the fetch begins, because the client settings are
  // copied when a fetch starts.
  runtime::ManualClock clock;
  core->web_client.clock = &clock;
  // Started in the background with a future: the test has to move the clock while the fetch is
  // waiting, which block_on wouldn't allow.
  auto pending = asio::co_spawn(rt.executor(),
                                fetch_remote_picture("m=" + token + "&u=" + encode(https("/stall")), core), asio::use_future);
  // The clock may move only once the fetch has a timer waiting on it. Moved earlier, the deadline
  // would be counted from the later time and the sums below would be off.
  ASSERT_TRUE(clock.wait_for_pending(1));
  clock.advance(std::chrono::seconds(19));
  // At 19 seconds the limit of 20 hasn't passed, so the fetch must still be waiting; the 50
  // milliseconds are real time. Two more make 21, past the limit.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clock.advance(std::chrono::seconds(2));
  EXPECT_EQ(pending.get().error(), "The server didn't answer in time.");
}

TEST_F(PictureFetch, TheResolverDropsAddressesThatMayNotBeReached) {
  start(true);
  // In test-only mode only this computer may be reached: the other address is dropped.
  std::vector<std::string> asked;
  // Stands in for the system lookup and notes the names it is asked for. The address that may not
  // be reached comes first, so taking the first answer unfiltered would not load the picture.
  core->picture_fetcher->resolve = [&](std::string host)
      -> asio::awaitable<std::expected<std::vector<asio::ip::address>, std::string>> {
    asked.push_back(host);
    co_return std::vector<asio::ip::address>{asio::ip::make_address("10.0.0.1"), asio::ip::make_address("127.0.0.1")};
  };
  const std::string port = std::to_string(server->port());
  auto mixed = fetch("https://localhost:" + port + "/picture?n=4");
  ASSERT_TRUE(mixed) << mixed.error();
  // One lookup for the whole fetch, with the bare host name and no port.
  EXPECT_EQ(asked, (std::vector<std::string>{"localhost"}));
  core->picture_fetcher->resolve = [](std::string) -> asio::awaitable<std::expected<std::vector<asio::ip::address>, std::string>> {
    co_return std::vector<asio::ip::address>{asio::ip::make_address("10.0.0.1")};
  };
  // "localhost" itself passes the address check, so this refusal comes from the filter, which has
  // no address left to offer.
  EXPECT_EQ(refusal("https://localhost:" + port + "/picture?n=4"), local_picture_text);
}

// Outside test-only mode nothing on this computer or the local network is reached: a listener
// on loopback sees no connection, whether the address is written out or a name leads there.
TEST_F(PictureFetch, OutsideTestOnlyModeNoTrafficReachesLocalAddresses) {
  // open() is used without start(): no picture is meant to load, so there is no server and no
  // certificate to set up.
  open(false);
  token = new_token();
  // Port 0 lets the system choose a free port. Nothing accepts during the fetches, so a connection
  // would stay queued on the listener until it is looked for at the end.
  asio::ip::tcp::acceptor listener(rt.executor(), {asio::ip::make_address("127.0.0.1"), 0});
  const std::string port = std::to_string(listener.local_endpoint().port());
  core->picture_fetcher->resolve = [](std::string host)
      -> asio::awaitable<std::expected<std::vector<asio::ip::address>, std::string>> {
    // Both addresses are local, so none survives the filter. Another name gets a different error
    // text, which would not match the expected refusal.
    if (host == "private.example")
      co_return std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.1"), asio::ip::make_address("192.168.1.10")};
    co_return std::unexpected(std::string("no such host"));
  };
  for (const std::string& address :
       {"http://127.0.0.1:" + port + "/a.png", "http://127.1:" + port + "/a.png", "http://0x7f000001:" + port + "/a.png",
        "http://[::ffff:127.0.0.1]:" + port + "/a.png", "http://private.example:" + port + "/a.png"})
    EXPECT_EQ(refusal(address), local_picture_text) << address;
  // Makes accept return at once. would_block then means that the queue is empty, so no connection
  // was made.
  listener.non_blocking(true);
  error_code ec;
  asio::ip::tcp::socket peer(rt.executor());
  listener.accept(peer, ec);
  EXPECT_EQ(ec, asio::error::would_block) << "a connection reached the listener";
}

}  // namespace
}  // namespace qm::api
