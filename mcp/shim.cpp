/*
 * Relays tool calls from standard input to a running program over a Unix socket and writes the
 * answers back, one per line. run_mcp_stdio cuts the input into lines, hands them to the
 * dispatcher and acts on the outcome: answers are written at once, a relay is started on the
 * runtime, a cancel takes back the call's key. relay_tool_call builds the request line, picks a
 * socket, connects, checks the peer and then exchanges one line each way. The reading loop and the
 * relays share an Output, whose lock guards both standard output and the set of keys that decides
 * whether an answer may still be written.
 */
#include "mcp/shim.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "core/test_mode.hpp"
#include "mcp/line_io.hpp"
#include "runtime/runtime.hpp"

namespace qm::mcp {

namespace {

// The connection's outcome before the request is written.
enum class Connect { connected, missing, not_open };

// Connects without waiting; `busy` tells a full backlog (worth a retry) from other failures.
Connect connect_socket(const std::filesystem::path& path, int& fd_out, bool& busy) {
  busy = false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  // The path needs room for its closing null, so a path as long as the array is refused too: with
  // Linux's 108 bytes the longest that fits has 107.
  if (text.size() >= sizeof address.sun_path) return Connect::not_open;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  // Without blocking, a connect to a full backlog returns EAGAIN at once instead of holding up a
  // runtime thread.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Connect::not_open;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    fd_out = fd;
    return Connect::connected;
  }
  // Kept before close, which may overwrite errno.
  const int error = errno;
  ::close(fd);
  // No socket file at all. A file whose server is gone gives ECONNREFUSED instead and ends as
  // not_open, which the caller words differently.
  if (error == ENOENT) return Connect::missing;
  if (error == EAGAIN) busy = true;  // the server's backlog is full: busy
  return Connect::not_open;
}

// Follows the link to the running executable; an unreadable link gives an empty path, which the
// caller takes as no folder.
std::filesystem::path own_folder() {
  std::error_code error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : self.parent_path();
}

}  // namespace

std::string several_copies_text(const std::vector<std::uint32_t>& ids) {
  std::string list;
  for (const auto id : ids) {
    if (!list.empty()) list += ", ";
    list += std::to_string(id);
  }
  return "Several test copies of Quillmarch are running (" + list +
         "). Start this command with --test-app-pid and one of those.";
}

bool in_coding_agent(const EnvGet& env, std::string_view identifier) {
  for (const char* name : {"CLAUDECODE", "AI_AGENT", "QUILLMARCH_TEST_ONLY", "CLAUDE_CODE_ENTRYPOINT"})
    if (env(name)) return true;
  return core::name_has_agent_part(identifier);
}

std::optional<std::uint32_t> test_app_pid(const std::vector<std::string>& args) {
  const auto found = std::find(args.begin(), args.end(), "--test-app-pid");
  // A flag that is the last argument has no value to read; it counts as no flag, and the relay
  // then looks for live copies itself.
  if (found == args.end() || found + 1 == args.end()) return std::nullopt;
  return read_u32(*(found + 1));
}

std::vector<std::uint32_t> live_test_copies(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  // A folder that can't be opened or read on ends the listing without throwing; the names found so
  // far are still used.
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
    names.push_back(it->path().filename().string());
  std::vector<std::uint32_t> ids;
  // Ids that don't fit a positive pid are skipped first, because kill takes 0 and negative numbers
  // as process groups, not as one process.
  for (const auto id : running_test_copies(names)) {
    // A socket file outlives a process that crashed: only a live process counts.
    if (id == 0 || id > static_cast<std::uint32_t>(INT32_MAX)) continue;
    // Signal 0 sends nothing and only asks whether the process exists. EPERM means it exists but
    // belongs to another user.
    if (::kill(static_cast<pid_t>(id), 0) == 0 || errno == EPERM) ids.push_back(id);
  }
  // unique drops only neighbours that are equal, so the sort has to come first: 912, 388, 912
  // becomes 388, 912.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// Both parameters are taken by value because the coroutine's frame must keep them across its
// waits; the clock reference below points into that frame's settings.
asio::awaitable<ToolOutput> relay_tool_call(Relay call, RelaySettings settings) {
  if (!settings.clock) settings.clock = std::make_shared<runtime::SystemClock>();
  runtime::Clock& clock = *settings.clock;
  const std::string missing_text(settings.coding_agent ? no_test_copy_text : not_open_text);

  WireRequest request;
  request.testOnly = settings.coding_agent;
  request.client = call.client;
  request.tool = call.tool;
  auto parsed = core::json::parse(json_to_string(call.arguments));
  // The arguments cross from one JSON type to the other as text. Anything but an object, or text
  // that doesn't parse, is sent as an empty object, so the wire sees an object in each case.
  request.arguments = parsed && parsed->kind == core::json::Kind::object ? std::move(*parsed) : core::json::Value{};
  if (request.arguments.kind != core::json::Kind::object) request.arguments.kind = core::json::Kind::object;
  // The line ends in a newline that the limit doesn't count, hence the minus one in the check
  // below.
  const std::string line = write_request_line(request);
  // The server drops a longer line unanswered: it is refused here, as the bridge refuses a
  // standard-input line too long to keep.
  if (line.size() - 1 > max_request_line) co_return error_output(std::string(request_too_long_text));

  std::filesystem::path folder;
  if (settings.folder) {
    folder = *settings.folder;
  } else {
    auto made = socket_folder();
    if (!made) co_return error_output(missing_text);  // no folder: no program listens
    folder = *made;
  }
  std::string name;
  if (!settings.coding_agent) {
    name = socket_name();
  } else if (settings.test_pid) {
    // A named copy isn't checked for life here; a missing or stale socket shows when connecting.
    name = test_socket_name(*settings.test_pid);
  } else {
    const auto ids = live_test_copies(folder);
    if (ids.empty()) co_return error_output(std::string(no_test_copy_text));
    if (ids.size() > 1) co_return error_output(several_copies_text(ids));
    name = test_socket_name(ids.front());
  }


  auto ex = co_await asio::this_coro::executor;
  int fd = -1;
  Connect outcome = Connect::not_open;
  // Only a full backlog is retried: 101 attempts with 100 pauses of 50 ms between them, about 5
  // seconds in all. The last attempt leaves the loop before pausing.
  for (int attempt = 0; attempt <= 100; ++attempt) {
    bool busy = false;
    outcome = connect_socket(folder / name, fd, busy);
    if (!busy || attempt == 100) break;
    auto pause = runtime::sleep_for(clock, std::chrono::milliseconds(50));
    (void)co_await std::move(pause);
  }
  if (outcome == Connect::missing) co_return error_output(missing_text);
  if (outcome != Connect::connected) co_return error_output(std::string(not_open_text));
  // The socket object owns the descriptor from here on and closes it at whichever return follows.
  UnixSocket socket(ex, asio::local::stream_protocol(), fd);

  std::vector<std::filesystem::path> extra;
  // Inside a coding agent, the development server next to this executable is accepted as a peer as
  // well. The check comes before the write, so a peer that fails it receives no byte of the call.
  if (settings.coding_agent)
    if (auto here = own_folder(); !here.empty()) extra.push_back(here / "quillmarch-devserver");
  PeerMatcher matcher(std::move(extra));
  if (!peer_is_this_program(socket.native_handle(), matcher)) co_return error_output(std::string(not_open_text));

  const auto write_deadline = clock.now() + settings.write_deadline;
  auto write_op = write_all(socket, clock, write_deadline, line);
  if (!co_await std::move(write_op)) co_return error_output(std::string(no_answer_text));
  // Counted from the end of the write, so a slow write takes nothing from the time to answer: by
  // default each step has 60 seconds of its own.
  const auto read_deadline = clock.now() + settings.read_deadline;
  auto read_op = read_line(socket, clock, read_deadline, settings.max_answer);
  const std::optional<std::string> answer = co_await std::move(read_op);
  if (!answer) co_return error_output(std::string(no_answer_text));
  auto output = read_output_line(*answer);
  if (!output) co_return error_output(std::string(no_answer_text));
  co_return std::move(*output);
}

namespace {

// What the reading loop and the relayed calls share: the keys of the calls in flight, and the
// lock under which every line is written.
struct Output {
  std::mutex mu;
  // Keys are the ids as JSON text, so the number 7 and the string "7" stay apart.
  std::set<std::string> in_flight;

  // Writes one line. An output that can't be written (the client is gone) ends the process with
  // a failure: an answer was lost.
  void write_line_locked(const json& value) {
    std::string text = json_to_string(value);
    text += '\n';
    std::string_view rest = text;
    // A pipe may take only part of the line, so the rest is written in further turns. The caller
    // holds the lock throughout, or the pieces of two answers could mix.
    while (!rest.empty()) {
      const ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const std::string why = n < 0 ? std::strerror(errno) : "nothing was written";
        const std::string message = "mcp bridge: cannot write an answer to standard output: " + why + "\n";
        (void)!::write(STDERR_FILENO, message.data(), message.size());
        // Ends the process without running destructors, so it doesn't wait for relays still at
        // work.
        std::_Exit(1);
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
};

asio::awaitable<void> relay_and_deliver(std::shared_ptr<Output> out, Relay call, RelaySettings settings,
                                        std::string version) {
  // Copied out first, since the call is moved into the relay on the way.
  const json id = call.id;
  const bool initialized = call.initialized;
  auto op = relay_tool_call(std::move(call), std::move(settings));
  const ToolOutput output = co_await std::move(op);
  json result = {{"content", json::array({{{"type", "text"}, {"text", output.text}}})}, {"isError", output.isError}};
  if (!initialized) result = result_meta(version, result, false);
  const json line = result_response(id, std::move(result));
  // The key is erased and the line written under one lock, so a cancel comes either before both or
  // after both.
  std::lock_guard lock(out->mu);
  // A cancelled call, or one whose id another call answered first, writes nothing.
  if (out->in_flight.erase(json_to_string(id)) == 1) out->write_line_locked(line);
}

}  // namespace

int run_mcp_stdio(const std::string& version, const std::string& identifier, const std::vector<std::string>& args) {
  ::signal(SIGPIPE, SIG_IGN);  // a closed output shows as a failed write
  const EnvGet env = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
  };
  RelaySettings settings;
  settings.coding_agent = in_coding_agent(env, identifier);
  // Outside a coding agent the flag isn't even read.
  if (settings.coding_agent) settings.test_pid = test_app_pid(args);

  auto out = std::make_shared<Output>();
  const BridgeContext context = make_bridge_context(version);
  InitializedState state;
  std::unique_ptr<runtime::Runtime> rt;
  try {
    rt = std::make_unique<runtime::Runtime>(2);
  } catch (...) {
    return 1;
  }

  const auto act = [&](DispatchOutcome outcome) {
    if (auto* answers = std::get_if<Answers>(&outcome)) {
      for (const auto& value : answers->lines) {
        std::lock_guard lock(out->mu);
        out->write_line_locked(value);
      }
    } else if (auto* relay = std::get_if<Relay>(&outcome)) {
      {
        // The key goes in before the relay starts; a quick relay could otherwise finish first,
        // find no key and drop its answer.
        std::lock_guard lock(out->mu);
        out->in_flight.insert(json_to_string(relay->id));
      }
      asio::co_spawn(rt->executor(), relay_and_deliver(out, std::move(*relay), settings, version), asio::detached);
    } else if (auto* cancel = std::get_if<Cancel>(&outcome)) {
      std::lock_guard lock(out->mu);
      // The relay itself isn't stopped: it runs to its end and finds its key gone.
      out->in_flight.erase(json_to_string(cancel->id));
    }
  };
  const auto handle_line = [&](std::string_view line) { act(handle_request_line(line, context, state)); };

  std::string line;
  // While a line longer than the limit is skipped to its newline: what its refusal needs.
  std::optional<EnvelopeScanner> skipped;
  // One read may bring several lines or a fraction of one; `line` carries the unfinished part over
  // to the next read.
  std::vector<char> piece(65'536);
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view got(piece.data(), static_cast<std::size_t>(n));
    while (!got.empty()) {
      const auto newline = got.find('\n');
      const auto part = got.substr(0, newline);
      if (skipped) {
        skipped->feed(part);
      } else {
        // With a limit of L, L + 1 bytes ending in CR are still kept. If another byte follows
        // instead of the newline, the line grows to L + 2 and is skipped after all.
        line.append(part);
        // A CR before the newline isn't the request's: a line at the limit may end in CR LF.
        if (line.size() > max_input_line && !(line.size() == max_input_line + 1 && line.back() == '\r')) {
          // The scanner gets what was kept so far, then the memory is given back; later pieces go
          // straight to the scanner.
          skipped.emplace();
          skipped->feed(line);
          line.clear();
          line.shrink_to_fit();
        }
      }
      if (newline == std::string_view::npos) break;
      got.remove_prefix(newline + 1);
      if (skipped) {
        act(skipped->refusal(context, state, request_too_long_text));
        skipped.reset();
      } else {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        // Blank lines are passed over without an answer.
        if (!line.empty()) handle_line(line);
      }
      line.clear();
    }
  }
  // A last line without a newline still counts, and so does its refusal when it was too long.
  if (skipped) {
    act(skipped->refusal(context, state, request_too_long_text));
  } else {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (!line.empty()) handle_line(line);
  }
  // Calls still in flight are abandoned; their answers are never written.
  {
    // Taking the lock also waits for an answer being written, so that line isn't cut short by the
    // exit.
    std::lock_guard lock(out->mu);
    out->in_flight.clear();
  }
  // Taken down while the state that the relays use is still alive.
  rt.reset();
  return 0;
}

}  // namespace qm::mcp
