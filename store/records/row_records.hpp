#pragma once
// Small records of queries that read a few columns per row, each with the one reader that
// every query of its shape shares. Columns are taken by position from 0 (the order of a
// query's select list is part of its contract with the reader), except for SubscriptionRow,
// whose columns are found by name. Each reader reads its fields in order and the first
// failing field ends the read; listings run through collect_rows (row_values.hpp).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "core/address.hpp"
#include "core/message_records.hpp"
#include "core/time.hpp"
#include "store/db/sqlite.hpp"
#include "store/db/store.hpp"

namespace qm::store {

// An address suggestion: columns name (NULL gives a copy of the address), address. Further
// columns (the ranking score) are left alone.
StoreResult<core::Contact> read_contact_suggestion_row(const Statement& st);

// A sender or mailing list that offers unsubscribing, with its totals.
struct SubscriptionRow {
  std::string subscriptionKey;  // the List-ID, or the sender's address in lower case
  std::string accountID;
  std::string fromName;
  std::string fromAddress;
  std::int64_t total = 0;                            // never negative
  core::Instant last;                                // the newest such message; the epoch when unknown
  std::optional<core::UnsubscribeInfo> unsubscribe;  // absent also when the text does not read
  std::optional<core::Instant> unsubscribedAt;

  friend bool operator==(const SubscriptionRow&, const SubscriptionRow&) = default;
};
// Columns by name: "subscriptionKey", "accountID", "fromName", "fromAddress", "total",
// "last", "unsubscribe", "unsubscribedAt".
StoreResult<SubscriptionRow> read_subscription_row(const Statement& st);

// A message whose seen or flagged state still has to reach its server.
struct PendingFlagChange {
  std::string id;
  std::string folderID;
  std::string folderName;
  std::uint32_t uid = 0;  // a stored value outside 0 to 4294967295 reads as 0
  bool isSeen = false;
  bool isFlagged = false;

  friend bool operator==(const PendingFlagChange&, const PendingFlagChange&) = default;
};
StoreResult<PendingFlagChange> read_pending_flag_change_row(const Statement& st);

// A message and the server action queued on it (kept exactly as stored).
struct PendingActionRow {
  std::string id;
  std::string accountID;
  std::optional<std::string> pendingAction;

  friend bool operator==(const PendingActionRow&, const PendingActionRow&) = default;
};
StoreResult<PendingActionRow> read_pending_action_row(const Statement& st);

// The category state of one message of a sender, kept so that refiling can be undone.
struct SenderMessageRow {
  std::string id;
  std::string categoryID;       // NULL reads as "primary"
  std::string userCategoryIDs;  // NULL reads as ""
  std::optional<std::string> decisionSource;

  friend bool operator==(const SenderMessageRow&, const SenderMessageRow&) = default;
};
StoreResult<SenderMessageRow> read_sender_message_row(const Statement& st);

// A reply reminder whose time has come.
struct DueReplyReminder {
  std::string messageID;  // the Message-ID of the sent message
  std::string accountID;
  std::string subject;
  std::int64_t sentAt = 0;  // milliseconds, kept as stored
  bool automatic = false;

  friend bool operator==(const DueReplyReminder&, const DueReplyReminder&) = default;
};
StoreResult<DueReplyReminder> read_due_reply_reminder_row(const Statement& st);

// A pinned or resurfaced conversation, times as stored milliseconds.
struct PinnedThreadRow {
  std::string threadID;
  std::optional<std::int64_t> pinnedAt;
  std::optional<std::int64_t> resurfacedAt;

  friend bool operator==(const PinnedThreadRow&, const PinnedThreadRow&) = default;
};
StoreResult<PinnedThreadRow> read_pinned_thread_row(const Statement& st);

// A message on a server, by account and UID (64 bits, not narrowed).
struct AccountUid {
  std::string accountID;
  std::int64_t uid = 0;

  friend bool operator==(const AccountUid&, const AccountUid&) = default;
};
StoreResult<AccountUid> read_account_uid_row(const Statement& st);

// One UID from column 0; a value outside 0 to 4294967295 fails (StoreError::Sqlite, the
// out-of-range error), which ends the listing.
StoreResult<std::uint32_t> read_uid_row(const Statement& st);

// Two texts from columns 0 and 1; three from columns 0, 1 and 2.
StoreResult<std::pair<std::string, std::string>> read_text_pair_row(const Statement& st);
StoreResult<std::tuple<std::string, std::string, std::string>> read_text_triple_row(const Statement& st);

// A value of a salvaged row, in the storage class SQLite gave it.
using SalvagedValue = std::variant<std::monostate, std::int64_t, double, std::string, std::vector<std::byte>>;

// One row copied out of an unreadable database: (column name, value) pairs.
struct SalvagedRow {
  std::vector<std::pair<std::string, SalvagedValue>> values;

  friend bool operator==(const SalvagedRow&, const SalvagedRow&) = default;
};
// The i-th of `names` paired with the row's i-th column, in the order of `names`. Text that
// is not UTF-8 fails.
StoreResult<SalvagedRow> read_salvaged_row(const Statement& st, std::span<const std::string> names);

}  // namespace qm::store
