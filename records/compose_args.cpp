// The one compiled copy of the reading and writing of the records declared in compose_args.hpp:
// every other file calls these rather than compiling its own.
#include "records/compose_args.hpp"

namespace qm::core::json {
QM_JSON_INSTANTIATE(api::records::ComposeDraft);
QM_JSON_INSTANTIATE(api::records::SaveDraftArgs);
QM_JSON_INSTANTIATE(api::records::SendArgs);
QM_JSON_INSTANTIATE(api::records::AttachArgs);
QM_JSON_INSTANTIATE(api::records::AttachmentOpenArgs);
QM_JSON_INSTANTIATE(api::records::ComposeStartArgs);
QM_JSON_INSTANTIATE(api::records::ComposeSettings);
QM_JSON_INSTANTIATE(api::records::QuietChecksArgs);
QM_JSON_INSTANTIATE(api::records::ContactSearchArgs);
QM_JSON_INSTANTIATE(api::records::PrintArgs);
QM_JSON_INSTANTIATE(api::records::TemplateView);
QM_JSON_INSTANTIATE(api::records::IdentityView);
QM_JSON_INSTANTIATE(api::records::RemindAgainArgs);
QM_JSON_INSTANTIATE(api::records::RemoteImagesSettings);
QM_JSON_INSTANTIATE(api::records::ShellLabels);
}  // namespace qm::core::json
