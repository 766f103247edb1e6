#include "store/lists/ranked_search.hpp"

#include <utility>

namespace qm::store {

StoreResult<std::vector<Message>> search_messages_ranked(Connection& c, std::span<const std::string> terms,
                                                         std::int64_t limit) {
  // An empty expression is a syntax error to the index; no words simply find nothing.
  if (terms.empty()) return std::vector<Message>{};
  std::string expression;
  for (const std::string& term : terms) {
    if (!expression.empty()) expression += " OR ";
    expression += term;
  }
  static const std::string sql = "SELECT " + message_select_columns(true) +
                                 " FROM message JOIN messageSearch ON messageSearch.rowid = message.seq "
                                 "JOIN folder ON folder.id = message.folderID WHERE messageSearch MATCH ? "
                                 "AND message.pendingAction IS NULL AND folder.role NOT IN ('trash', 'junk') "
                                 "ORDER BY bm25(messageSearch) LIMIT ?";
  auto st = c.prepare_cached(sql);
  if (!st) return std::unexpected(StoreError(std::move(st.error())));
  if (auto bound = st->bind_all(expression, limit); !bound) return std::unexpected(StoreError(std::move(bound.error())));
  return collect_message_rows(*st);
}

}  // namespace qm::store
