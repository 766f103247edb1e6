#pragma once
// The assistant server: the running program's end of the assistant wire. It listens on a Unix
// socket in the user's socket folder ("Quillmarch-mcp", or "QuillmarchTestOnly-mcp-<pid>" in
// test-only mode), guarded by a lock file beside it that is held with flock while the server
// runs, so a second copy can't take over a live socket while a socket file left by a crash is
// reclaimed. Each connection: the peer must be this user (SO_PEERCRED) running this program,
// else it is closed unanswered; then one request line within the read deadline, the version
// and test-only checks, the tool handler, and one answer line within the write deadline.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "api/api_core.hpp"
#include "mcp/wire.hpp"
#include "runtime/asio.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"

namespace qm::mcp {

inline constexpr std::string_view version_mismatch_text =
    "This command and the Quillmarch that's open are different versions. Restart the assistant, or update Quillmarch.";
inline constexpr std::string_view test_copy_mismatch_text =
    "A test copy of Quillmarch and the real app don't talk to each other.";

struct ServerLimits {
  std::chrono::milliseconds read_deadline{5000};
  std::chrono::milliseconds write_deadline{5000};
  std::size_t max_request = max_request_line;
  // Connections served at once; the rest wait in the listen backlog.
  std::size_t max_connections = 255;
  // The pause after an accept that failed for want of descriptors or buffers.
  std::chrono::milliseconds accept_pause{100};
};

// Runs one accepted request; holds only a weak reference to the back end.
using ToolHandler = std::function<asio::awaitable<ToolOutput>(WireRequest)>;

struct ServerOptions {
  std::filesystem::path folder;  // the socket folder
  std::string name;              // the socket's name in it
  bool test_only = false;
  std::shared_ptr<PeerMatcher> matcher;
  ToolHandler handler;
  std::shared_ptr<runtime::Clock> clock;  // the deadlines' clock; the system's when empty
  ServerLimits limits;
  // Called once when the accept loop ends by itself (not by a stop), with the system's text.
  std::function<void(const std::string&)> on_ended;
  // Asked after a request line is read and before it is parsed: a refusal is the answer, and
  // the line is never parsed (the call window's refusal, so that calls past the limit cost no
  // parse). None lets the call go on.
  std::function<std::optional<ToolOutput>()> admit;
};

// A running server. Dropping it stops accepting, removes the socket and lock files and
// releases the lock; connections already accepted finish their one call.
struct AssistantServerHandle {
  std::string name;
  std::filesystem::path socket_path;
  std::filesystem::path lock_path;
  int lock_fd = -1;
  runtime::TaskHandle accept_task;
  ~AssistantServerHandle();
};

// The start problem's text around the system's description of the failure.
std::string start_problem_text(std::string_view system_text);
// The start problem when no folder for the socket could be used, with the reason in plain words.
std::string folder_problem_text(std::string_view reason);

// Takes the lock, binds the socket (0600) and starts the accept task on `ex`; the error is the
// system's description.
std::expected<std::shared_ptr<AssistantServerHandle>, std::string> open_assistant_server(asio::any_io_executor ex,
                                                                                         ServerOptions options);

// Starts the server when outside assistants are on and none runs (recording or clearing the
// start problem), or stops it when they are off. Does nothing before ApiCore::self_ref is set
// or without an executor.
void start_assistant_server(api::ApiCore& core, asio::any_io_executor ex, ServerLimits limits = {});
// Drops the running server, if any.
void stop_assistant_server(api::ApiCore& core);
// Lets "assistants.set" start and stop the server on `ex`.
void install_assistant_server(api::ApiCore& core, asio::any_io_executor ex, ServerLimits limits = {});

// The socket name this process serves: its test copy's name in test-only mode, else the real one.
std::string served_socket_name(bool test_only);

}  // namespace qm::mcp
