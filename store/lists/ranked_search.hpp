#pragma once
// Messages that best match a few words, whole (bodies included), by full-text relevance
// rather than by date: the context a model is given for a question over the mailbox.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "store/records/message.hpp"
#include "store/db/sqlite.hpp"
#include "store/db/store.hpp"

namespace qm::store {

// Inside the caller's transaction. `terms` are already in the full-text query syntax and are
// joined with " OR " unchanged; at most `limit` messages (a negative limit: no limit), best
// bm25 rank first, equal ranks in row order. Messages in trash or junk and messages with any
// pending action are never answered. No terms: no messages, without a query. A rejected
// expression or an unreadable row fails the whole call.
StoreResult<std::vector<Message>> search_messages_ranked(Connection& c, std::span<const std::string> terms,
                                                         std::int64_t limit);

}  // namespace qm::store
