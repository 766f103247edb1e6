#pragma once
// STAND-IN until the command dispatcher (ApiCore, api/) is joined to the shell: a back end that
// answers "app.info" and fails every other command with the dispatcher's "No such command: "
// text, owns the event channel, and refuses every picture. In test builds it also answers a
// few "dev." commands that the shell's own tests and benchmark drive: echo, a blob of a given
// size, a command that throws, a hold released by another call, and a burst of events.
// When ApiCore lands, the shell's start-up creates an adapter over it instead of this class.

#include <map>
#include <mutex>

#include "app/backend.hpp"
#include "runtime/notify.hpp"

namespace qm::app {

class StandInBackend final : public ShellBackend {
 public:
  StandInBackend(bool test_build, bool test_only);

  asio::awaitable<CommandOutcome> dispatch_command(std::string name, std::string args_json) override;
  void send_app_event(AppEvent event) override { events_.send(std::move(event)); }
  runtime::BroadcastReceiver<AppEvent> subscribe_app_events() override { return events_.subscribe(); }
  asio::awaitable<std::optional<Picture>> fetch_remote_picture(std::string query) override;

  // The launch link handed out once by "app.info".
  void set_launch_mailto(std::string link);

 private:
  std::shared_ptr<runtime::Event> gate(const std::string& name);

  const bool test_build_;
  const bool test_only_;
  runtime::Broadcast<AppEvent> events_{256};
  std::mutex mu_;
  std::optional<std::string> launch_mailto_;
  std::map<std::string, std::shared_ptr<runtime::Event>> gates_;
};

// A 1 × 1 PNG, the stand-in's one picture ("u=dev-picture", test builds only).
std::string stand_in_picture_png();

}  // namespace qm::app
