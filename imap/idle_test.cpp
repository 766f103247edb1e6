// The folder watcher against the scripted server, on a clock the test drives.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <future>

#include "imap/client_test_support.hpp"
#include "imap/idle.hpp"

namespace qm::imap {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// The clock outlives the runtime, so that no timer is left with a clock that is gone.
struct IdleRig {
  runtime::ManualClock manual;
  ClientRig rig;
  IdleRig() { rig.chosen_clock = &manual; }
};

std::string shown(const std::optional<WatchReport>& r) {
  if (!r) return "closed";
  if (const auto* e = std::get_if<ImapError>(&r->event)) return "error: " + imap_error_display(*e);
  static const char* names[] = {"new mail", "removed", "flags changed"};
  return std::string(names[static_cast<int>(std::get<FolderChange>(r->event))]) + (r->possible_echo ? " (echo?)" : "");
}

// The next report; while none has come, `step` of time passes on `clock` again and again (none
// when zero). A write keeps the same 30-second limit as the wait for the answer that follows it,
// so a test can't tell from the clock alone when that wait has begun; where any further time can
// only end the watch the same way, the test lets time pass until the report comes.
std::optional<WatchReport> receive_letting_time_pass(asio::any_io_executor ex, WatchReceiver& rx,
                                                     runtime::ManualClock& clock, runtime::Duration step) {
  auto report = asio::co_spawn(ex, rx.receive(), asio::use_future);
  while (report.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
    if (step != runtime::Duration{}) clock.advance(step);
  return report.get();
}

Script watching(std::vector<std::string> caps = {"IMAP4rev1", "IDLE"}) {
  return signed_in(std::move(caps)) + Script{expect("a4 SELECT \"INBOX\""), send("a4 OK [UIDNEXT 1]"), expect("a5 IDLE")};
}

TEST(Watcher, ReportsChangesKeepsAliveRenewsAndLeavesWhenNobodyListens) {
  IdleRig t;
  auto keep_alive = std::make_shared<runtime::Event>();
  auto changes = std::make_shared<runtime::Event>();
  FakeImapServer server(t.rig.rt.executor(),
                        {watching() + Script{send("+ idling"), send("* 3 EXISTS"), wait_for(keep_alive),
                                             send("* OK still here"), wait_for(changes), send("* 2 EXPUNGE"),
                                             send("* 4 EXISTS"), send("* 4 RECENT"), send("* FLAGS (\\Seen \\Draft)"),
                                             send("* 1 FETCH (FLAGS (\\Seen))"), expect("DONE"), send("a5 OK"),
                                             expect("a6 IDLE"), send("+ idling again"), expect("DONE"), send("a6 OK"),
                                             expect("a7 LOGOUT"), send("* BYE"), send("a7 OK")}});
  auto client = t.rig.client(server.port());
  auto rx = t.rig.run(client->watch_folder("INBOX"));
  ASSERT_TRUE(rx.has_value()) << imap_error_display(rx.error());
  auto next = [&] { return shown(t.rig.run(rx->receive())); };
  EXPECT_EQ(next(), "new mail");
  const auto start = t.manual.now();
  ASSERT_TRUE(t.manual.wait_for_deadline(start + 285s));
  // A keep-alive 200 seconds in starts the silence limit again, and is no change.
  t.manual.advance(200s);
  keep_alive->set();
  ASSERT_TRUE(t.manual.wait_for_deadline(start + 200s + 285s));
  changes->set();
  EXPECT_EQ(next(), "removed (echo?)");
  EXPECT_EQ(next(), "new mail");
  EXPECT_EQ(next(), "flags changed (echo?)");  // RECENT and FLAGS gave nothing
  ASSERT_TRUE(t.manual.wait_for_deadline(start + 200s + 285s));
  // 285 seconds of silence: DONE and a new IDLE on the same connection.
  t.manual.advance(285s);
  ASSERT_TRUE(runtime::testing::eventually([&] {
    const auto labels = log_labels(*client);
    return std::count(labels.begin(), labels.end(), "IDLE") == 2;
  }));
  auto labels = log_labels(*client);
  labels.erase(labels.begin(), labels.begin() + 4);
  EXPECT_EQ(labels, (std::vector<std::string>{"IDLE", "DONE", "IDLE"}));
  // Nobody listens any more: DONE and LOGOUT (neither logged), then the watcher ends.
  { auto gone = std::move(*rx); }
  ASSERT_TRUE(runtime::testing::eventually([&] {
    const auto lines = server.received();
    return !lines.empty() && lines[0].back() == "a7 LOGOUT";
  }));
  EXPECT_EQ(log_labels(*client).size(), 7u);
  ASSERT_TRUE(runtime::testing::eventually([&] { return server.finished() == 1; }));  // the watcher ended
  EXPECT_EQ(server.problems(), std::vector<std::string>{});
}

TEST(Watcher, FailuresEndWithOneErrorAndTheChannelCloses) {
  struct Case {
    const char* name;
    Script conversation;  // after "a5 IDLE"
    runtime::Duration advance;  // time the test lets pass once the watcher waits
    runtime::Duration step;     // then, while no report has come, time let pass again and again
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"IDLE refused", {send("a5 BAD not now")}, {}, {}, {"error: The mail server stopped watching for new mail.", "closed"}},
      {"no go-ahead within the time limit", {stall()}, 30s, 30s,
       {"error: The mail server stopped watching for new mail.", "closed"}},
      {"the connection closes while idling", {send("+ idling"), send("* 1 EXISTS"), close()}, {}, {},
       {"new mail", "error: Lost the connection to the mail server.", "closed"}},
      {"DONE answered with a drop", {send("+ idling"), expect("DONE"), close()}, 285s, 30s,
       {"error: Lost the connection to the mail server.", "closed"}},
      {"DONE not answered in time", {send("+ idling"), expect("DONE"), stall()}, 285s, 30s,
       {"error: Lost the connection to the mail server.", "closed"}},
  };
  for (const auto& c : cases) {
    IdleRig t;
    FakeImapServer server(t.rig.rt.executor(), {watching() + c.conversation});
    auto client = t.rig.client(server.port());
    auto rx = t.rig.run(client->watch_folder("INBOX"));
    ASSERT_TRUE(rx.has_value()) << c.name;
    const auto start = t.manual.now();
    if (c.advance != runtime::Duration{}) {
      ASSERT_TRUE(t.manual.wait_for_deadline(start + c.advance)) << c.name;
      t.manual.advance(c.advance);
    }
    std::vector<std::string> got;
    while (got.empty() || got.back() != "closed")
      got.push_back(shown(receive_letting_time_pass(t.rig.rt.executor(), *rx, t.manual, c.step)));
    EXPECT_EQ(got, c.expected) << c.name;
    EXPECT_EQ(server.problems(), std::vector<std::string>{}) << c.name;
  }
}

TEST(Watcher, ServerWithoutIdleKeepsTheConnection) {
  IdleRig t;
  FakeImapServer server(t.rig.rt.executor(), {signed_in({"IMAP4rev1"}) + Script{expect("a4 SELECT \"INBOX\""),
                                                                                 send("a4 OK [UIDNEXT 1]"), expect("a5 SELECT \"Sent\""),
                                                                                 send("a5 OK [UIDNEXT 1]")}});
  auto client = t.rig.client(server.port());
  auto rx = t.rig.run(client->watch_folder("INBOX"));
  ASSERT_FALSE(rx.has_value());
  EXPECT_EQ(imap_error_display(rx.error()), "This mail server can't announce new mail as it arrives.");
  EXPECT_TRUE(t.rig.run(client->select_folder("Sent")).has_value());
  EXPECT_EQ(server.connections(), 1u);
  EXPECT_EQ(server.problems(), std::vector<std::string>{});
}

// A second watcher replaces the first (whose connection is dropped, without a last message);
// the client's own next operation connects anew.
TEST(Watcher, StartingAgainReplacesTheRunningWatcher) {
  IdleRig t;
  FakeImapServer server(t.rig.rt.executor(),
                        {watching() + Script{send("+ idling"), stall()},
                         watching() + Script{send("+ idling"), send("* 9 EXISTS"), stall()},
                         signed_in({"IMAP4rev1", "IDLE"}) + Script{expect("a4 SELECT \"Sent\""), send("a4 OK [UIDNEXT 1]"),
                                                                   expect("a5 LOGOUT"), send("a5 OK")}});
  auto client = t.rig.client(server.port());
  auto first = t.rig.run(client->watch_folder("INBOX"));
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(runtime::testing::eventually([&] { return server.received()[0].size() == 5; }));  // its IDLE went out
  auto second = t.rig.run(client->watch_folder("INBOX"));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(shown(t.rig.run(first->receive())), "closed");
  EXPECT_EQ(shown(t.rig.run(second->receive())), "new mail");
  EXPECT_TRUE(t.rig.run(client->select_folder("Sent")).has_value());
  auto labels = log_labels(*client);
  EXPECT_EQ(std::count(labels.begin(), labels.end(), "reconnecting"), 2);
  t.rig.run(client->logout());  // stops the second watcher
  EXPECT_EQ(shown(t.rig.run(second->receive())), "closed");
  EXPECT_EQ(server.problems(), std::vector<std::string>{});
}

// Fills the socket's send buffer (the peer reads nothing), so that the next write waits.
void fill_send_buffer(int fd) {
  const std::string junk(4096, 'x');
  while (::send(fd, junk.data(), junk.size(), MSG_DONTWAIT) > 0) {
  }
}

// A server that stops reading: the watcher's writes (IDLE, and DONE when it renews) end after the
// time limit, although it waits for the server's answers without one.
TEST(Watcher, AServerThatStopsReadingEndsTheWatcherWithinTheTimeLimit) {
  struct Case {
    const char* name;
    bool stop_before_idle;  // else once IDLE is under way
    std::string expected;
  };
  const Case cases[] = {
      {"stops reading before IDLE", true, "error: The mail server stopped watching for new mail."},
      {"stops reading during IDLE", false, "error: Lost the connection to the mail server."},
  };
  for (const auto& c : cases) {
    runtime::ManualClock clock;
    runtime::Runtime rt(2);
    asio::ip::tcp::acceptor acceptor(rt.executor(), {asio::ip::make_address("127.0.0.1"), 0});
    TcpSocket client(rt.executor()), server(rt.executor());
    client.open(asio::ip::tcp::v4());
    client.set_option(asio::socket_base::send_buffer_size(4096));
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
    const int client_fd = client.native_handle();
    auto wire = std::make_shared<ProtocolSession>(std::make_unique<MailStream>(std::move(client), clock, 30s));
    auto [tx, rx] = runtime::make_channel<WatchReport>(64);
    auto log = std::make_shared<ProtocolLog>(clock);
    if (c.stop_before_idle) fill_send_buffer(client_fd);
    auto task = runtime::spawn(rt.executor(), [&, tx = std::move(tx)]() mutable {
      return idle_watch_task(wire, 30s, std::move(tx), log, clock);
    });
    if (!c.stop_before_idle) {
      std::string line;
      asio::read_until(server, asio::dynamic_buffer(line), "\r\n");
      EXPECT_EQ(line, "a1 IDLE\r\n") << c.name;
      asio::write(server, asio::buffer(std::string_view("+ idling\r\n")));
      ASSERT_TRUE(clock.wait_for_deadline(clock.now() + 285s)) << c.name;
      fill_send_buffer(client_fd);
      clock.advance(285s);  // silence: the watcher renews, and its DONE finds no room
    }
    ASSERT_TRUE(clock.wait_for_deadline(clock.now() + 30s)) << c.name << ": the write has no time limit";
    EXPECT_EQ(shown(receive_letting_time_pass(rt.executor(), rx, clock, 30s)), c.expected) << c.name;
    EXPECT_EQ(shown(runtime::block_on(rt.executor(), rx.receive())), "closed") << c.name;
    EXPECT_TRUE(task.wait_finished(10s)) << c.name;
  }
}

}  // namespace
}  // namespace qm::imap
