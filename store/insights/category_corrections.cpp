/*
 * Records a user's category choices for whole conversations and keeps what an undo needs. Filing
 * and removal each loop over the given conversations inside a single store.write, change the
 * messages, and then add a row to `correction` for one chosen message. Built-in and user
 * categories take different paths when filing: the first set `categoryID` and a sender override,
 * the second edit the comma-separated id list through set_message_categories. A removal returns a
 * CategoryRemoval, and undo_category_removal needs that same value together with the same category
 * id.
 */
#include "store/insights/category_corrections.hpp"

#include <sqlite3.h>

#include "core/unicode.hpp"
#include "store/db/statement_steps.hpp"
#include "store/insights/categories.hpp"
#include "store/records/record_text.hpp"

namespace qm::store {

bool is_builtin_category(std::string_view id) { return id == "primary" || id == "updates" || id == "promotions"; }

bool is_listable_category_id(std::string_view id) { return !id.empty() && id.find(',') == std::string_view::npos; }

namespace {

// Inserts one row through either of two constant statements, so each text can stay in the
// statement cache. `field` only chooses between them: "category" takes the first, and any other
// value is stored as 'notCategory'.
StoreResult<void> add_correction(Connection& c, std::string_view message_id, std::string_view address,
                                 std::string_view field, std::string_view category_id, core::Instant now) {
  return field == "category" ? steps::run_cached(c,
                                                 "INSERT INTO correction (messageRowID, address, field, value, createdAt)\n"
                                                 "                     VALUES (?, ?, 'category', ?, ?)",
                                                 message_id, address, category_id, now.to_ms())
                             : steps::run_cached(c,
                                                 "INSERT INTO correction (messageRowID, address, field, value, createdAt)\n"
                                                 "                     VALUES (?, ?, 'notCategory', ?, ?)",
                                                 message_id, address, category_id, now.to_ms());
}

// The ids of every message of the conversation.
StoreResult<std::vector<std::string>> thread_message_ids(Connection& c, const std::string& thread_id) {
  auto st = steps::cached(c, "SELECT id FROM message WHERE threadID = ?", thread_id);
  if (!st) return std::unexpected(std::move(st.error()));
  std::vector<std::string> ids;
  for (;;) {
    auto more = steps::step(*st);
    if (!more) return std::unexpected(std::move(more.error()));
    // A false step is the end of the rows, so a conversation without messages gives an empty list
    // and no error.
    if (!*more) return ids;
    auto id = st->column_text(0);
    if (!id) return steps::fail(std::move(id.error()));
    ids.push_back(std::move(*id));
  }
}

}  // namespace

StoreResult<void> file_threads_in_category(Store& store, std::span<const std::string> thread_ids,
                                           std::string_view category_id, const std::set<std::string>& own_addresses,
                                           core::Instant now) {
  const bool builtin = is_builtin_category(category_id);
  return store.write([&](Connection& c) -> StoreResult<void> {
    for (const auto& thread : thread_ids) {
      std::string message_id, sender;
      {
        // The inner scope lets go of this SELECT before the updates below write to the same table.
        // LIMIT 1 on descending dates leaves just the newest message, whose id and sender are
        // copied out for later use.
        auto st = steps::cached(c,
                                "SELECT id, fromAddress FROM message WHERE threadID = ? AND pendingAction IS NULL\n"
                                "                         ORDER BY date DESC LIMIT 1",
                                thread);
        if (!st) return std::unexpected(std::move(st.error()));
        auto found = steps::step(*st);
        if (!found) return std::unexpected(std::move(found.error()));
        if (!*found) continue;
        auto id = st->column_text(0);
        if (!id) return steps::fail(std::move(id.error()));
        auto from = st->column_optional_text(1);
        if (!from) return steps::fail(std::move(from.error()));
        message_id = std::move(*id);
        sender = core::to_lower(from->value_or(""));
      }
      if (builtin) {
        // Matches on the conversation alone, so messages with a pending action get the category
        // too, although they could not be the deciding message above.
        if (auto r = steps::run_cached(c, "UPDATE message SET categoryID = ?, decisionSource = 'correction' WHERE threadID = ?",
                                       category_id, thread);
            !r)
          return r;
        if (!own_addresses.contains(sender))
          if (auto r = steps::run_cached(
                  c, "INSERT OR REPLACE INTO senderOverride (address, categoryID, updatedAt) VALUES (?, ?, ?)", sender,
                  category_id, now.to_ms());
              !r)
            return r;
      } else {
        // Must run before the category is added, since the exclusion trigger would keep it out
        // while this row exists.
        if (auto r = steps::run_cached(c, "DELETE FROM categoryExclusion WHERE threadID = ? AND categoryID = ?", thread,
                                       category_id);
            !r)
          return r;
        if (is_listable_category_id(category_id)) {
          auto ids = thread_message_ids(c, thread);
          if (!ids) return std::unexpected(std::move(ids.error()));
          if (auto r = set_message_categories(c, category_id, *ids); !r) return r;
        }
      }
      // Runs on both paths, also for a user category whose id cannot be listed and which therefore
      // changed no message.
      if (auto r = add_correction(c, message_id, sender, "category", category_id, now); !r) return r;
    }
    return {};
  });
}

StoreResult<CategoryRemoval> take_threads_out_of_category(Store& store, std::span<const std::string> thread_ids,
                                                          std::string_view category_id, core::Instant now) {
  return store.write([&](Connection& c) -> StoreResult<CategoryRemoval> {
    CategoryRemoval removal;
    for (const auto& thread : thread_ids) {
      struct Row {
        std::string id, sender, categories;
      };
      std::vector<Row> rows;
      {
        // Newest first, so rows.front() is the message the correction is recorded for. Messages
        // with a pending action are read too, unlike when filing. The rows are collected in full
        // before any of them is updated.
        auto st = steps::cached(c, "SELECT id, fromAddress, userCategoryIDs FROM message WHERE threadID = ? ORDER BY date DESC",
                                thread);
        if (!st) return std::unexpected(std::move(st.error()));
        for (;;) {
          auto more = steps::step(*st);
          if (!more) return std::unexpected(std::move(more.error()));
          if (!*more) break;
          auto id = st->column_text(0);
          if (!id) return steps::fail(std::move(id.error()));
          auto from = st->column_optional_text(1);
          if (!from) return steps::fail(std::move(from.error()));
          auto categories = st->column_optional_text(2);
          if (!categories) return steps::fail(std::move(categories.error()));
          rows.push_back({std::move(*id), core::to_lower(from->value_or("")), categories->value_or("")});
        }
      }
      if (rows.empty()) continue;
      for (const auto& row : rows) {
        auto ids = split_id_list(row.categories);
        // erase returns 0 when the message never had the category; such a message is not rewritten
        // and not listed for the undo. Taking "b" from "c,a,b" writes "a,c" and lists the message.
        if (ids.erase(std::string(category_id)) == 0) continue;
        if (auto r = steps::run_cached(c, "UPDATE message SET userCategoryIDs = ? WHERE id = ?", join_id_set(ids), row.id);
            !r)
          return std::unexpected(std::move(r.error()));
        removal.messageIds.push_back(row.id);
      }
      if (auto r = steps::run_cached(
              c, "INSERT OR IGNORE INTO categoryExclusion (threadID, categoryID, createdAt) VALUES (?, ?, ?)", thread,
              category_id, now.to_ms());
          !r)
        return std::unexpected(std::move(r.error()));
      // The count belongs to the INSERT just above, so it must be read before another statement
      // runs. An exclusion that already existed is ignored by the insert, gives 0, and stays out
      // of the undo.
      if (sqlite3_changes(c.handle()) > 0) removal.excludedThreadIds.push_back(thread);
      if (auto r = add_correction(c, rows.front().id, rows.front().sender, "notCategory", category_id, now); !r)
        return std::unexpected(std::move(r.error()));
      // Reads the rowid of the row add_correction has just inserted; another insert in between
      // would give the undo the wrong id to delete.
      removal.correctionIds.push_back(sqlite3_last_insert_rowid(c.handle()));
    }
    return removal;
  });
}

StoreResult<void> undo_category_removal(Store& store, std::string_view category_id, const CategoryRemoval& removal) {
  return store.write([&](Connection& c) -> StoreResult<void> {
    // Deletes just the exclusions listed in `removal`, so one that was there before the removal
    // stays.
    for (const auto& thread : removal.excludedThreadIds)
      if (auto r = steps::run_cached(c, "DELETE FROM categoryExclusion WHERE threadID = ? AND categoryID = ?", thread,
                                     category_id);
          !r)
        return r;
    for (const auto id : removal.correctionIds)
      if (auto r = steps::run_cached(c, "DELETE FROM correction WHERE id = ?", id); !r) return r;
    // With an empty id or one holding a comma there is no list entry to put back, so the undo ends
    // with the two deletions.
    if (!is_listable_category_id(category_id)) return {};
    return set_message_categories(c, category_id, removal.messageIds);
  });
}

}  // namespace qm::store
