// The one compiled copy of the reading and writing of the records declared in account_args.hpp:
// every other file calls these rather than compiling its own.
#include "records/account_args.hpp"

namespace qm::core::json {
QM_JSON_INSTANTIATE(api::records::NewAccount);
QM_JSON_INSTANTIATE(api::records::AccountUpdate);
QM_JSON_INSTANTIATE(api::records::MicrosoftSignInArgs);
QM_JSON_INSTANTIATE(api::records::SignInArgs);
QM_JSON_INSTANTIATE(api::records::RelayPasswordArgs);
QM_JSON_INSTANTIATE(api::records::DesktopSettings);
}  // namespace qm::core::json
