/*
 * Files the stored mail of one sender under a new category and can take that back. The first
 * function snapshots the old override and the sender's rows, works out each row's new category
 * list, rewrites the rows in batches and then stores the override, all within one write callback.
 * The snapshot it returns is the input of the second function, which puts the rows and the
 * override back. The reads have to come before the writes, because the writes replace the very
 * values the snapshot keeps.
 */
#include "store/insights/sender_overrides.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "core/unicode.hpp"
#include "store/insights/categories.hpp"
#include "store/db/row_values.hpp"
#include "store/db/statement_steps.hpp"

namespace qm::store {

// Matching uses the lower-cased address, so the caller's capitals do not matter, and the same
// lower-cased form becomes the key in senderOverride. A sender without messages is no error: the
// row list stays empty and the override is still stored.
StoreResult<SenderCategoryChange> set_sender_category(Store& store, std::string_view address, std::string_view category_id,
                                                             std::string_view user_category_id, bool add,
                                                             core::Instant now) {
  SenderCategoryChange change;
  change.address = core::to_lower(address);
  return store.write([&](Connection& c) -> StoreResult<SenderCategoryChange> {
    auto previous = steps::cached(c, "SELECT categoryID FROM senderOverride WHERE address = ?", change.address);
    if (!previous) return std::unexpected(std::move(previous.error()));
    auto found = steps::step(*previous);
    if (!found) return std::unexpected(std::move(found.error()));
    // Finding no row leaves previousOverride empty, which restore_sender_category takes as the
    // order to delete the override.
    if (*found) {
      auto category = read_text(*previous, 0);
      if (!category) return std::unexpected(std::move(category.error()));
      change.previousOverride = std::move(*category);
    }
    previous->reset();

    // The address index holds SQLite's lower() of addresses in ASCII and NULL for the others
    // (an address in ASCII lower-cases the same both ways); the rows under the address and
    // under NULL are compared with the full lower-casing, in row order as a plain scan gives
    // them. The rows are rewritten by their row number, which reaches each row without a
    // look-up in the id index.
    auto st = steps::cached(c,
                            "SELECT id, categoryID, userCategoryIDs, decisionSource, seq FROM message WHERE (CASE WHEN "
                            "length(fromAddress) = length(CAST(fromAddress AS BLOB)) THEN lower(fromAddress) END = ?1 "
                            "OR CASE WHEN length(fromAddress) = length(CAST(fromAddress AS BLOB)) THEN lower(fromAddress) "
                            "END IS NULL) AND unicode_lower(fromAddress) = ?1 ORDER BY seq",
                            change.address);
    if (!st) return std::unexpected(std::move(st.error()));
    std::vector<std::int64_t> row_numbers;
    // row_numbers grows in step with the collected rows, so index i means the same message in
    // both; the grouping loop below relies on it.
    auto rows = collect_rows(*st, [&](const Statement& row) -> StoreResult<SenderCategoryRow> {
      auto seq = read_int64(row, 4);
      if (!seq) return std::unexpected(std::move(seq.error()));
      row_numbers.push_back(*seq);
      return read_sender_message_row(row);
    });
    if (!rows) return std::unexpected(std::move(rows.error()));
    st->reset();
    change.rows = std::move(*rows);

    // Rows whose new category list is the same are rewritten together, 500 to a statement.
    std::map<std::string, std::vector<std::int64_t>> by_list;
    for (std::size_t i = 0; i < change.rows.size(); ++i) {
      // The ids form a set, so adding one that is already there changes nothing, and the joined
      // text comes out sorted and without empty parts: "z,b" plus "n" gives "b,n,z".
      auto ids = split_id_list(change.rows[i].userCategoryIDs);
      // An empty id would leave an empty part in the list.
      if (add && !user_category_id.empty())
        ids.emplace(user_category_id);
      else if (!add)
        ids.erase(std::string(user_category_id));
      // With "n" added, rows holding "b" and "n,b" both land under the key "b,n" and share an
      // UPDATE.
      by_list[join_id_set(ids)].push_back(row_numbers[i]);
    }
    for (const auto& [list, numbers] : by_list)
      for (std::size_t start = 0; start < numbers.size(); start += steps::max_ids_per_statement) {
        // The last batch takes what is left: 1200 rows go out as 500, 500 and 200.
        const std::size_t count = std::min(steps::max_ids_per_statement, numbers.size() - start);
        std::string placeholders;
        // Numbering starts at ?3 since ?1 is the category and ?2 the list; a count of 3 gives "?3,
        // ?4, ?5". The bind loop below uses the same offset, so the two have to change together.
        for (std::size_t i = 0; i < count; ++i) placeholders += (i ? ", ?" : "?") + std::to_string(i + 3);
        auto update = c.prepare_cached("UPDATE message SET categoryID = ?1, decisionSource = 'correction', "
                                       "userCategoryIDs = ?2 WHERE seq IN (" +
                                       placeholders + ")");
        if (!update) return steps::fail(std::move(update.error()));
        if (auto b = update->bind_all(category_id, list); !b) return steps::fail(std::move(b.error()));
        for (std::size_t i = 0; i < count; ++i)
          if (auto b = update->bind(static_cast<int>(i) + 3, numbers[start + i]); !b)
            return steps::fail(std::move(b.error()));
        if (auto r = update->run(); !r) return steps::fail(std::move(r.error()));
      }
    auto recorded = steps::run(steps::cached(
        c, "INSERT OR REPLACE INTO senderOverride (address, categoryID, updatedAt) VALUES (?, ?, ?)", change.address,
        category_id, now.to_ms()));
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    // change belongs to the enclosing function and is captured by reference, so a plain return
    // would copy all its rows.
    return std::move(change);
  });
}

// The address is bound as given, without lower-casing, so it has to be the lower-cased one from
// SenderCategoryChange; another spelling would miss the stored override.
StoreResult<void> restore_sender_category(Store& store, std::string_view address,
                                          std::span<const SenderCategoryRow> rows,
                                          const std::optional<std::string>& previous_override, core::Instant now) {
  return store.write([&](Connection& c) -> StoreResult<void> {
    // Rows are looked up by message id, and an id that is no longer stored simply matches nothing.
    for (const auto& row : rows)
      if (auto r = steps::run_cached(c,
                                     "UPDATE message SET categoryID = ?, userCategoryIDs = ?, decisionSource = ? "
                                     "WHERE id = ?",
                                     row.categoryID, row.userCategoryIDs, row.decisionSource, row.id);
          !r)
        return r;
    if (!previous_override)
      return steps::run_cached(c, "DELETE FROM senderOverride WHERE address = ?", address);
    return steps::run_cached(c,
                             "INSERT OR REPLACE INTO senderOverride (address, categoryID, updatedAt) VALUES (?, ?, ?)",
                             address, *previous_override, now.to_ms());
  });
}

}  // namespace qm::store
