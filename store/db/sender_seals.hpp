#pragma once
// The stored messages' sender verification judged again, for files written by a reader that
// kept a bare DMARC pass as the `dmarc` flag of a message's `authentication` (a pass for any
// domain, with any number of From fields): the flag is what shows the "Verified sender"
// shield and what trusts a sender's pictures.

#include "store/db/sqlite.hpp"
#include "store/db/store_error.hpp"

namespace qm::store {

// Inside the caller's write transaction: every message whose stored `dmarc` flag is set keeps
// it only when `core::stored_dmarc_flag_stands` says so for the row's result and its
// `fromAddress`; otherwise the flag is cleared and the result written back in the form the
// message insert writes (every other field as it was). A result that doesn't read as one is
// left as it is: nothing reads a seal from it.
std::expected<void, StoreError> clear_unproven_sender_seals(Connection& connection);

}  // namespace qm::store
