#pragma once
// One message as detection reads it, the texts the rules read, the result, and the source
// every detected item records.

#include <optional>
#include <string>
#include <vector>

#include "core/address.hpp"
#include "core/detected_item.hpp"
#include "core/message_records.hpp"
#include "core/time.hpp"
#include "store/records/folder.hpp"

namespace qm::intel::detection {

// The message's category decision; `isPhishing` is the phishing judgement current for it.
struct MessageDecision {
  std::string categoryID;
  bool isMeeting = false;
  bool isPhishing = false;
  bool isSpam = false;
  bool isColdOutreach = false;
  bool hasDeadline = false;
};

struct DetectionInput {
  std::string accountId;
  std::string messageId;  // the Message-ID, or the row id when the message has none
  std::string threadId;
  std::string subject;
  core::Contact sender;
  std::vector<std::string> paragraphs;  // the plain body split at blank lines
  std::optional<std::string> bodyHtml;
  std::optional<std::string> calendarIcs;
  std::optional<MessageDecision> decision;
  std::optional<core::AuthenticationResult> authentication;
  core::Instant date;
  bool fromSelf = false;
  bool isBulk = false;
  std::optional<store::FolderRole> folderRole;
};

// The texts the rules and a model read.
struct DetectionText {
  std::string subject;
  std::string body;                // own text, placeholders removed
  // The own text as it was before the placeholders and bare links were removed; absent when
  // there were none. The meeting rule finds a meeting's video link here.
  std::optional<std::string> linkedBody;
  std::vector<std::string> lines;  // non-empty trimmed lines of `body`
  std::string lowered;             // lower case of subject + "\n" + body
};

struct DetectionResult {
  std::vector<core::DetectedItem> items;
  bool needsModel = false;
};

// The source of an item found in `input`: its ids, its date, the sender's name (the address
// when the name is empty) and `origin`.
core::Source source_from_message(const DetectionInput& input, core::DetectionOrigin origin);

}  // namespace qm::intel::detection
