// The bridge's relay of one call against servers that answer well, badly or not at all. The
// servers run in this process, so the relay's peer check (this user, this executable) passes
// and what is tested is what happens after it.
#include "mcp/shim.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "store/db/test_support.hpp"

namespace qm::mcp {
namespace {

using namespace std::chrono_literals;

// Binds without listening. Closing the descriptor leaves the socket file behind, which is how the
// tests make a stale socket; -1 means the bind failed.
int bound_socket(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A server for one connection: reads the request line, then sends `answer` and closes; or,
// when `silent`, sends nothing and waits until the client goes.
class ScriptedServer {
 public:
  ScriptedServer(const std::filesystem::path& path, std::string answer, bool silent = false)
      : fd_(bound_socket(path)), answer_(std::move(answer)), silent_(silent) {
    ::listen(fd_, 4);
    // Started after listen, so a client can connect as soon as the constructor returns, even
    // before the thread reaches accept.
    thread_ = std::thread([this] { serve(); });
  }
  // The shutdown wakes an accept that no client ever reached; without it the join would wait
  // forever in the cases where the relay refuses before connecting.
  ~ScriptedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  // The request line the server read, newline included.
  std::string heard() {
    // The join makes sure the server has finished with heard_ before it is read. The empty thread
    // put in its place gives the destructor something to join.
    thread_.join();
    thread_ = std::thread([] {});
    return heard_;
  }

 private:
  void serve() {
    const int conn = ::accept(fd_, nullptr, nullptr);
    // The destructor's shutdown ends up here when nobody connected.
    if (conn < 0) return;
    char piece[65536];
    while (heard_.find('\n') == std::string::npos) {
      const ssize_t n = ::read(conn, piece, sizeof piece);
      if (n <= 0) break;
      heard_.append(piece, static_cast<std::size_t>(n));
    }
    if (silent_) {
      // The read returns 0 once the client closes, so the client's giving up is what ends a silent
      // server.
      while (::read(conn, piece, sizeof piece) > 0) {
      }
    } else {
      std::string_view rest = answer_;
      while (!rest.empty()) {
        // A client that stops reading an overlong answer closes early. MSG_NOSIGNAL turns that
        // into an error that ends the loop instead of a SIGPIPE that would kill the test process.
        const ssize_t n = ::send(conn, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
    }
    ::close(conn);
  }

  int fd_;
  std::string answer_;
  bool silent_;
  std::string heard_;
  std::thread thread_;
};

// Runs the relay against a temporary folder and a hand-driven clock, so deadlines pass only when a
// test advances the clock and the user's own socket folder isn't used.
class Relaying : public ::testing::Test {
 protected:
  RelaySettings settings(bool coding_agent, std::optional<std::uint32_t> pid) {
    RelaySettings s;
    s.coding_agent = coding_agent;
    s.test_pid = pid;
    s.folder = folder_.path();
    s.clock = clock_;
    return s;
  }
  ToolOutput relay(RelaySettings s) {
    // The id 7 doesn't appear in the request line, which the tests compare byte for byte.
    Relay call{"search_mail", json{{"query", "lunch"}}, 7, "Claude", true};
    return runtime::block_on(rt_.executor(), relay_tool_call(std::move(call), std::move(s)));
  }
  std::filesystem::path test_socket(std::uint32_t pid) const { return folder_.path() / test_socket_name(pid); }

  runtime::Runtime rt_{2};
  std::shared_ptr<runtime::ManualClock> clock_ = std::make_shared<runtime::ManualClock>();
  store::testing::TempFolder folder_;
  // This process is certainly running, so a socket named after its id counts as a live test copy.
  const std::uint32_t own_ = static_cast<std::uint32_t>(::getpid());
};

TEST_F(Relaying, AnswersThatDontReadGiveTheNoAnswerText) {
  const std::string no_answer(no_answer_text);
  // The longest answer line the bridge reads, and one byte more.
  const std::string head = "{\"text\":\"", tail = "\",\"isError\":false}";
  // The head has 9 bytes and the tail 18, so the text is 27 bytes shorter than the limit and the
  // whole line meets it exactly.
  const std::string longest(max_answer_line - head.size() - tail.size(), 'a');
  ASSERT_EQ((head + longest + tail).size(), max_answer_line);
  struct Case {
    std::string name;
    std::string answer;
    ToolOutput expected;
  };
  const std::vector<Case> cases{
      {"a ToolOutput line", "{\"text\":\"found\",\"isError\":false}\nignored after the newline", {"found", false}},
      {"the server's refusal", "{\"isError\":true,\"text\":\"no\",\"later\":1}\n", {"no", true}},
      {"8,000,000 bytes", head + longest + tail + "\n", {longest, false}},
      {"8,000,001 bytes", head + longest + "a" + tail + "\n", error_output(no_answer)},
      {"garbage", "Quillmarch\n", error_output(no_answer)},
      {"trailing junk", "{\"text\":\"x\",\"isError\":false}x\n", error_output(no_answer)},
      {"no isError", "{\"text\":\"x\"}\n", error_output(no_answer)},
      {"no newline before the end", "{\"text\":\"x\",\"isError\":false}", error_output(no_answer)},
      {"closed unanswered", "", error_output(no_answer)},
  };
  for (const auto& c : cases) {
    // Each server takes a single connection, so each case gets its own.
    ScriptedServer server(test_socket(own_), c.answer);
    EXPECT_EQ(relay(settings(true, own_)), c.expected) << c.name;
    // The request must be the same however the server answers, which shows that the failures come
    // from reading the answer and not from sending the call.
    EXPECT_EQ(server.heard(),
              "{\"wire\":1,\"testOnly\":true,\"client\":\"Claude\",\"tool\":\"search_mail\",\"arguments\":{\"query\":"
              "\"lunch\"}}\n")
        << c.name;
    // The file outlives its server, and binding the next server to an existing path would fail.
    std::filesystem::remove(test_socket(own_));
  }
}

// The server drops a request line longer than it takes, unanswered: the bridge refuses such a
// call itself, counting what it adds when it relays (the wire's members, the client's name).
TEST_F(Relaying, ARequestLongerThanTheServerTakesIsRefused) {
  // A long client name makes sure the limit counts the whole line and not just the arguments.
  const std::string client(2'000, 'c');
  const std::string head = R"({"wire":1,"testOnly":true,"client":")" + client +
                           R"(","tool":"search_mail","arguments":{"query":")",
                    tail = R"("}})";
  // Fills the line to exactly max_request_line bytes without its newline, so one more letter in
  // the query is one byte too many.
  const std::size_t longest = max_request_line - head.size() - tail.size();
  struct Case {
    std::string name;
    std::size_t query;
    ToolOutput expected;
  } cases[] = {
      {"the longest line the server takes", longest, {"served", false}},
      {"one byte more", longest + 1, error_output(std::string(request_too_long_text))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(test_socket(own_), "{\"text\":\"served\",\"isError\":false}\n");
    Relay call{"search_mail", json{{"query", std::string(c.query, 'q')}}, 7, client, true};
    EXPECT_EQ(runtime::block_on(rt_.executor(), relay_tool_call(std::move(call), settings(true, own_))), c.expected);
    // In the refused case nothing connects, so heard() would wait forever for the server's thread.
    if (!c.expected.isError) {
      EXPECT_EQ(server.heard().size(), max_request_line + 1);  // the newline after it
    }
    std::filesystem::remove(test_socket(own_));
  }
}

TEST_F(Relaying, ASilentServerIsLeftAfterTheReadDeadline) {
  ScriptedServer server(test_socket(own_), "", true);
  // A shorter write deadline, so that the only timer due at 60 s is the read's.
  auto s = settings(true, own_);
  s.write_deadline = 30s;
  // The relay blocks its thread, so it runs on another one while this thread moves the clock.
  auto answer = std::async(std::launch::async, [this, s] { return relay(s); });
  // Advancing before the read's timer exists would set its deadline later than planned, so the
  // test first waits until a timer for 60 s is there.
  ASSERT_TRUE(clock_->wait_for_deadline(clock_->now() + 60s, 120s));
  // Past the write deadline of 30 s but one second short of the read's.
  clock_->advance(59s);
  // These 100 ms are real time, unlike the clock's.
  EXPECT_EQ(answer.wait_for(100ms), std::future_status::timeout);  // still waiting
  clock_->advance(1s);
  EXPECT_EQ(answer.get(), error_output(std::string(no_answer_text)));
}

TEST_F(Relaying, WhichProgramIsAsked) {
  const std::string not_open(not_open_text), no_copy(no_test_copy_text);
  // A socket file whose server is gone: refused, not missing.
  ::close(bound_socket(folder_.path() / socket_name()));
  ::close(bound_socket(test_socket(4'000'000)));
  // The two stale files made above stay for all cases. The first case relies on no process having
  // the id 4,000,000, so that its file isn't counted as a copy.
  struct Case {
    std::string name;
    bool coding_agent;
    std::optional<std::uint32_t> pid;
    std::vector<std::uint32_t> live;  // test copies whose server answers
    ToolOutput expected;
  };
  // Process 1 exists on a running system and counts as live even when it may not be signalled.
  // Listed after own_ in the cases, it shows that the refusal sorts the ids.
  const std::vector<Case> cases{
      {"no test copy at all", true, std::nullopt, {}, error_output(no_copy)},
      {"the named copy has no socket", true, 12, {}, error_output(no_copy)},
      {"the named copy's socket is stale", true, 4'000'000, {}, error_output(not_open)},
      {"the real program's socket is stale", false, std::nullopt, {}, error_output(not_open)},
      {"outside an agent a copy's id is ignored", false, own_, {own_}, error_output(not_open)},
      {"the one live copy", true, std::nullopt, {own_}, {"served", false}},
      {"several copies, ascending", true, std::nullopt, {own_, 1}, error_output(several_copies_text({1, own_}))},
      {"several copies, one named", true, own_, {own_, 1}, {"served", false}},
  };
  for (const auto& c : cases) {
    // Held by pointer because each server's thread uses the server's address, which must not
    // change as the vector grows.
    std::vector<std::unique_ptr<ScriptedServer>> servers;
    for (const auto pid : c.live)
      servers.push_back(std::make_unique<ScriptedServer>(test_socket(pid), "{\"text\":\"served\",\"isError\":false}\n"));
    EXPECT_EQ(relay(settings(c.coding_agent, c.pid)), c.expected) << c.name;
    servers.clear();
    // A file left here would count as a live copy in the next case, as both processes go on
    // running.
    for (const auto pid : c.live) std::filesystem::remove(test_socket(pid));
  }
}

TEST_F(Relaying, AServerOfAnotherUserIsNeverSentTheCall) {
  // Only root can switch the child to another user.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to serve as another user";
  // The same program, run by another user in a folder open to it.
  ASSERT_EQ(::chmod(folder_.path().c_str(), 0777), 0);
  // Built before the fork, because allocating memory isn't allowed in the child of a process with
  // several threads.
  const std::string path = test_socket(777).string();
  // `ready` tells the parent that the child is listening; `report` brings back whether any byte of
  // the call arrived.
  int report[2], ready[2];
  ASSERT_EQ(::pipe(report), 0);
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls from here.
    ::close(report[0]);
    ::close(ready[0]);
    // The group goes first: once the user is no longer root, changing it would fail. Exit codes 2
    // and 3 tell which step of the set-up failed.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The closing null isn't copied; the zeroed address already supplies it.
    std::memcpy(address.sun_path, path.c_str(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0)
      ::_exit(3);
    (void)::write(ready[1], "r", 1);
    const int conn = ::accept(fd, nullptr, nullptr);
    char piece[256];
    const ssize_t n = conn < 0 ? -1 : ::read(conn, piece, sizeof piece);
    (void)::write(report[1], n == 0 ? "n" : "y", 1);  // "n": closed without a byte
    ::_exit(0);
  }
  ::close(report[1]);
  ::close(ready[1]);
  char byte = 0;
  // Waits for the child to listen. Since the parent has closed its own write end, a child that
  // dies early makes this read return 0 instead of hanging.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  // The copy is named by its id, so no search for live copies comes first and the relay gets as
  // far as the peer check.
  EXPECT_EQ(relay(settings(true, 777)), error_output(std::string(not_open_text)));
  char heard = '?';
  EXPECT_EQ(::read(report[0], &heard, 1), 1);
  EXPECT_EQ(heard, 'n');
  ::close(report[0]);
  ::close(ready[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace qm::mcp
