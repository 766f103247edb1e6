// The one compiled copy of the reading and writing of the records declared in intelligence_args.hpp:
// every other file calls these rather than compiling its own.
#include "records/intelligence_args.hpp"

namespace qm::core::json {
QM_JSON_INSTANTIATE(api::records::AiDraftArgs);
QM_JSON_INSTANTIATE(api::records::RequestArgs);
QM_JSON_INSTANTIATE(api::records::AskArgs);
QM_JSON_INSTANTIATE(api::records::SummarizeArgs);
QM_JSON_INSTANTIATE(api::records::RuleSuggestArgs);
QM_JSON_INSTANTIATE(api::records::CloudAccessArgs);
QM_JSON_INSTANTIATE(api::records::CloudKeyArgs);
QM_JSON_INSTANTIATE(api::records::IntelligenceSettings);
QM_JSON_INSTANTIATE(api::records::RewriteArgs);
QM_JSON_INSTANTIATE(api::records::IntelligenceLocale);
QM_JSON_INSTANTIATE(api::records::ServerArgs);
QM_JSON_INSTANTIATE(api::records::BriefArgs);
QM_JSON_INSTANTIATE(api::records::MorningBriefSettings);
QM_JSON_INSTANTIATE(api::records::TodayArgs);
QM_JSON_INSTANTIATE(api::records::AssistantsSettingsArgs);
QM_JSON_INSTANTIATE(api::records::AssistantMarkArgs);
}  // namespace qm::core::json
