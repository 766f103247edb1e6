/*
 * Answers small questions about conversations with SQL over the message table. One lookup runs on
 * a connection its caller already holds. The other three open a read on the store and go through
 * one helper, which splits the id list into batches and hands over the first column of the rows.
 * Two of them gather into a set, because DISTINCT works within one statement and the same value
 * can come back from two batches. The first database error ends a lookup and is returned instead
 * of a partial result.
 */
#include "store/mail/thread_lookups.hpp"

#include <algorithm>

#include "store/db/row_values.hpp"
#include "store/db/statement_steps.hpp"

namespace qm::store {

namespace {

// Runs `sql_head` + the batch's marks + `sql_tail` (cached per length) for each batch of
// ids, handing every row's first column to `take`.
template <class Take>
StoreResult<void> each_text_by_batch(Connection& c, std::span<const std::string> ids, std::string_view sql_head,
                                     std::string_view sql_tail, Take take) {
  std::size_t start = 0;
  do {
    // The last batch takes what is left: at 500 ids per statement, 1200 ids make batches of 500,
    // 500 and 200.
    const auto batch = ids.subspan(start, std::min(steps::max_ids_per_statement, ids.size() - start));
    auto st = c.prepare_cached(std::string(sql_head) + steps::placeholders(batch.size()) + std::string(sql_tail));
    if (!st) return std::unexpected(StoreError(std::move(st.error())));
    if (auto bound = steps::bind_texts(*st, batch); !bound) return bound;
    // The whole batch is read before `take` sees any of it, so an unreadable row hands over
    // nothing from its own batch.
    auto texts = collect_rows(*st, [](const Statement& s) { return read_text(s, 0); });
    if (!texts) return std::unexpected(std::move(texts.error()));
    for (auto& text : *texts) take(std::move(text));
    start += batch.size();
  } while (start < ids.size());
  return {};
}

}  // namespace

// Sent and Drafts are filtered out before the newest row is picked: if the newest message is in
// Sent and the one before it in an archive folder, the answer is the archive role.
StoreResult<std::optional<FolderRole>> thread_remote_roles(Connection& c, std::string_view thread_id) {
  auto st = steps::cached(c,
                             "SELECT folder.role FROM message JOIN folder ON folder.id = message.folderID WHERE "
                             "message.threadID = ? AND folder.role NOT IN ('sent', 'drafts') AND "
                             "(message.pendingAction IS NULL OR message.pendingAction = 'restore') ORDER BY "
                             "message.date DESC LIMIT 1",
                             thread_id);
  if (!st) return std::unexpected(std::move(st.error()));
  auto row = st->step();
  if (!row) return std::unexpected(StoreError(std::move(row.error())));
  // No row is a valid answer, not an error.
  if (!*row) return std::nullopt;
  auto text = read_text(*st, 0);
  if (!text) return std::unexpected(std::move(text.error()));
  auto role = parse_folder_role(*text);
  if (!role) return std::unexpected(std::move(role.error()));
  return *role;
}

StoreResult<std::vector<std::string>> unloaded_message_ids(Store& store, std::span<const std::string> thread_ids) {
  return store.read([&](Connection& c) -> StoreResult<std::vector<std::string>> {
    std::vector<std::string> out;
    // An empty list still runs its one statement, which matches nothing.
    auto r = each_text_by_batch(c, thread_ids, "SELECT id FROM message WHERE isBodyLoaded = 0 AND threadID IN (",
                                ") ORDER BY date DESC", [&](std::string id) { out.push_back(std::move(id)); });
    if (!r) return std::unexpected(std::move(r.error()));
    return out;
  });
}

StoreResult<std::set<std::string>> thread_account_ids(Store& store, std::span<const std::string> thread_ids) {
  // The helper runs one statement even for an empty list, so this return is what keeps an empty
  // list from opening a read.
  if (thread_ids.empty()) return std::set<std::string>{};
  return store.read([&](Connection& c) -> StoreResult<std::set<std::string>> {
    std::set<std::string> out;
    auto r = each_text_by_batch(c, thread_ids, "SELECT DISTINCT accountID FROM message WHERE threadID IN (", ")",
                                [&](std::string id) { out.insert(std::move(id)); });
    if (!r) return std::unexpected(std::move(r.error()));
    return out;
  });
}

StoreResult<std::set<std::string>> message_thread_ids(Store& store, std::span<const std::string> message_ids) {
  if (message_ids.empty()) return std::set<std::string>{};
  return store.read([&](Connection& c) -> StoreResult<std::set<std::string>> {
    std::set<std::string> out;
    // A conversation whose messages fall into two batches comes back twice; the set keeps it once.
    auto r = each_text_by_batch(c, message_ids, "SELECT DISTINCT threadID FROM message WHERE id IN (", ")",
                                [&](std::string id) { out.insert(std::move(id)); });
    if (!r) return std::unexpected(std::move(r.error()));
    return out;
  });
}

}  // namespace qm::store
