#pragma once
// The small records that message parsing fills and the store keeps. They are declared once,
// in core/, together with their JSON forms; message parsing uses them under these names.

#include "core/address.hpp"
#include "core/message_records.hpp"

namespace qm::mime {

using core::AuthenticationResult;
using core::Contact;
using core::UnsubscribeInfo;

}  // namespace qm::mime
