/*
 * Reads the sent mail's change count through a cached statement; SentMailMemo::get compares it
 * with the count its kept value was derived at.
 */
#include "store/records/sent_mail_memo.hpp"

#include "store/db/row_values.hpp"
#include "store/db/statement_steps.hpp"

namespace qm::store {

StoreResult<std::optional<std::int64_t>> sent_mail_change_count(Connection& c) {
  auto st = steps::cached(c, "SELECT counter FROM sentMailChange");
  if (!st) return std::unexpected(std::move(st.error()));
  return first_row(*st, [](const Statement& row) { return read_int64(row, 0); });
}

}  // namespace qm::store
