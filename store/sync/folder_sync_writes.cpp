/*
 * Carries out the writes of folder sync as SQL on the mail database: the folder list, UID state
 * and backfill marks, fetched headers, server flags, deletions, search hits and the handling of
 * new mail. Functions given the Store do their work in a lambda passed to store.write, while
 * save_headers_in works on a connection its caller already holds. Headers pass refuse_headers and
 * refuse_folder, are put in date order, go to insert_fetched_batch, and only then may raise
 * highestUID. save_headers and apply_server_flags call store.write once per chunk and keep their
 * progress outside the lambda. A refusal met inside a transaction leaves it through a captured
 * string, which is looked at before the transaction's own result.
 */
#include "store/sync/folder_sync_writes.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "core/strings.hpp"
#include "store/mail/attachment_files.hpp"
#include "store/mail/fetched_headers.hpp"
#include "store/mail/folder_queries.hpp"
#include "store/records/mail_rules.hpp"
#include "store/changes/rule_application.hpp"
#include "store/db/sqlite.hpp"
#include "store/db/statement_steps.hpp"

namespace qm::store::folder_sync {

namespace {

using steps::fail;

// One day: 24 × 60 × 60 × 1000 milliseconds, the unit in which foundAt is compared.
constexpr std::int64_t search_hit_lifetime_ms = 86'400'000;

// Runs a data-changing statement and answers how many rows it touched. sqlite3_changes reports on
// the connection's latest INSERT, UPDATE or DELETE, so it has to be read before another one runs.
// An UPDATE counts each row its WHERE matched, even where the new value equals the old.
StoreResult<std::int64_t> run_counted(Connection& c, StoreResult<Statement> st) {
  if (auto ran = steps::run(std::move(st)); !ran) return std::unexpected(std::move(ran.error()));
  return static_cast<std::int64_t>(sqlite3_changes(c.handle()));
}

// Refusals of a header batch, checked before anything is written. A duplicate UID means the
// server (or the worker) mixed two answers up: storing both would keep whichever came last
// under the one id, so the whole batch is refused for the worker to fetch again.
std::optional<std::string> refuse_headers(std::span<const mime::MessageHeader> headers) {
  std::set<std::uint32_t> seen;
  for (const auto& h : headers) {
    // Zero is no valid UID in IMAP, and stored rows with a UID below 1 stand for local copies of
    // sent mail, so such a header would be taken for one of those.
    if (h.uid == 0) return std::string("The mail server sent a message header without a UID.");
    if (!seen.insert(h.uid).second)
      return "The mail server sent the UID " + std::to_string(h.uid) + " twice in one batch of message headers.";
  }
  return std::nullopt;
}

// The folder must be stored and belong to the account the rows will carry: otherwise the
// message ids would name one folder and the rows another account.
StoreResult<std::optional<std::string>> refuse_folder(Connection& c, const Folder& folder) {
  // Two layers of answer: the outer error is a database failure, the inner string a refusal in
  // words, and an inner nullopt means the folder may be written to. Callers have to test both, in
  // that order.
  auto st = steps::cached(c, "SELECT accountID FROM folder WHERE id = ?", folder.id);
  if (!st) return std::unexpected(std::move(st.error()));
  auto row = steps::step(*st);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return "The folder " + folder.id + " is not in the mail database.";
  auto account = st->column_text(0);
  if (!account) return fail(std::move(account.error()));
  if (*account != folder.accountID)
    return "The folder " + folder.id + " belongs to the account " + *account + ", not to " + folder.accountID + ".";
  return std::nullopt;
}

// Needs at least one header, since front() of an empty span is undefined; both callers test for
// that first. Starting from a real UID rather than 0 matters, as a start of 0 would always win the
// minimum.
std::uint32_t lowest_uid(std::span<const mime::MessageHeader> headers) {
  std::uint32_t lowest = headers.front().uid;
  for (const auto& h : headers) lowest = std::min(lowest, h.uid);
  return lowest;
}

}  // namespace

SyncStoreResult<std::vector<Folder>> upsert_folders(Store& store, std::string_view account_id,
                                                    std::span<const ListedFolder> listed) {
  // Set inside the lambda when the account is missing. The lambda then ends with an ordinary empty
  // list, having written nothing, and this string is what tells that case from an account without
  // folders.
  std::optional<std::string> refused;
  auto result = store.write([&](Connection& c) -> StoreResult<std::vector<Folder>> {
    auto account = steps::cached(c, "SELECT 1 FROM account WHERE id = ?", account_id);
    if (!account) return std::unexpected(std::move(account.error()));
    auto known = steps::step(*account);
    if (!known) return std::unexpected(std::move(known.error()));
    if (!*known) {
      // Refused inside the transaction, so an account removed meanwhile gets no folders.
      refused = "The account " + std::string(account_id) + " is not in the mail database.";
      return std::vector<Folder>{};
    }
    for (const auto& f : listed) {
      const std::string id = std::string(account_id) + "/" + f.name;
      // A missing name is bound as no value, so that COALESCE in the update falls back to the
      // stored displayName; an empty string would overwrite it.
      const std::optional<std::string_view> shown =
          f.display_name.empty() ? std::nullopt : std::optional<std::string_view>(f.display_name);
      // The WHERE on the update skips a folder whose role and name are already right, so listing
      // the same folders again changes no rows. IS NOT is used because it also compares NULL: a
      // stored displayName of NULL against a listed "Work" counts as different, where <> would
      // yield NULL and skip the update.
      if (auto r = steps::run_cached(c,
                                     "INSERT INTO folder (id, accountID, name, role, displayName) VALUES (?1, ?2, ?3, "
                                     "?4, ?5) ON CONFLICT(id) DO UPDATE SET role = excluded.role, displayName = "
                                     "COALESCE(excluded.displayName, displayName) WHERE role IS NOT excluded.role OR "
                                     "(excluded.displayName IS NOT NULL AND displayName IS NOT excluded.displayName)",
                                     id, account_id, f.name, folder_role_name(f.role), shown);
          !r)
        return std::unexpected(std::move(r.error()));
    }
    // Read in the same transaction, so the answer holds the rows just written and nothing another
    // writer did afterwards.
    return folders_of_account(c, account_id);
  });
  // Has to come before the result is used, because a refused call looks like a success with an
  // empty list there.
  if (refused) return std::unexpected(std::move(*refused));
  return as_display(std::move(result));
}

StoreResult<void> delete_folder(Store& store, std::string_view folder_id) {
  std::vector<std::filesystem::path> files;
  auto deleted = store.write([&](Connection& c) -> StoreResult<void> {
    // The paths are collected before the DELETE, since the attachment rows that name them go with
    // the folder. Both steps share one transaction, so no attachment can be added between them and
    // leave its file behind.
    auto paths = attachment_local_paths(c, AttachmentPathScope::folder, folder_id);
    if (!paths) return std::unexpected(std::move(paths.error()));
    files = std::move(*paths);
    return steps::run(steps::fresh(c, "DELETE FROM folder WHERE id = ?", folder_id));
  });
  // Files go only once the rows are gone for good; a rolled-back delete keeps both.
  if (deleted) remove_attachment_files(store, files);
  return deleted;
}

// Under a new UIDVALIDITY the old UIDs no longer identify the same mail, and message ids are built
// from UIDs, so old rows could be mistaken for new messages. Deleting them and resetting the marks
// happens in one transaction: a highestUID left standing over an emptied folder would make sync
// pass over mail. The DELETE has no UID condition, so local copies go too.
StoreResult<void> reset_folder(Store& store, std::string_view folder_id, std::uint32_t uid_validity) {
  return store.write([&](Connection& c) -> StoreResult<void> {
    if (auto r = steps::run(steps::fresh(c, "DELETE FROM message WHERE folderID = ?", folder_id)); !r) return r;
    return steps::run(steps::fresh(c,
                                   "UPDATE folder SET uidValidity = ?, highestUID = 0, historyComplete = 0, "
                                   "backfillBelowUID = NULL, olderOnServer = 1 WHERE id = ?",
                                   uid_validity, folder_id));
  });
}

namespace {

// Answers pointers into the caller's headers, which must outlive the result. Dates compare by
// seconds, then nanoseconds: (10, 5) comes before (10, 7), and both before (11, 0). The sort is
// stable, so headers with equal dates keep the order given.
std::vector<const mime::MessageHeader*> by_date(std::span<const mime::MessageHeader> headers) {
  std::vector<const mime::MessageHeader*> ordered;
  ordered.reserve(headers.size());
  for (const auto& h : headers) ordered.push_back(&h);
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto* a, const auto* b) {
    return std::pair(a->date.seconds, a->date.nanos) < std::pair(b->date.seconds, b->date.nanos);
  });
  return ordered;
}

// Answers 0 for an empty list, which no accepted header can have as its UID.
std::uint32_t highest_uid(std::span<const mime::MessageHeader> headers) {
  std::uint32_t top = 0;
  for (const auto& h : headers) top = std::max(top, h.uid);
  return top;
}

}  // namespace

// Opens no transaction of its own: the caller has to hold a write transaction on `c` and roll it
// back when this answers an error, as rows may already have been inserted by then. Unlike
// save_headers it does the whole batch in one go and raises highestUID without being asked.
SyncStoreResult<std::vector<InsertedMessage>> save_headers_in(Connection& c, const Folder& folder,
                                                              std::span<const mime::MessageHeader> headers,
                                                              FullTextRows rows, std::span<const BodyToSave> bodies,
                                                              BodyBatch* batch) {
  if (headers.empty()) return std::vector<InsertedMessage>{};
  if (auto refused = refuse_headers(headers)) return std::unexpected(std::move(*refused));
  auto folder_refused = refuse_folder(c, folder);
  if (!folder_refused) return std::unexpected(folder_refused.error().text());
  if (*folder_refused) return std::unexpected(std::move(**folder_refused));
  const auto ordered = by_date(headers);
  auto inserted = insert_fetched_batch(c, folder.accountID, folder.id, ordered, rows, bodies, batch);
  if (!inserted) return std::unexpected(inserted.error().text());
  // The comparison in the WHERE keeps the mark from falling. With 120 stored, a batch whose top is
  // 90 matches no row and 120 stays; a top of 135 makes it 135.
  if (auto r = steps::run(steps::cached(c, "UPDATE folder SET highestUID = ?1 WHERE id = ?2 AND highestUID < ?1",
                                        highest_uid(headers), folder.id));
      !r)
    return std::unexpected(r.error().text());
  return std::move(*inserted);
}

SyncStoreResult<std::vector<std::string>> save_headers(Store& store, const Folder& folder,
                                                       std::span<const mime::MessageHeader> headers,
                                                       HighestUid highest) {
  if (headers.empty()) return std::vector<std::string>{};
  // The whole batch is checked before the first chunk, because a duplicate may lie in two
  // different chunks and the earlier one would be committed by the time it showed.
  if (auto refused = refuse_headers(headers)) return std::unexpected(std::move(*refused));

  // Sorted as a whole before it is cut up, so that the order holds across chunks as well as within
  // them. The highest UID is likewise taken from the whole batch, as the newest date need not
  // carry the highest UID.
  const auto ordered = by_date(headers);
  const std::uint32_t top = highest_uid(headers);

  std::vector<std::string> inserted;
  std::optional<std::string> refused;
  for (std::size_t start = 0; start < ordered.size(); start += headers_per_transaction) {
    // With 100 per transaction, 250 headers give the ranges 0 to 100, 100 to 200 and 200 to 250;
    // only the last has `end` equal to the size, which is what lets the mark rise.
    const std::size_t end = std::min(ordered.size(), start + headers_per_transaction);
    auto chunk = store.write([&](Connection& c) -> StoreResult<void> {
      // Checked in every chunk: a folder deleted between two chunks must not collect rows.
      auto folder_refused = refuse_folder(c, folder);
      if (!folder_refused) return std::unexpected(std::move(folder_refused.error()));
      if (*folder_refused) {
        refused = std::move(**folder_refused);
        return {};
      }
      auto batch = insert_fetched_batch(c, folder.accountID, folder.id,
                                        std::span(ordered).subspan(start, end - start));
      if (!batch) return std::unexpected(std::move(batch.error()));
      for (auto& m : *batch) inserted.push_back(std::move(m.id));
      // The mark rises in the last chunk's transaction rather than in one more of its own: the
      // same guarantee (a failed chunk leaves it where it was), one commit fewer per call,
      // which on batches of 100 was most of what the interface cost over the bare store path.
      if (end == ordered.size() && highest == HighestUid::raise)
        return steps::run(steps::cached(c, "UPDATE folder SET highestUID = ?1 WHERE id = ?2 AND highestUID < ?1", top,
                                        folder.id));
      return {};
    });
    // Tested before `chunk`, which holds a success when the folder was refused.
    if (refused) return std::unexpected(std::move(*refused));
    if (!chunk) return std::unexpected(chunk.error().text());
  }

  return inserted;
}

StoreResult<void> set_backfill_state(Store& store, std::string_view folder_id,
                                     std::span<const mime::MessageHeader> headers, std::uint32_t server_count) {
  std::optional<std::int64_t> mark;
  if (!headers.empty()) mark = lowest_uid(headers);
  const bool older = headers.size() < server_count;
  return store.write([&](Connection& c) {
    return steps::run(steps::fresh(c, "UPDATE folder SET backfillBelowUID = ?, olderOnServer = ? WHERE id = ?", mark,
                                   older, folder_id));
  });
}

StoreResult<void> lower_backfill_mark(Store& store, std::string_view folder_id,
                                      std::span<const mime::MessageHeader> headers, std::uint32_t asked_for) {
  return store.write([&](Connection& c) -> StoreResult<void> {
    if (!headers.empty()) {
      if (auto r = steps::run(steps::fresh(c,
                                           "UPDATE folder SET backfillBelowUID = MIN(COALESCE(backfillBelowUID, ?1), "
                                           "?1) WHERE id = ?2",
                                           lowest_uid(headers), folder_id));
          !r)
        return r;
    }
    if (headers.size() < asked_for)
      return steps::run(
          steps::fresh(c, "UPDATE folder SET olderOnServer = 0, historyComplete = 1 WHERE id = ?", folder_id));
    return {};
  });
}

StoreResult<void> mark_history_complete(Store& store, std::string_view folder_id) {
  return store.write([&](Connection& c) {
    return steps::run(steps::fresh(c, "UPDATE folder SET historyComplete = 1 WHERE id = ?", folder_id));
  });
}

StoreResult<void> set_last_synced(Store& store, std::string_view folder_id, core::Instant at) {
  return store.write([&](Connection& c) {
    return steps::run(steps::fresh(c, "UPDATE folder SET lastSyncedAt = ? WHERE id = ?", at, folder_id));
  });
}

StoreResult<void> apply_server_flags(Store& store, std::string_view folder_id, const ServerFlagMap& flags) {
  auto it = flags.begin();
  while (it != flags.end()) {
    auto chunk = store.write([&](Connection& c) -> StoreResult<void> {
      auto from = it;
      for (std::size_t n = 0; from != flags.end() && n < flags_per_transaction; ++from, ++n) {
        const auto& [uid, f] = *from;
        if (auto r = steps::run_cached(c,
                                       "UPDATE message SET isSeen = ?1, isFlagged = ?2, isAnswered = ?3 WHERE "
                                       "folderID = ?4 AND uid = ?5 AND hasPendingFlags = 0 AND (isSeen IS NOT ?1 OR "
                                       "isFlagged IS NOT ?2 OR isAnswered IS NOT ?3)",
                                       f.seen, f.flagged, f.answered, folder_id, uid);
            !r)
          return r;
      }
      it = from;  // only a committed chunk moves on
      return {};
    });
    if (!chunk) return chunk;
  }
  return {};
}

StoreResult<void> delete_messages_by_id(Store& store, std::span<const std::string> message_ids) {
  return store.write([&](Connection& c) -> StoreResult<void> {
    for (std::size_t start = 0; start < message_ids.size(); start += steps::max_ids_per_statement) {
      const auto batch = message_ids.subspan(start, std::min(steps::max_ids_per_statement, message_ids.size() - start));
      auto st = c.prepare("DELETE FROM message WHERE id IN (" + steps::placeholders(batch.size()) + ")");
      if (!st) return fail(std::move(st.error()));
      if (auto bound = steps::bind_texts(*st, batch); !bound) return bound;
      if (auto ran = st->run(); !ran) return fail(std::move(ran.error()));
    }
    return {};
  });
}

StoreResult<void> delete_local_up_to_uid(Store& store, std::string_view folder_id, std::uint32_t uid) {
  return store.write([&](Connection& c) {
    return steps::run(steps::fresh(
        c, "DELETE FROM message WHERE folderID = ? AND uid > 0 AND uid <= ? AND pendingAction IS NULL", folder_id,
        uid));
  });
}

StoreResult<void> save_server_search_hits(Store& store, std::string_view search_text,
                                          std::span<const std::string> message_ids, core::Instant at) {
  const std::string text = core::collapse_whitespace(search_text);
  const std::int64_t at_ms = at.to_ms();
  return store.write([&](Connection& c) -> StoreResult<void> {
    if (auto r = steps::run(steps::fresh(c, "DELETE FROM serverSearchHit WHERE foundAt < ?",
                                         at_ms - search_hit_lifetime_ms));
        !r)
      return r;
    for (const auto& id : message_ids) {
      if (auto r = steps::run_cached(c,
                                     "INSERT OR REPLACE INTO serverSearchHit (\"query\", messageRowID, foundAt) "
                                     "SELECT ?, id, ? FROM message WHERE id = ?",
                                     text, at_ms, id);
          !r)
        return r;
    }
    return {};
  });
}

StoreResult<bool> apply_rules_to_new_messages(Store& store, std::span<const std::string> message_ids,
                                              core::Instant at) {
  if (message_ids.empty()) return false;
  return store.write([&](Connection& c) -> StoreResult<bool> {
    auto rules = read_mail_rules(c);
    if (!rules) return std::unexpected(std::move(rules.error()));
    auto acted = apply_mail_rules(c, *rules, message_ids, at);
    if (!acted) return std::unexpected(std::move(acted.error()));
    const std::int64_t silenced_at = rule_action_time(at);
    std::int64_t silenced = 0;
    for (std::size_t start = 0; start < message_ids.size(); start += steps::max_ids_per_statement) {
      const auto batch = message_ids.subspan(start, std::min(steps::max_ids_per_statement, message_ids.size() - start));
      const std::string list = steps::placeholders(batch.size());
      // Blocked senders first: mail from a blocked address in a muted conversation is trashed.
      for (const std::string& sql :
           {"UPDATE message SET pendingAction = 'trash', pendingSince = ? WHERE id IN (" + list +
                ") AND pendingAction IS NULL AND lower(fromAddress) IN (SELECT address FROM blockedSender)",
            "UPDATE message SET pendingAction = 'archive', pendingSince = ? WHERE id IN (" + list +
                ") AND pendingAction IS NULL AND threadID IN (SELECT threadID FROM threadState WHERE muted = 1)"}) {
        auto st = c.prepare(sql);
        if (!st) return fail(std::move(st.error()));
        if (auto bound = st->bind(1, silenced_at); !bound) return fail(std::move(bound.error()));
        if (auto bound = steps::bind_texts(*st, batch, 2); !bound) return std::unexpected(std::move(bound.error()));
        auto changed = run_counted(c, std::move(*st));
        if (!changed) return std::unexpected(std::move(changed.error()));
        silenced += *changed;
      }
    }
    return silenced > 0 || *acted > 0;
  });
}

}  // namespace qm::store::folder_sync
