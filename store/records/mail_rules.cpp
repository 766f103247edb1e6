/*
 * Reads the stored rule list and replaces it as a whole. Reading parses the payloads in list order
 * and passes over those that fail. Replacing does its work in one write: it collects the rows that
 * don't parse, empties the table, inserts the new list and puts the collected rows back behind it.
 * They must be collected first, as after the DELETE they exist only in memory.
 */
#include "store/records/mail_rules.hpp"

#include <sqlite3.h>

namespace qm::store {

StoreResult<std::vector<core::MailRule>> read_mail_rules(Connection& connection) {
  auto statement = connection.prepare_cached("SELECT payload FROM mailRule ORDER BY sortOrder");
  if (!statement) return std::unexpected(StoreError(statement.error()));
  std::vector<core::MailRule> rules;
  for (;;) {
    auto has_row = statement->step();
    if (!has_row) return std::unexpected(StoreError(has_row.error()));
    if (!*has_row) return rules;
    auto payload = statement->column_text(0);
    if (!payload) return std::unexpected(StoreError(payload.error()));
    // A damaged rule must not take the others with it; replacements keep its row as stored.
    if (auto rule = core::MailRule::deserialize(*payload)) rules.push_back(std::move(*rule));
  }
}

StoreResult<std::vector<core::MailRule>> load_mail_rules(Store& store) {
  return store.read([](Connection& c) { return read_mail_rules(c); });
}

StoreResult<void> replace_mail_rules(Store& store, std::span<const core::MailRule> rules, std::size_t* kept_unreadable) {
  std::size_t kept = 0;
  auto replaced = store.write([&](Connection& c) -> StoreResult<void> {
    // Set again inside the callback, so the count covers one run of it even if it were called more
    // than once.
    kept = 0;
    // The rows whose payload doesn't read as a rule: nobody could have seen them in the list
    // being written, so they are put back unchanged after it rather than lost.
    struct Kept {
      std::string id, payload;
    };
    std::vector<Kept> unreadable;
    {
      // The block ends this statement's scope before the DELETE changes the table it reads.
      auto rows = c.prepare_cached("SELECT id, payload FROM mailRule ORDER BY sortOrder");
      if (!rows) return std::unexpected(StoreError(rows.error()));
      for (;;) {
        auto has_row = rows->step();
        if (!has_row) return std::unexpected(StoreError(has_row.error()));
        if (!*has_row) break;
        auto id = rows->column_text(0);
        if (!id) return std::unexpected(StoreError(id.error()));
        auto payload = rows->column_text(1);
        if (!payload) return std::unexpected(StoreError(payload.error()));
        if (!core::MailRule::deserialize(*payload)) unreadable.push_back({std::move(*id), std::move(*payload)});
      }
    }
    if (auto deleted = c.execute("DELETE FROM mailRule"); !deleted) return std::unexpected(StoreError(deleted.error()));
    auto insert = c.prepare_cached("INSERT INTO mailRule (id, sortOrder, payload) VALUES (?, ?, ?)");
    if (!insert) return std::unexpected(StoreError(insert.error()));
    for (std::size_t i = 0; i < rules.size(); ++i) {
      auto bound = insert->bind_all(rules[i].id, static_cast<std::int64_t>(i), rules[i].serialize());
      if (!bound) return std::unexpected(StoreError(bound.error()));
      if (auto ran = insert->run(); !ran) return std::unexpected(StoreError(ran.error()));
      // SQLite refuses new bindings on a statement that has been stepped and not reset.
      insert->reset();
    }
    if (unreadable.empty()) return {};
    // OR IGNORE lets the new rule win a shared id: the old row is skipped instead of failing the
    // whole replacement.
    auto keep = c.prepare_cached("INSERT OR IGNORE INTO mailRule (id, sortOrder, payload) VALUES (?, ?, ?)");
    if (!keep) return std::unexpected(StoreError(keep.error()));
    for (std::size_t i = 0; i < unreadable.size(); ++i) {
      // Numbering goes on after the new list: with three rules, two kept rows get 3 and 4.
      auto bound = keep->bind_all(unreadable[i].id, static_cast<std::int64_t>(rules.size() + i), unreadable[i].payload);
      if (!bound) return std::unexpected(StoreError(bound.error()));
      if (auto ran = keep->run(); !ran) return std::unexpected(StoreError(ran.error()));
      // The change count is 1 for a row put back and 0 for one ignored, and must be read before
      // another statement changes rows.
      kept += static_cast<std::size_t>(sqlite3_changes(c.handle()));
      keep->reset();
    }
    return {};
  });
  // After a failure the caller's variable keeps its former value.
  if (replaced && kept_unreadable) *kept_unreadable = kept;
  return replaced;
}

}  // namespace qm::store
