// The one compiled copy of the reading and writing of the records declared in message_views.hpp:
// every other file calls these rather than compiling its own.
#include "records/message_views.hpp"

namespace qm::core::json {
QM_JSON_INSTANTIATE(api::records::CategorySorting);
QM_JSON_INSTANTIATE(api::records::SendResult);
QM_JSON_INSTANTIATE(api::records::OutboxItemView);
QM_JSON_INSTANTIATE(api::records::AttachmentOpenResult);
QM_JSON_INSTANTIATE(api::records::PrintMessageView);
QM_JSON_INSTANTIATE(api::records::PrintView);
QM_JSON_INSTANTIATE(api::records::WaitingSorting);
QM_JSON_INSTANTIATE(api::records::CategoryView);
QM_JSON_INSTANTIATE(api::records::SubscriptionView);
QM_JSON_INSTANTIATE(api::records::UnsubscribeOutcome);
QM_JSON_INSTANTIATE(api::records::CategoryEditorView);
QM_JSON_INSTANTIATE(api::records::RulePreviewMessageView);
QM_JSON_INSTANTIATE(api::records::RulePreview);
QM_JSON_INSTANTIATE(api::records::DetectedItemView);
QM_JSON_INSTANTIATE(api::records::PhishingReasonView);
QM_JSON_INSTANTIATE(api::records::PhishingView);
QM_JSON_INSTANTIATE(api::records::InvitationView);
QM_JSON_INSTANTIATE(api::records::DetectionsView);
QM_JSON_INSTANTIATE(api::records::CalendarAddResult);
QM_JSON_INSTANTIATE(api::records::InviteReplyResult);
QM_JSON_INSTANTIATE(api::records::PrivacyWeek);
}  // namespace qm::core::json
