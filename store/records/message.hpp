#pragma once
// The stored message: one row of the `message` table, read through one shared column list.
//
// Every query that returns whole messages selects `message_select_columns(full)` (right
// after "SELECT ", further columns may follow) and reads each row with `read_message_row`.
// The light form selects NULL for both bodies, so the largest columns are never read where
// many messages are listed. Columns are found by name; a caller that reads many rows
// resolves them once per statement (`MessageColumns::resolve`) and reuses the indexes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/address.hpp"
#include "core/json_reader.hpp"
#include "core/message_records.hpp"
#include "core/time.hpp"
#include "store/db/sqlite.hpp"
#include "store/db/store.hpp"

namespace qm::store {

// One row of `message`, fields named and ordered as its columns. The seven JSON columns
// keep only the values read from them. Word-valued texts (pendingAction, decisionSource,
// inviteReplyStatus, expectsReplySource) are kept exactly as stored.
struct Message {
  std::int64_t seq = 0;  // the row's own number, the full-text index's key
  std::string id;        // folder id, "#", UID
  std::string accountID;
  std::string folderID;
  std::int64_t uid = 0;
  std::optional<std::string> messageID;  // the Message-ID header
  std::optional<std::string> inReplyTo;
  std::string referenceIDs;
  std::string threadID;
  std::string subject;
  std::string fromName;
  std::string fromAddress;
  std::vector<core::Contact> to;
  std::vector<core::Contact> cc;
  core::Instant date;
  bool isSeen = false;
  bool isFlagged = false;
  bool isAnswered = false;
  bool hasPendingFlags = false;  // a local flag change has not reached the server yet
  std::string snippet;
  bool hasAttachments = false;
  std::optional<std::string> bodyText;  // always absent in the light form
  std::optional<std::string> bodyHTML;  // always absent in the light form
  bool isBodyLoaded = false;
  std::optional<std::int64_t> size;
  bool isBulk = false;
  std::optional<core::AuthenticationResult> authentication;
  std::string categoryID;
  std::string senderText;       // as indexed for full-text search
  std::string recipientsText;   // as indexed for full-text search
  std::string attachmentNames;  // file names separated by line feeds
  std::optional<std::string> pendingAction;
  std::optional<core::Instant> pendingSince;
  std::optional<std::string> movedToFolder;
  std::optional<std::int64_t> movedToUID;
  std::optional<core::Contact> replyTo;
  std::optional<core::UnsubscribeInfo> unsubscribe;
  std::optional<std::string> listID;
  std::optional<core::json::Value> signInCode;  // any JSON; a stored "null" is a present null
  std::optional<std::string> magicLink;
  std::optional<std::string> calendarICS;
  std::optional<std::string> inviteResponse;
  std::string userCategoryIDs;  // comma-separated
  bool needsReply = false;
  std::int64_t urgency = 0;
  bool isPhishing = false;
  std::optional<std::vector<std::string>> phishingReasons;  // absent until screened
  bool isSpam = false;
  bool isColdOutreach = false;
  bool hasDeadline = false;
  bool isMeeting = false;
  std::optional<std::string> decisionSource;
  std::optional<core::Instant> decidedAt;  // absent while the category is undecided
  std::string attachmentText;
  bool bodyIncomplete = false;
  std::optional<std::string> phishingImpersonating;
  std::optional<std::string> inviteReplyDraftID;
  std::optional<std::string> inviteReplyStatus;
  std::optional<std::string> checkedBy;
  std::optional<bool> expectsReply;  // absent while not judged
  std::optional<std::string> expectsReplySource;
  bool isAutoReply = false;
  std::optional<core::Instant> repliedAt;
  bool hasVector = false;

  friend bool operator==(const Message&, const Message&) = default;
};

// A column of `message` and the field of Message it fills.
template <class M>
struct MessageField {
  std::string_view name;
  M Message::*member;
};

template <class M>
constexpr MessageField<M> message_field(std::string_view name, M Message::*member) {
  return {name, member};
}

// The one list of the table's columns and their fields, in table order. The select list,
// the name lookup and the row reader are all made from it.
inline constexpr auto message_fields =
    std::tuple{message_field("seq", &Message::seq),
               message_field("id", &Message::id),
               message_field("accountID", &Message::accountID),
               message_field("folderID", &Message::folderID),
               message_field("uid", &Message::uid),
               message_field("messageID", &Message::messageID),
               message_field("inReplyTo", &Message::inReplyTo),
               message_field("referenceIDs", &Message::referenceIDs),
               message_field("threadID", &Message::threadID),
               message_field("subject", &Message::subject),
               message_field("fromName", &Message::fromName),
               message_field("fromAddress", &Message::fromAddress),
               message_field("to", &Message::to),
               message_field("cc", &Message::cc),
               message_field("date", &Message::date),
               message_field("isSeen", &Message::isSeen),
               message_field("isFlagged", &Message::isFlagged),
               message_field("isAnswered", &Message::isAnswered),
               message_field("hasPendingFlags", &Message::hasPendingFlags),
               message_field("snippet", &Message::snippet),
               message_field("hasAttachments", &Message::hasAttachments),
               message_field("bodyText", &Message::bodyText),
               message_field("bodyHTML", &Message::bodyHTML),
               message_field("isBodyLoaded", &Message::isBodyLoaded),
               message_field("size", &Message::size),
               message_field("isBulk", &Message::isBulk),
               message_field("authentication", &Message::authentication),
               message_field("categoryID", &Message::categoryID),
               message_field("senderText", &Message::senderText),
               message_field("recipientsText", &Message::recipientsText),
               message_field("attachmentNames", &Message::attachmentNames),
               message_field("pendingAction", &Message::pendingAction),
               message_field("pendingSince", &Message::pendingSince),
               message_field("movedToFolder", &Message::movedToFolder),
               message_field("movedToUID", &Message::movedToUID),
               message_field("replyTo", &Message::replyTo),
               message_field("unsubscribe", &Message::unsubscribe),
               message_field("listID", &Message::listID),
               message_field("signInCode", &Message::signInCode),
               message_field("magicLink", &Message::magicLink),
               message_field("calendarICS", &Message::calendarICS),
               message_field("inviteResponse", &Message::inviteResponse),
               message_field("userCategoryIDs", &Message::userCategoryIDs),
               message_field("needsReply", &Message::needsReply),
               message_field("urgency", &Message::urgency),
               message_field("isPhishing", &Message::isPhishing),
               message_field("phishingReasons", &Message::phishingReasons),
               message_field("isSpam", &Message::isSpam),
               message_field("isColdOutreach", &Message::isColdOutreach),
               message_field("hasDeadline", &Message::hasDeadline),
               message_field("isMeeting", &Message::isMeeting),
               message_field("decisionSource", &Message::decisionSource),
               message_field("decidedAt", &Message::decidedAt),
               message_field("attachmentText", &Message::attachmentText),
               message_field("bodyIncomplete", &Message::bodyIncomplete),
               message_field("phishingImpersonating", &Message::phishingImpersonating),
               message_field("inviteReplyDraftID", &Message::inviteReplyDraftID),
               message_field("inviteReplyStatus", &Message::inviteReplyStatus),
               message_field("checkedBy", &Message::checkedBy),
               message_field("expectsReply", &Message::expectsReply),
               message_field("expectsReplySource", &Message::expectsReplySource),
               message_field("isAutoReply", &Message::isAutoReply),
               message_field("repliedAt", &Message::repliedAt),
               message_field("hasVector", &Message::hasVector)};

inline constexpr std::size_t message_column_count = std::tuple_size_v<decltype(message_fields)>;
static_assert(message_column_count == 64);

// Calls f(field, index) for each column in table order until f returns false; returns
// whether every call returned true.
template <class F>
bool for_each_message_field(F&& f) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) { return (f(std::get<I>(message_fields), I) && ...); }
  (std::make_index_sequence<message_column_count>{});
}

// The column names in table order ("seq", "id", ..., "hasVector").
const std::array<std::string_view, message_column_count>& message_column_names();

// `message."seq", message."id", ...` (all 64, in table order, separated by ", "); the light
// form has `NULL AS bodyText` and `NULL AS bodyHTML` in place of the bodies. Each form is
// built once, on first use, and shared by all threads.
const std::string& message_select_columns(bool full);

// Where each of the 64 columns is in one statement's result: the first column whose name
// matches without regard to ASCII case. Valid for as long as the statement's SQL.
struct MessageColumns {
  std::array<int, message_column_count> index{};

  // Fails with the column-name error (StoreError::Sqlite) naming the first column that the
  // result lacks.
  static StoreResult<MessageColumns> resolve(const Statement& st);
};

// Reads the current row into a Message, column by column in table order; the first column
// that does not fit ends the read with its error (StoreError::Sqlite for a wrong storage
// class, NULL in a required column or text that is not UTF-8; Invalid "date <ms>: ..." for
// a time out of range; Json for a JSON column that does not read). Extra columns are ignored.
StoreResult<Message> read_message_row(const Statement& st, const MessageColumns& columns);
// The same, resolving the columns for this one row.
StoreResult<Message> read_message_row(const Statement& st);

// Steps a prepared and bound message query to its end and returns its messages in row
// order. The first failing row or step ends it with that error and no messages.
StoreResult<std::vector<Message>> collect_message_rows(Statement& st);

}  // namespace qm::store
