#pragma once
// Thread list pages: which conversations a list shows and in which order. Pinned threads
// come first (never cut by the page size); resurfaced threads and all others follow, merged
// by latest activity, newest first. There is no continuation position: a caller that wants
// more asks again with a larger page size.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.hpp"
#include "store/db/sqlite.hpp"
#include "store/db/store.hpp"
#include "store/lists/thread_filters.hpp"
#include "store/mail/thread_loader.hpp"

namespace qm::store {

// The conversations of one list in page order, each built without its messages.
using ThreadPage = std::vector<ThreadMessages>;

// The FROM text shared by the page statements.
inline constexpr std::string_view thread_list_from =
    "FROM message CROSS JOIN folder ON folder.id = message.folderID "
    "LEFT JOIN threadState ON threadState.threadID = message.threadID";

// The statement texts of the two strategies (the scan with or without its (date, seq)
// position), for the filter's WHERE text; exposed so that their query plans can be checked.
std::string thread_scan_sql(std::string_view where, bool positioned);
std::string thread_grouped_sql(std::string_view where);
// The grouped strategy's newest-first walk (searches try it before grouping) and the
// statement that finds the pinned and resurfaced threads among `count` ids.
std::string thread_probe_sql(std::string_view where);
std::string thread_state_batch_sql(std::string_view where, std::size_t count);

// True for the lists walked newest message first (inbox view, category, account inbox,
// folder); the others are grouped by thread.
bool uses_scan_strategy(const ThreadFilter& filter);

// One page of `filter` (limit threads at most, pinned ones beyond it), in one read
// transaction, at the store's wall-clock time and waiting-on period. `accounts` absent: every
// account. A filter that can match nothing answers an empty page without a transaction.
StoreResult<ThreadPage> list_threads(Store& store, const ThreadFilter& filter,
                                     const std::optional<std::vector<std::string>>& accounts, std::uint64_t limit);

// Receives the threads of a list one at a time, in page order; answers false to stop.
using ThreadVisitor = std::function<bool(ThreadMessages&&)>;

// The threads list_threads answers, the same ones in the same order, handed to `each` as
// they are built, 500 at a time: a caller that writes each one out holds one batch of
// records instead of the whole list, however long it is. One read transaction. `each`
// answering false ends the walk at once (not an error); a failing statement ends it with
// that error after the threads handed so far.
StoreResult<void> for_each_listed_thread(Store& store, const ThreadFilter& filter,
                                         const std::optional<std::vector<std::string>>& accounts, std::uint64_t limit,
                                         const ThreadVisitor& each);

// list_threads of a Search filter holding `text`.
StoreResult<ThreadPage> search_threads(Store& store, std::string_view text,
                                       const std::optional<std::vector<std::string>>& accounts, std::uint64_t limit);

// The ordered thread ids of a page, inside the caller's read transaction. `scan` picks the
// strategy; with `probe_first` (searches) the grouped strategy first walks the newest
// messages for a bounded number of rows and groups only when that walk can't settle the page
// (the page is the same either way).
StoreResult<std::vector<std::string>> thread_page_ids(Connection& c, const FilterClauses& clauses,
                                                      std::uint64_t limit, bool scan, bool probe_first);

// The body of list_threads inside the caller's read transaction: the page's ids, then each
// thread's record. Any failing statement or unreadable record fails the whole page.
StoreResult<ThreadPage> thread_page_query(Connection& c, const FilterClauses& clauses, std::uint64_t limit, bool scan,
                                          bool probe_first, std::uint64_t waiting_on_days, core::Instant now);

// The body of for_each_listed_thread inside the caller's read transaction.
StoreResult<void> thread_page_walk(Connection& c, const FilterClauses& clauses, std::uint64_t limit, bool scan,
                                   bool probe_first, std::uint64_t waiting_on_days, core::Instant now,
                                   const ThreadVisitor& each);

}  // namespace qm::store
