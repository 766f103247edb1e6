#pragma once
// Argument records of the hygiene and detection commands: categories and their undo token,
// muting and blocking and their undo token, waiting-on and its undo token, the Notifications
// senders and their undo token, blocked senders, mail rules, unsubscribing, the Waiting On
// setting, calendar files and answers to invitations.
//
// Undo tokens are answered by the command they undo and come back unchanged: each is one
// record here, written and read with the same keys.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "records/mailbox_args.hpp"
#include "records/shared.hpp"

namespace qm::api::records {

// The answer to an invitation: "accepted", "tentative", "declined".
enum class InviteAnswer : std::uint8_t { accepted, tentative, declined };

struct HygieneSettings {
  std::uint32_t waitingOnDays = 0;  // the handler holds it within 1 to 14
  friend bool operator==(const HygieneSettings&, const HygieneSettings&) = default;
};

struct NotificationSenderArgs {
  std::string threadId;
  bool on = false;
  friend bool operator==(const NotificationSenderArgs&, const NotificationSenderArgs&) = default;
};

// The undo token of "senders.setNotifications", read back by "senders.undoNotifications".
struct NotificationSenderToken {
  std::string name;
  bool on = false;
  std::vector<RuleView> rules;
  bool madeCategory = false;
  std::string address;
  std::optional<std::string> previousOverride;
  std::vector<SenderCategoryRowView> rows;
  friend bool operator==(const NotificationSenderToken&, const NotificationSenderToken&) = default;
};

struct CategoryEditorArgs {
  std::optional<std::string> id;  // may be left out: the editor of a new category
  friend bool operator==(const CategoryEditorArgs&, const CategoryEditorArgs&) = default;
};

struct CategorySaveArgs {
  std::optional<std::string> id;  // may be left out: a new category
  std::string name;
  std::string symbol;
  std::string definition;
  ConditionField field = ConditionField::from;
  std::string value;
  friend bool operator==(const CategorySaveArgs&, const CategorySaveArgs&) = default;
};

struct CategoryThreadsArgs {
  std::vector<std::string> threadIds;
  std::string categoryId;
  friend bool operator==(const CategoryThreadsArgs&, const CategoryThreadsArgs&) = default;
};

// The undo token of "categories.remove", read back by "categories.undoRemove".
struct CategoryRemovalToken {
  std::string categoryId;
  std::vector<std::string> threadIds;
  std::vector<std::string> messageIds;
  std::vector<std::string> excludedThreadIds;
  std::vector<std::int64_t> correctionIds;
  friend bool operator==(const CategoryRemovalToken&, const CategoryRemovalToken&) = default;
};

// The undo token of "triage.mute" and "triage.block", read back by "triage.undoSilence".
struct SilenceToken {
  std::string kind;  // "mute" or "block", compared byte for byte by the undo
  std::vector<std::string> threadIds;
  std::vector<std::string> addresses;
  UndoToken moved;
  friend bool operator==(const SilenceToken&, const SilenceToken&) = default;
};

// The undo token of "waiting.stop", read back by "waiting.restore".
struct WaitingToken {
  std::vector<std::string> rowIds;
  friend bool operator==(const WaitingToken&, const WaitingToken&) = default;
};

struct BlockArgs {
  std::vector<std::string> addresses;
  bool blocked = false;
  friend bool operator==(const BlockArgs&, const BlockArgs&) = default;
};

struct RulesArgs {
  std::vector<RuleView> rules;  // the whole list, in the order to keep
  friend bool operator==(const RulesArgs&, const RulesArgs&) = default;
};

struct RulePreviewArgs {
  RuleView rule;
  std::optional<std::uint32_t> limit;  // may be left out
  friend bool operator==(const RulePreviewArgs&, const RulePreviewArgs&) = default;
};

struct UnsubscribeArgs {
  std::string key;
  std::string accountId;
  bool archiveAll = false;  // may be left out
  friend bool operator==(const UnsubscribeArgs&, const UnsubscribeArgs&) = default;
};

// Both may be left out; messageId wins when both are given.
struct CalendarAddArgs {
  std::optional<std::string> messageId;
  std::optional<std::string> itemId;
  friend bool operator==(const CalendarAddArgs&, const CalendarAddArgs&) = default;
};

struct RespondArgs {
  std::string messageId;
  InviteAnswer answer = InviteAnswer::accepted;
  std::optional<std::string> subject;  // may be left out: a template in the interface's language
  std::optional<std::string> text;     // may be left out
  friend bool operator==(const RespondArgs&, const RespondArgs&) = default;
};

}  // namespace qm::api::records

namespace qm::core::json {

template <>
struct Enum<api::records::InviteAnswer> {
  static constexpr std::array<std::string_view, 3> names{"accepted", "tentative", "declined"};
};

template <>
struct Record<api::records::HygieneSettings> {
  using R = api::records::HygieneSettings;
  static constexpr std::string_view name = "HygieneSettings";
  static constexpr auto fields = std::tuple{field("waitingOnDays", &R::waitingOnDays)};
};

template <>
struct Record<api::records::NotificationSenderArgs> {
  using R = api::records::NotificationSenderArgs;
  static constexpr std::string_view name = "NotificationSenderArgs";
  static constexpr auto fields = std::tuple{field("threadId", &R::threadId), field("on", &R::on)};
};

template <>
struct Record<api::records::NotificationSenderToken> {
  using R = api::records::NotificationSenderToken;
  static constexpr std::string_view name = "NotificationSenderToken";
  static constexpr auto fields =
      std::tuple{field("name", &R::name),       field("on", &R::on),
                 field("rules", &R::rules),     field("madeCategory", &R::madeCategory),
                 field("address", &R::address), field("previousOverride", &R::previousOverride),
                 field("rows", &R::rows)};
};

template <>
struct Record<api::records::CategoryEditorArgs> {
  using R = api::records::CategoryEditorArgs;
  static constexpr std::string_view name = "CategoryEditorArgs";
  static constexpr auto fields = std::tuple{defaulted("id", &R::id)};
};

template <>
struct Record<api::records::CategorySaveArgs> {
  using R = api::records::CategorySaveArgs;
  static constexpr std::string_view name = "CategorySaveArgs";
  static constexpr auto fields =
      std::tuple{defaulted("id", &R::id),           field("name", &R::name),   field("symbol", &R::symbol),
                 field("definition", &R::definition), field("field", &R::field), field("value", &R::value)};
};

template <>
struct Record<api::records::CategoryThreadsArgs> {
  using R = api::records::CategoryThreadsArgs;
  static constexpr std::string_view name = "CategoryThreadsArgs";
  static constexpr auto fields = std::tuple{field("threadIds", &R::threadIds), field("categoryId", &R::categoryId)};
};

template <>
struct Record<api::records::CategoryRemovalToken> {
  using R = api::records::CategoryRemovalToken;
  static constexpr std::string_view name = "CategoryRemovalToken";
  static constexpr auto fields =
      std::tuple{field("categoryId", &R::categoryId), field("threadIds", &R::threadIds),
                 field("messageIds", &R::messageIds), field("excludedThreadIds", &R::excludedThreadIds),
                 field("correctionIds", &R::correctionIds)};
};

template <>
struct Record<api::records::SilenceToken> {
  using R = api::records::SilenceToken;
  static constexpr std::string_view name = "SilenceToken";
  static constexpr auto fields = std::tuple{field("kind", &R::kind), field("threadIds", &R::threadIds),
                                            field("addresses", &R::addresses), field("moved", &R::moved)};
};

template <>
struct Record<api::records::WaitingToken> {
  using R = api::records::WaitingToken;
  static constexpr std::string_view name = "WaitingToken";
  static constexpr auto fields = std::tuple{field("rowIds", &R::rowIds)};
};

template <>
struct Record<api::records::BlockArgs> {
  using R = api::records::BlockArgs;
  static constexpr std::string_view name = "BlockArgs";
  static constexpr auto fields = std::tuple{field("addresses", &R::addresses), field("blocked", &R::blocked)};
};

template <>
struct Record<api::records::RulesArgs> {
  using R = api::records::RulesArgs;
  static constexpr std::string_view name = "RulesArgs";
  static constexpr auto fields = std::tuple{field("rules", &R::rules)};
};

template <>
struct Record<api::records::RulePreviewArgs> {
  using R = api::records::RulePreviewArgs;
  static constexpr std::string_view name = "RulePreviewArgs";
  static constexpr auto fields = std::tuple{field("rule", &R::rule), defaulted("limit", &R::limit)};
};

template <>
struct Record<api::records::UnsubscribeArgs> {
  using R = api::records::UnsubscribeArgs;
  static constexpr std::string_view name = "UnsubscribeArgs";
  static constexpr auto fields =
      std::tuple{field("key", &R::key), field("accountId", &R::accountId), defaulted("archiveAll", &R::archiveAll)};
};

template <>
struct Record<api::records::CalendarAddArgs> {
  using R = api::records::CalendarAddArgs;
  static constexpr std::string_view name = "CalendarAddArgs";
  static constexpr auto fields = std::tuple{defaulted("messageId", &R::messageId), defaulted("itemId", &R::itemId)};
};

template <>
struct Record<api::records::RespondArgs> {
  using R = api::records::RespondArgs;
  static constexpr std::string_view name = "RespondArgs";
  static constexpr auto fields = std::tuple{field("messageId", &R::messageId), field("answer", &R::answer),
                                            defaulted("subject", &R::subject), defaulted("text", &R::text)};
};

}  // namespace qm::core::json

// Read and written by one compiled copy, in records/hygiene_args.cpp.
namespace qm::core::json {
QM_JSON_EXTERN(api::records::HygieneSettings);
QM_JSON_EXTERN(api::records::NotificationSenderArgs);
QM_JSON_EXTERN(api::records::NotificationSenderToken);
QM_JSON_EXTERN(api::records::CategoryEditorArgs);
QM_JSON_EXTERN(api::records::CategorySaveArgs);
QM_JSON_EXTERN(api::records::CategoryThreadsArgs);
QM_JSON_EXTERN(api::records::CategoryRemovalToken);
QM_JSON_EXTERN(api::records::SilenceToken);
QM_JSON_EXTERN(api::records::WaitingToken);
QM_JSON_EXTERN(api::records::BlockArgs);
QM_JSON_EXTERN(api::records::RulesArgs);
QM_JSON_EXTERN(api::records::RulePreviewArgs);
QM_JSON_EXTERN(api::records::UnsubscribeArgs);
QM_JSON_EXTERN(api::records::CalendarAddArgs);
QM_JSON_EXTERN(api::records::RespondArgs);
}  // namespace qm::core::json
