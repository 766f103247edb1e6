#pragma once
// A draft: every message the user has not finished sending (being written, waiting in the
// outbox, being sent, or failed), kept whole as JSON in `draft`.`payload`. Its attachments
// are listed in the payload; their bytes live apart in `draftAttachment` and are never part
// of the JSON.
//
// JSON: all 26 keys are written in field order, absent values as null. On reading only "id",
// "accountId" and "updatedAt" are required; a missing list, text, boolean or count is empty,
// false or 0, the format "rich" and the state "editing". The store's SQL reads and sets
// "$.serverDraftUid", "$.serverDraftAccountId" and "$.replyThreadId" in place, so those keys
// stay at the top level under these names.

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
#include "core/json_record.hpp"
#include "core/time.hpp"

namespace qm::core {

enum class DraftState : std::uint8_t { editing, queued, sending, sent, failed };
enum class BodyFormat : std::uint8_t { rich, markdown };

struct DraftAttachment {
  std::string id;  // also the id of its `draftAttachment` row
  std::string filename;
  std::string mimeType;
  std::uint64_t size = 0;
  std::optional<std::string> contentId;  // shown inline in the draft's HTML through this id
  std::vector<std::byte> data;           // not in the JSON; empty after reading it

  friend bool operator==(const DraftAttachment&, const DraftAttachment&) = default;
};

struct Draft {
  std::string id;
  std::string accountId;
  std::optional<std::string> identityId;
  std::vector<Contact> to;
  std::vector<Contact> cc;
  std::vector<Contact> bcc;
  std::string subject;
  BodyFormat format = BodyFormat::rich;
  std::string body;  // HTML
  std::optional<std::string> markdownSource;
  std::optional<std::string> quotedHtml;  // follows `body` in the message written
  std::vector<DraftAttachment> attachments;
  std::optional<std::string> inReplyTo;
  std::vector<std::string> references;  // oldest first
  std::optional<std::string> replyThreadId;
  DraftState state = DraftState::editing;
  std::optional<Instant> sendAt;  // always set while queued
  std::optional<Instant> remindIfNoReplyBy;
  std::optional<std::int64_t> serverDraftUid;
  std::optional<std::string> serverDraftAccountId;
  std::optional<std::string> lastError;
  Instant updatedAt;
  bool isPlainText = false;
  std::uint32_t sendAttempts = 0;
  std::optional<std::uint32_t> claimedBy;
  std::optional<Instant> claimedAt;

  // A new draft of an account: a new record id, changed now, editing, rich, everything else
  // empty or absent.
  static Draft make(std::string_view account_id);

  std::string serialize() const;
  static json::Result<Draft> deserialize(std::string_view text);

  friend bool operator==(const Draft&, const Draft&) = default;
};

// "editing", "queued", ...: the name stored in the payload and in `draft`.`state`.
std::string_view draft_state_name(DraftState state);

// The HTML of the message written from the draft: the body, then the quoted message if any,
// with nothing between them.
std::string draft_html(const Draft& draft);

// The account and UID of the draft's copy on a server; nothing when no copy is recorded.
std::optional<std::pair<std::string, std::int64_t>> server_draft_location(const Draft& draft);

// "<" + the draft id lower-cased + ".": how every Message-ID written from the draft begins.
std::string draft_message_id_prefix(std::string_view draft_id);

}  // namespace qm::core

template <>
struct qm::core::json::Enum<qm::core::DraftState> {
  static constexpr std::array<std::string_view, 5> names{"editing", "queued", "sending", "sent", "failed"};
};

template <>
struct qm::core::json::Enum<qm::core::BodyFormat> {
  static constexpr std::array<std::string_view, 2> names{"rich", "markdown"};
};

template <>
struct qm::core::json::Record<qm::core::DraftAttachment> {
  using R = qm::core::DraftAttachment;
  static constexpr std::string_view name = "DraftAttachment";
  static constexpr auto fields =
      std::tuple{field("id", &R::id), field("filename", &R::filename), field("mimeType", &R::mimeType),
                 defaulted("size", &R::size), field("contentId", &R::contentId)};
};

template <>
struct qm::core::json::Record<qm::core::Draft> {
  using R = qm::core::Draft;
  static constexpr std::string_view name = "Draft";
  static constexpr auto fields = std::tuple{field("id", &R::id),
                                            field("accountId", &R::accountId),
                                            field("identityId", &R::identityId),
                                            defaulted("to", &R::to),
                                            defaulted("cc", &R::cc),
                                            defaulted("bcc", &R::bcc),
                                            defaulted("subject", &R::subject),
                                            defaulted("format", &R::format),
                                            defaulted("body", &R::body),
                                            field("markdownSource", &R::markdownSource),
                                            field("quotedHtml", &R::quotedHtml),
                                            defaulted("attachments", &R::attachments),
                                            field("inReplyTo", &R::inReplyTo),
                                            defaulted("references", &R::references),
                                            field("replyThreadId", &R::replyThreadId),
                                            defaulted("state", &R::state),
                                            field("sendAt", &R::sendAt),
                                            field("remindIfNoReplyBy", &R::remindIfNoReplyBy),
                                            field("serverDraftUid", &R::serverDraftUid),
                                            field("serverDraftAccountId", &R::serverDraftAccountId),
                                            field("lastError", &R::lastError),
                                            field("updatedAt", &R::updatedAt),
                                            defaulted("isPlainText", &R::isPlainText),
                                            defaulted("sendAttempts", &R::sendAttempts),
                                            field("claimedBy", &R::claimedBy),
                                            field("claimedAt", &R::claimedAt)};
};

// Read and written by one compiled copy, in core/draft.cpp.
namespace qm::core::json {
QM_JSON_EXTERN(qm::core::DraftAttachment);
QM_JSON_EXTERN(qm::core::Draft);
}  // namespace qm::core::json
