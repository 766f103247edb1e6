#pragma once
// The "--mcp" bridge: JSON-RPC 2.0 with an outside assistant over standard input and output,
// one message per line, each tool call relayed over the assistant wire to the program the user
// has open. Inside a coding agent it talks only to test copies, never to the real program.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mcp/dispatcher.hpp"
#include "mcp/wire.hpp"
#include "runtime/asio.hpp"
#include "runtime/clock.hpp"

namespace qm::mcp {

inline constexpr std::string_view not_open_text =
    "Quillmarch didn't answer. Check that it's open and that Settings \u203a Intelligence \u203a Outside assistants "
    "is on. Quillmarch doesn't start by itself for an assistant.";
inline constexpr std::string_view no_test_copy_text =
    "You're in a coding agent, so Quillmarch connects only to a test copy, and none is running. Your real mail "
    "can't be reached from here.";
inline constexpr std::string_view no_answer_text =
    "Quillmarch didn't answer this request. This command has to come from the same app as the Quillmarch that's "
    "open, so check that the path in the assistant's settings is that app.";
// "Several test copies of Quillmarch are running (388, 912). ..."
std::string several_copies_text(const std::vector<std::uint32_t>& ids);

// A standard-input line may hold as many bytes as the server takes in a request line; a longer
// one is read to its newline without being kept and refused as too long.
inline constexpr std::size_t max_input_line = max_request_line;

// Looks up an environment variable; none when unset (an empty value is set).
using EnvGet = std::function<std::optional<std::string>(const char* name)>;

// Whether the bridge runs inside a coding agent: one of CLAUDECODE, AI_AGENT,
// QUILLMARCH_TEST_ONLY and CLAUDE_CODE_ENTRYPOINT is set, whatever its value, or else the
// application identifier has an "agent" part.
bool in_coding_agent(const EnvGet& env, std::string_view identifier);
// The number after the first "--test-app-pid" of `args`, when it reads.
std::optional<std::uint32_t> test_app_pid(const std::vector<std::string>& args);

struct RelaySettings {
  bool coding_agent = false;
  std::optional<std::uint32_t> test_pid;
  std::chrono::milliseconds write_deadline{60'000};
  std::chrono::milliseconds read_deadline{60'000};
  std::size_t max_answer = max_answer_line;
  std::shared_ptr<runtime::Clock> clock;  // the system's when empty
  // The socket folder; socket_folder() when empty.
  std::optional<std::filesystem::path> folder;
};

// One relayed call; every failure is an error output. A call whose request line would be longer
// than the server takes (the client's name and the wire's own members included) is refused as
// too large without connecting.
asio::awaitable<ToolOutput> relay_tool_call(Relay call, RelaySettings settings);

// The test copies with a socket in `folder` whose process still runs, ascending, once each.
std::vector<std::uint32_t> live_test_copies(const std::filesystem::path& folder);

// The bridge process: reads standard input until it ends; the exit status, 0. An answer that
// can't be written to standard output (the client is gone) ends the process at once with 1.
int run_mcp_stdio(const std::string& version, const std::string& identifier, const std::vector<std::string>& args);

}  // namespace qm::mcp
