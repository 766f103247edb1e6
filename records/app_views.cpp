// The one compiled copy of the reading and writing of the records declared in app_views.hpp:
// every other file calls these rather than compiling its own.
#include "records/app_views.hpp"

namespace qm::core::json {
// The four unions and then the records stand in the same order as the QM_JSON_EXTERN list that
// closes app_views_json.hpp, so the two lists can be compared line by line. A type declared there
// and left out here would have no compiled copy for other files to link against.
QM_JSON_INSTANTIATE(api::records::UpdateState);
QM_JSON_INSTANTIATE(api::records::DefaultMailAppState);
QM_JSON_INSTANTIATE(api::records::BriefView);
QM_JSON_INSTANTIATE(api::records::AskAnswerView);
// The alternatives that carry data are listed beside their unions, because each has a Record table
// of its own.
QM_JSON_INSTANTIATE(api::records::UpdateDownloading);
QM_JSON_INSTANTIATE(api::records::UpdateReady);
QM_JSON_INSTANTIATE(api::records::UpdateInstalling);
QM_JSON_INSTANTIATE(api::records::UpdateFailed);
QM_JSON_INSTANTIATE(api::records::Unavailable);
QM_JSON_INSTANTIATE(api::records::DesktopView);
QM_JSON_INSTANTIATE(api::records::AppInfoView);
QM_JSON_INSTANTIATE(api::records::NoticeView);
QM_JSON_INSTANTIATE(api::records::PictureFailuresView);
QM_JSON_INSTANTIATE(api::records::AboutView);
QM_JSON_INSTANTIATE(api::records::BriefLineView);
QM_JSON_INSTANTIATE(api::records::BriefReady);
QM_JSON_INSTANTIATE(api::records::ModelView);
QM_JSON_INSTANTIATE(api::records::CustomProviderView);
QM_JSON_INSTANTIATE(api::records::CloudStatusView);
QM_JSON_INSTANTIATE(api::records::FeatureUseView);
QM_JSON_INSTANTIATE(api::records::ServerPresetView);
QM_JSON_INSTANTIATE(api::records::IntelligenceStatusView);
QM_JSON_INSTANTIATE(api::records::ThreadInsightsView);
// RuleProblemView, which this record holds, has no line in either list, and neither do the
// enumerations; they are described by their Tagged and Enum tables alone.
QM_JSON_INSTANTIATE(api::records::RuleSuggestionView);
QM_JSON_INSTANTIATE(api::records::ReceiptRowView);
QM_JSON_INSTANTIATE(api::records::IntelligenceReceiptView);
QM_JSON_INSTANTIATE(api::records::TodaySectionView);
QM_JSON_INSTANTIATE(api::records::TodayTripView);
QM_JSON_INSTANTIATE(api::records::TodayView);
QM_JSON_INSTANTIATE(api::records::ModelTestView);
QM_JSON_INSTANTIATE(api::records::AskWritten);
QM_JSON_INSTANTIATE(api::records::AskNothingFound);
QM_JSON_INSTANTIATE(api::records::AskFailed);
QM_JSON_INSTANTIATE(api::records::AskSourceView);
QM_JSON_INSTANTIATE(api::records::AskView);
QM_JSON_INSTANTIATE(api::records::AssistantWeekView);
QM_JSON_INSTANTIATE(api::records::AssistantsView);
QM_JSON_INSTANTIATE(api::records::AssistantMarkView);
}  // namespace qm::core::json
