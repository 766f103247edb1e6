// The one compiled copy of the reading and writing of the records declared in message_records.hpp:
// every other file calls these rather than compiling its own.
#include "core/message_records.hpp"

namespace qm::core::json {
QM_JSON_INSTANTIATE(qm::core::AuthenticationResult);
QM_JSON_INSTANTIATE(qm::core::UnsubscribeInfo);
}  // namespace qm::core::json
