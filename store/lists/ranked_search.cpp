#include "store/lists/ranked_search.hpp"

#include <utility>

namespace qm::store {

namespace {

// The messages a ranked search may answer.
const std::string kept_sql = "message.pendingAction IS NULL AND folder.role NOT IN ('trash', 'junk')";

// Every match at once, best first; equal ranks in row order.
StoreResult<std::vector<Message>> all_ranked(Connection& c, const std::string& expression) {
  static const std::string sql = "SELECT " + message_select_columns(true) +
                                 " FROM message JOIN messageSearch ON messageSearch.rowid = message.seq "
                                 "JOIN folder ON folder.id = message.folderID WHERE messageSearch MATCH ? AND " + kept_sql +
                                 " ORDER BY bm25(messageSearch), message.seq";
  auto st = c.prepare_cached(sql);
  if (!st) return std::unexpected(StoreError(std::move(st.error())));
  if (auto bound = st->bind_all(expression); !bound) return std::unexpected(StoreError(std::move(bound.error())));
  return collect_message_rows(*st);
}

}  // namespace

StoreResult<std::vector<Message>> search_messages_ranked(Connection& c, std::span<const std::string> terms,
                                                         std::int64_t limit) {
  // An empty expression is a syntax error to the index; no words simply find nothing.
  if (terms.empty()) return std::vector<Message>{};
  std::string expression;
  for (const std::string& term : terms) {
    if (!expression.empty()) expression += " OR ";
    expression += term;
  }
  if (limit < 0) return all_ranked(c, expression);
  std::vector<Message> found;
  if (limit == 0) return found;

  // Ranking every match joined with its whole row copies each body into the sort, and a few
  // common words match most of the mailbox. So the index ranks alone (same order: rank, then
  // row), a window of rows at a time, and only the rows of the window are read and kept or
  // skipped; a window that runs out before `limit` rows are kept is followed by the next.
  static const std::string ranked_sql =
      "SELECT rowid FROM messageSearch WHERE messageSearch MATCH ? ORDER BY bm25(messageSearch), rowid LIMIT ? OFFSET ?";
  static const std::string row_sql = "SELECT " + message_select_columns(true) +
                                     " FROM message JOIN folder ON folder.id = message.folderID WHERE message.seq = ? "
                                     "AND " + kept_sql;
  constexpr std::int64_t widest = std::int64_t{1} << 40;
  std::int64_t window = limit < widest ? limit * 2 : limit;
  std::int64_t offset = 0;
  for (;;) {
    std::vector<std::int64_t> rows;
    {
      auto ranked = c.prepare_cached(ranked_sql);
      if (!ranked) return std::unexpected(StoreError(std::move(ranked.error())));
      if (auto bound = ranked->bind_all(expression, window, offset); !bound)
        return std::unexpected(StoreError(std::move(bound.error())));
      for (;;) {
        auto more = ranked->step();
        if (!more) return std::unexpected(StoreError(std::move(more.error())));
        if (!*more) break;
        auto seq = ranked->column_int64(0);
        if (!seq) return std::unexpected(StoreError(std::move(seq.error())));
        rows.push_back(*seq);
      }
    }
    auto row = c.prepare_cached(row_sql);
    if (!row) return std::unexpected(StoreError(std::move(row.error())));
    for (const std::int64_t seq : rows) {
      row->reset();
      if (auto bound = row->bind(1, seq); !bound) return std::unexpected(StoreError(std::move(bound.error())));
      auto more = row->step();
      if (!more) return std::unexpected(StoreError(std::move(more.error())));
      if (!*more) continue;
      auto message = read_message_row(*row);
      if (!message) return std::unexpected(std::move(message.error()));
      found.push_back(std::move(*message));
      if (static_cast<std::int64_t>(found.size()) == limit) return found;
    }
    if (static_cast<std::int64_t>(rows.size()) < window) return found;
    offset += window;
    if (window < widest) window *= 2;
  }
}

}  // namespace qm::store
