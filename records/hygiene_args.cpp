// The one compiled copy of the reading and writing of the records declared in hygiene_args.hpp:
// every other file calls these rather than compiling its own.
#include "records/hygiene_args.hpp"

namespace qm::core::json {
QM_JSON_INSTANTIATE(api::records::HygieneSettings);
QM_JSON_INSTANTIATE(api::records::NotificationSenderArgs);
QM_JSON_INSTANTIATE(api::records::NotificationSenderToken);
QM_JSON_INSTANTIATE(api::records::CategoryEditorArgs);
QM_JSON_INSTANTIATE(api::records::CategorySaveArgs);
QM_JSON_INSTANTIATE(api::records::CategoryThreadsArgs);
QM_JSON_INSTANTIATE(api::records::CategoryRemovalToken);
QM_JSON_INSTANTIATE(api::records::SilenceToken);
QM_JSON_INSTANTIATE(api::records::WaitingToken);
QM_JSON_INSTANTIATE(api::records::BlockArgs);
QM_JSON_INSTANTIATE(api::records::RulesArgs);
QM_JSON_INSTANTIATE(api::records::RulePreviewArgs);
QM_JSON_INSTANTIATE(api::records::UnsubscribeArgs);
QM_JSON_INSTANTIATE(api::records::CalendarAddArgs);
QM_JSON_INSTANTIATE(api::records::RespondArgs);
}  // namespace qm::core::json
