/*
 * Clears and sets the waiting flag of sent messages. Clearing starts from conversations: it first
 * collects the matching message ids in batches, then updates them one by one and answers them.
 * Setting takes message ids, so the answer of the first call can be handed to the second to undo
 * it.
 */
#include "store/changes/waiting_marks.hpp"

#include <algorithm>

#include "store/db/statement_steps.hpp"

namespace qm::store {

StoreResult<std::vector<std::string>> stop_waiting(Store& store, std::span<const std::string> thread_ids) {
  return store.write([&](Connection& c) -> StoreResult<std::vector<std::string>> {
    std::vector<std::string> ids;
    for (std::size_t at = 0; at < thread_ids.size(); at += steps::max_ids_per_statement) {
      // The last run is cut to what is left: 1002 ids at 500 per statement give runs of 500, 500
      // and 2. The number of placeholders must equal the run's length, so the SQL text is built
      // anew for each.
      const auto run = thread_ids.subspan(at, std::min(steps::max_ids_per_statement, thread_ids.size() - at));
      auto st = steps::fresh(c,
                             "SELECT message.id FROM message JOIN folder ON folder.id = message.folderID\n"
                             "    WHERE folder.role = 'sent' AND message.expectsReply = 1 AND message.threadID IN (" +
                                 steps::placeholders(run.size()) + ")");
      if (!st) return std::unexpected(std::move(st.error()));
      if (auto bound = steps::bind_texts(*st, run); !bound) return std::unexpected(std::move(bound.error()));
      for (;;) {
        auto more = steps::step(*st);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        auto id = st->column_text(0);
        if (!id) return steps::fail(std::move(id.error()));
        ids.push_back(std::move(*id));
      }
    }
    // The updates start only after every select has been read to its end, so no row changes under
    // a running query that filters on expectsReply.
    for (const auto& id : ids)
      if (auto r = steps::run_cached(c, "UPDATE message SET expectsReply = 0, expectsReplySource = 'user' WHERE id = ?",
                                     id);
          !r)
        return std::unexpected(std::move(r.error()));
    return ids;
  });
}

// The source that stop_waiting overwrote is not brought back; it stays 'user'.
StoreResult<void> restore_waiting(Store& store, std::span<const std::string> message_ids) {
  return store.write([&](Connection& c) -> StoreResult<void> {
    for (const auto& id : message_ids)
      if (auto r = steps::run_cached(c, "UPDATE message SET expectsReply = 1, expectsReplySource = 'user' WHERE id = ?",
                                     id);
          !r)
        return r;
    return {};
  });
}

}  // namespace qm::store
