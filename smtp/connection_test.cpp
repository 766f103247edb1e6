/*
 * Checks reply parsing on strings in memory, then the connection over loopback sockets. One table
 * of replies feeds both the whole-buffer parser and the resumable reader, which holds the two to
 * the same codes, lines and byte counts. The socket tests share a rig of a manual clock, a
 * two-thread runtime and one strand on which the connection's steps run. Where a limit must
 * expire, the test starts the step as a future and advances the clock while the step is pending;
 * elsewhere it blocks until the step is done.
 */
#include "smtp/connection.hpp"

#include <gtest/gtest.h>

#include <future>

#include "imap/test_certs.hpp"
#include "runtime/runtime.hpp"
#include "runtime/test_support.hpp"
#include "smtp/fake_smtp_server.hpp"

namespace qm::smtp {
namespace {

using namespace qm::smtp::testing;

struct ReplyCase {
  const char* name;
  std::string wire;
  std::uint16_t code;
  std::vector<std::string> lines;
  // Bytes of `wire` used by the first reply, line endings included: "250 OK\r\n" is 6 + 2 = 8. It
  // is less than the size of `wire` when a second reply follows.
  std::size_t consumed;
};

const std::vector<ReplyCase>& reply_cases() {
  static const std::vector<ReplyCase> cases{
      {"one line", "250 OK\r\n", 250, {"OK"}, 8},
      {"multi-line, code of the last line", "250-mail.test\r\n251-SIZE 10\r\n250 AUTH PLAIN\r\n", 250,
       {"mail.test", "SIZE 10", "AUTH PLAIN"}, 44},
      {"bare LF line ends", "250-a\n250 b\n", 250, {"a", "b"}, 12},
      {"three digits alone", "220\r\n", 220, {""}, 5},
      {"last line without a code", "250-a\r\nhello\r\n", 0, {"a", "o"}, 14},
      {"short last line", "25\r\n", 0, {""}, 4},
      {"plus sign parses as a number", "+25 odd\r\n", 25, {"odd"}, 9},
      {"second reply stays", "250 first\r\n354 second\r\n", 250, {"first"}, 11},
      {"blank after code ends even after other codes", "451-x\r\n250 y\r\n", 250, {"x", "y"}, 14},
      {"invalid UTF-8 is replaced", "550 \xff\r\n", 550, {"\xEF\xBF\xBD"}, 7},
  };
  return cases;
}

TEST(SmtpReplyParser, TableOfReplies) {
  for (const auto& c : reply_cases()) {
    auto parsed = parse_smtp_reply(c.wire);
    ASSERT_TRUE(parsed) << c.name;
    EXPECT_EQ(parsed->reply.code, c.code) << c.name;
    EXPECT_EQ(parsed->reply.lines, c.lines) << c.name;
    EXPECT_EQ(parsed->consumed, c.consumed) << c.name;
  }
}

TEST(SmtpReplyParser, IncompleteUntilTheLastLineFeed) {
  EXPECT_FALSE(parse_smtp_reply(""));
  EXPECT_FALSE(parse_smtp_reply("250 OK"));
  EXPECT_FALSE(parse_smtp_reply("250-first\r\n250 sec"));
}

// Fed in two pieces split at every byte, each reply reads the same as when fed whole.
TEST(SmtpReplyReader, SameResultAtEverySplit) {
  for (const auto& c : reply_cases()) {
    // The cut runs from 1 to size - 1, so both pieces hold at least one byte, and it also falls
    // between CR and LF and inside the code.
    for (std::size_t cut = 1; cut < c.wire.size(); ++cut) {
      SmtpReplyReader reader;
      auto first = reader.feed(std::string_view(c.wire).substr(0, cut));
      std::size_t consumed = first.consumed;
      // With "250 first\r\n354 second\r\n", a cut at 11 or later completes the reply in the first
      // piece. Feeding the rest would then start on the next reply, so the second feed happens
      // only on need_more, and the total stays 11 either way.
      if (first.status == SmtpReplyReader::Status::need_more) {
        ASSERT_EQ(first.consumed, cut) << c.name << " cut " << cut;
        auto second = reader.feed(std::string_view(c.wire).substr(cut));
        ASSERT_EQ(second.status, SmtpReplyReader::Status::ready) << c.name << " cut " << cut;
        consumed += second.consumed;
      }
      EXPECT_EQ(consumed, c.consumed) << c.name << " cut " << cut;
      const auto reply = reader.take();
      EXPECT_EQ(reply.code, c.code) << c.name << " cut " << cut;
      EXPECT_EQ(reply.lines, c.lines) << c.name << " cut " << cut;
    }
  }
}

TEST(SmtpReplyReader, BoundsLinesAndReplies) {
  SmtpReplyReader lines({.max_line = 16, .max_reply = 1024});
  // The bound is inclusive: 16 bytes without a line feed still pass, and the 17th ends the reader.
  EXPECT_EQ(lines.feed(std::string(16, 'x')).status, SmtpReplyReader::Status::need_more);
  EXPECT_EQ(lines.feed("y").status, SmtpReplyReader::Status::line_too_long);

  SmtpReplyReader whole({.max_line = 64, .max_reply = 40});
  // Each line is 16 bytes on the wire, so two make 32 and fit in 40. The third makes 48 and fails
  // even though it would have finished the reply; the line bound of 64 stays out of play.
  EXPECT_EQ(whole.feed("250-0123456789\r\n250-0123456789\r\n").status, SmtpReplyReader::Status::need_more);
  EXPECT_EQ(whole.feed("250 0123456789\r\n").status, SmtpReplyReader::Status::reply_too_long);
}

TEST(SmtpAddressBrackets, LiteralsAndBlanks) {
  EXPECT_EQ(strip_address_brackets("  [192.0.2.1] "), "192.0.2.1");
  EXPECT_EQ(strip_address_brackets("[::1]"), "::1");
  EXPECT_EQ(strip_address_brackets(" mail.test\t"), "mail.test");
  // Brackets come off only as a pair.
  EXPECT_EQ(strip_address_brackets("[half"), "[half");
  EXPECT_EQ(reply_text({550, {"5.1.1 No such user here"}}), "550 5.1.1 No such user here");
}

// ---- over a socket ----

struct Rig {
  runtime::ManualClock clock;  // outlives the runtime, whose threads may still cancel its timers
  runtime::Runtime rt{2};
  // Built from `rt`, so it must be declared after it. The runtime has two threads, and the strand
  // keeps a step's I/O and its timer from running on both at once.
  asio::strand<asio::any_io_executor> strand = asio::make_strand(rt.executor());

  SmtpTransport transport(ReplyLimits limits = {}) {
    SmtpTransport t;
    t.clock = &clock;
    t.limits = limits;
    return t;
  }
  std::unique_ptr<SmtpConnection> connect(std::uint16_t port, ReplyLimits limits = {}) {
    auto c = runtime::block_on(strand, SmtpConnection::connect(strand, "127.0.0.1", port, false,
                                                                      std::nullopt, transport(limits)));
    // A fatal gtest assertion returns without a value and can't be used in a function that returns
    // one, so a failed connect throws instead.
    if (!c) throw std::runtime_error("connect failed");
    return std::move(*c);
  }
  std::expected<SmtpReply, SmtpError> read(SmtpConnection& c, std::optional<std::uint16_t> expected = {},
                                           Deadline deadline = std::nullopt) {
    return runtime::block_on(strand, c.read_reply(deadline, "greeting timeout", expected));
  }
};

TEST(SmtpConnection, RepliesArriveSplitAndCoalesced) {
  Rig rig;
  FakeSmtpServer server(rig.rt.executor(),
                        {{send_raw("250-first line\r\n"), send_raw("250 sec"), send_raw("ond\r\n220 ready\n251 x\r\n"),
                          stall()}});
  auto c = rig.connect(server.port());
  auto one = rig.read(*c);
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, (SmtpReply{250, {"first line", "second"}}));
  // The second (ending in a bare LF) and third replies came in one read: they stay buffered
  // for the next reads.
  EXPECT_TRUE(c->has_buffered_bytes());
  auto two = rig.read(*c, 220);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->code, 220);
  // The server answers 251 here, so expecting 250 also shows that a mismatch hands back the whole
  // reply rather than a text.
  auto three = rig.read(*c, 250);
  ASSERT_FALSE(three);
  EXPECT_EQ(three.error(), (SmtpError{SmtpError::Reply{{251, {"x"}}}}));
}

TEST(SmtpConnection, ClosedMidReply) {
  Rig rig;
  FakeSmtpServer server(rig.rt.executor(), {{send_raw("250-half\r\n250 mo"), close()}});
  auto c = rig.connect(server.port());
  auto r = rig.read(*c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SmtpError::text("The server closed the connection."));
}

// A server that streams without ever sending a line feed is cut off at the line bound with a
// clear text, instead of filling memory.
TEST(SmtpConnection, EndlessReplyIsCutOff) {
  Rig rig;
  // The ninth block brings the line to 9,000 bytes, past 8,192. The read has no deadline, so only
  // the size bound can end it.
  FakeSmtpServer lines(rig.rt.executor(), {{stream_forever(std::string(1000, 'x'))}});
  auto c = rig.connect(lines.port(), {.max_line = 8 * 1024, .max_reply = 64 * 1024});
  auto r = rig.read(*c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SmtpError::text(std::string(kReplyLineTooLong)));

  // These lines are short and each announces another, so the line bound is never met and the total
  // of 65,536 has to stop the reading.
  FakeSmtpServer many(rig.rt.executor(), {{stream_forever("250-more\r\n")}});
  auto d = rig.connect(many.port(), {.max_line = 8 * 1024, .max_reply = 64 * 1024});
  auto m = rig.read(*d);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), SmtpError::text(std::string(kReplyTooLong)));
}

TEST(SmtpConnection, DeadlineGivesTheCallersText) {
  Rig rig;
  FakeSmtpServer server(rig.rt.executor(), {{send_raw("220 par"), stall()}});
  auto c = rig.connect(server.port());
  const auto deadline = rig.clock.now() + std::chrono::seconds(30);
  // Spawned as a future because this thread must stay free to move the clock while the read waits
  // for the rest of "220 par".
  auto pending = asio::co_spawn(rig.strand, c->read_reply(deadline, "greeting timeout", 220), asio::use_future);
  ASSERT_TRUE(rig.clock.wait_for_deadline(deadline));
  rig.clock.advance(std::chrono::seconds(30));
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), SmtpError::text("greeting timeout"));
}

TEST(SmtpConnection, ConnectFailuresAreTexts) {
  Rig rig;
  // A port nothing listens on: the system's own text.
  std::uint16_t closed_port;
  {
    // Port 0 lets the system pick a free port. The acceptor closes at the end of the block, which
    // leaves a number nobody listens on.
    asio::ip::tcp::acceptor a(rig.rt.executor(), {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = a.local_endpoint().port();
  }
  auto refused = runtime::block_on(rig.strand, SmtpConnection::connect(rig.strand, "127.0.0.1", closed_port,
                                                                              false, std::nullopt, rig.transport()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), SmtpError::text("Connection refused"));

}

// A write that stops part-way (here the message, on a server that takes no more of it) leaves
// the connection in the middle of it: nothing more is written, QUIT included; the server sees
// the connection end, never a QUIT line inside the message.
TEST(SmtpConnection, AStoppedWriteIsNeverFollowedByAnother) {
  Rig rig;
  asio::ip::tcp::acceptor acceptor(rig.rt.executor(), {asio::ip::make_address("127.0.0.1"), 0});
  // The connect completes from the listen queue before accept is called, so one thread can do both
  // in turn.
  auto c = runtime::block_on(rig.strand, SmtpConnection::connect(rig.strand, "127.0.0.1",
                                                                 acceptor.local_endpoint().port(), false,
                                                                 std::nullopt, rig.transport()));
  ASSERT_TRUE(c);
  asio::ip::tcp::socket server(rig.rt.executor());
  acceptor.accept(server);
  // Far more than the socket buffers hold.
  const std::string data(64 << 20, 'x');
  auto write = asio::co_spawn(rig.strand, (*c)->write_with_limit(data, std::chrono::seconds(30), "data timeout"),
                              asio::use_future);
  // The clock is advanced again on every poll because the first advance may come before the write
  // has set its timer.
  ASSERT_TRUE(runtime::testing::eventually([&] {
    rig.clock.advance(std::chrono::seconds(30));
    return write.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }));
  EXPECT_EQ(write.get(), std::unexpected(SmtpError::text("data timeout")));

  // The server reads again, so whatever is written from here on reaches it.
  std::string received;
  // The reads block, so they get a thread of their own; it ends when the connection closes and
  // `ec` is set.
  auto drain = std::async(std::launch::async, [&] {
    char buf[65536];
    error_code ec;
    while (!ec) received.append(buf, server.read_some(asio::buffer(buf), ec));
  });
  auto again = runtime::block_on(rig.strand, (*c)->write_with_limit("RSET\r\n", std::chrono::seconds(30), "t"));
  EXPECT_EQ(again, std::unexpected(SmtpError::text(std::string(kWriteStopped))));
  auto done = asio::co_spawn(rig.strand, quit(std::move(*c)), asio::use_future);
  ASSERT_TRUE(runtime::testing::eventually([&] {
    if (done.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return true;
    rig.clock.advance(std::chrono::seconds(2));
    return false;
  }));
  done.get();
  drain.get();
  // Fewer bytes than were offered proves that the write really stopped part-way; without that, the
  // check for foreign bytes would prove little.
  EXPECT_LT(received.size(), data.size());
  EXPECT_EQ(received.find_first_not_of('x'), std::string::npos);
}

// QUIT never waits long on a server that stops answering: 2 seconds for the close, on the clock.
TEST(SmtpConnection, QuitIsBoundedOnASilentTlsServer) {
  Rig rig;
  const auto& certs = imap::testing::test_certs();
  auto server_tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  server_tls->use_certificate_chain_file(certs.cert);
  server_tls->use_private_key_file(certs.key, asio::ssl::context::pem);
  FakeSmtpServer server(rig.rt.executor(), {{stall()}}, server_tls, true);
  auto transport = rig.transport();
  // The handshake verifies the server's certificate, so the client has to trust the authority that
  // signed the test one.
  transport.tls = *runtime::make_tls_client_context(certs.ca);
  auto c = runtime::block_on(rig.strand, SmtpConnection::connect(rig.strand, "127.0.0.1", server.port(),
                                                                        true, std::nullopt, transport));
  ASSERT_TRUE(c) << std::get<SmtpError::Text>(c.error().value).text;
  auto done = asio::co_spawn(rig.strand, quit(std::move(*c)), asio::use_future);
  // The write of QUIT goes into the socket at once; the close waits for the peer's answer until
  // its 2 seconds pass. Each pending wait is moved past its limit until quit returns.
  auto finished = [&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
  // QUIT's write and the close have one limit each, so two advances can be needed; the third is
  // slack, and the bound keeps a hanging quit from looping here.
  for (int step = 0; step < 3 && !finished(); ++step) {
    ASSERT_TRUE(runtime::testing::eventually([&] { return rig.clock.pending_timers() > 0 || finished(); }));
    if (!finished()) rig.clock.advance(std::chrono::seconds(2));
  }
  ASSERT_TRUE(runtime::testing::eventually(finished));
  done.get();
  EXPECT_TRUE(runtime::testing::eventually([&] { return server.finished() == 1; }));
}

}  // namespace
}  // namespace qm::smtp
