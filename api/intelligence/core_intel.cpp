// ApiCore::intel: the shared intelligence state, built once from "intelligence.json", the
// password store and the developer overrides.
#include <cstdlib>

#include "api/command_helpers.hpp"
#include "api/intel/intel.hpp"
#include "store/db/store.hpp"

namespace qm::api {

namespace ai = intel::ai;

namespace {

std::optional<std::string> process_env(std::string_view name) {
  if (const char* value = std::getenv(std::string(name).c_str())) return std::string(value);
  return std::nullopt;
}

}  // namespace

asio::awaitable<std::expected<std::shared_ptr<Intel>, ApiError>> ApiCore::intel() {
  auto slot = co_await intel_slot.mu.lock();
  if (intel_slot.intel) co_return intel_slot.intel;
  auto opened = require_opened(*this);
  if (!opened) co_return std::unexpected(std::move(opened.error()));

  IntelOptions options;
  {
    std::lock_guard lock(model_transport.mu);
    options.transport = model_transport.transport;
  }
  DevOverrides overrides;
  {
    std::lock_guard lock(dev_overrides.mu);
    overrides = dev_overrides.values;
  }
  const auto& store = (*opened)->store;
  options.store = store;
  options.secrets = (*opened)->secrets;
  options.test_only = test_mode;
  options.clock = clock;
  options.wall_clock = [store] { return store->wall_now(); };
  // A sender of its own: Intel may outlive a command that holds the ApiCore.
  options.send_event = [sender = std::make_shared<runtime::Broadcast<AppEvent>>(events)](AppEvent event) {
    sender->send(std::move(event));
  };
  if (store->path()) {
    options.data_folder = store->path()->parent_path();
    options.file = *options.data_folder / "intelligence.json";
  }
  auto secrets = options.secrets;
  auto open_intel = [&] {
    return Intel::open(std::move(options), [&](ai::CloudProvider provider) {
      auto stored = secrets->get(provider_key_entry(provider));
      return stored && stored->has_value();
    });
  };
  std::shared_ptr<Intel> built = co_await in_store(open_intel);

  const bool dev = test_mode.dev_switches;
  const auto date_style = date_style_from_env(process_env);
  built->update([&](IntelSettings& s) {
    if (dev && overrides.ai_server) {
      s.local.engine = ai::EngineChoice::localServer;
      s.local.serverAddress = *overrides.ai_server;
      if (overrides.ai_model) s.local.model = *overrides.ai_model;
    }
    if (test_mode.active) s.dev_cloud_server = overrides.cloud_server;
    s.date_style = date_style;
  });
  intel_slot.intel = built;
  co_return built;
}

}  // namespace qm::api
