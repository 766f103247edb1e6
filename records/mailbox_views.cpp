// The one compiled copy of the reading and writing of the records declared in mailbox_views.hpp:
// every other file calls these rather than compiling its own.
#include "records/mailbox_views.hpp"

namespace qm::core::json {
QM_JSON_INSTANTIATE(api::records::SignInCodeView);
QM_JSON_INSTANTIATE(api::records::ThreadHygieneView);
QM_JSON_INSTANTIATE(api::records::ThreadRowView);
QM_JSON_INSTANTIATE(api::records::AttachmentView);
QM_JSON_INSTANTIATE(api::records::AuthenticationView);
QM_JSON_INSTANTIATE(api::records::AccountView);
QM_JSON_INSTANTIATE(api::records::SidebarFolderView);
QM_JSON_INSTANTIATE(api::records::SidebarView);
QM_JSON_INSTANTIATE(api::records::ThreadMessageView);
QM_JSON_INSTANTIATE(api::records::ThreadView);
QM_JSON_INSTANTIATE(api::records::MessageBodyView);
QM_JSON_INSTANTIATE(api::records::AccountSettingsView);
QM_JSON_INSTANTIATE(api::records::ProviderPresetView);
}  // namespace qm::core::json
