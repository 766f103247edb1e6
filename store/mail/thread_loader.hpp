#pragma once
// The thread loader: reads the messages of a list of conversations in the caller's read
// transaction and assembles each one (first copy of each Message-ID, the conversation's
// summary, and, when asked for, its ThreadMessage records with attachments). The assembly
// itself is build_thread_messages (store/thread_view.hpp).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/address.hpp"
#include "core/signin.hpp"
#include "core/time.hpp"

#include "store/records/message_queries.hpp"
#include "store/records/own_addresses.hpp"
#include "store/db/sqlite.hpp"
#include "store/db/store.hpp"
#include "store/db/text_set.hpp"
#include "store/records/thread_records.hpp"

namespace qm::store {

// One loaded conversation. "Kept" messages are the first copy of each Message-ID (and every
// message without one) in (date, seq) order; "all" messages include the later copies.
struct ThreadMessages {
  std::string threadID;                   // the id asked for (the surviving id when opened by an alias)
  std::string accountId;                  // of the oldest message
  std::vector<std::string> accountIds;    // of all messages, distinct, first-seen order
  std::string subject;                    // of the oldest kept message
  std::vector<core::Contact> participants;  // sender then To of each kept message, oldest first, each address once
  std::string snippet;                    // of the newest kept message
  std::string latestMessageId;            // id of the newest kept message
  core::Instant latestAt;                 // the newest kept message's date, or resurfacedAt when later
  std::uint64_t messageCount = 0;         // kept messages
  std::uint64_t unreadCount = 0;          // kept messages not seen
  bool hasUnread = false;
  bool isFlagged = false;
  bool hasAttachments = false;
  bool hasDraft = false;                  // some message (copies included) lies in a drafts folder
  bool isPhishing = false;                // of the counterpart message
  std::optional<core::Instant> pinnedAt;  // thread state; absent without a row or value
  std::optional<core::Instant> snoozedUntil;
  std::optional<core::Instant> resurfacedAt;
  bool isMuted = false;
  std::optional<core::Instant> waitingSince;  // see waiting_since; absent while snoozed
  std::string categoryId;                     // of the counterpart message, "primary" when empty
  std::vector<std::string> userCategoryIDs;   // of the kept messages: sorted by bytes, no repeats
  std::vector<FolderRole> folderRoles;        // of all messages, distinct, first-seen order
  core::Contact correspondent;                // sender of the counterpart message
  std::optional<std::string> oneLine;         // the one-line insight; absent when empty or phishing
  std::optional<core::SignInCode> signInCode;  // of the newest kept message that carries one
  std::vector<ThreadMessage> messages;         // kept, by date, then seq; empty unless messages were asked for

  friend bool operator==(const ThreadMessages&, const ThreadMessages&) = default;
};

// Statements bind at most this many ids.
inline constexpr std::size_t thread_loader_batch = 500;

// The messages of the given conversations with their folders' roles, by (date, seq): read
// 500 ids at a time, leaving out messages with a pending action other than "restore"; the
// full column list or the one without bodies. A row that does not read, or a folder role
// that is not one of the names, fails the whole read.
StoreResult<std::vector<LoadedMessage>> read_loaded_messages(Connection& c, std::span<const std::string> thread_ids,
                                                             bool full);

// The stored attachment rows of the given messages, 500 ids at a time, each list in row order.
StoreResult<AttachmentsByMessage> read_message_attachments(Connection& c, std::span<const std::string_view> message_ids);

// build_thread_messages with the default waiting-on period at the system clock's time.
StoreResult<std::vector<ThreadMessages>> load_threads(Connection& c, std::span<const std::string> thread_ids,
                                                      bool with_messages);

}  // namespace qm::store
