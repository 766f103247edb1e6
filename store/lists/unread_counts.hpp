#pragma once
// How many conversations each list counts, for the sidebar, the unread badge and the category
// list: inbox-like lists count threads holding an unread message, the waitingOn, snoozed,
// flagged, drafts and sent views all their threads, archive, junk and trash nothing.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/time.hpp"
#include "store/db/store.hpp"
#include "store/lists/thread_filters.hpp"

namespace qm::store {

using UnreadCounts = std::unordered_map<ThreadFilter, std::int64_t>;

// Inbox-like filters, or filters counted alone, read by one statement at most.
inline constexpr std::size_t unread_counts_per_statement = 50;

// The shared statement over unread messages: a row per unread message, its thread id then a
// 1/0 mark per WHERE text in order, rows of one thread together; exposed so that its query
// plan can be checked.
std::string unread_shared_sql(std::span<const std::string> wheres);
// The statement of a filter counted alone; `unread_only` adds the unread condition (Search).
std::string count_alone_sql(std::string_view where, bool unread_only);
// One row with a column per filter counted alone, each `count_alone_sql` of its WHERE text and
// unread flag; the values bind in order.
std::string counts_alone_sql(std::span<const std::pair<std::string, bool>> wheres);

// One entry per distinct filter, all from one read transaction. Inbox-like filters share
// statements (one per 50), each reading only unread messages; a Search, the waitingOn,
// snoozed, flagged, drafts and sent views are counted each by its own subquery, 50 to a
// statement; archive, junk and trash (views, and folders with those roles or sent or drafts)
// count 0 without one. Folder roles are read by one statement when any folder is asked. The
// waitingOn view is counted at the store's wall-clock time.
StoreResult<UnreadCounts> unread_counts(Store& store, std::span<const ThreadFilter> filters);

}  // namespace qm::store
