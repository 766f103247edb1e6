#pragma once
// The account commands that need no server: "app.info", "accounts.list" and
// "accounts.presets".

#include <memory>
#include <vector>

#include "api/api_core.hpp"
#include "api/commands.hpp"
#include "api/records/app_views.hpp"
#include "api/records/mailbox_views.hpp"

namespace qm::api {

using records::AccountView;
using records::AppInfoView;
using records::ProviderPresetView;

// The program's version and the launch intents, each answered once. Needs no started part.
HandlerResult<AppInfoView> handle_app_info(std::shared_ptr<ApiCore> core);
// Every stored account with its sync state, in the store's order.
HandlerResult<std::vector<AccountView>> handle_accounts_list(std::shared_ptr<ApiCore> core);
// The provider presets the add-account form offers; the Microsoft one only when this build
// has a Microsoft client id. Needs no started part.
HandlerResult<std::vector<ProviderPresetView>> handle_accounts_presets(std::shared_ptr<ApiCore> core);

// The version "app.info" answers.
inline constexpr std::string_view app_version = "1.1.0";
// The platform "app.info" answers: this build runs on Linux.
inline constexpr std::string_view app_platform = "linux";

}  // namespace qm::api
