#pragma once
// Subscriptions: mailing lists and bulk senders whose mail offers a way to unsubscribe.
// A message's subscription key is its List-ID when it has a non-empty one, else its sender
// address with ASCII letters lower-cased (the database's lower(); other capitals stay), so
// mail of one list or one sender in every account and folder forms one subscription.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/records/row_records.hpp"
#include "store/db/store.hpp"

namespace qm::store {

// The key expression every subscription query uses.
inline constexpr std::string_view subscription_key_sql = "COALESCE(NULLIF(message.listID, ''), lower(message.fromAddress))";

// Every subscription with its total of messages that carry unsubscribe information and
// have no pending action (any folder), largest total first; sender, account, offers and
// date from the newest such message. In the caller's read transaction.
StoreResult<std::vector<SubscriptionRow>> list_subscriptions(Connection& c);

// One subscription's summary in a read transaction of its own: sender, account, offers and
// date from its newest message with unsubscribe information (pending action or not); the
// total counts only messages without a pending action and may be 0. Nothing when no
// message with unsubscribe information has the key.
StoreResult<std::optional<SubscriptionRow>> subscription_of_thread(Store& store, std::string_view key);

// The key of the conversation's newest message with unsubscribe information, or nothing.
StoreResult<std::optional<std::string>> list_unsubscribe_message(Connection& c, std::string_view thread_id);

// Each conversation (once) with an Inbox message of the subscription that has no pending
// action; unsubscribe information is not required. Database order.
StoreResult<std::vector<std::string>> threads_of_subscription(Connection& c, std::string_view key);

// Remembers that the subscription was left (one write transaction): its `subscriptionState`
// row replaced with the time and the outcome ("done", "emailSent" or "pageOpened").
StoreResult<void> record_unsubscribe(Store& store, std::string_view key, core::Instant at, std::string_view method);

}  // namespace qm::store
