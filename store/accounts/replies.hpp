#pragma once
// Whether mail the user sent has been answered, the reply reminders set when sending, and
// the "expects a reply" verdicts on sent mail. The reminder and reply-expectation jobs call
// `find_replies` and `mark_reminder_fired` inside a transaction of their own; the others run
// their own transactions or, taking a connection, the caller's.

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/time.hpp"
#include "store/records/message.hpp"
#include "store/db/store.hpp"

namespace qm::store {

// A reply counts by sender and subject alone only within this time after the sent message.
inline constexpr std::int64_t reply_window_seconds = 2'592'000;  // 30 days
inline constexpr std::size_t sent_to_classify_batch = 20;

// A sent message whose answer is awaited.
struct WatchedSent {
  std::string subject;
  std::vector<std::string> recipients;  // its To and Cc addresses
  std::optional<std::string> messageID;
  std::optional<std::string> threadID;
  core::Instant date;
};

// A received message that may answer a watched one.
struct ReplyCandidate {
  std::optional<std::string> messageID;
  std::optional<std::string> inReplyTo;
  std::vector<std::string> references;  // referenceIDs split at single blanks, no empty pieces
  std::string threadID;
  std::string subject;
  std::string fromAddress;
  core::Instant date;
  bool isAutoReply = false;

  friend bool operator==(const ReplyCandidate&, const ReplyCandidate&) = default;
};

// For each watched message, in order, the earliest received message (outside sent and
// drafts folders) that answers it, or none. An answer comes after the sent message, is no
// automatic reply, bounce or own mail, and references its Message-ID, shares its
// conversation, or comes from one of its recipients with the same normalised subject within
// 30 days. One query over all watched messages; an empty list runs none.
StoreResult<std::vector<std::optional<ReplyCandidate>>> find_replies(Connection& c,
                                                                     std::span<const WatchedSent> watched,
                                                                     const std::set<std::string>& own_addresses);

// The exact test of one candidate against one watched message (`own_addresses` lower-cased).
bool reply_candidate_filter(const WatchedSent& watched, const ReplyCandidate& candidate,
                            const std::set<std::string>& own_addresses);

// Marks the reminder of the sent message with this Message-ID as handled; none is no error.
StoreResult<void> mark_reminder_fired(Connection& c, std::string_view message_id);

struct ExpectsReplyVerdict {
  std::string messageId;  // the message row id
  bool expectsReply = false;
  std::string source;  // "model", "rules" or "user"
};

// Writes every verdict in one write transaction, all or none; an empty list writes nothing.
StoreResult<void> set_expects_reply(Store& store, std::span<const ExpectsReplyVerdict> verdicts);

// Whether an unanswered message that waits for a reply reached `first_age` or `second_age`
// between `since` (exclusive) and `until` (inclusive). A shifted bound that would leave the
// range of times stays unshifted. Runs in the caller's read transaction.
StoreResult<bool> expects_reply_in_windows(Connection& c, core::Instant since, core::Instant until,
                                           std::chrono::seconds first_age, std::chrono::seconds second_age);

// Up to 20 sent messages with loaded bodies, no verdict yet and no pending action, dated
// `since` or later and not among `leave_out`, newest first, each with whether its
// conversation holds bulk mail. One read transaction.
StoreResult<std::vector<std::pair<Message, bool>>> sent_messages_to_classify(Store& store, core::Instant since,
                                                                             const std::set<std::string>& leave_out);

}  // namespace qm::store
