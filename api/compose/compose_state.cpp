#include "api/compose/compose_state.hpp"

namespace qm::api {

std::shared_ptr<ComposeState> compose_state(const std::shared_ptr<ApiCore>& core) {
  // Keyed by the ApiCore's control block, never by its address: a new ApiCore made where an
  // old one was never finds the old one's state.
  static std::mutex mu;
  static std::map<std::weak_ptr<ApiCore>, std::shared_ptr<ComposeState>, std::owner_less<>> states;
  std::lock_guard lock(mu);
  std::erase_if(states, [](const auto& entry) { return entry.first.expired(); });
  auto& slot = states[std::weak_ptr<ApiCore>(core)];
  if (!slot) slot = std::make_shared<ComposeState>();
  return slot;
}

}  // namespace qm::api
