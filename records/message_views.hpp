/*
 * Defines plain value structs for what commands answer, and describes each one to the JSON layer.
 * A struct holds the data, and its Record specialization lists the same members as name and
 * member-pointer pairs, which generic code walks to read, write or fill the struct. Enums get a
 * name table and the category sorting variant gets a Union description in the same way. The
 * descriptions must stand before the extern lines at the end, which leave the reading and writing
 * code to message_views.cpp. A new record therefore needs a struct, a Record, an extern line and
 * an instantiation.
 */
#pragma once
// Result records of the compose, message, hygiene and detection commands: the outcome of a
// send, the outbox, opening an attachment, printing; categories, subscriptions, unsubscribing,
// the category editor and the rule preview; what detection found in a conversation (phishing,
// invitations, detected items), calendar files, invitation replies and the privacy week.
// The draft, compose settings, identities, templates and undo tokens are written with the
// records the commands also read (compose_args.hpp, hygiene_args.hpp, mailbox_args.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "records/compose_args.hpp"
#include "records/hygiene_args.hpp"
#include "records/mailbox_views.hpp"
#include "core/detected_item.hpp"

namespace qm::api::records {

using core::DeliveryStatus;  // "shipped", "outForDelivery", "delivered"
using core::DetectedKind;    // "meeting", "task", "flight", ..., "delivery"

// Unlike the time in OutboxItemView, sendAtMs is not optional here, so 0 is what an unfilled
// result holds. Whether the send was scheduled travels as its own flag and need not be worked out
// from the time.
struct SendResult {
  std::string draftId;
  std::int64_t sendAtMs = 0;
  bool scheduled = false;
  // Empty when no undo token comes with the send, which a reader can tell apart from a token whose
  // members are blank.
  std::optional<UndoToken> archive;
  friend bool operator==(const SendResult&, const SendResult&) = default;
};

// The time, the error and the thread are optional so that absence differs from a real value: no
// sendAtMs is not the same as time 0, and no lastError is not the same as an empty text.
struct OutboxItemView {
  std::string draftId;
  std::string accountId;
  std::string subject;
  std::vector<Person> to;
  // The initializer matters because an enum member without one would be indeterminate in a
  // default-initialized object. The same holds for the numbers and flags in these structs.
  DraftState state = DraftState::queued;
  std::optional<std::int64_t> sendAtMs;
  std::optional<std::string> lastError;
  std::uint32_t sendAttempts = 0;
  std::optional<std::string> threadId;
  std::string preview;
  friend bool operator==(const OutboxItemView&, const OutboxItemView&) = default;
};

// The two members are independent: a caution can come with opened true or false, so neither should
// be derived from the other.
struct AttachmentOpenResult {
  bool opened = false;
  std::optional<std::string> caution;
  friend bool operator==(const AttachmentOpenResult&, const AttachmentOpenResult&) = default;
};

struct PrintMessageView {
  std::string messageId;
  bool designed = false;
  std::string content;
  friend bool operator==(const PrintMessageView&, const PrintMessageView&) = default;
};

// The messages keep the order in which they were added, and the defaulted comparison is sensitive
// to it: the same two messages swapped make two unequal views.
struct PrintView {
  std::string subject;
  std::string csp;
  std::string stylesheet;
  std::vector<PrintMessageView> messages;
  friend bool operator==(const PrintView&, const PrintView&) = default;
};

// A struct of its own, although it holds one flag, so that the variant below has a distinct
// alternative type whose member is listed by a Record like any other.
struct WaitingSorting {
  bool byDescription = false;
  friend bool operator==(const WaitingSorting&, const WaitingSorting&) = default;
};

// How a category sorts its mail: none, waiting (by description or not), sorting.
using CategorySorting = std::variant<Unit<0>, WaitingSorting, Unit<2>>;

// The specialization is keyed on the variant type itself, because the alias creates no new type.
// Another alias with the same three alternatives in the same order would share this description.
template <>
struct Union<CategorySorting> {
  static constexpr std::string_view name = "CategorySorting";
  static constexpr std::string_view tag = "kind";
  // Names line up with the variant's alternatives by position: index 0 is "none", index 1 is
  // "waiting" and carries byDescription, index 2 is "sorting". Reordering the alternatives means
  // reordering this list too. Unit<0> and Unit<2> are different types, so the two alternatives
  // without data stay distinguishable by type as well as by index.
  static constexpr std::array<std::string_view, 3> names{"none", "waiting", "sorting"};
};

struct CategoryView {
  std::string id;
  std::string name;
  std::string shortName;
  // Optional, so a category without a definition differs from one whose definition is an empty
  // text.
  std::optional<std::string> definition;
  bool isBuiltIn = false;
  std::string symbol;
  std::uint32_t unread = 0;
  // Needs no initializer: a variant default-constructs its first alternative, so a new
  // CategoryView starts at "none".
  CategorySorting sorting;
  friend bool operator==(const CategoryView&, const CategoryView&) = default;
};

// The order is tied to the Enum name table further down, which is indexed by value. Because none
// comes last with value 3, a zero value means oneClick, so members that should start at none have
// to say so.
enum class UnsubscribeMethod : std::uint8_t { oneClick, email, page, none };

struct SubscriptionView {
  std::string key;
  std::string accountId;
  std::optional<std::string> accountAddress;
  std::string name;
  std::string address;
  std::uint32_t messageCount = 0;
  std::int64_t lastReceivedMs = 0;
  // Set explicitly because value-initializing this enum would give oneClick, claiming a method
  // that nobody has found.
  UnsubscribeMethod method = UnsubscribeMethod::none;
  // Empty until there is a time to report, so presence alone tells whether an unsubscribe was
  // recorded.
  std::optional<std::int64_t> unsubscribedAtMs;
  friend bool operator==(const SubscriptionView&, const SubscriptionView&) = default;
};

// "done", "emailSent", "pageOpened".
enum class UnsubscribeResult : std::uint8_t { done, emailSent, pageOpened };

// A default object already reads as done, so code that fills it must set the outcome for the other
// two cases instead of relying on the initial value.
struct UnsubscribeOutcome {
  UnsubscribeResult outcome = UnsubscribeResult::done;
  std::optional<UndoToken> archive;
  friend bool operator==(const UnsubscribeOutcome&, const UnsubscribeOutcome&) = default;
};

// The category is embedded by value as a whole CategoryView, so the editor's answer is complete
// without a second lookup, and a later change to the category does not show in a view already
// built.
struct CategoryEditorView {
  std::optional<CategoryView> category;  // none: a new category
  ConditionField field = ConditionField::from;
  std::string value;
  std::uint32_t otherRules = 0;
  bool canSortByDescription = false;
  friend bool operator==(const CategoryEditorView&, const CategoryEditorView&) = default;
};

struct RulePreviewMessageView {
  std::string id;
  std::string from;
  std::string subject;
  std::int64_t dateMs = 0;
  friend bool operator==(const RulePreviewMessageView&, const RulePreviewMessageView&) = default;
};

// total is stored apart from the list and nothing here ties it to messages.size(). A total of 120
// with 20 messages is a valid value, so take the count from total and not from the list.
struct RulePreview {
  std::uint32_t total = 0;
  std::vector<RulePreviewMessageView> messages;
  friend bool operator==(const RulePreview&, const RulePreview&) = default;
};

// Used inside an optional in InvitationView, where an empty optional and notRequested are two
// different states. The order must match the name table below.
enum class InviteReplyStatus : std::uint8_t { sending, sent, failed, notRequested };

// One struct serves every detected kind, so whatever may not apply is optional, and a kind without
// extra details has an empty list. Nothing here enforces a link between kind and deliveryStatus;
// code that fills the view has to keep them consistent.
struct DetectedItemView {
  std::string id;
  DetectedKind kind = DetectedKind::meeting;
  std::string title;
  std::optional<std::int64_t> startMs;
  std::optional<std::int64_t> endMs;
  bool isAllDay = false;
  std::optional<std::string> timeZone;
  std::optional<std::string> location;
  std::optional<std::string> videoLink;
  std::optional<DeliveryStatus> deliveryStatus;
  std::vector<std::string> details;
  std::string messageId;
  std::optional<std::int64_t> addedAtMs;
  friend bool operator==(const DetectedItemView&, const DetectedItemView&) = default;
};

// The code is a text and not an enum, so a new reason needs no change to a name table here, but a
// misspelled one is not caught by the compiler either.
struct PhishingReasonView {
  std::string code;
  std::vector<std::string> values;
  friend bool operator==(const PhishingReasonView&, const PhishingReasonView&) = default;
};

// An empty reasons list is representable and is not the same as having no PhishingView at all;
// DetectionsView expresses the latter with an empty optional.
struct PhishingView {
  std::vector<PhishingReasonView> reasons;
  std::optional<std::string> impersonating;
  friend bool operator==(const PhishingView&, const PhishingView&) = default;
};

// The start is required here while the end may be missing, whereas DetectedItemView allows both to
// be missing. The answer given and the progress of sending it are separate optionals, so a
// response can exist without a reply status.
struct InvitationView {
  std::string messageId;
  std::string uid;
  std::string summary;
  std::int64_t startMs = 0;
  std::optional<std::int64_t> endMs;
  bool isAllDay = false;
  std::optional<std::string> location;
  std::optional<Person> organizer;
  bool expectsReply = false;
  bool isCancellation = false;
  std::optional<InviteAnswer> response;
  std::optional<InviteReplyStatus> replyStatus;
  std::optional<std::int64_t> addedAtMs;
  friend bool operator==(const InvitationView&, const InvitationView&) = default;
};

// Gathers the findings of one thread. Single findings are optionals and repeated ones are vectors,
// so a thread with nothing detected is its threadId with three empty optionals and two empty
// lists.
struct DetectionsView {
  std::string threadId;
  std::optional<PhishingView> phishing;
  std::optional<SignInCodeView> signInCode;
  std::optional<std::string> magicLink;
  std::vector<InvitationView> invitations;
  std::vector<DetectedItemView> items;
  friend bool operator==(const DetectionsView&, const DetectionsView&) = default;
};

struct CalendarAddResult {
  std::string path;
  bool opened = false;
  std::int64_t addedAtMs = 0;
  // Optional beside the required addedAtMs, so a first add is told from a repeated one by
  // presence, without comparing times.
  std::optional<std::int64_t> previouslyAddedMs;
  friend bool operator==(const CalendarAddResult&, const CalendarAddResult&) = default;
};

struct InviteReplyResult {
  bool told = false;
  std::optional<std::string> organizer;
  std::optional<std::string> draftId;
  friend bool operator==(const InviteReplyResult&, const InviteReplyResult&) = default;
};

// The counts are unsigned and start at 0. Subtracting a larger week from a smaller one wraps
// around instead of going negative: 3 - 5 gives 4294967294.
struct PrivacyWeek {
  std::uint32_t trackers = 0;
  std::uint32_t links = 0;
  std::uint32_t imageMessages = 0;
  std::uint32_t failedSenders = 0;
  friend bool operator==(const PrivacyWeek&, const PrivacyWeek&) = default;
};

}  // namespace qm::api::records

namespace qm::core::json {

// Names are found by enumerator value, so names[2] is "page" because page is the third enumerator.
// The array size is written out: raising it without adding a name compiles and leaves an empty
// name at the end, while adding a name without raising it is a compile error.
template <>
struct Enum<api::records::UnsubscribeMethod> {
  static constexpr std::array<std::string_view, 4> names{"oneClick", "email", "page", "none"};
};
template <>
struct Enum<api::records::UnsubscribeResult> {
  static constexpr std::array<std::string_view, 3> names{"done", "emailSent", "pageOpened"};
};
// Also indexed by value: sending is 0 and notRequested is 3. Inserting an enumerator in the middle
// without moving the names would silently shift every later one.
template <>
struct Enum<api::records::InviteReplyStatus> {
  static constexpr std::array<std::string_view, 4> names{"sending", "sent", "failed", "notRequested"};
};

// The fields tuple is the single list that generic code visits with std::apply, taking each member
// through its pointer. A member left out here still takes part in operator==, so a value written
// and read back could compare unequal to the original.
template <>
struct Record<api::records::SendResult> {
  using R = api::records::SendResult;
  // The result table in results.cpp reports this text as the type name of an answer, for example
  // for compose.send.
  static constexpr std::string_view name = "SendResult";
  static constexpr auto fields = std::tuple{field("draftId", &R::draftId), field("sendAtMs", &R::sendAtMs),
                                            field("scheduled", &R::scheduled), field("archive", &R::archive)};
};

template <>
struct Record<api::records::OutboxItemView> {
  using R = api::records::OutboxItemView;
  static constexpr std::string_view name = "OutboxItemView";
  // Read the pairs left to right, row by row: that is the declaration order of the struct. The
  // array form built in record_samples.hpp has positions and no names, so sendAtMs is its sixth
  // value.
  static constexpr auto fields =
      std::tuple{field("draftId", &R::draftId),   field("accountId", &R::accountId),
                 field("subject", &R::subject),   field("to", &R::to),
                 field("state", &R::state),       field("sendAtMs", &R::sendAtMs),
                 field("lastError", &R::lastError), field("sendAttempts", &R::sendAttempts),
                 field("threadId", &R::threadId), field("preview", &R::preview)};
};

template <>
struct Record<api::records::AttachmentOpenResult> {
  using R = api::records::AttachmentOpenResult;
  static constexpr std::string_view name = "AttachmentOpenResult";
  static constexpr auto fields = std::tuple{field("opened", &R::opened), field("caution", &R::caution)};
};

template <>
struct Record<api::records::PrintMessageView> {
  using R = api::records::PrintMessageView;
  static constexpr std::string_view name = "PrintMessageView";
  static constexpr auto fields =
      std::tuple{field("messageId", &R::messageId), field("designed", &R::designed), field("content", &R::content)};
};

template <>
struct Record<api::records::PrintView> {
  using R = api::records::PrintView;
  static constexpr std::string_view name = "PrintView";
  static constexpr auto fields = std::tuple{field("subject", &R::subject), field("csp", &R::csp),
                                            field("stylesheet", &R::stylesheet), field("messages", &R::messages)};
};

template <>
struct Record<api::records::WaitingSorting> {
  using R = api::records::WaitingSorting;
  // Shorter than the C++ type name, unlike the other records here, so searching for the struct's
  // name does not find this text.
  static constexpr std::string_view name = "Waiting";
  static constexpr auto fields = std::tuple{field("byDescription", &R::byDescription)};
};

template <>
struct Record<api::records::CategoryView> {
  using R = api::records::CategoryView;
  static constexpr std::string_view name = "CategoryView";
  // The sorting member is a variant, so it goes through the Union description above and not
  // through a Record of its own.
  static constexpr auto fields =
      std::tuple{field("id", &R::id),           field("name", &R::name),         field("shortName", &R::shortName),
                 field("definition", &R::definition), field("isBuiltIn", &R::isBuiltIn), field("symbol", &R::symbol),
                 field("unread", &R::unread),   field("sorting", &R::sorting)};
};

template <>
struct Record<api::records::SubscriptionView> {
  using R = api::records::SubscriptionView;
  static constexpr std::string_view name = "SubscriptionView";
  static constexpr auto fields =
      std::tuple{field("key", &R::key),           field("accountId", &R::accountId),
                 field("accountAddress", &R::accountAddress), field("name", &R::name),
                 field("address", &R::address),   field("messageCount", &R::messageCount),
                 field("lastReceivedMs", &R::lastReceivedMs), field("method", &R::method),
                 field("unsubscribedAtMs", &R::unsubscribedAtMs)};
};

template <>
struct Record<api::records::UnsubscribeOutcome> {
  using R = api::records::UnsubscribeOutcome;
  static constexpr std::string_view name = "UnsubscribeOutcome";
  static constexpr auto fields = std::tuple{field("outcome", &R::outcome), field("archive", &R::archive)};
};

template <>
struct Record<api::records::CategoryEditorView> {
  using R = api::records::CategoryEditorView;
  static constexpr std::string_view name = "CategoryEditorView";
  // The entry named "field" uses the helper function and the struct's member in one expression.
  // They do not clash, because the member is reached only through R.
  static constexpr auto fields =
      std::tuple{field("category", &R::category), field("field", &R::field), field("value", &R::value),
                 field("otherRules", &R::otherRules), field("canSortByDescription", &R::canSortByDescription)};
};

template <>
struct Record<api::records::RulePreviewMessageView> {
  using R = api::records::RulePreviewMessageView;
  static constexpr std::string_view name = "RulePreviewMessageView";
  static constexpr auto fields = std::tuple{field("id", &R::id), field("from", &R::from),
                                            field("subject", &R::subject), field("dateMs", &R::dateMs)};
};

template <>
struct Record<api::records::RulePreview> {
  using R = api::records::RulePreview;
  static constexpr std::string_view name = "RulePreview";
  static constexpr auto fields = std::tuple{field("total", &R::total), field("messages", &R::messages)};
};

template <>
struct Record<api::records::DetectedItemView> {
  using R = api::records::DetectedItemView;
  static constexpr std::string_view name = "DetectedItemView";
  // Thirteen entries in struct order. In a positional form, inserting a member before startMs, now
  // at index 3, would move startMs and all that follow, so struct and tuple have to change
  // together.
  static constexpr auto fields =
      std::tuple{field("id", &R::id),           field("kind", &R::kind),
                 field("title", &R::title),     field("startMs", &R::startMs),
                 field("endMs", &R::endMs),     field("isAllDay", &R::isAllDay),
                 field("timeZone", &R::timeZone), field("location", &R::location),
                 field("videoLink", &R::videoLink), field("deliveryStatus", &R::deliveryStatus),
                 field("details", &R::details), field("messageId", &R::messageId),
                 field("addedAtMs", &R::addedAtMs)};
};

template <>
struct Record<api::records::PhishingReasonView> {
  using R = api::records::PhishingReasonView;
  static constexpr std::string_view name = "PhishingReasonView";
  static constexpr auto fields = std::tuple{field("code", &R::code), field("values", &R::values)};
};

template <>
struct Record<api::records::PhishingView> {
  using R = api::records::PhishingView;
  static constexpr std::string_view name = "PhishingView";
  static constexpr auto fields = std::tuple{field("reasons", &R::reasons), field("impersonating", &R::impersonating)};
};

template <>
struct Record<api::records::InvitationView> {
  using R = api::records::InvitationView;
  static constexpr std::string_view name = "InvitationView";
  // The organizer is a nested record and the response and reply status are enums, all wrapped in
  // optionals, so this list relies on descriptions of those types being visible here.
  static constexpr auto fields =
      std::tuple{field("messageId", &R::messageId), field("uid", &R::uid),
                 field("summary", &R::summary),     field("startMs", &R::startMs),
                 field("endMs", &R::endMs),         field("isAllDay", &R::isAllDay),
                 field("location", &R::location),   field("organizer", &R::organizer),
                 field("expectsReply", &R::expectsReply), field("isCancellation", &R::isCancellation),
                 field("response", &R::response),   field("replyStatus", &R::replyStatus),
                 field("addedAtMs", &R::addedAtMs)};
};

template <>
struct Record<api::records::DetectionsView> {
  using R = api::records::DetectionsView;
  static constexpr std::string_view name = "DetectionsView";
  // Nesting goes several levels deep: the view holds a PhishingView, which holds reasons, which
  // hold lists of values. Each level is handled by its own Record above.
  static constexpr auto fields =
      std::tuple{field("threadId", &R::threadId),   field("phishing", &R::phishing),
                 field("signInCode", &R::signInCode), field("magicLink", &R::magicLink),
                 field("invitations", &R::invitations), field("items", &R::items)};
};

template <>
struct Record<api::records::CalendarAddResult> {
  using R = api::records::CalendarAddResult;
  static constexpr std::string_view name = "CalendarAddResult";
  static constexpr auto fields = std::tuple{field("path", &R::path), field("opened", &R::opened),
                                            field("addedAtMs", &R::addedAtMs),
                                            field("previouslyAddedMs", &R::previouslyAddedMs)};
};

template <>
struct Record<api::records::InviteReplyResult> {
  using R = api::records::InviteReplyResult;
  static constexpr std::string_view name = "InviteReplyResult";
  static constexpr auto fields =
      std::tuple{field("told", &R::told), field("organizer", &R::organizer), field("draftId", &R::draftId)};
};

template <>
struct Record<api::records::PrivacyWeek> {
  using R = api::records::PrivacyWeek;
  static constexpr std::string_view name = "PrivacyWeek";
  static constexpr auto fields = std::tuple{field("trackers", &R::trackers), field("links", &R::links),
                                            field("imageMessages", &R::imageMessages),
                                            field("failedSenders", &R::failedSenders)};
};

}  // namespace qm::core::json

// Read and written by one compiled copy, in records/message_views.cpp.
namespace qm::core::json {
// These lines mirror the instantiation list in message_views.cpp type for type. The three enums
// appear in neither list; they only have their name tables.
QM_JSON_EXTERN(api::records::CategorySorting);
QM_JSON_EXTERN(api::records::SendResult);
QM_JSON_EXTERN(api::records::OutboxItemView);
QM_JSON_EXTERN(api::records::AttachmentOpenResult);
QM_JSON_EXTERN(api::records::PrintMessageView);
QM_JSON_EXTERN(api::records::PrintView);
QM_JSON_EXTERN(api::records::WaitingSorting);
QM_JSON_EXTERN(api::records::CategoryView);
QM_JSON_EXTERN(api::records::SubscriptionView);
QM_JSON_EXTERN(api::records::UnsubscribeOutcome);
QM_JSON_EXTERN(api::records::CategoryEditorView);
QM_JSON_EXTERN(api::records::RulePreviewMessageView);
QM_JSON_EXTERN(api::records::RulePreview);
QM_JSON_EXTERN(api::records::DetectedItemView);
QM_JSON_EXTERN(api::records::PhishingReasonView);
QM_JSON_EXTERN(api::records::PhishingView);
QM_JSON_EXTERN(api::records::InvitationView);
QM_JSON_EXTERN(api::records::DetectionsView);
QM_JSON_EXTERN(api::records::CalendarAddResult);
QM_JSON_EXTERN(api::records::InviteReplyResult);
QM_JSON_EXTERN(api::records::PrivacyWeek);
}  // namespace qm::core::json
