#pragma once
// The thread loader: reads the messages of a list of conversations in the caller's read
// transaction and assembles each one (first copy of each Message-ID, merged user category
// ids, and, when asked for, its ThreadMessage records with attachments).

#include <span>
#include <string>
#include <vector>

#include "store/message_queries.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"
#include "store/text_set.hpp"
#include "store/thread_records.hpp"

namespace qm::store {

// One loaded conversation.
struct ThreadMessages {
  std::string threadID;
  std::vector<std::string> userCategoryIDs;  // of the kept messages: sorted by bytes, no repeats
  std::vector<ThreadMessage> messages;       // by date, then seq; empty unless messages were asked for
};

// Statements bind at most this many ids.
inline constexpr std::size_t thread_loader_batch = 500;

// The own addresses of each account: its address and the "$.address" of each of its
// identities, as own_address_key gives them.
StoreResult<TextMap<OwnAddresses>> own_addresses_by_account(Connection& c);

// Loads the given conversations, in the order given, leaving out those without messages.
// Messages with a pending action other than "restore" are not loaded. With `with_messages`
// the full column list is read and each conversation gets its ThreadMessage list with
// attachments; without, the light list is read and the lists stay empty. A row that does
// not read, or a folder role that is not one of the names, fails the whole load.
StoreResult<std::vector<ThreadMessages>> load_threads(Connection& c, std::span<const std::string> thread_ids,
                                                      bool with_messages);

}  // namespace qm::store
