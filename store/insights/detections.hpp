#pragma once
// What detection found in messages: the items (one `detectedItem` row per item id, shared
// by every message that yields it), which messages yield which items
// (`detectedItemSource`), and which messages have been examined by which version of
// detection (`detection`). Plus the answer to a calendar invitation.
//
// A message's detection key is (its account id, its Message-ID or, without one, its row
// id); copies of one message in several folders share it.


#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/detected_item.hpp"
#include "core/invite.hpp"
#include "store/records/folder.hpp"
#include "store/records/message.hpp"
#include "store/db/store.hpp"

namespace qm::store {

// The detection version this program writes; rows of an older version are examined again.
inline constexpr std::int64_t current_detection_version = 2;

// What detection found in one message.
struct MessageDetections {
  std::string accountId;  // the message's detection key
  std::string messageId;
  std::vector<core::DetectedItem> items;  // possibly empty
  bool needsModel = false;                // the rules asked for a model pass
};

// The state of an invitation answer's reply.
enum class InviteReplyStatus : std::uint8_t { sending, sent, failed, notRequested };

// "ACCEPTED", "TENTATIVE", "DECLINED".
std::string_view invite_response_text(core::InviteResponse response);
// "sending", "sent", "failed", "notRequested".
std::string_view invite_reply_status_text(InviteReplyStatus status);

// The version and needsModel of the message's detection row, or nothing.
StoreResult<std::optional<std::pair<std::int64_t, bool>>> detection_state(Store& store, std::string_view account_id,
                                                                          std::string_view message_id);
// The same in the caller's transaction.
StoreResult<std::optional<std::pair<std::int64_t, bool>>> detection_state(Connection& c, std::string_view account_id,
                                                                          std::string_view message_id);

// The open items (not cancelled, not dismissed) linked to the given detection message ids,
// keyed by (account id, message id) and kept only for accounts in `accounts`; items of one
// key by start, items without a start first. Ids are asked 500 at a time.
using ThreadDetections = std::map<std::pair<std::string, std::string>, std::vector<core::DetectedItem>>;
StoreResult<ThreadDetections> thread_detections_query(Store& store, std::span<const std::string> message_ids,
                                                      const std::set<std::string>& accounts);

// The conditions `detected_items_where` accepts: a closed set, so no caller ever hands SQL
// text to the store. Those marked "one value" take the next value of the list.
enum class DetectedItemCondition : std::uint8_t {
  not_cancelled,          // detectedItem.cancelled = 0
  not_dismissed,          // detectedItem.dismissedAt IS NULL
  ends_at_or_after,       // coalesce(endsAt, startsAt) >= the value (one value, milliseconds)
  starts_before,          // startsAt < the value (one value, milliseconds)
  not_only_in_trash_or_junk,  // no source message, or one outside Trash and Junk
};

// The SQL text of a condition, written against the table name detectedItem.
std::string_view detected_item_condition_sql(DetectedItemCondition condition);

// The items meeting every condition, by start; `values` are bound in order to the
// conditions' placeholders. No conditions, or a number of values other than the conditions
// take, fails with StoreError::Sqlite. Unreadable payloads are left out.
StoreResult<std::vector<core::DetectedItem>> detected_items_where(Store& store,
                                                                  std::span<const DetectedItemCondition> conditions,
                                                                  std::span<const std::int64_t> values);

// A message of a backlog with its folder's role (none when the stored role is unknown).
using DetectionMessage = std::pair<Message, std::optional<FolderRole>>;

// Received mail (Inbox, Archive, other folders; loaded body; no pending action) since
// `since` that no detection of at least `version` has examined, newest first, at most
// `limit` asked, ids in `skip` dropped, each message once (first copy), at most `max_count`.
StoreResult<std::vector<DetectionMessage>> messages_needing_detection(Store& store, core::Instant since,
                                                                      std::int64_t version, std::int64_t limit,
                                                                      const std::set<std::string>& skip,
                                                                      std::size_t max_count);
// The same for messages whose detection asked for a model pass.
StoreResult<std::vector<DetectionMessage>> messages_needing_model(Store& store, core::Instant since,
                                                                  std::int64_t limit,
                                                                  const std::set<std::string>& skip,
                                                                  std::size_t max_count);

// The whole messages (bodies included) of the ids with their folder roles, in the order of
// the ids, one copy per (account, Message-ID or id), at most `max_count`; in the caller's
// transaction.
StoreResult<std::vector<DetectionMessage>> load_detection_messages(Connection& c, std::span<const std::string> ids,
                                                                   std::size_t max_count);

// The accounts of the messages whose invitation reply is the given draft, in row order.
StoreResult<std::vector<std::string>> invite_reply_accounts(Store& store, std::string_view draft_id);


// In one write transaction (none for an empty list): per entry the message's links are
// replaced, each item is merged into its stored row, items no message yields any more are
// deleted, and a detection row of the current version is written. Two records of one item
// are merged with core::merge_found_item, told whether the two source messages have the same
// sender (same account, same sender address lower-cased): mail from another sender may
// complete a stored item but never take it over.
StoreResult<void> save_detections(Store& store, std::span<const MessageDetections> detections, core::Instant now);

// The stored item, or nothing (also for a payload that does not read).
StoreResult<std::optional<core::DetectedItem>> detected_item(Store& store, std::string_view item_id);

// Records the answer to an invitation on the message row; an unknown id changes nothing.
StoreResult<void> set_invite_response(Store& store, std::string_view message_id, core::InviteResponse response,
                                      InviteReplyStatus status, const std::optional<std::string>& draft_id);

}  // namespace qm::store
