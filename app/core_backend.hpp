#pragma once
// The shell's back end over ApiCore: commands go to the dispatcher, events to and from
// ApiCore's channel. In test builds it also answers a few "dev." commands that the shell's own
// tests and benchmark drive (echo, a blob of a given size, a command that throws, a hold
// released by another call, a burst of events) and one test picture; every other name goes
// to the dispatcher, every other picture to the back end's picture fetcher.

#include <functional>
#include <map>
#include <mutex>

#include "api/api_core.hpp"
#include "app/backend.hpp"
#include "runtime/notify.hpp"

namespace qm::app {

class CoreBackend final : public ShellBackend {
 public:
  CoreBackend(std::shared_ptr<api::ApiCore> core, bool test_build);

  asio::awaitable<CommandOutcome> dispatch_command(std::string name, std::string args_json) override;
  void send_app_event(AppEvent event) override { core_->send_event(std::move(event)); }
  runtime::BroadcastReceiver<AppEvent> subscribe_app_events() override { return core_->subscribe_events(); }
  asio::awaitable<std::optional<Picture>> fetch_remote_picture(std::string query) override;

  const std::shared_ptr<api::ApiCore>& core() const { return core_; }

  // The launch link handed out once by "app.info".
  void set_launch_mailto(std::string link);

 private:
  asio::awaitable<CommandOutcome> dev_command(const std::string& name, const std::string& args_json);
  std::shared_ptr<runtime::Event> gate(const std::string& name);

  const std::shared_ptr<api::ApiCore> core_;
  const bool test_build_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<runtime::Event>> gates_;
};

// A 1 × 1 PNG, the test build's one picture ("u=dev-picture").
std::string dev_picture_png();

}  // namespace qm::app
