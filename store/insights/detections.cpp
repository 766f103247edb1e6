/*
 * Stores what detection found in messages and chooses which messages it should look at next.
 * messages_needing_detection and messages_needing_model pick row ids, and load_detection_messages
 * turns them into whole messages. Results come back through save_detections, which writes the
 * items, their links to source messages and one `detection` row per message; that row's version
 * and needsModel flag steer the next choice. A message is known there by account and Message-ID,
 * or by its row id when it has no Message-ID. The remaining functions read stored items for
 * display and keep the state of invitation replies.
 */
#include "store/insights/detections.hpp"

#include <algorithm>
#include <iterator>
#include <tuple>
#include <utility>

#include "core/detected.hpp"
#include "core/unicode.hpp"
#include "store/db/row_values.hpp"
#include "store/db/statement_steps.hpp"
#include "store/db/text_set.hpp"

namespace qm::store {

namespace {

using steps::fail;

std::optional<std::int64_t> optional_ms(const std::optional<core::Instant>& at) {
  if (!at) return std::nullopt;
  return at->to_ms();
}

// The enumerator's value is the index into the names table, so the two must stay in the same
// order. These names are stored in `origin`, where the meeting rule compares them with
// 'invitation'.
std::string_view origin_name(core::DetectionOrigin origin) {
  return core::json::Enum<core::DetectionOrigin>::names[static_cast<std::size_t>(origin)];
}

// The lower-cased sender address of the message with this detection key, or nothing.
StoreResult<std::optional<std::string>> sender_of(Connection& c, std::string_view account_id,
                                                  std::string_view message_key) {
  // The key may be a Message-ID or a row id, so it is tried as both. `messageID IS NULL` is 0 or 1
  // and sorts ascending, which puts rows that have a Message-ID ahead of those without.
  auto st = steps::cached(c,
                          "SELECT fromAddress FROM message WHERE accountID = ?1 AND (messageID = ?2 OR id = ?2) "
                          "ORDER BY messageID IS NULL LIMIT 1",
                          account_id, message_key);
  if (!st) return std::unexpected(std::move(st.error()));
  return first_row(*st, [](const Statement& row) -> StoreResult<std::string> {
    auto address = read_text(row, 0);
    if (!address) return std::unexpected(std::move(address.error()));
    return core::to_lower(*address);
  });
}

// Whether the stored record and the message being saved come from the same sender: the same
// message, or two messages of one account from one address. Unknown counts as another sender.
StoreResult<core::SameSender> same_sender(Connection& c, const MessageDetections& entry,
                                          const core::DetectedItem& stored) {
  const auto& source = stored.source;
  // The cheap comparisons come first: another account or the very same message settles the answer
  // without a query.
  if (source.accountId != entry.accountId) return core::SameSender::no;
  if (source.messageId == entry.messageId) return core::SameSender::yes;
  auto found = sender_of(c, entry.accountId, entry.messageId);
  if (!found) return std::unexpected(std::move(found.error()));
  auto earlier = sender_of(c, source.accountId, source.messageId);
  if (!earlier) return std::unexpected(std::move(earlier.error()));
  // Both addresses must have been found. Two missing ones do not count as equal, so
  // merge_found_item is told `no` in that case.
  const bool same = *found && *earlier && **found == **earlier;
  return same ? core::SameSender::yes : core::SameSender::no;
}

// The meeting rule: an invitation's meeting replaces other meetings of the account at its
// start; any other meeting at the start of an open invitation meeting is skipped (true).
StoreResult<bool> apply_meeting_rule(Connection& c, const core::DetectedItem& item) {
  // Only a meeting that has a start and is not cancelled takes part. A cancelled invitation
  // therefore removes nothing and is written like any other item.
  if (item.kind != core::DetectedKind::meeting || !item.start || item.isCancelled) return false;
  const std::int64_t start = item.start->to_ms();
  if (item.source.origin == core::DetectionOrigin::invitation) {
    // Starts are compared to the exact millisecond: an invitation at 1000 removes a meeting found
    // elsewhere at 1000 but leaves one at 1001. Other invitations at that time stay, and false
    // lets the caller write this one.
    auto removed = steps::run(steps::cached(c,
                                            "DELETE FROM detectedItem WHERE kind = 'meeting' AND origin <> "
                                            "'invitation' AND accountID = ? AND startsAt = ?",
                                            item.source.accountId, start));
    if (!removed) return std::unexpected(std::move(removed.error()));
    return false;
  }
  auto st = steps::cached(c,
                          "SELECT 1 FROM detectedItem WHERE kind = 'meeting' AND origin = 'invitation' AND cancelled "
                          "= 0 AND accountID = ? AND startsAt = ?",
                          item.source.accountId, start);
  if (!st) return std::unexpected(std::move(st.error()));
  // A row means that an open invitation already holds this start, so the step's result is itself
  // the answer to whether to skip the item.
  return steps::step(*st);
}

// The record to write for `item`: merged with the stored record of its id when that reads.
StoreResult<core::DetectedItem> merged_with_stored(Connection& c, const MessageDetections& entry,
                                                   const core::DetectedItem& item) {
  auto st = steps::cached(c, "SELECT payload FROM detectedItem WHERE id = ?", item.id);
  if (!st) return std::unexpected(std::move(st.error()));
  auto row = steps::step(*st);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return item;
  auto payload = read_text(*st, 0);
  if (!payload) return std::unexpected(std::move(payload.error()));
  // The payload has been read out by now. Resetting ends the read of this row before same_sender
  // runs its queries and write_item changes the table.
  st->reset();
  auto stored = core::DetectedItem::deserialize(*payload);
  // A stored payload that no longer parses is treated as absent, so the new item replaces it and
  // the save goes on.
  if (!stored) return item;
  auto same = same_sender(c, entry, *stored);
  if (!same) return std::unexpected(std::move(same.error()));
  return core::merge_found_item(item, *stored, *same);
}

// The payload holds the whole item; the other columns repeat the parts that SQL filters and sorts
// by, so both must be written together. The update names its columns one by one and leaves
// `dismissedAt` alone, so an item the user dismissed stays dismissed when it is found again.
// INSERT OR REPLACE would lose that mark.
StoreResult<void> write_item(Connection& c, const core::DetectedItem& item, std::int64_t now_ms) {
  return steps::run(steps::cached(
      c,
      "INSERT INTO detectedItem (id, kind, startsAt, endsAt, accountID, messageID, threadID, sourceDate, origin, "
      "cancelled, payload, updatedAt) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET kind "
      "= excluded.kind, startsAt = excluded.startsAt, endsAt = excluded.endsAt, accountID = excluded.accountID, "
      "messageID = excluded.messageID, threadID = excluded.threadID, sourceDate = excluded.sourceDate, origin = "
      "excluded.origin, cancelled = excluded.cancelled, payload = excluded.payload, updatedAt = excluded.updatedAt",
      item.id, core::detected_kind_name(item.kind), optional_ms(item.start), optional_ms(item.end),
      item.source.accountId, item.source.messageId, item.source.threadId, item.source.sentAt.to_ms(),
      origin_name(item.source.origin), item.isCancelled ? 1 : 0, item.serialize(), now_ms));
}

// Replaces everything one message contributed. The order matters: remember the old links, delete
// them, write and link the items found now, drop old items nobody links to, and last record the
// examination.
StoreResult<void> save_entry(Connection& c, const MessageDetections& entry, std::int64_t now_ms) {
  // These ids must be read before the DELETE below, as they are the only record of what the
  // message yielded last time.
  auto linked = steps::cached(c, "SELECT itemID FROM detectedItemSource WHERE accountID = ? AND messageID = ?",
                              entry.accountId, entry.messageId);
  if (!linked) return std::unexpected(std::move(linked.error()));
  auto old_ids = collect_rows(*linked, [](const Statement& row) { return read_text(row, 0); });
  if (!old_ids) return std::unexpected(std::move(old_ids.error()));
  // Ends the read of detectedItemSource before rows of that table are deleted.
  linked->reset();
  if (auto unlinked = steps::run(steps::cached(
          c, "DELETE FROM detectedItemSource WHERE accountID = ? AND messageID = ?", entry.accountId, entry.messageId));
      !unlinked)
    return unlinked;

  TextSet yielded;
  for (const auto& item : entry.items) {
    yielded.insert(item.id);
    auto skipped = apply_meeting_rule(c, item);
    if (!skipped) return std::unexpected(std::move(skipped.error()));
    // A skipped item gets neither a row nor a link from this message.
    if (*skipped) continue;
    auto to_write = merged_with_stored(c, entry, item);
    if (!to_write) return std::unexpected(std::move(to_write.error()));
    if (auto written = write_item(c, *to_write, now_ms); !written) return written;
    // OR IGNORE covers an entry that lists the same item id twice.
    if (auto link = steps::run(steps::cached(
            c, "INSERT OR IGNORE INTO detectedItemSource (itemID, accountID, messageID) VALUES (?, ?, ?)", item.id,
            entry.accountId, entry.messageId));
        !link)
      return link;
  }
  // If the message yielded a and b before and yields b and c now, only a is considered here. It is
  // deleted unless another message still links to it, which is why the links had to be removed
  // first.
  for (const auto& old_id : *old_ids) {
    if (yielded.contains(old_id)) continue;
    if (auto dropped = steps::run(steps::cached(
            c, "DELETE FROM detectedItem WHERE id = ? AND NOT EXISTS (SELECT 1 FROM detectedItemSource WHERE itemID = ?)",
            old_id, old_id));
        !dropped)
      return dropped;
  }
  // Written even when nothing was found, because this row is what marks the message as examined.
  // The version is the program's current one, so raising that constant makes older examinations
  // due again.
  return steps::run(steps::cached(
      c, "INSERT OR REPLACE INTO detection (accountID, messageID, version, needsModel, detectedAt) VALUES (?, ?, ?, ?, ?)",
      entry.accountId, entry.messageId, current_detection_version, entry.needsModel ? 1 : 0, now_ms));
}

// The backlog ids of a first query, bound as given, less the skipped ones.
template <class... Args>
StoreResult<std::vector<std::string>> backlog_ids(Connection& c, std::string_view sql, const std::set<std::string>& skip,
                                                  const Args&... args) {
  auto st = steps::cached(c, sql, args...);
  if (!st) return std::unexpected(std::move(st.error()));
  auto ids = collect_rows(*st, [](const Statement& row) { return read_text(row, 0); });
  if (!ids) return std::unexpected(std::move(ids.error()));
  // The limit was already applied in the SQL, so skipped ids take up places in it and the result
  // can be shorter than the limit.
  std::erase_if(*ids, [&](const std::string& id) { return skip.contains(id); });
  return ids;
}

}  // namespace

std::string_view invite_response_text(core::InviteResponse response) {
  switch (response) {
    case core::InviteResponse::Accepted:
      return "ACCEPTED";
    case core::InviteResponse::Tentative:
      return "TENTATIVE";
    case core::InviteResponse::Declined:
      return "DECLINED";
  }
  // Reached only by a value outside the enumerators, as every case above returns.
  return "DECLINED";
}

std::string_view invite_reply_status_text(InviteReplyStatus status) {
  switch (status) {
    case InviteReplyStatus::sending:
      return "sending";
    case InviteReplyStatus::sent:
      return "sent";
    case InviteReplyStatus::failed:
      return "failed";
    case InviteReplyStatus::notRequested:
      return "notRequested";
  }
  // Like the fallback above, this serves only a value that is no enumerator.
  return "notRequested";
}

StoreResult<void> save_detections(Store& store, std::span<const MessageDetections> detections, core::Instant now) {
  // An empty list returns before a write transaction is opened.
  if (detections.empty()) return {};
  const std::int64_t now_ms = now.to_ms();
  return store.write([&](Connection& c) -> StoreResult<void> {
    // Entries are saved in order, and each sees what earlier ones wrote. Whether an invitation
    // comes before or after a text-found meeting of the same start, the invitation is the one
    // left: it either blocks the other or deletes it. The first error ends the loop.
    for (const auto& entry : detections)
      if (auto saved = save_entry(c, entry, now_ms); !saved) return saved;
    return {};
  });
}

StoreResult<std::optional<core::DetectedItem>> detected_item(Store& store, std::string_view item_id) {
  return store.read([&](Connection& c) -> StoreResult<std::optional<core::DetectedItem>> {
    // No condition besides the id, so cancelled and dismissed items are returned as well.
    auto st = steps::cached(c, "SELECT payload FROM detectedItem WHERE id = ?", item_id);
    if (!st) return std::unexpected(std::move(st.error()));
    auto payload = first_row(*st, [](const Statement& row) { return read_text(row, 0); });
    if (!payload) return std::unexpected(std::move(payload.error()));
    if (!*payload) return std::nullopt;
    auto item = core::DetectedItem::deserialize(**payload);
    // An unreadable payload gives the same answer as an unknown id: nothing, and no error.
    if (!item) return std::nullopt;
    return std::move(*item);
  });
}

StoreResult<void> set_invite_response(Store& store, std::string_view message_id, core::InviteResponse response,
                                             InviteReplyStatus status, const std::optional<std::string>& draft_id) {
  return store.write([&](Connection& c) {
    // `message_id` is the row id here, not the detection key. An id that matches no row changes
    // nothing and still succeeds. All three columns are overwritten on each call, so a call
    // without a draft id does not keep the earlier one.
    return steps::run(steps::cached(c,
                                    "UPDATE message SET inviteResponse = ?, inviteReplyStatus = ?, "
                                    "inviteReplyDraftID = ? WHERE id = ?",
                                    invite_response_text(response), invite_reply_status_text(status), draft_id,
                                    message_id));
  });
}

StoreResult<std::optional<std::pair<std::int64_t, bool>>> detection_state(Store& store, std::string_view account_id,
                                                                          std::string_view message_id) {
  return store.read([&](Connection& c) { return detection_state(c, account_id, message_id); });
}

// For use inside a transaction that is already open; the overload taking a Store wraps this one in
// a read of its own. No row means the message was never examined, which differs from a row whose
// needsModel is false.
StoreResult<std::optional<std::pair<std::int64_t, bool>>> detection_state(Connection& c, std::string_view account_id,
                                                                          std::string_view message_id) {
  auto st = steps::cached(c, "SELECT version, needsModel FROM detection WHERE accountID = ? AND messageID = ?",
                          account_id, message_id);
  if (!st) return std::unexpected(std::move(st.error()));
  return first_row(*st, [](const Statement& row) -> StoreResult<std::pair<std::int64_t, bool>> {
    auto version = read_int64(row, 0);
    if (!version) return std::unexpected(std::move(version.error()));
    auto needs_model = read_bool(row, 1);
    if (!needs_model) return std::unexpected(std::move(needs_model.error()));
    return std::pair{*version, *needs_model};
  });
}

StoreResult<ThreadDetections> thread_detections_query(Store& store, std::span<const std::string> message_ids,
                                                      const std::set<std::string>& accounts) {
  ThreadDetections out;
  if (message_ids.empty()) return out;
  return store.read([&](Connection& c) -> StoreResult<ThreadDetections> {
    // SQLite limits the parameters of a statement, so the ids go in batches. If the maximum were
    // 500, 1200 ids would go as 500, 500 and 200. Full batches have the same SQL text and can
    // share one cached statement.
    for (std::size_t at = 0; at < message_ids.size(); at += steps::max_ids_per_statement) {
      const auto batch = message_ids.subspan(at, std::min(steps::max_ids_per_statement, message_ids.size() - at));
      auto st = c.prepare_cached(
          "SELECT s.accountID, s.messageID, i.payload FROM detectedItemSource s JOIN detectedItem i ON i.id = "
          "s.itemID WHERE s.messageID IN (" +
          steps::placeholders(batch.size()) + ") AND i.cancelled = 0 AND i.dismissedAt IS NULL ORDER BY i.startsAt");
      if (!st) return fail(std::move(st.error()));
      if (auto bound = steps::bind_texts(*st, batch); !bound) return std::unexpected(std::move(bound.error()));
      for (;;) {
        auto row = steps::step(*st);
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) break;
        auto account = read_text(*st, 0);
        if (!account) return std::unexpected(std::move(account.error()));
        // The query matches on Message-ID alone, and the same mail can lie in several accounts, so
        // rows of accounts not asked for are dropped here.
        if (!accounts.contains(*account)) continue;
        auto message = read_text(*st, 1);
        if (!message) return std::unexpected(std::move(message.error()));
        auto payload = read_text(*st, 2);
        if (!payload) return std::unexpected(std::move(payload.error()));
        auto item = core::DetectedItem::deserialize(*payload);
        // One item that cannot be parsed is left out rather than failing the whole conversation.
        if (!item) continue;
        // Rows arrive by start time, so each message's list is in that order too. The account is
        // part of the key, which keeps equal Message-IDs of two accounts apart.
        out[{std::move(*account), std::move(*message)}].push_back(std::move(*item));
      }
    }
    // `out` belongs to the enclosing function and is captured by reference, so a plain return
    // would copy the map.
    return std::move(out);
  });
}

// Gives a fragment to be joined with AND. The two time conditions hold one "?" each and the others
// none, which sets how many values detected_items_where expects.
std::string_view detected_item_condition_sql(DetectedItemCondition condition) {
  switch (condition) {
    case DetectedItemCondition::not_cancelled:
      return "detectedItem.cancelled = 0";
    case DetectedItemCondition::not_dismissed:
      return "detectedItem.dismissedAt IS NULL";
    case DetectedItemCondition::ends_at_or_after:
      // An item without an end counts as ending when it starts. With neither time the comparison
      // is NULL, and the item is left out.
      return "coalesce(detectedItem.endsAt, detectedItem.startsAt) >= ?";
    case DetectedItemCondition::starts_before:
      return "detectedItem.startsAt < ?";
    case DetectedItemCondition::not_only_in_trash_or_junk:
      // The first half keeps items with no source message in trash or junk, including those whose
      // messages are no longer stored. The second keeps items with at least one source elsewhere.
      // A copy in the inbox and one in the trash pass by the second half; a single copy in the
      // trash fails both.
      return "(NOT EXISTS (SELECT 1 FROM detectedItemSource s JOIN message m ON m.accountID = s.accountID AND "
             "(m.messageID = s.messageID OR m.id = s.messageID) JOIN folder f ON f.id = m.folderID WHERE s.itemID = "
             "detectedItem.id AND f.role IN ('trash', 'junk')) OR EXISTS (SELECT 1 FROM detectedItemSource s JOIN "
             "message m ON m.accountID = s.accountID AND (m.messageID = s.messageID OR m.id = s.messageID) JOIN "
             "folder f ON f.id = m.folderID WHERE s.itemID = detectedItem.id AND f.role NOT IN ('trash', 'junk')))";
  }
  // A condition that is always false, so a value outside the enumerators selects nothing instead
  // of everything.
  return "0";
}

StoreResult<std::vector<core::DetectedItem>> detected_items_where(Store& store,
                                                                  std::span<const DetectedItemCondition> conditions,
                                                                  std::span<const std::int64_t> values) {
  std::string sql = "SELECT payload FROM detectedItem WHERE ";
  // At least one condition is needed: an empty span would leave a bare WHERE, which SQLite rejects
  // as a syntax error.
  for (std::size_t i = 0; i < conditions.size(); ++i) {
    if (i > 0) sql += " AND ";
    sql += detected_item_condition_sql(conditions[i]);
  }
  sql += " ORDER BY startsAt";
  return store.read([&](Connection& c) -> StoreResult<std::vector<core::DetectedItem>> {
    auto st = c.prepare(sql);
    if (!st) return fail(std::move(st.error()));
    // Checked because SQLite treats an unbound parameter as NULL, and the time comparisons would
    // then silently match nothing. The conditions not_cancelled, ends_at_or_after and
    // starts_before need exactly two values, the end bound first.
    if (static_cast<std::size_t>(sqlite3_bind_parameter_count(st->handle())) != values.size())
      return fail(SqliteError{SQLITE_RANGE, SQLITE_RANGE, "column index out of range"});
    // Values go to the placeholders in the order of the conditions; SQLite numbers parameters from
    // 1.
    for (std::size_t i = 0; i < values.size(); ++i)
      if (auto bound = st->bind_int64(static_cast<int>(i) + 1, values[i]); !bound) return fail(std::move(bound.error()));
    std::vector<core::DetectedItem> out;
    for (;;) {
      auto row = steps::step(*st);
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) return out;
      auto payload = read_text(*st, 0);
      if (!payload) return std::unexpected(std::move(payload.error()));
      if (auto item = core::DetectedItem::deserialize(*payload)) out.push_back(std::move(*item));
    }
  });
}

// Loads in two passes: all rows by id into a map, then a walk over `ids` to restore the caller's
// order, which an IN query does not keep. The result holds at most `max_count` messages.
StoreResult<std::vector<DetectionMessage>> load_detection_messages(Connection& c, std::span<const std::string> ids,
                                                                   std::size_t max_count) {
  std::vector<DetectionMessage> out;
  // A maximum of 0 has to be caught here, because the loop below checks the size only after adding
  // a message.
  if (max_count == 0 || ids.empty()) return out;
  TextMap<DetectionMessage> found;
  for (std::size_t at = 0; at < ids.size(); at += steps::max_ids_per_statement) {
    const auto batch = ids.subspan(at, std::min(steps::max_ids_per_statement, ids.size() - at));
    auto st = c.prepare_cached("SELECT " + message_select_columns(true) +
                               ", folder.role AS folderRole FROM message JOIN folder ON folder.id = message.folderID "
                               "WHERE message.id IN (" +
                               steps::placeholders(batch.size()) + ")");
    if (!st) return fail(std::move(st.error()));
    if (auto bound = steps::bind_texts(*st, batch); !bound) return std::unexpected(std::move(bound.error()));
    // Column positions are looked up by name once per statement, before its rows are read.
    auto columns = MessageColumns::resolve(*st);
    if (!columns) return std::unexpected(std::move(columns.error()));
    auto role_column = column_named(*st, "folderRole");
    if (!role_column) return std::unexpected(std::move(role_column.error()));
    for (;;) {
      auto row = steps::step(*st);
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      auto message = read_message_row(*st, *columns);
      if (!message) return std::unexpected(std::move(message.error()));
      // A role that is missing or not recognised stays empty; the message is still returned.
      std::optional<FolderRole> role;
      if (auto text = st->column_optional_text(*role_column); text && *text)
        if (auto parsed = parse_folder_role(**text)) role = *parsed;
      // The id is copied first because the message is moved into the map's value on the next line.
      std::string id = message->id;
      found.insert_or_assign(std::move(id), DetectionMessage{std::move(*message), role});
    }
  }
  // Holds the detection keys already given out. Copies of a mail in one account share a key and
  // need examining once, so the first in `ids` wins: with two rows of A1 both having Message-ID
  // "x", the second is passed over.
  std::set<std::pair<std::string, std::string>> taken;
  for (const auto& id : ids) {
    auto hit = found.find(id);
    // Also the way out for an id listed twice, since a message is erased from the map once it has
    // been handed over.
    if (hit == found.end()) continue;
    // A reference into the map, valid only until the message is moved out and its entry erased
    // below.
    const Message& m = hit->second.first;
    if (!taken.emplace(m.accountID, m.messageID.value_or(m.id)).second) continue;
    out.push_back(std::move(hit->second));
    found.erase(hit);
    // Counted after duplicates are dropped, so copies do not use up the maximum.
    if (out.size() >= max_count) break;
  }
  return out;
}

StoreResult<std::vector<DetectionMessage>> messages_needing_detection(Store& store, core::Instant since,
                                                                      std::int64_t version, std::int64_t limit,
                                                                      const std::set<std::string>& skip,
                                                                      std::size_t max_count) {
  // Two indexed walks instead of every loaded message of the period: the messages no
  // detection has examined come from detectionBacklog (kept by triggers), those examined by
  // an older version from detection_version. Each walk checks every condition again on the
  // message itself, gives its newest `limit` by (date, seq) descending, and the two lists are
  // merged in that order: the order of a walk of message_bodyLoaded from the newest.
  static constexpr std::string_view unexamined_sql =
      "SELECT message.id, backlog.date, backlog.messageSeq FROM detectionBacklog AS backlog INDEXED BY "
      "detectionBacklog_date CROSS JOIN message ON message.seq = backlog.messageSeq CROSS JOIN folder ON folder.id = "
      "message.folderID WHERE backlog.date >= ?1 AND message.isBodyLoaded = 1 AND +message.date >= ?1 AND "
      "message.pendingAction IS NULL AND folder.role IN ('inbox', 'archive', 'other') AND NOT EXISTS (SELECT 1 FROM "
      "detection WHERE detection.accountID = message.accountID AND detection.messageID = coalesce(message.messageID, "
      "message.id) AND detection.version >= ?2) ORDER BY backlog.date DESC, backlog.messageSeq DESC LIMIT ?3";
  // CROSS JOIN makes SQLite keep the written join order, starting from the outdated detection
  // rows. The unary + keeps it from using an index on that column. A message without a Message-ID
  // is matched by its row id, the same key that coalesce builds further on.
  static constexpr std::string_view outdated_sql =
      "SELECT message.id, message.date, message.seq FROM detection AS outdated INDEXED BY detection_version CROSS "
      "JOIN message ON (message.messageID = outdated.messageID OR (message.messageID IS NULL AND message.id = "
      "outdated.messageID)) AND +message.accountID = outdated.accountID CROSS JOIN folder ON folder.id = "
      "message.folderID WHERE outdated.version < ?2 AND message.isBodyLoaded = 1 AND +message.date >= ?1 AND "
      "message.pendingAction IS NULL AND folder.role IN ('inbox', 'archive', 'other') AND NOT EXISTS (SELECT 1 FROM "
      "detection WHERE detection.accountID = message.accountID AND detection.messageID = coalesce(message.messageID, "
      "message.id) AND detection.version >= ?2) ORDER BY message.date DESC, message.seq DESC LIMIT ?3";
  struct Candidate {
    std::int64_t date = 0;
    std::int64_t seq = 0;
    std::string id;
  };
  // Relies on both statements selecting id, date and seq in this order.
  const auto read_candidate = [](const Statement& row) -> StoreResult<Candidate> {
    auto id = read_text(row, 0);
    if (!id) return std::unexpected(std::move(id.error()));
    auto date = read_int64(row, 1);
    if (!date) return std::unexpected(std::move(date.error()));
    auto seq = read_int64(row, 2);
    if (!seq) return std::unexpected(std::move(seq.error()));
    return Candidate{*date, *seq, std::move(*id)};
  };
  return store.read([&](Connection& c) -> StoreResult<std::vector<DetectionMessage>> {
    std::vector<Candidate> found;
    // Both statements number their parameters alike: ?1 is the earliest date, ?2 the version and
    // ?3 the limit. One set of arguments therefore serves both, though the placeholders appear in
    // a different order in each text.
    for (const std::string_view sql : {unexamined_sql, outdated_sql}) {
      auto st = steps::cached(c, sql, since.to_ms(), version, limit);
      if (!st) return std::unexpected(std::move(st.error()));
      auto rows = collect_rows(*st, read_candidate);
      if (!rows) return std::unexpected(std::move(rows.error()));
      std::ranges::move(*rows, std::back_inserter(found));
    }
    // Each walk supplies its own newest `limit` rows, which is enough to find the newest of both.
    // With limit 2, dates 9 and 5 from one and 8 and 7 from the other sort to 9, 8, 7, 5 and are
    // cut to 9, 8. The seq settles equal dates, the higher one first.
    std::ranges::sort(found, [](const Candidate& a, const Candidate& b) {
      return std::tie(a.date, a.seq) > std::tie(b.date, b.seq);
    });
    // Drops a message that both walks returned. unique compares only neighbours, so it depends on
    // the sort above and must come before the cut, or a duplicate would take a place in the limit.
    found.erase(std::unique(found.begin(), found.end(),
                            [](const Candidate& a, const Candidate& b) { return a.seq == b.seq; }),
                found.end());
    // A negative LIMIT is none, as in SQLite.
    if (limit >= 0 && std::cmp_greater(found.size(), limit)) found.resize(static_cast<std::size_t>(limit));
    std::vector<std::string> ids;
    ids.reserve(found.size());
    for (auto& candidate : found) ids.push_back(std::move(candidate.id));
    // Skipping comes after the cut, so with limit 3 and one of those ids skipped at most two
    // remain, even if older messages are waiting.
    std::erase_if(ids, [&](const std::string& id) { return skip.contains(id); });
    return load_detection_messages(c, ids, max_count);
  });
}

StoreResult<std::vector<DetectionMessage>> messages_needing_model(Store& store, core::Instant since,
                                                                  std::int64_t limit,
                                                                  const std::set<std::string>& skip,
                                                                  std::size_t max_count) {
  return store.read([&](Connection& c) -> StoreResult<std::vector<DetectionMessage>> {
    // Starts from examinations that still ask for the model, whatever their version. Copies
    // sharing a detection key each give a row and count towards the limit; load_detection_messages
    // then keeps one of them per account.
    auto ids = backlog_ids(c,
                           "SELECT message.id FROM detection JOIN message ON message.accountID = detection.accountID "
                           "AND coalesce(message.messageID, message.id) = detection.messageID JOIN folder ON "
                           "folder.id = message.folderID WHERE detection.needsModel = 1 AND message.date >= ? AND "
                           "message.pendingAction IS NULL AND folder.role IN ('inbox', 'archive', 'other') ORDER BY "
                           "message.date DESC LIMIT ?",
                           skip, since.to_ms(), limit);
    if (!ids) return std::unexpected(std::move(ids.error()));
    return load_detection_messages(c, *ids, max_count);
  });
}

StoreResult<std::vector<std::string>> invite_reply_accounts(Store& store, std::string_view draft_id) {
  return store.read([&](Connection& c) -> StoreResult<std::vector<std::string>> {
    // Finds messages by the draft id that set_invite_response stored. Several messages can carry
    // the same draft, so DISTINCT gives each account once; an unknown draft gives an empty list.
    auto st = steps::cached(c, "SELECT DISTINCT accountID FROM message WHERE inviteReplyDraftID = ?", draft_id);
    if (!st) return std::unexpected(std::move(st.error()));
    return collect_rows(*st, [](const Statement& row) { return read_text(row, 0); });
  });
}

}  // namespace qm::store
