#pragma once
// Reads that sit next to the message record: the messages of a conversation that wait for
// the phishing screen or for their category, open tasks in a time window, the row mappings
// of three queries whose SQL lives with their callers, and small selection steps over
// recipients and messages.
//
// Own addresses: every comparison of an address with the user's own addresses lower-cases
// both sides with the same full Unicode mapping (`own_address_key`); a set of own addresses
// holds such keys.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/address.hpp"
#include "core/mail_rule.hpp"
#include "core/time.hpp"
#include "store/records/message.hpp"
#include "store/db/sqlite.hpp"
#include "store/db/store.hpp"
#include "store/db/text_set.hpp"

namespace qm::store {

// One open task of `tasks_due_between`.
struct DueTask {
  std::string title;  // the payload's "title", "" when it has none
  std::string threadID;
  core::Instant startsAt;
  bool isAllDay = false;  // the payload's "isAllDay", false when it has none

  friend bool operator==(const DueTask&, const DueTask&) = default;
};

// A sent message that waits for a reply.
struct WaitingSentMessage {
  std::string id;
  std::optional<std::string> messageID;
  std::string threadID;
  std::string subject;
  core::Instant date;
  std::vector<std::string> recipients;  // the To addresses, then the Cc addresses

  friend bool operator==(const WaitingSentMessage&, const WaitingSentMessage&) = default;
};

// The state of a conversation being merged, times as raw milliseconds.
struct ThreadStateRow {
  std::optional<std::int64_t> snoozedUntil;
  std::optional<std::int64_t> resurfacedAt;
  bool muted = false;
  std::optional<std::int64_t> pinnedAt;

  friend bool operator==(const ThreadStateRow&, const ThreadStateRow&) = default;
};

// The condition, shared with the conversation verdict query, under which a message of an
// ordinary folder still waits for the phishing screen: not screened itself, and either its
// body is loaded or no copy of it (same Message-ID and account) has been screened.
inline constexpr std::string_view phishing_pending_condition =
    "message.phishingReasons IS NULL AND folder.role IN ('inbox', 'archive', 'other')\n"
    "AND (message.isBodyLoaded = 1 OR NOT EXISTS (SELECT 1 FROM message AS copy WHERE copy.messageID = "
    "message.messageID\n"
    "AND +copy.accountID = message.accountID AND copy.phishingReasons IS NOT NULL))";

// The conversation's body-loaded messages in inbox, archive or other folders that wait for
// the phishing screen and have no pending action but "restore", by date (full form).
StoreResult<std::vector<Message>> loaded_thread_messages(Connection& c, std::string_view thread_id);

// The conversation's messages in inbox, archive or other folders whose category is not
// decided and that have no pending action but "restore", by date (full form).
StoreResult<std::vector<Message>> undecided_thread_messages(Connection& c, std::string_view thread_id);

// The same messages of many conversations at once (one statement per 500 ids), as their id,
// conversation, sender address, whether their body is loaded and their kept screening verdict,
// ordered by conversation id, then date: for callers that first see which messages they need
// whole.
struct UndecidedMessageKey {
  std::string id;
  std::string threadID;
  std::string fromAddress;
  bool isBodyLoaded = false;
  // The kept verdict of the screening for assistants (assistantScreening): the rules version
  // it was reached under, and whether the message hides on its own.
  std::optional<std::int64_t> screenedVersion;
  bool screenedHides = false;
};
StoreResult<std::vector<UndecidedMessageKey>> undecided_message_keys(Connection& c,
                                                                     std::span<const std::string> thread_ids);

// A verdict of the screening for assistants to keep: the message as it was judged and whether
// it hides on its own (without the written-to look-alike rule).
struct ScreeningVerdict {
  const Message* message = nullptr;
  bool hides = false;
};
// Keeps each verdict under `rules_version`, in place of any kept before, but only where the
// stored row still holds what was judged (body loaded, the same subject, sender, snippet,
// bodies, bulk flag and authentication checks): a verdict reached on a row that changed since
// it was read is dropped, and the message is judged again next time.
StoreResult<void> keep_screening_verdicts(Connection& c, std::span<const ScreeningVerdict> verdicts,
                                          std::int64_t rules_version);

// The messages with these ids (full form), in no particular order; ids not stored are left out.
StoreResult<std::vector<Message>> messages_with_ids(Connection& c, std::span<const std::string> ids);

// Open tasks (not cancelled, not dismissed) of the given accounts that start in
// [start, end), in time order. No accounts: no tasks.
StoreResult<std::vector<DueTask>> tasks_due_between(Connection& c, core::Instant start, core::Instant end,
                                                    std::span<const std::string> account_ids);

// Row mappings, columns by position from 0.
// id, messageID, threadID, subject, date, "to", cc: a `to` or `cc` that is not a JSON list
// of contacts counts as empty; a wrong storage class still fails.
StoreResult<WaitingSentMessage> read_waiting_sent_message_row(const Statement& st);
// message id, whether its conversation holds bulk mail.
StoreResult<std::pair<std::string, bool>> read_sent_to_classify_row(const Statement& st);
// snoozedUntil, resurfacedAt, muted, pinnedAt.
StoreResult<ThreadStateRow> read_thread_state_row(const Statement& st);

// The form of an address that own-address sets hold and compare: full Unicode lower-casing.
std::string own_address_key(std::string_view address);

// Lower-cased own addresses (see own_address_key).
using OwnAddresses = TextSet;

// Reply-all recipients: of `to_then_cc` (the answered message's To, then its Cc), those that
// are not own addresses and whose address equals no address of `chosen` without regard to
// ASCII case. Order kept; nothing else is merged.
std::vector<core::Contact> reply_all_recipients(std::span<const core::Contact> to_then_cc, const OwnAddresses& own,
                                                std::span<const core::Contact> chosen);

// The contacts that are not own addresses, in order.
std::vector<core::Contact> without_own_addresses(std::span<const core::Contact> contacts, const OwnAddresses& own);

// The enabled rules whose actions file mail under `category_id` (actions_contain_category),
// in their stored order.
std::vector<const core::MailRule*> rules_filing_into_category(std::span<const core::MailRule> rules,
                                                              std::string_view category_id);

}  // namespace qm::store
