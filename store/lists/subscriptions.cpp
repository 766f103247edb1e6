/*
 * Groups mail into subscriptions by one shared key expression and answers questions about them
 * from the database. The listing and the single lookup select the same columns, because both hand
 * their rows to the same reader. Time and outcome of an unsubscribe live in a table of their own,
 * matched to messages by the key, so the key written there must be one the expression yields.
 */
#include "store/lists/subscriptions.hpp"

#include <utility>

#include "store/db/row_values.hpp"
#include "store/db/statement_steps.hpp"

namespace qm::store {

namespace {

// Kept as a std::string so that it can be joined with + to the literals around it.
const std::string& key_sql() {
  static const std::string text(subscription_key_sql);
  return text;
}

}  // namespace

// The LEFT JOIN keeps subscriptions that have no state row; their unsubscribedAt is then null.
StoreResult<std::vector<SubscriptionRow>> list_subscriptions(Connection& c) {
  // With exactly one max() aggregate SQLite takes the bare columns from the row holding the
  // maximum, that is the group's newest message.
  auto st = steps::fresh(c, "SELECT " + key_sql() +
                                " AS subscriptionKey, message.accountID, message.fromName, message.fromAddress, "
                                "message.unsubscribe, COUNT(*) AS total, MAX(message.date) AS last, "
                                "subscriptionState.unsubscribedAt FROM message LEFT JOIN subscriptionState ON "
                                "subscriptionState.\"key\" = " +
                                key_sql() +
                                " WHERE message.unsubscribe IS NOT NULL AND message.pendingAction IS NULL GROUP BY "
                                "subscriptionKey ORDER BY total DESC");
  if (!st) return std::unexpected(std::move(st.error()));
  return collect_rows(*st, read_subscription_row);
}

// The key is bound once and used in three places as ?1. The count runs over the alias `other`, so
// it spells the key expression out again; a change to subscription_key_sql has to be made there
// too, or the total counts a different group. The pending test stands in the count alone, which is
// how a row can come back with total 0.
StoreResult<std::optional<SubscriptionRow>> subscription_of_thread(Store& store, std::string_view key) {
  return store.read([&](Connection& c) -> StoreResult<std::optional<SubscriptionRow>> {
    auto st = steps::fresh(
        c, "SELECT " + key_sql() +
               " AS subscriptionKey, message.accountID, message.fromName, message.fromAddress, message.unsubscribe, "
               "(SELECT COUNT(*) FROM message other WHERE other.unsubscribe IS NOT NULL AND other.pendingAction IS "
               "NULL AND COALESCE(NULLIF(other.listID, ''), lower(other.fromAddress)) = ?1) AS total, message.date "
               "AS last, (SELECT unsubscribedAt FROM subscriptionState WHERE \"key\" = ?1) AS unsubscribedAt FROM "
               "message WHERE message.unsubscribe IS NOT NULL AND " +
               key_sql() + " = ?1 ORDER BY message.date DESC LIMIT 1",
        key);
    if (!st) return std::unexpected(std::move(st.error()));
    return first_row(*st, read_subscription_row);
  });
}

StoreResult<std::optional<std::string>> list_unsubscribe_message(Connection& c, std::string_view thread_id) {
  static const std::string sql = "SELECT " + key_sql() +
                                 " FROM message WHERE threadID = ? AND unsubscribe IS NOT NULL ORDER BY date DESC "
                                 "LIMIT 1";
  auto st = steps::cached(c, sql, thread_id);
  if (!st) return std::unexpected(std::move(st.error()));
  auto key = first_row(*st, [](const Statement& row) { return read_optional_text(row, 0); });
  if (!key) return std::unexpected(std::move(key.error()));
  // There are two layers of optional here: no row at all, and a row whose key is null. Both come
  // out as nothing.
  return std::move(*key).value_or(std::nullopt);
}

// DISTINCT matters because two Inbox messages of one conversation would otherwise answer its
// thread twice.
StoreResult<std::vector<std::string>> threads_of_subscription(Connection& c, std::string_view key) {
  auto st = steps::fresh(c,
                         "SELECT DISTINCT message.threadID FROM message JOIN folder ON folder.id = message.folderID "
                         "WHERE folder.role = 'inbox' AND message.pendingAction IS NULL AND " +
                             key_sql() + " = ?",
                         key);
  if (!st) return std::unexpected(std::move(st.error()));
  return collect_rows(*st, [](const Statement& row) { return read_text(row, 0); });
}

// The key is stored as given, without lower-casing. Leaving the same subscription again overwrites
// the earlier time and method.
StoreResult<void> record_unsubscribe(Store& store, std::string_view key, core::Instant at, std::string_view method) {
  return store.write([&](Connection& c) {
    return steps::run_cached(c, "INSERT OR REPLACE INTO subscriptionState (\"key\", unsubscribedAt, method) VALUES (?, ?, ?)",
                             key, at.to_ms(), method);
  });
}

}  // namespace qm::store
