#pragma once
// Whom the user writes to: address suggestions, whether the user has written to an address,
// and how often. "Written to" always means mail in a folder with the sent role: a message's
// From line can be forged by anyone, so it never makes a message the user's own.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/address.hpp"
#include "store/db/store.hpp"

namespace qm::store {

// At most this many of the newest sent messages are counted.
inline constexpr std::int64_t written_to_count_window = 5000;

// True when a message in a sent folder names exactly this address (case ignored, full Unicode) in
// To or Cc. Nothing in the address acts as a pattern.
StoreResult<bool> has_written_to(Store& store, std::string_view address);

// For each address named in To or Cc of the newest sent messages: in how many messages
// (lower-cased; own addresses and texts without "@" left out). Empty without accounts.
StoreResult<std::map<std::string, std::int64_t>> written_to_counts(Store& store);
// The same in the caller's transaction.
StoreResult<std::map<std::string, std::int64_t>> written_to_counts(Connection& c);

// Address suggestions matching a LIKE `pattern` on the lower-cased address or name, best
// first: senders of non-bulk mail weigh 1, people written to weigh 3; then the most recent,
// then by address. Own addresses are never suggested; a missing name is the address.
StoreResult<std::vector<core::Contact>> contacts(Connection& c, std::string_view pattern, std::int64_t limit);

}  // namespace qm::store
