#pragma once
// The back-end side of the interface's one command, "qm_call": the request {name, args} is read,
// the command runs through the dispatcher in a task of its own, and the answer goes back as
// {"result": <JSON>} or {"error": {"message", "help"}}. Calls are independent: any number can
// be in flight, and each is answered when its command finishes.

#include <memory>
#include <string>
#include <string_view>

#include "app/backend.hpp"

namespace qm::app {

// The one command name the bridge answers (exact, case-sensitive).
inline constexpr std::string_view command_entry_name = "qm_call";

struct CallRequest {
  std::string name;
  std::string args_json;  // compact JSON text; "null" for a present null
};

// Reads the IPC payload (JSON text of {"name": string, "args": any}). Fails, with the shell's
// own text naming the input, when the payload is not an object, "name" is missing or not a
// string, "args" is missing, or the payload is nested deeper than 256 levels.
std::expected<CallRequest, std::string> read_call_request(std::string_view payload_json);

struct CallAnswer {
  enum class Kind { result, api_error, shell_error };
  Kind kind = Kind::result;
  std::string text;  // the result's JSON text, the error object's JSON text, or the shell's plain text
};

// Runs one call: spawns a second task on `ex` that awaits the dispatcher and waits for it. A
// command that throws or is cancelled answers {"message": "The command stopped: " + the
// failure's description, "help": null}; nothing it does affects other calls.
asio::awaitable<CallAnswer> answer_call(std::shared_ptr<ShellBackend> backend, asio::any_io_executor ex,
                                        CallRequest request);

// The text the page's shim reads: {"result": ...} for a result, {"error": {...}} for an API
// error, {"error": "<text>"} for a shell error.
std::string reply_text(const CallAnswer& answer);

// Deepest nesting of arrays and objects in a JSON text (strings skipped).
std::size_t json_depth(std::string_view text);

// The menu's "Get New Mail": "sync.refresh" with {"accountId": null}; the outcome is dropped.
asio::awaitable<void> refresh_from_tray(std::shared_ptr<ShellBackend> backend);

}  // namespace qm::app
