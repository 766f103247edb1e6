/*
 * Answers which UIDs a folder holds, and deletes those the server has dropped. The functions
 * taking a Connection prepare a cached statement, bind the folder and step through the rows,
 * mostly with each_uid; those taking a Store open their own read or write. folder_backfill_below
 * starts from folder_uid_bounds, and remove_vanished_uids from folder_uids_in_range. Errors from
 * the statement itself go through fail, while errors of the helpers here are handed on with
 * std::unexpected.
 */
#include "store/mail/folder_queries.hpp"

#include <algorithm>

#include "store/db/row_values.hpp"
#include "store/db/statement_steps.hpp"

namespace qm::store {

namespace {

using steps::fail;

// Fails when the column does not fit 32 unsigned bits, so a negative or oversized uid surfaces as
// an error instead of wrapping around.
StoreResult<std::uint32_t> read_uid(const Statement& st, int column) {
  auto value = st.column_u32(column);
  if (!value) return fail(std::move(value.error()));
  return *value;
}

// Steps through every row, handing the first column's UID to `take`; `skip_bad` drops a
// value outside 0 to 4294967295 instead of failing.
template <class Take>
StoreResult<void> each_uid(Statement& st, Take take, bool skip_bad = false) {
  for (;;) {
    auto row = st.step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return {};
    auto uid = read_uid(st, 0);
    if (!uid) {
      // Only a bad value can be skipped. A failing step has already returned above, whatever
      // skip_bad says.
      if (skip_bad) continue;
      return std::unexpected(std::move(uid.error()));
    }
    take(*uid);
  }
}

// Each UID takes one bound parameter and the folder one more, so a lookup binds at most 501, below
// the 999 that is the lower of SQLite's usual default limits.
constexpr std::size_t lookup_batch = 500;
// Also the most messages that one write transaction of remove_vanished_uids deletes.
constexpr std::size_t delete_batch = 100;

}  // namespace

StoreResult<UidSet> folder_uids_in(Connection& c, std::string_view folder_id, std::span<const std::uint32_t> uids) {
  UidSet out;
  // 1200 UIDs are asked as 500, 500 and 200. An empty list makes no pass, so no statement with an
  // empty IN list is built.
  for (std::size_t start = 0; start < uids.size(); start += lookup_batch) {
    const auto batch = uids.subspan(start, std::min(lookup_batch, uids.size() - start));
    // The text depends on the batch size alone, so one call uses at most two texts, one for full
    // batches and one for the remainder.
    auto st = c.prepare_cached("SELECT uid FROM message WHERE folderID = ? AND uid IN (" + steps::placeholders(batch.size()) +
                               ")");
    if (!st) return fail(std::move(st.error()));
    auto bound = st->bind(1, folder_id);
    // Parameter 1 is the folder, so batch[i] goes to i + 2. The loop stops at the first failed
    // bind, keeping its error for the check below.
    for (std::size_t i = 0; bound && i < batch.size(); ++i) bound = st->bind(static_cast<int>(i) + 2, batch[i]);
    if (!bound) return fail(std::move(bound.error()));
    if (auto r = each_uid(*st, [&](std::uint32_t uid) { out.insert(uid); }); !r) return std::unexpected(r.error());
  }
  return out;
}

StoreResult<std::optional<UidRange>> folder_uid_bounds(Connection& c, std::string_view folder_id) {
  auto st = steps::cached(c, "SELECT MIN(uid), MAX(uid) FROM message WHERE folderID = ? AND uid > 0", folder_id);
  if (!st) return std::unexpected(std::move(st.error()));
  auto row = st->step();
  if (!row) return fail(std::move(row.error()));
  // MIN and MAX without GROUP BY give one row even when nothing matches, with NULL in it, so the
  // NULL test is what recognises a folder without server messages.
  if (!*row || st->column_is_null(0)) return std::nullopt;
  auto low = read_uid(*st, 0);
  if (!low) return std::unexpected(low.error());
  auto high = read_uid(*st, 1);
  if (!high) return std::unexpected(high.error());
  return UidRange{*low, *high};
}

StoreResult<std::optional<UidRange>> newest_folder_uids(Connection& c, std::string_view folder_id,
                                                       std::uint32_t limit) {
  auto st = steps::cached(c, "SELECT uid FROM message WHERE folderID = ? AND uid > 0 ORDER BY uid DESC LIMIT ?",
                          folder_id, limit);
  if (!st) return std::unexpected(std::move(st.error()));
  std::optional<UidRange> out;
  // With 3, 5, 9 and 12 stored and a limit of 2, the rows 12 and 9 give {9, 12}. The span may
  // contain gaps, and a limit of 0 gives nothing.
  auto r = each_uid(*st, [&](std::uint32_t uid) {
    if (!out) out = UidRange{uid, uid};
    out->first = std::min(out->first, uid);
    out->last = std::max(out->last, uid);
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

StoreResult<std::optional<UidRange>> folder_backfill_below(Connection& c, std::string_view folder_id) {
  auto bounds = folder_uid_bounds(c, folder_id);
  if (!bounds || !*bounds) return bounds;
  auto st = steps::cached(c, "SELECT backfillBelowUID FROM folder WHERE id = ?", folder_id);
  if (!st) return std::unexpected(std::move(st.error()));
  auto row = st->step();
  if (!row) return fail(std::move(row.error()));
  // Stays empty both for a folder row without a mark and for a missing folder row.
  std::optional<std::int64_t> mark;
  if (*row) {
    auto value = read_optional_int64(*st, 0);
    if (!value) return std::unexpected(value.error());
    mark = *value;
  }
  const auto [lowest, highest] = **bounds;
  // With 10 to 90 stored, a mark of 40 gives {40, 90} and 90 gives {90, 90}, while 10 or 95 falls
  // through to {10, 90}. The comparison runs in 64 bits, and a mark that passes lies between two
  // 32-bit values, so the cast loses nothing.
  if (mark && *mark > lowest && *mark <= highest) return UidRange{static_cast<std::uint32_t>(*mark), highest};
  return UidRange{lowest, highest};
}

StoreResult<std::vector<std::uint32_t>> uids_below_backfill(Connection& c, std::string_view folder_id) {
  // ?1 is bound once and used twice. Without a mark the subquery is NULL, and a comparison with
  // NULL is not true, so no row comes back.
  auto st = steps::cached(c,
                          "SELECT uid FROM message WHERE folderID = ?1 AND uid > 0 AND uid < (SELECT "
                          "backfillBelowUID FROM folder WHERE id = ?1) ORDER BY uid",
                          folder_id);
  if (!st) return std::unexpected(std::move(st.error()));
  std::vector<std::uint32_t> out;
  if (auto r = each_uid(*st, [&](std::uint32_t uid) { out.push_back(uid); }); !r) return std::unexpected(r.error());
  return out;
}

StoreResult<UidSet> folder_pending_uids(Connection& c, std::string_view folder_id) {
  auto st = steps::cached(
      c, "SELECT uid FROM message WHERE folderID = ? AND uid > 0 AND pendingAction IS NOT NULL", folder_id);
  if (!st) return std::unexpected(std::move(st.error()));
  UidSet out;
  // The final true skips bad values: uid > 0 still lets through one above 4294967295, which would
  // otherwise fail the whole query.
  if (auto r = each_uid(*st, [&](std::uint32_t uid) { out.insert(uid); }, true); !r)
    return std::unexpected(r.error());
  return out;
}

StoreResult<std::vector<std::uint32_t>> folder_uids_in_range(Connection& c, std::string_view folder_id,
                                                             UidRange range) {
  auto st = steps::cached(
      c, "SELECT uid FROM message WHERE folderID = ? AND uid BETWEEN ? AND ? AND pendingAction IS NULL", folder_id,
      range.first, range.last);
  if (!st) return std::unexpected(std::move(st.error()));
  std::vector<std::uint32_t> out;
  if (auto r = each_uid(*st, [&](std::uint32_t uid) { out.push_back(uid); }); !r) return std::unexpected(r.error());
  return out;
}

StoreResult<std::vector<std::filesystem::path>> attachment_local_paths(Connection& c, AttachmentPathScope scope,
                                                                       std::string_view id) {
  // Built once, on the first call, and base has to stand before the two strings made from it.
  // Scope merely picks one of two fixed texts; the id is bound as a value.
  static const std::string base =
      "SELECT attachment.localPath FROM attachment JOIN message ON message.id = attachment.messageRowID WHERE ";
  static const std::string by_folder = base + "message.folderID = ? AND attachment.localPath IS NOT NULL";
  static const std::string by_account = base + "message.accountID = ? AND attachment.localPath IS NOT NULL";
  auto st = steps::cached(c, scope == AttachmentPathScope::folder ? by_folder : by_account, id);
  if (!st) return std::unexpected(std::move(st.error()));
  // Not made distinct: two attachments saved under the same path list it twice.
  std::vector<std::filesystem::path> out;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return out;
    auto path = read_text(*st, 0);
    if (!path) return std::unexpected(path.error());
    out.emplace_back(std::move(*path));
  }
}

StoreResult<std::vector<Folder>> folders(Store& store, std::string_view account_id) {
  return store.read([&](Connection& c) { return folders_of_account(c, account_id); });
}

StoreResult<std::optional<Folder>> folder(Store& store, std::string_view folder_id) {
  return store.read([&](Connection& c) { return folder_by_id(c, folder_id); });
}

StoreResult<std::int64_t> folder_message_count(Store& store, std::string_view folder_id) {
  return store.read([&](Connection& c) -> StoreResult<std::int64_t> {
    auto st = steps::cached(c, "SELECT COUNT(*) FROM message WHERE folderID = ?", folder_id);
    if (!st) return std::unexpected(std::move(st.error()));
    auto row = st->step();
    if (!row) return fail(std::move(row.error()));
    // COUNT(*) yields a row even for an unknown folder, so the value is read without testing for
    // one and is 0 there.
    return read_int64(*st, 0);
  });
}

// Collects the candidates first, then deletes them batch by batch. An empty server_uids makes
// every selected message a candidate, so callers must pass it only when the server really reported
// none.
StoreResult<std::int64_t> remove_vanished_uids(Store& store, std::string_view folder_id, const UidSelection& selection,
                                                      const std::set<std::uint32_t>& server_uids) {
  std::vector<std::uint32_t> candidates;
  if (const auto* range = std::get_if<UidRange>(&selection)) {
    auto stored = store.read([&](Connection& c) { return folder_uids_in_range(c, folder_id, *range); });
    if (!stored) return std::unexpected(stored.error());
    for (auto uid : *stored)
      if (!server_uids.contains(uid)) candidates.push_back(uid);
  } else {
    // Listed UIDs are not checked for being stored. One that is missing, or listed twice, simply
    // matches no further row and does not raise the count.
    for (auto uid : std::get<std::vector<std::uint32_t>>(selection))
      if (!server_uids.contains(uid)) candidates.push_back(uid);
  }
  std::int64_t deleted = 0;
  for (std::size_t start = 0; start < candidates.size(); start += delete_batch) {
    const auto batch = std::span(candidates).subspan(start, std::min(delete_batch, candidates.size() - start));
    auto done = store.write([&](Connection& c) -> StoreResult<std::int64_t> {
      // The pending test is repeated here although the range query has it: listed UIDs never went
      // through that query, and an action may be set between the read and this write.
      auto st = c.prepare_cached("DELETE FROM message WHERE folderID = ? AND pendingAction IS NULL AND uid IN (" +
                                 steps::placeholders(batch.size()) + ")");
      if (!st) return fail(std::move(st.error()));
      auto bound = st->bind(1, folder_id);
      for (std::size_t i = 0; bound && i < batch.size(); ++i) bound = st->bind(static_cast<int>(i) + 2, batch[i]);
      if (!bound) return fail(std::move(bound.error()));
      if (auto r = st->run(); !r) return fail(std::move(r.error()));
      // Must be read before another statement changes rows on this connection. SQLite counts only
      // the rows deleted directly, not those removed by triggers or foreign key actions.
      return static_cast<std::int64_t>(sqlite3_changes(c.handle()));
    });
    // The caller gets the error alone, not the number of rows that earlier batches removed.
    if (!done) return std::unexpected(done.error());
    deleted += *done;
  }
  return deleted;
}

}  // namespace qm::store
