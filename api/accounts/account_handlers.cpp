/*
 * Answers three read-only account queries as coroutines, each holding the core by shared pointer
 * for its whole run. The account list joins two sources, the engine's sync states and the store's
 * rows, matched by account id. The other two build their answers from the core and constant tables
 * alone, so they have no error path.
 */
#include "api/accounts/account_handlers.hpp"

#include <map>

#include "api/command_helpers.hpp"
#include "store/accounts/account_store.hpp"

namespace qm::api {

HandlerResult<AppInfoView> handle_app_info(std::shared_ptr<ApiCore> core) {
  AppInfoView view{std::string(app_version), std::string(app_platform), core->test_mode.active, {}, {}, {}};
  {
    // Taking the intents and setting info_asked under one lock keeps them a single step for other
    // holders of launch.mu; the exchange empties each intent, so a second call answers none.
    std::lock_guard lock(core->launch.mu);
    view.launchMailto = std::exchange(core->launch.mailto, std::nullopt);
    core->info_asked = true;
    view.launchShare = std::exchange(core->launch.share_id, std::nullopt);
    view.launchThread = std::exchange(core->launch.thread_id, std::nullopt);
  }
  co_return view;
}

HandlerResult<std::vector<AccountView>> handle_accounts_list(std::shared_ptr<ApiCore> core) {
  auto opened = require_opened(*core);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  std::map<std::string, SyncState, std::less<>> states;
  for (auto& entry : to_app_account_states((*opened)->engine->account_states()))
    states.emplace(std::move(entry.accountId), std::move(entry.state));
  // The lambda captures by reference, which holds because opened lives in the coroutine frame
  // until the await ends.
  auto accounts = co_await in_store([&] { return store::accounts(*(*opened)->store); });
  if (!accounts) co_return std::unexpected(store_error_to_api_error(accounts.error()));
  std::vector<AccountView> views;
  views.reserve(accounts->size());
  for (const auto& account : *accounts) {
    const auto state = states.find(account.id);
    // The states were taken before the rows were read, so a row without an entry is still listed,
    // with no state.
    views.push_back(account_summary(account, state == states.end() ? std::nullopt : std::optional(state->second)));
  }
  co_return views;
}

HandlerResult<std::vector<ProviderPresetView>> handle_accounts_presets(std::shared_ptr<ApiCore> core) {
  const bool microsoft_set_up = core->microsoft.client_id.has_value();
  std::vector<ProviderPresetView> views;
  for (const auto& preset : core::provider_presets()) {
    if (preset.usesMicrosoftSignIn && !microsoft_set_up) continue;
    views.push_back(preset_view(preset));
  }
  co_return views;
}

}  // namespace qm::api
