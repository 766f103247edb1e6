#include "imap/stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/write.hpp>

#include <future>

#include "runtime/runtime.hpp"
#include "runtime/test_support.hpp"

namespace qm::imap {
namespace {

using namespace std::chrono_literals;

struct Pair {
  TcpSocket client;
  TcpSocket server;
};

Pair connected_pair(asio::any_io_executor ex) {
  asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
  TcpSocket client(ex), server(ex);
  client.connect(acceptor.local_endpoint());
  acceptor.accept(server);
  return {std::move(client), std::move(server)};
}

// The limit is one of inactivity: each read may wait up to it, however long the whole exchange.
TEST(MailStream, InactivityLimitPerRead) {
  runtime::ManualClock clock;  // outlives the runtime's threads, which may still cancel its timers
  runtime::Runtime rt(2);
  auto [client, server] = connected_pair(rt.executor());
  MailStream stream(std::move(client), clock, 30s);
  char buf[16];
  for (int round = 0; round < 2; ++round) {
    auto read = asio::co_spawn(rt.executor(), stream.read_some(buf), asio::use_future);
    ASSERT_TRUE(clock.wait_for_pending(1));
    clock.advance(29s);
    asio::write(server, asio::buffer(std::string_view("x")));
    auto got = read.get();
    ASSERT_TRUE(got.has_value()) << "round " << round;
    EXPECT_EQ(*got, 1u);
    // The read's timer went with it.
    ASSERT_TRUE(runtime::testing::eventually([&] { return clock.pending_timers() == 0; })) << "round " << round;
  }
  EXPECT_FALSE(stream.closed());
  auto silent = asio::co_spawn(rt.executor(), stream.read_some(buf), asio::use_future);
  ASSERT_TRUE(clock.wait_for_pending(1));
  clock.advance(30s);
  auto got = silent.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().timeout);
  EXPECT_EQ(got.error().text, "no answer in time");
  EXPECT_TRUE(stream.closed());
}

TEST(MailStream, WithoutALimitASilentPeerIsWaitedFor) {
  runtime::ManualClock clock;  // outlives the runtime's threads, which may still cancel its timers
  runtime::Runtime rt(2);
  auto [client, server] = connected_pair(rt.executor());
  MailStream stream(std::move(client), clock, std::nullopt);
  char buf[16];
  auto read = asio::co_spawn(rt.executor(), stream.read_some(buf), asio::use_future);
  EXPECT_EQ(read.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(clock.pending_timers(), 0u);
  clock.advance(std::chrono::hours(24));
  server.close();  // the end of the stream: 0 bytes, and closed
  auto got = read.get();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 0u);
  EXPECT_TRUE(stream.closed());
}

// A write that stops part-way leaves a command half sent: the stream is closed, and the next
// write fails without sending a byte, however the first one was stopped.
TEST(MailStream, AStoppedWriteClosesTheStream) {
  enum class Stop { time_limit, cancelled };
  for (const Stop stop : {Stop::time_limit, Stop::cancelled}) {
    SCOPED_TRACE(stop == Stop::time_limit ? "time limit" : "cancelled");
    runtime::ManualClock clock;  // outlives the runtime's threads, which may still cancel its timers
    runtime::Runtime rt(2);
    auto [client, server] = connected_pair(rt.executor());
    MailStream stream(std::move(client), clock, 30s);
    // Far more than the socket buffers hold, from a server that reads nothing yet.
    const std::string command(64 << 20, 'x');
    // The signal is emitted on the strand the write runs on, never beside it.
    const auto strand = asio::make_strand(rt.executor());
    asio::cancellation_signal cancel;
    auto write = asio::co_spawn(strand, stream.write_all(command),
                                asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    ASSERT_TRUE(clock.wait_for_pending(1));
    if (stop == Stop::time_limit) {
      // Each piece the kernel takes starts a new wait: move time on until one runs out.
      ASSERT_TRUE(runtime::testing::eventually([&] {
        clock.advance(30s);
        return write.wait_for(0s) == std::future_status::ready;
      }));
    } else {
      asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
    }
    try {
      EXPECT_FALSE(write.get().has_value());
    } catch (const std::exception&) {
      // Cancelled between two pieces: the coroutine ends by throwing, which still closes.
    }
    EXPECT_TRUE(stream.closed());

    auto next = asio::co_spawn(strand, stream.write_all("a2 NOOP\r\n"), asio::use_future);
    // The server reads again, so a write that went ahead would reach it.
    std::string received;
    auto drain = std::async(std::launch::async, [&] {
      char buf[65536];
      error_code ec;
      while (!ec) received.append(buf, server.read_some(asio::buffer(buf), ec));
    });
    auto got = next.get();
    ASSERT_FALSE(got.has_value());
    EXPECT_FALSE(got.error().timeout);
    EXPECT_EQ(got.error().text, "connection lost");
    stream.close();
    drain.get();
    EXPECT_LT(received.size(), command.size());
    EXPECT_EQ(received.find('N'), std::string::npos);
  }
}

TEST(MailStream, PeerClosedIsSeenWithoutWaiting) {
  runtime::Runtime rt(1);
  auto [client, server] = connected_pair(rt.executor());
  MailStream stream(std::move(client), runtime::system_clock(), 30s);
  EXPECT_FALSE(stream.peer_closed_now());
  server.shutdown(TcpSocket::shutdown_send);
  EXPECT_TRUE(runtime::testing::eventually([&] { return stream.peer_closed_now(); }));
  EXPECT_TRUE(stream.closed());
}

}  // namespace
}  // namespace qm::imap
