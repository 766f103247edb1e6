#pragma once
// The model server commands and the usage receipt: intelligence.status, setSettings,
// testServer, serverModels, setLocale and receipt.
//
// Settings change under the Intel settings lock, which is released before "intelligence.json"
// is saved and before any probe or request; only setSettings writes the file.

#include <memory>
#include <string>
#include <vector>

#include "api/commands.hpp"
#include "api/intel/intel.hpp"
#include "records/app_views.hpp"
#include "records/intelligence_args.hpp"

namespace qm::api {

HandlerResult<records::IntelligenceStatusView> handle_intelligence_status(std::shared_ptr<ApiCore> core);
HandlerResult<records::IntelligenceStatusView> handle_intelligence_set_settings(std::shared_ptr<ApiCore> core,
                                                                                records::IntelligenceSettings args);
// Tests the arguments' server and model (not the stored ones) and stores nothing.
HandlerResult<records::ModelTestView> handle_intelligence_test_server(std::shared_ptr<ApiCore> core,
                                                                      records::IntelligenceSettings args);
HandlerResult<std::vector<std::string>> handle_intelligence_server_models(std::shared_ptr<ApiCore> core,
                                                                          records::ServerArgs args);
// The prompt language ("en" for a blank one) and the date style, kept in memory only.
HandlerResult<void> handle_intelligence_set_locale(std::shared_ptr<ApiCore> core, records::IntelligenceLocale args);
// Cloud uses of the last seven local days: a row per provider used or set up, and one for the
// features that run on their own.
HandlerResult<records::IntelligenceReceiptView> handle_intelligence_receipt(std::shared_ptr<ApiCore> core);

// The receipt from the settings at `now` in `zone`.
records::IntelligenceReceiptView build_receipt(const IntelSettings& settings, core::Instant now,
                                               const date::time_zone* zone);

}  // namespace qm::api
