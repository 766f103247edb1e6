#include "mcp/server.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "api/test_support.hpp"
#include "runtime/runtime.hpp"

namespace qm::mcp {
namespace {

using namespace std::chrono_literals;

std::string request_line(std::int64_t wire = 1, bool test_only = true, std::string client = "c") {
  WireRequest r;
  r.wire = wire;
  r.testOnly = test_only;
  r.client = std::move(client);
  r.tool = "list_accounts";
  r.arguments.kind = core::json::Kind::object;
  return write_request_line(r);
}

int connect_to(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything the server sends until it closes; a minute at most.
std::string read_all(int fd) {
  timeval limit{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string out;
  char piece[65536];
  for (;;) {
    const ssize_t n = ::read(fd, piece, sizeof piece);
    if (n <= 0) break;
    out.append(piece, static_cast<std::size_t>(n));
  }
  return out;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string exchange(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = connect_to(path);
  if (fd < 0) return "no connection";
  send_all(fd, bytes);
  ::shutdown(fd, SHUT_WR);  // a request cut short ends here
  std::string answer = read_all(fd);
  ::close(fd);
  return answer;
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// The descriptor listening on `path` in this process, or -1.
int listening_descriptor(const std::filesystem::path& path) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_un address{};
    socklen_t size = sizeof address;
    int listening = 0;
    socklen_t flag_size = sizeof listening;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0 && address.sun_family == AF_UNIX &&
        path == address.sun_path && ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flag_size) == 0 &&
        listening)
      return fd;
  }
  return -1;
}

class Server : public ::testing::Test {
 protected:
  ServerOptions options(std::shared_ptr<PeerMatcher> matcher = nullptr) {
    ServerOptions o;
    o.folder = folder_.path();
    o.name = "QuillmarchTestOnly-mcp-1";
    o.test_only = true;
    o.matcher = matcher ? matcher : PeerMatcher::with_allowed({std::filesystem::read_symlink("/proc/self/exe")});
    o.clock = clock_;
    o.handler = [this](WireRequest r) -> asio::awaitable<ToolOutput> {
      ++calls_;
      co_return ToolOutput{answer_.empty() ? "ran " + r.tool : answer_, false};
    };
    return o;
  }
  std::filesystem::path socket() const { return folder_.path() / "QuillmarchTestOnly-mcp-1"; }

  runtime::Runtime rt_{2};
  std::shared_ptr<runtime::ManualClock> clock_ = std::make_shared<runtime::ManualClock>();
  api::testing::TempFolder folder_;
  std::atomic<int> calls_{0};
  std::string answer_;
};

TEST_F(Server, OneRequestOneAnswerAndTheChecksBeforeTheTool) {
  auto server = open_assistant_server(rt_.executor(), options());
  ASSERT_TRUE(server) << server.error();
  EXPECT_EQ(std::filesystem::status(socket()).permissions(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  struct Case {
    std::string sent;
    std::string answer;
  };
  const std::string ran = "{\"text\":\"ran list_accounts\",\"isError\":false}\n";
  const std::vector<Case> cases{
      {request_line(), ran},
      {request_line() + "more bytes after the line", ran},
      {request_line(2, true), write_output_line(error_output(std::string(version_mismatch_text)))},
      {request_line(1, false), write_output_line(error_output(std::string(test_copy_mismatch_text)))},
      {request_line(2, false), write_output_line(error_output(std::string(version_mismatch_text)))},
      {"{}\n", ""},
      {"not json\n", ""},
      {request_line().insert(request_line().size() - 1, "x"), ""},  // trailing junk
      {request_line().substr(0, 20), ""},                           // closed before a newline
  };
  for (const auto& c : cases) EXPECT_EQ(exchange(socket(), c.sent), c.answer) << c.sent;
  EXPECT_EQ(calls_.load(), 2);

  // Exactly 1,000,000 bytes before the newline are served; one more closes unanswered.
  const std::size_t base = request_line(1, true, "").size() - 1;
  const std::string full = request_line(1, true, std::string(max_request_line - base, 'c'));
  ASSERT_EQ(full.size(), max_request_line + 1);
  EXPECT_EQ(exchange(socket(), full), ran);
  EXPECT_EQ(exchange(socket(), request_line(1, true, std::string(max_request_line - base + 1, 'c'))), "");
}

// What one request may cost is bounded before its values are built: a line of a million small
// values, or one nested deeper than a call needs, is answered with the limit's message and
// never reaches the tool.
TEST_F(Server, OversizedRequestsAreRefusedWithTheLimitsMessage) {
  auto server = open_assistant_server(rt_.executor(), options());
  ASSERT_TRUE(server) << server.error();
  const std::string refused = write_output_line(error_output(std::string(request_too_large_text)));
  std::string values = request_line();
  // The first member of the empty arguments object: the line stays JSON all through.
  std::string pad = "\"pad\":[0";
  while (values.size() + pad.size() < max_request_line - 4) pad += ",0";
  values.insert(values.size() - 3, pad + "]");  // inside "arguments":{...}
  ASSERT_LE(values.size(), max_request_line + 1);
  EXPECT_EQ(exchange(socket(), values), refused);
  std::string deep = request_line();
  deep.insert(deep.size() - 3, "\"deep\":" + std::string(100, '[') + std::string(100, ']'));
  EXPECT_EQ(exchange(socket(), deep), refused);
  EXPECT_EQ(calls_.load(), 0);
  EXPECT_EQ(exchange(socket(), request_line()), "{\"text\":\"ran list_accounts\",\"isError\":false}\n");
}

// A call the window refuses is answered before its line is parsed: even a line that is no
// request gets the refusal, and the tool never runs.
TEST_F(Server, TheWindowIsAskedBeforeTheLineIsParsed) {
  auto o = options();
  std::atomic<int> asked{0};
  o.admit = [&asked]() -> std::optional<ToolOutput> {
    ++asked;
    return error_output("too many");
  };
  auto server = open_assistant_server(rt_.executor(), std::move(o));
  ASSERT_TRUE(server) << server.error();
  const std::string refused = write_output_line(error_output("too many"));
  EXPECT_EQ(exchange(socket(), "not json\n"), refused);
  EXPECT_EQ(exchange(socket(), request_line()), refused);
  EXPECT_EQ(asked.load(), 2);
  EXPECT_EQ(calls_.load(), 0);
}

TEST_F(Server, AnotherProgramIsClosedUnanswered) {
  auto server = open_assistant_server(rt_.executor(), options(PeerMatcher::with_allowed({"/bin/true"})));
  ASSERT_TRUE(server) << server.error();
  EXPECT_EQ(exchange(socket(), request_line()), "");
  EXPECT_EQ(calls_.load(), 0);
}

TEST_F(Server, AnotherUserIsClosedUnansweredEvenWhenTheFolderLetsItIn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  auto server = open_assistant_server(rt_.executor(), options());
  ASSERT_TRUE(server) << server.error();
  // Opened to everyone: only the user check is left to refuse.
  ASSERT_EQ(::chmod(folder_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(socket().c_str(), 0666), 0);
  const std::string line = request_line();
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Another user running this same program; only async-signal-safe calls from here.
    ::close(report[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socket().c_str(), socket().string().size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
    (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    char piece[4096];
    ssize_t n = 0;
    std::size_t got = 0;
    while ((n = ::read(fd, piece, sizeof piece)) > 0) got += static_cast<std::size_t>(n);
    const char answered = got > 0 ? 'y' : 'n';
    (void)::write(report[1], &answered, 1);
    ::_exit(0);
  }
  ::close(report[1]);
  char answered = '?';
  EXPECT_EQ(::read(report[0], &answered, 1), 1);
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(answered, 'n');
  EXPECT_EQ(calls_.load(), 0);
  EXPECT_FALSE(exchange(socket(), request_line()).empty());  // this user is still served
}

TEST_F(Server, SilentAndNonReadingClientsHoldNothingPastTheDeadlines) {
  auto server = open_assistant_server(rt_.executor(), options());
  ASSERT_TRUE(server) << server.error();
  const int silent = connect_to(socket());
  ASSERT_GE(silent, 0);
  ASSERT_TRUE(clock_->wait_for_pending(1, 60s));
  clock_->advance(5s);
  EXPECT_EQ(read_all(silent), "");
  ::close(silent);

  // An answer far larger than the socket's buffers, to a client that doesn't read.
  answer_ = std::string(4'000'000, 'a');
  const int lazy = connect_to(socket());
  ASSERT_TRUE(send_all(lazy, request_line()));
  // Once the tool ran, the only timer left is the write's.
  for (int i = 0; i < 600 && calls_.load() == 0; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(calls_.load(), 1);
  ASSERT_TRUE(clock_->wait_for_pending(1, 60s));
  clock_->advance(5s);
  const std::string got = read_all(lazy);
  EXPECT_LT(got.size(), answer_.size());  // cut off: the server gave up and closed
  ::close(lazy);
}

TEST_F(Server, LockStaleSocketAndStop) {
  // A socket file left by a program that is gone is reclaimed.
  const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socket().c_str());
  ASSERT_EQ(::bind(stale, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(stale);
  auto server = open_assistant_server(rt_.executor(), options());
  ASSERT_TRUE(server) << server.error();
  EXPECT_FALSE(exchange(socket(), request_line()).empty());

  // A live server keeps its socket: a second one fails with the system's text.
  auto second = open_assistant_server(rt_.executor(), options());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), std::strerror(EWOULDBLOCK));
  EXPECT_FALSE(exchange(socket(), request_line()).empty());

  server->reset();
  EXPECT_FALSE(std::filesystem::exists(socket()));
  EXPECT_FALSE(std::filesystem::exists(folder_.path() / "QuillmarchTestOnly-mcp-1.lock"));
  EXPECT_EQ(exchange(socket(), request_line()), "no connection");
  // A restart right after works.
  EXPECT_TRUE(open_assistant_server(rt_.executor(), options()));
}

TEST_F(Server, StoppingLetsARunningCallAnswerAndARestartWorksMeanwhile) {
  auto o = options();
  o.handler = [this](WireRequest r) -> asio::awaitable<ToolOutput> {
    auto pause = runtime::sleep_for(*clock_, 10s);  // a slow tool
    co_await std::move(pause);
    co_return ToolOutput{"late " + r.tool, false};
  };
  auto server = open_assistant_server(rt_.executor(), std::move(o));
  ASSERT_TRUE(server) << server.error();
  const int fd = connect_to(socket());
  ASSERT_TRUE(send_all(fd, request_line()));
  ASSERT_TRUE(clock_->wait_for_deadline(clock_->now() + 10s, 60s));
  server->reset();
  EXPECT_EQ(exchange(socket(), request_line()), "no connection");
  auto again = open_assistant_server(rt_.executor(), options());
  ASSERT_TRUE(again) << again.error();
  clock_->advance(10s);
  EXPECT_EQ(read_all(fd), "{\"text\":\"late list_accounts\",\"isError\":false}\n");
  ::close(fd);
}

TEST_F(Server, ThreeHundredClientsAtOnce) {
  // Counted with the server's own descriptors (and the runtime's, made with its first socket).
  auto server = open_assistant_server(rt_.executor(), options());
  ASSERT_TRUE(server) << server.error();
  const std::size_t before = open_descriptors();
  {
    std::vector<int> clients;
    for (int i = 0; i < 300; ++i) {
      const int fd = connect_to(socket());
      ASSERT_GE(fd, 0) << i;
      ASSERT_TRUE(send_all(fd, request_line()));
      clients.push_back(fd);
    }
    int answered = 0;
    for (const int fd : clients) {
      if (read_all(fd) == "{\"text\":\"ran list_accounts\",\"isError\":false}\n") ++answered;
      ::close(fd);
    }
    EXPECT_EQ(answered, 300);
  }
  server->reset();
  // Every connection's descriptor goes once its task ends.
  for (int i = 0; i < 600 && open_descriptors() > before; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_LE(open_descriptors(), before);
}

TEST(ServerSwitch, FollowsTheSettingAndReportsASecondCopy) {
  runtime::Runtime rt{2};
  api::testing::TempFolder folder;
  api::TestMode test;
  test.active = true;
  auto open = [&] {
    auto core = api::ApiCore::open(test, folder.path(), folder.path(), nullptr, api::SyncSettings{},
                                   api::OpenOptions{std::make_shared<sync::MemorySecrets>(), rt.executor(), nullptr});
    return core ? *core : nullptr;
  };
  auto core = open();
  ASSERT_TRUE(core);
  // Nothing before the self-reference is set.
  {
    std::lock_guard lock(core->assistants.mu);
    core->assistants.record.settings.isOn = true;
  }
  start_assistant_server(*core, rt.executor());
  EXPECT_FALSE(core->assistant_server.handle);
  api::set_self_ref(*core, core);
  start_assistant_server(*core, rt.executor());
  ASSERT_TRUE(core->assistant_server.handle);
  const auto first = core->assistant_server.handle;
  start_assistant_server(*core, rt.executor());
  EXPECT_EQ(core->assistant_server.handle, first);  // a running server keeps running
  EXPECT_TRUE(std::filesystem::exists(first->socket_path));

  auto other = open();
  ASSERT_TRUE(other);
  {
    std::lock_guard lock(other->assistants.mu);
    other->assistants.record.settings.isOn = true;
  }
  api::set_self_ref(*other, other);
  start_assistant_server(*other, rt.executor());
  EXPECT_FALSE(other->assistant_server.handle);
  EXPECT_EQ(other->assistant_start_problem.text,
            "Quillmarch couldn't open its connection for assistants (the socket: " + std::string(std::strerror(EWOULDBLOCK)) +
                "). Restarting Quillmarch may help.");

  const auto path = first->socket_path;
  {
    std::lock_guard lock(core->assistants.mu);
    core->assistants.record.settings.isOn = false;
  }
  start_assistant_server(*core, rt.executor());
  EXPECT_FALSE(core->assistant_server.handle);
  EXPECT_FALSE(core->assistant_start_problem.text);
}

TEST(ServerSwitch, StartProblemsAreWholeSentences) {
  // The system's text may end in a full stop of its own: the sentence keeps one.
  EXPECT_EQ(start_problem_text("No space left on device."),
            "Quillmarch couldn't open its connection for assistants (the socket: No space left on device). "
            "Restarting Quillmarch may help.");
  // No usable folder: restarting would not help, so the text says why.
  EXPECT_EQ(folder_problem_text("/tmp/quillmarch-1000 belongs to another user, and your home folder couldn't be found"),
            "Quillmarch couldn't open its connection for assistants: /tmp/quillmarch-1000 belongs to another user, and "
            "your home folder couldn't be found.");
}

TEST(ServerSwitch, AnAcceptLoopThatEndsLeavesNoStartedServerBehind) {
  runtime::Runtime rt{2};
  api::testing::TempFolder folder;
  api::TestMode test;
  test.active = true;
  auto core = api::ApiCore::open(test, folder.path(), folder.path(), nullptr, api::SyncSettings{},
                                 api::OpenOptions{std::make_shared<sync::MemorySecrets>(), rt.executor(), nullptr});
  ASSERT_TRUE(core);
  {
    std::lock_guard lock((*core)->assistants.mu);
    (*core)->assistants.record.settings.isOn = true;
  }
  api::set_self_ref(**core, *core);
  start_assistant_server(**core, rt.executor());
  std::filesystem::path path;
  {
    std::lock_guard lock((*core)->assistant_server.mu);
    ASSERT_TRUE((*core)->assistant_server.handle);
    path = (*core)->assistant_server.handle->socket_path;
  }
  // The loop's descriptor stops being a listening socket under it (as when the system takes it
  // away): the listening socket is kept open elsewhere so that a client still wakes the loop,
  // whose accept then fails.
  const int fd = listening_descriptor(path);
  ASSERT_GE(fd, 0);
  const int kept = ::dup(fd);
  const int plain = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::dup2(plain, fd), fd);
  ::close(plain);
  const int waking = connect_to(path);
  ASSERT_GE(waking, 0);
  bool cleared = false;
  for (int i = 0; i < 1200 && !cleared; ++i) {
    {
      std::lock_guard lock((*core)->assistant_server.mu);
      cleared = !(*core)->assistant_server.handle;
    }
    if (!cleared) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(cleared);
  {
    std::lock_guard lock((*core)->assistant_start_problem.mu);
    EXPECT_EQ((*core)->assistant_start_problem.text, start_problem_text(std::strerror(EINVAL)));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  ::close(waking);
  ::close(kept);
  // Switched on again, it listens again.
  start_assistant_server(**core, rt.executor());
  std::lock_guard lock((*core)->assistant_server.mu);
  ASSERT_TRUE((*core)->assistant_server.handle);
  EXPECT_TRUE(std::filesystem::exists((*core)->assistant_server.handle->socket_path));
  (*core)->assistant_server.handle.reset();
}

}  // namespace
}  // namespace qm::mcp
