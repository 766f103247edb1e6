#pragma once
// The user's own say over waiting-on: sent messages taken off the waiting-on list and put
// back. Each call is one write transaction; the source of the flag becomes 'user' either way.

#include <span>
#include <string>
#include <vector>

#include "store/db/store.hpp"

namespace qm::store {

// Takes every sent message of the conversations that waits for a reply off the list
// (expectsReply 0, source 'user') and answers their ids in the order the database gave them.
// Received messages of the same conversations are left alone. The ids are bound 500 at a time.
StoreResult<std::vector<std::string>> stop_waiting(Store& store, std::span<const std::string> thread_ids);

// Marks the messages as waiting again (expectsReply 1, source 'user'), whatever set the flag
// before; ids that match no message change nothing. An empty list runs an empty transaction.
StoreResult<void> restore_waiting(Store& store, std::span<const std::string> message_ids);

}  // namespace qm::store
