#pragma once
// What the shell needs of the back end, and nothing more: run one dotted command, the event
// channel, and the picture fetch behind the picture scheme. The back end's shared state
// (ApiCore) implements it; until that is joined, stand_in_backend.hpp provides a stand-in.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "app/app_event.hpp"
#include "runtime/asio.hpp"
#include "runtime/broadcast.hpp"

namespace qm::app {

// The error every command answers with: the whole user-facing sentence, and a help link or none.
struct ApiError {
  std::string message;
  std::optional<std::string> help;
};

// A command's result as compact JSON text, or its error.
using CommandOutcome = std::expected<std::string, ApiError>;

// A picture the fetch accepted: its type and bytes. Anything else is answered 404.
struct Picture {
  std::string content_type;
  std::string bytes;
};

class ShellBackend {
 public:
  virtual ~ShellBackend() = default;

  // Runs the command `name` with `args_json` (any JSON text; "null" for none). May throw: the
  // caller turns an escaping exception into "The command stopped: ...".
  virtual asio::awaitable<CommandOutcome> dispatch_command(std::string name, std::string args_json) = 0;

  // Sends on the event channel; never waits; dropped when nobody listens.
  virtual void send_app_event(AppEvent event) = 0;
  // A receiver of every event sent from now on (256 kept; a slow receiver lags).
  virtual runtime::BroadcastReceiver<AppEvent> subscribe_app_events() = 0;

  // The picture behind one picture-scheme request (`query`: the text after the first "?",
  // undecoded); nothing when refused or failed, without the reason.
  virtual asio::awaitable<std::optional<Picture>> fetch_remote_picture(std::string query) = 0;
};

}  // namespace qm::app
