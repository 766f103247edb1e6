#pragma once
// The cloud provider commands: cloud.connect, cloud.test, cloud.reloadModels, cloud.setAccess
// and cloud.remove.
//
// The provider's key lives only in the password store, under "ai-key." and the provider's
// key; the rest of the cloud section in "intelligence.json". cloud.connect checks everything
// and asks the provider for its models before it stores anything.

#include <memory>

#include "api/commands.hpp"
#include "api/intel/intel.hpp"
#include "records/app_views.hpp"
#include "records/intelligence_args.hpp"

namespace qm::api {

HandlerResult<records::IntelligenceStatusView> handle_cloud_connect(std::shared_ptr<ApiCore> core,
                                                                    records::CloudKeyArgs args);
HandlerResult<records::ModelTestView> handle_cloud_test(std::shared_ptr<ApiCore> core);
HandlerResult<records::IntelligenceStatusView> handle_cloud_reload_models(std::shared_ptr<ApiCore> core);
HandlerResult<records::IntelligenceStatusView> handle_cloud_set_access(std::shared_ptr<ApiCore> core,
                                                                       records::CloudAccessArgs args);
HandlerResult<records::IntelligenceStatusView> handle_cloud_remove(std::shared_ptr<ApiCore> core);

// The daily limits cloud.setAccess accepts.
bool is_accepted_daily_limit(std::uint32_t limit);
// cloud.setAccess's change of the cloud section at `now`: trimmed models, the user's features
// in allowed, features on their own switched on (since now, and agreed) or off (since kept
// while they stay on), excluded accounts replaced, an accepted daily limit.
void apply_cloud_access(intel::ai::CloudAccess& access, const records::CloudAccessArgs& args, core::Instant now);
// Whether a key holds white space of any kind (Unicode White_Space).
bool key_has_white_space(std::string_view key);

}  // namespace qm::api
