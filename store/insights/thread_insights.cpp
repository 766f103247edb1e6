/*
 * Stores, reads, tests and deletes the model-written insights of threads, and picks the threads
 * that need them next. Saving and reading a single thread open their own transaction on the Store,
 * while the functions taking a Connection run inside the caller's. The payload is JSON text:
 * reading a thread decodes it in C++, whereas the language condition looks into it with SQL. A
 * thread with a saved row drops out of the waiting list until that row is deleted.
 */
#include "store/insights/thread_insights.hpp"

#include <utility>

#include "store/db/row_values.hpp"
#include "store/db/statement_steps.hpp"

namespace qm::store {

namespace {

// The fragment expects "en" as ?1 and the asked language as ?2, and both callers bind in that
// order. A payload without a language therefore compares as "en": it meets the condition for "de"
// but not for "en".
std::string_view condition_sql(InsightsCondition condition) {
  switch (condition) {
    case InsightsCondition::other_language:
      return "coalesce(json_extract(payload, '$.language'), ?1) <> ?2";
  }
  // Reached only by a value outside the enum; 0 is false in SQL, so the condition selects no row
  // to report or delete.
  return "0";
}

}  // namespace

std::string insights_payload(const StoredInsights& insights) { return core::json::write_json(insights); }

// A payload that cannot be decoded is not reported as an error, so callers cannot tell it from an
// empty record.
StoredInsights read_insights_payload(std::string_view payload) {
  auto read = core::json::read_json<StoredInsights>(payload);
  return read ? std::move(*read) : StoredInsights{};
}

StoreResult<void> save_thread_insights(Store& store, std::string_view thread_id, std::string_view basis_message_id,
                                       const StoredInsights& insights, core::Instant now) {
  const std::string payload = insights_payload(insights);
  return store.write([&](Connection& c) {
    return steps::run(steps::cached(
        c, "INSERT OR REPLACE INTO threadInsights (threadID, basisMessageID, payload, createdAt) VALUES (?, ?, ?, ?)",
        thread_id, basis_message_id, payload, now.to_ms()));
  });
}

StoreResult<std::optional<ThreadInsightsRow>> thread_insights(Store& store, std::string_view thread_id) {
  return store.read([&](Connection& c) -> StoreResult<std::optional<ThreadInsightsRow>> {
    auto st = steps::cached(c, "SELECT payload, basisMessageID, createdAt FROM threadInsights WHERE threadID = ?",
                            thread_id);
    if (!st) return std::unexpected(std::move(st.error()));
    // A failure to read one of the three columns fails the call, but a damaged payload only
    // empties the insights; the basis message and the time still come through.
    return first_row(*st, [](const Statement& row) -> StoreResult<ThreadInsightsRow> {
      auto payload = read_text(row, 0);
      if (!payload) return std::unexpected(std::move(payload.error()));
      auto basis = read_text(row, 1);
      if (!basis) return std::unexpected(std::move(basis.error()));
      auto created = read_instant(row, 2);
      if (!created) return std::unexpected(std::move(created.error()));
      ThreadInsightsRow out{read_insights_payload(*payload), std::move(*basis), *created};
      // The default is filled in here and not in read_insights_payload, which leaves a missing
      // language absent.
      if (!out.insights.language) out.insights.language = "en";
      return out;
    });
  });
}

StoreResult<bool> has_thread_insights(Connection& c, InsightsCondition condition, std::string_view language) {
  auto st = steps::cached(c, "SELECT EXISTS (SELECT 1 FROM threadInsights WHERE " +
                                 std::string(condition_sql(condition)) + ")",
                          "en", language);
  if (!st) return std::unexpected(std::move(st.error()));
  // SELECT EXISTS yields one row holding 0 or 1, so the answer is in the column and not in whether
  // a row came.
  auto row = steps::step(*st);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return false;
  return read_bool(*st, 0);
}

StoreResult<std::int64_t> delete_thread_insights(Connection& c, InsightsCondition condition,
                                                 std::string_view language) {
  auto st = steps::cached(c, "DELETE FROM threadInsights WHERE " + std::string(condition_sql(condition)), "en",
                          language);
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto ran = st->run(); !ran) return steps::fail(std::move(ran.error()));
  // SQLite reports the count of the latest finished write on this connection, so it has to be read
  // before another statement changes rows.
  return sqlite3_changes64(c.handle());
}

// The WHERE clause filters messages before the grouping, so one qualifying message is enough for a
// thread, and MAX(date) looks at qualifying messages only. Someone whose thread has such mail at
// 5000 and 9000 sees it once, sorted by 9000. INDEXED BY makes the statement fail to prepare if
// message_bodyLoaded is dropped or no longer fits the query, so index and query have to change
// together.
StoreResult<std::vector<std::string>> threads_awaiting_insights(Connection& c, core::Instant since,
                                                                std::int64_t limit) {
  auto st = steps::cached(
      c,
      "SELECT message.threadID FROM message INDEXED BY message_bodyLoaded JOIN folder ON folder.id = "
      "message.folderID WHERE message.isBodyLoaded = 1 AND message.date >= ? AND folder.role = 'inbox' AND "
      "message.isSeen = 0 AND message.isBulk = 0 AND message.phishingReasons IS NOT NULL AND message.isPhishing = 0 "
      "AND message.categoryID = 'primary' AND message.pendingAction IS NULL AND message.threadID NOT IN (SELECT "
      "threadID FROM threadInsights) GROUP BY message.threadID ORDER BY MAX(message.date) DESC LIMIT ?",
      since.to_ms(), limit);
  if (!st) return std::unexpected(std::move(st.error()));
  return collect_rows(*st, [](const Statement& row) { return read_text(row, 0); });
}

}  // namespace qm::store
