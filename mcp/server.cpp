#include "mcp/server.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/local/stream_protocol.hpp>

#include "mcp/line_io.hpp"
#include "mcp/tools.hpp"
#include "runtime/async_semaphore.hpp"
#include "runtime/blocking.hpp"

namespace qm::mcp {

namespace {

using Acceptor = asio::local::stream_protocol::acceptor;

std::string system_text(int error) { return std::strerror(error); }

// What the accept task and every connection task share.
struct Listener {
  Listener(asio::any_io_executor ex, std::size_t permits) : acceptor(ex), slots(permits) {}
  Acceptor acceptor;
  runtime::AsyncSemaphore slots;
  std::shared_ptr<PeerMatcher> matcher;
  ToolHandler handler;
  std::shared_ptr<runtime::Clock> clock;
  ServerLimits limits;
  bool test_only = false;
  std::function<void(const std::string&)> on_ended;
  std::function<std::optional<ToolOutput>()> admit;
};

using Permit = runtime::AsyncSemaphore::Permit;

// `slot` is one of the server's connection places, held until this connection ends.
asio::awaitable<void> serve_client(std::shared_ptr<Listener> l, std::shared_ptr<UnixSocket> socket,
                                   [[maybe_unused]] std::shared_ptr<Permit> slot) {
  const int fd = socket->native_handle();
  PeerMatcher& matcher = *l->matcher;
  // The content comparison may read two executables: on the blocking pool.
  auto check = [&] { return peer_is_this_program(fd, matcher); };
  const bool same = co_await runtime::in_store(check);
  if (!same) co_return;  // closed unanswered

  runtime::Clock& clock = *l->clock;
  const auto read_deadline = clock.now() + l->limits.read_deadline;
  auto read_op = read_line(*socket, clock, read_deadline, l->limits.max_request);
  const std::optional<std::string> line = co_await std::move(read_op);
  if (!line) co_return;

  // A call the window would refuse is refused before its line is parsed, and a line of more
  // values than a call needs is refused while it is parsed, before its values are built.
  std::optional<ToolOutput> refused = l->admit ? l->admit() : std::nullopt;
  std::optional<WireRequest> request;
  if (!refused) {
    auto read = read_request(*line);
    if (!read && read.error() == RequestFault::unreadable) co_return;
    if (read) {
      request = std::move(*read);
    } else {
      refused = error_output(std::string(request_too_large_text));
    }
  }

  ToolOutput output;
  if (refused) {
    output = std::move(*refused);
  } else if (request->wire != wire_version) {
    output = error_output(std::string(version_mismatch_text));
  } else if (request->testOnly != l->test_only) {
    output = error_output(std::string(test_copy_mismatch_text));
  } else {
    auto call = l->handler(std::move(*request));
    output = co_await std::move(call);
  }
  const std::string answer = write_output_line(output);
  const auto write_deadline = clock.now() + l->limits.write_deadline;
  auto write_op = write_all(*socket, clock, write_deadline, answer);
  (void)co_await std::move(write_op);
  error_code ignored;
  socket->shutdown(UnixSocket::shutdown_both, ignored);
  socket->close(ignored);
}

bool transient_accept_error(const error_code& ec) {
  const int value = ec.value();
  return value == EMFILE || value == ENFILE || value == ENOBUFS || value == ENOMEM || value == ECONNABORTED ||
         value == EINTR;
}

asio::awaitable<void> accept_clients(std::shared_ptr<Listener> l) {
  // Each connection gets a task (and strand) of its own on the runtime, so calls run in parallel.
  const asio::any_io_executor ex = l->acceptor.get_executor();
  std::string ended;
  for (;;) {
    Permit permit;
    try {
      auto acquire = l->slots.acquire();
      permit = co_await std::move(acquire);
    } catch (const boost::system::system_error&) {
      break;  // stopped
    }
    auto [ec, peer] = co_await l->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) break;
    if (ec && transient_accept_error(ec)) {
      auto pause = runtime::sleep_for(*l->clock, l->limits.accept_pause);
      if (co_await std::move(pause)) break;  // stopped during the pause
      continue;
    }
    if (ec) {
      ended = ec.message();
      break;
    }
    auto socket = std::make_shared<UnixSocket>(std::move(peer));
    auto held = std::make_shared<Permit>(std::move(permit));
    runtime::spawn(ex, [l, socket, held] { return serve_client(l, socket, held); });
  }
  error_code ignored;
  l->acceptor.close(ignored);
  if (!ended.empty() && l->on_ended) l->on_ended(ended);
}

std::expected<int, std::string> take_lock(const std::filesystem::path& lock_path) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(system_text(errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      ::close(fd);
      return std::unexpected(system_text(error));
    }
    // The file may have been removed by a stopping server between our open and our lock: the
    // lock counts only when it is on the file the path names now.
    struct stat held{}, named{};
    if (::fstat(fd, &held) == 0 && ::lstat(lock_path.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
        held.st_dev == named.st_dev)
      return fd;
    ::close(fd);
  }
  return std::unexpected(system_text(EAGAIN));
}

}  // namespace

AssistantServerHandle::~AssistantServerHandle() {
  accept_task.cancel();
  ::unlink(socket_path.c_str());
  if (lock_fd >= 0) {
    ::unlink(lock_path.c_str());
    ::close(lock_fd);
  }
}

std::string start_problem_text(std::string_view system_text) {
  // The system's texts of some failures end in a full stop; the sentence supplies its own.
  while (!system_text.empty() && system_text.back() == '.') system_text.remove_suffix(1);
  return "Quillmarch couldn't open its connection for assistants (the socket: " + std::string(system_text) +
         "). Restarting Quillmarch may help.";
}

std::string folder_problem_text(std::string_view reason) {
  return "Quillmarch couldn't open its connection for assistants: " + std::string(reason) + ".";
}

std::string served_socket_name(bool test_only) {
  return test_only ? test_socket_name(static_cast<std::uint32_t>(::getpid())) : socket_name();
}

std::expected<std::shared_ptr<AssistantServerHandle>, std::string> open_assistant_server(asio::any_io_executor ex,
                                                                                         ServerOptions options) {
  auto handle = std::make_shared<AssistantServerHandle>();
  handle->name = options.name;
  handle->socket_path = options.folder / options.name;
  handle->lock_path = options.folder / (options.name + ".lock");
  auto lock = take_lock(handle->lock_path);
  if (!lock) return std::unexpected(lock.error());
  handle->lock_fd = *lock;

  auto l = std::make_shared<Listener>(ex, options.limits.max_connections);
  l->matcher = std::move(options.matcher);
  l->handler = std::move(options.handler);
  l->clock = options.clock ? std::move(options.clock) : std::make_shared<runtime::SystemClock>();
  l->limits = options.limits;
  l->test_only = options.test_only;
  l->on_ended = std::move(options.on_ended);
  l->admit = std::move(options.admit);

  // The lock is ours: a socket file there was left by a server that is gone.
  if (::unlink(handle->socket_path.c_str()) != 0 && errno != ENOENT) return std::unexpected(system_text(errno));
  error_code ec;
  l->acceptor.open(asio::local::stream_protocol(), ec);
  if (!ec) l->acceptor.bind(asio::local::stream_protocol::endpoint(handle->socket_path.string()), ec);
  // The folder is closed to others already; the socket is narrowed too.
  if (!ec && ::chmod(handle->socket_path.c_str(), 0600) != 0) ec = error_code(errno, boost::system::system_category());
  if (!ec) l->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec.message());
  handle->accept_task = runtime::spawn(ex, [l] { return accept_clients(l); });
  return handle;
}

void stop_assistant_server(api::ApiCore& core) {
  std::shared_ptr<AssistantServerHandle> old;
  {
    std::lock_guard lock(core.assistant_server.mu);
    old = std::move(core.assistant_server.handle);
    core.assistant_server.handle.reset();
  }
  old.reset();  // stops it
}

void start_assistant_server(api::ApiCore& core, asio::any_io_executor ex, ServerLimits limits) {
  bool on = false;
  {
    std::lock_guard lock(core.assistants.mu);
    on = core.assistants.record.settings.isOn;
  }
  if (!on) {
    stop_assistant_server(core);
    std::lock_guard lock(core.assistant_start_problem.mu);
    core.assistant_start_problem.text.reset();
    return;
  }
  std::lock_guard server_lock(core.assistant_server.mu);
  if (core.assistant_server.handle) return;
  const auto weak = api::self_ref(core);
  if (!ex || !weak) return;

  ServerOptions options;
  options.name = served_socket_name(core.test_mode.active);
  options.test_only = core.test_mode.active;
  options.limits = limits;
  std::weak_ptr<api::ApiCore> self = *weak;
  options.handler = [self](WireRequest request) { return call_tool(self, std::move(request)); };
  options.admit = [self]() -> std::optional<ToolOutput> {
    auto owner = self.lock();
    if (!owner) return error_output(std::string(closing_text));
    return call_window_refusal(*owner);
  };
  {
    std::lock_guard paths_lock(core.assistant_exe_paths.mu);
    options.matcher = std::make_shared<PeerMatcher>(core.assistant_exe_paths.paths);
  }
  // An accept loop that ends by itself leaves no server behind that looks started.
  auto cell = std::make_shared<std::weak_ptr<AssistantServerHandle>>();
  options.on_ended = [self, cell](const std::string& text) {
    auto owner = self.lock();
    if (!owner) return;
    std::shared_ptr<AssistantServerHandle> ended;
    {
      std::lock_guard lock(owner->assistant_server.mu);
      if (owner->assistant_server.handle && owner->assistant_server.handle == cell->lock()) {
        ended = std::move(owner->assistant_server.handle);
        owner->assistant_server.handle.reset();
        std::lock_guard problem_lock(owner->assistant_start_problem.mu);
        owner->assistant_start_problem.text = start_problem_text(text);
      }
    }
  };

  std::optional<std::string> problem;
  auto folder = socket_folder();
  if (!folder) {
    // No place for the socket: restarting changes nothing, so the text says why instead.
    problem = folder_problem_text(folder.error());
  } else {
    options.folder = *folder;
    auto opened = open_assistant_server(ex, std::move(options));
    if (opened) {
      *cell = *opened;
      core.assistant_server.handle = std::move(*opened);
    } else {
      problem = start_problem_text(opened.error());
    }
  }
  std::lock_guard problem_lock(core.assistant_start_problem.mu);
  core.assistant_start_problem.text = std::move(problem);
}

void install_assistant_server(api::ApiCore& core, asio::any_io_executor ex, ServerLimits limits) {
  core.assistant_server_control = [ex, limits](api::ApiCore& c) { start_assistant_server(c, ex, limits); };
}

}  // namespace qm::mcp
