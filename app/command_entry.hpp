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
  std::string token;      // the bridge token the page sent; empty when it sent none
};

// Reads the IPC payload (JSON text of {"name": string, "args": any, "token": string}). Fails,
// with the shell's own text naming the input, when the payload is not an object, "name" is
// missing or not a string, "args" is missing, or the payload is nested deeper than 256 levels.
// A missing or non-text "token" reads as empty (the shell then refuses the call).
std::expected<CallRequest, std::string> read_call_request(std::string_view payload_json);

// The bridge answers only the interface's top frame. WebKit does not say which frame sent a
// script message, and every frame of the page, the sandboxed message body included, sees the
// message handlers; so each start makes a random token that only the top frame of the
// interface receives (a script WebKit injects there alone), and every call must carry it.
// 32 hexadecimal digits from the system's random source.
std::string new_bridge_token();
// True when `presented` is `token` (compared in time independent of where they differ); an
// empty token matches nothing.
bool bridge_token_matches(std::string_view presented, std::string_view token);
// The script that hands `token` to the top frame: a read-only `window.__quillmarch_bridge`.
std::string bridge_token_script(std::string_view token);

// The text of a refused call.
inline constexpr std::string_view foreign_frame_text = "qm_call is answered only on Quillmarch's own pages";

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
