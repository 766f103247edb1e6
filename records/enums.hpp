#pragma once
// The closed sets of values that the command records share: assistant features, pre-send
// checks, how a rule condition looks at mail, what a rule does, which list of conversations
// a command means and where a move sends conversations. Names are the JSON names, in
// declaration order (the order an unknown-variant message lists them in).
//
// The enumerations that only one group of records uses stand beside those records; the
// server security, provider kind, draft state and body format are core's (core/presets.hpp,
// core/draft.hpp), whose stored names are the same.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "records/convert.hpp"
#include "core/mail_rule.hpp"

namespace qm::api::records {

// A feature of the assistant that the cloud access settings allow or let run on its own.
enum class AiFeature : std::uint8_t {
  summarize,
  draft,
  rewrite,
  ask,
  writeRule,
  summaries,
  detection,
  waitingOn,
  morningBrief
};

// A check made on a draft before it is sent.
enum class SendCheckKind : std::uint8_t { attachment, replyAll, sensitive, recipients, unfinished, duplicate };

// Which part of a message a rule condition looks at. Commands spell the last one "listId";
// the stored rules' own enumeration (core::ConditionField) spells it "listID".
enum class ConditionField : std::uint8_t { from, to, subject, listId };

// How a rule condition compares: "contains", "equals", "endsWith", as stored.
using ConditionMatch = core::ConditionMatch;

// What a rule does to the mail it matches; `id` is the folder of a move or the category of
// a category action, empty for the others.
struct RuleAction {
  enum class Kind : std::uint8_t { archive, trash, markRead, flag, move, category };
  Kind kind = Kind::archive;
  std::string id;

  friend bool operator==(const RuleAction&, const RuleAction&) = default;
};

// Which list of conversations a command means; `id` is the folder's or the category's id.
struct Mailbox {
  enum class Kind : std::uint8_t { inbox, flagged, snoozed, sent, drafts, archive, junk, trash, folder, waitingOn, category };
  Kind kind = Kind::inbox;
  std::string id;

  friend bool operator==(const Mailbox&, const Mailbox&) = default;
};

// Where a move sends conversations; `id` is the folder's id for a move to a folder.
struct Destination {
  enum class Kind : std::uint8_t { archive, trash, inbox, junk, folder };
  Kind kind = Kind::archive;
  std::string id;

  friend bool operator==(const Destination&, const Destination&) = default;
};

template <>
struct Tagged<RuleAction> {
  static constexpr std::string_view name = "RuleAction";
  static constexpr std::array<Variant, 6> variants{{{"archive", "Archive", {}},
                                                    {"trash", "Trash", {}},
                                                    {"markRead", "MarkRead", {}},
                                                    {"flag", "Flag", {}},
                                                    {"move", "Move", "folderId"},
                                                    {"category", "Category", "categoryId"}}};
};

template <>
struct Tagged<Mailbox> {
  static constexpr std::string_view name = "Mailbox";
  static constexpr std::array<Variant, 11> variants{{{"inbox", "Inbox", {}},
                                                     {"flagged", "Flagged", {}},
                                                     {"snoozed", "Snoozed", {}},
                                                     {"sent", "Sent", {}},
                                                     {"drafts", "Drafts", {}},
                                                     {"archive", "Archive", {}},
                                                     {"junk", "Junk", {}},
                                                     {"trash", "Trash", {}},
                                                     {"folder", "Folder", "id"},
                                                     {"waitingOn", "WaitingOn", {}},
                                                     {"category", "Category", "id"}}};
};

template <>
struct Tagged<Destination> {
  static constexpr std::string_view name = "Destination";
  static constexpr std::array<Variant, 5> variants{{{"archive", "Archive", {}},
                                                    {"trash", "Trash", {}},
                                                    {"inbox", "Inbox", {}},
                                                    {"junk", "Junk", {}},
                                                    {"folder", "Folder", "id"}}};
};

}  // namespace qm::api::records

template <>
struct qm::core::json::Enum<qm::api::records::AiFeature> {
  static constexpr std::array<std::string_view, 9> names{"summarize", "draft",     "rewrite",   "ask",         "writeRule",
                                                         "summaries", "detection", "waitingOn", "morningBrief"};
};

template <>
struct qm::core::json::Enum<qm::api::records::SendCheckKind> {
  static constexpr std::array<std::string_view, 6> names{"attachment", "replyAll",   "sensitive",
                                                         "recipients", "unfinished", "duplicate"};
};

template <>
struct qm::core::json::Enum<qm::api::records::ConditionField> {
  static constexpr std::array<std::string_view, 4> names{"from", "to", "subject", "listId"};
};
