// The one compiled copy of the reading and writing of the records declared in mailbox_args.hpp:
// every other file calls these rather than compiling its own.
#include "records/mailbox_args.hpp"

namespace qm::core::json {
QM_JSON_INSTANTIATE(api::records::IdArgs);
QM_JSON_INSTANTIATE(api::records::ListArgs);
QM_JSON_INSTANTIATE(api::records::SeenArgs);
QM_JSON_INSTANTIATE(api::records::FlagArgs);
QM_JSON_INSTANTIATE(api::records::PinArgs);
QM_JSON_INSTANTIATE(api::records::SnoozeArgs);
QM_JSON_INSTANTIATE(api::records::ThreadsArgs);
QM_JSON_INSTANTIATE(api::records::FoldersArgs);
QM_JSON_INSTANTIATE(api::records::BodyArgs);
QM_JSON_INSTANTIATE(api::records::MoveArgs);
QM_JSON_INSTANTIATE(api::records::UndoToken);
QM_JSON_INSTANTIATE(api::records::SilenceArgs);
QM_JSON_INSTANTIATE(api::records::SearchArgs);
QM_JSON_INSTANTIATE(api::records::AccountArgs);
QM_JSON_INSTANTIATE(api::records::LinkArgs);
}  // namespace qm::core::json
