#pragma once
// The user's block list and muted conversations. They act on later mail only: new messages
// from a blocked address are given the pending action trash and new messages of a muted
// conversation the pending action archive when new mail is filed. Neither mark expires.
//
// Each operation is one write transaction of its own; the first failing statement rolls
// back all of it, earlier addresses or conversations included.

#include <span>
#include <string>
#include <vector>

#include "core/time.hpp"
#include "store/db/store.hpp"

namespace qm::store {

// Blocks or unblocks each address, kept lower-cased (full Unicode, not trimmed). Blocking an
// address already blocked keeps the time it was first blocked (`now` otherwise).
StoreResult<void> set_sender_blocked(Store& store, bool blocked, std::span<const std::string> addresses,
                                     core::Instant now);

// Blocks each address as set_sender_blocked does and answers the lower-cased addresses this
// call newly blocked (an address blocked before, or twice in the list, is named once or not
// at all), in the order given. An undo unblocks only these, never an older block.
StoreResult<std::vector<std::string>> block_senders(Store& store, std::span<const std::string> addresses,
                                                    core::Instant now);

// Sets the muted mark of each conversation, creating its `threadState` row when needed; the
// row's other columns (snooze, resurfacing, pin) are kept.
StoreResult<void> set_thread_muted(Store& store, bool muted, std::span<const std::string> thread_ids);

// Mutes each conversation as set_thread_muted does and answers the ids this call newly muted
// (not muted before, no repeats), in the order given: what a failed move must take back.
StoreResult<std::vector<std::string>> mute_threads(Store& store, std::span<const std::string> thread_ids);

}  // namespace qm::store
