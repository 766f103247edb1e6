#pragma once
// What the shell needs of the back end, and nothing more: run one dotted command, the event
// channel, and the picture fetch behind the picture scheme. The back end's shared state
// (ApiCore) implements it in core_backend.hpp.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "api/api_error.hpp"
#include "api/app_event.hpp"
#include "runtime/asio.hpp"
#include "runtime/broadcast.hpp"

namespace qm::app {

// The event and the command error are the command layer's own.
using api::ApiError;
using api::AppEvent;
namespace event = api::event;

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
