/*
 * Holds plain value structs for what the commands answer, and beside them the tables that tie each
 * struct to its JSON form. A handler fills a struct, and the JSON code walks the matching Record,
 * whose tuple pairs every key with a pointer to a member. The structs nest: a sidebar holds
 * accounts and folders, a conversation holds messages, and a message holds attachments and
 * authentication results. A new member therefore needs a line in the struct and one in its tuple,
 * and a new record also needs an extern line at the end and its partner in mailbox_views.cpp.
 */
#pragma once
// Result records of the mailbox and account commands: conversation rows with their sign-in
// code and hygiene blocks, the sidebar, a conversation with its messages, a message's reading
// view, accounts with their sync state, an account's settings and the provider presets.
//
// Results are written with write_result: every object's keys in byte order, an absent
// optional value as null with its key present. The one exception is the "summary" of a
// conversation row, left out when the conversation has none.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "records/account_args.hpp"
#include "records/shared.hpp"
#include "records/sync_state.hpp"

namespace qm::api::records {

// The order matters: the names in the Enum specialization below are listed in the same order, so a
// role added or moved here has to be added or moved there too.
enum class FolderRole : std::uint8_t { inbox, sent, drafts, archive, trash, junk, other };

// Sits inside a conversation row as an optional block, so a row without a code has null in its
// place rather than a block of empty strings.
struct SignInCodeView {
  std::string code;
  std::string display;
  // Signed 64 bits, as are the other times here: a millisecond value such as 1700000000000 does
  // not fit in 32. None is written as null, which stays distinct from a time of 0.
  std::optional<std::int64_t> expiresAtMs;
  // Compares the members in the order they are declared, and an absent optional differs from a
  // present one even when that holds 0 or an empty string. A member added to the struct joins the
  // comparison by itself, unlike the JSON, where it has to be listed.
  friend bool operator==(const SignInCodeView&, const SignInCodeView&) = default;
};

// Absent as a whole or in part: a row may have null for the block, or a block whose
// "waitingSinceMs" alone is null. A reader of the answer has to allow for both.
struct ThreadHygieneView {
  std::string categoryId;
  // Empty is written as [], not null, since the list itself is not optional.
  std::vector<std::string> userCategoryIds;
  bool isMuted = false;
  std::optional<std::int64_t> waitingSinceMs;
  friend bool operator==(const ThreadHygieneView&, const ThreadHygieneView&) = default;
};

// One line of a conversation list. The strings, lists, counts and flags are written even when
// nobody set them, as empty, 0 or false, so a handler that forgets one sends a plausible value and
// no error.
struct ThreadRowView {
  std::string id;
  std::string subject;
  std::vector<Person> participants;
  std::string snippet;
  std::int64_t dateMs = 0;
  std::uint32_t messageCount = 0;
  std::uint32_t unreadCount = 0;
  bool isFlagged = false;
  bool hasAttachments = false;
  bool isPinned = false;
  std::optional<std::int64_t> snoozedUntilMs;
  // A list, because the type lets one row stand for messages held in more than one account.
  std::vector<std::string> accountIds;
  std::string latestMessageId;
  std::optional<SignInCodeView> signInCode;
  bool isPhishing = false;
  // Written as null when absent, in contrast to the summary that follows it.
  std::optional<ThreadHygieneView> hygiene;
  std::optional<std::string> summary;  // left out of the answer when absent
  friend bool operator==(const ThreadRowView&, const ThreadRowView&) = default;
};

// One attachment of a stored message.
struct AttachmentView {
  std::string id;
  std::string filename;
  std::string mimeType;
  // 64 bits, where the counts in these records have 32: a size in bytes can pass 4294967295.
  std::uint64_t size = 0;
  bool isInline = false;
  friend bool operator==(const AttachmentView&, const AttachmentView&) = default;
};

// A message's authentication results.
struct AuthenticationView {
  // Two states only, so a check that was not made looks the same as one that failed. To say that
  // there are no results at all, leave out the whole block, which ThreadMessageView holds as an
  // optional.
  bool spf = false;
  bool dkim = false;
  bool dmarc = false;
  std::optional<std::string> mailedBy;
  std::optional<std::string> signedBy;
  friend bool operator==(const AuthenticationView&, const AuthenticationView&) = default;
};

// Shares id, name, address, provider and color with AccountSettingsView, but carries the sync
// state where that one carries the user name and the servers. A change to one of the shared
// members usually concerns both.
struct AccountView {
  std::string id;
  std::string name;
  std::string address;
  ProviderKind provider = ProviderKind::custom;
  std::optional<std::string> color;
  SyncState state;  // the one form of records/sync_state.hpp
  friend bool operator==(const AccountView&, const AccountView&) = default;
};

// Folders are not nested in their accounts: SidebarView keeps the two lists side by side, and
// accountId is what ties a folder to its account.
struct SidebarFolderView {
  std::string id;
  std::string accountId;
  std::string name;
  // The initializer is needed: a zeroed role would be inbox, the first enumerator, so a folder
  // whose role was not set would pass for an inbox.
  FolderRole role = FolderRole::other;
  std::uint32_t unread = 0;
  bool olderOnServer = false;
  friend bool operator==(const SidebarFolderView&, const SidebarFolderView&) = default;
};

// Gathers everything the sidebar shows in one answer, the lists together with the totals that
// belong to no single folder entry.
struct SidebarView {
  std::vector<AccountView> accounts;
  std::vector<SidebarFolderView> folders;
  std::uint32_t inboxUnread = 0;
  std::uint32_t flagged = 0;
  std::uint32_t snoozed = 0;
  std::uint32_t drafts = 0;
  // The one total that may be absent. None is written as null and means something other than 0, so
  // do not fold the two together when filling it.
  std::optional<std::uint32_t> waitingOn;
  friend bool operator==(const SidebarView&, const SidebarView&) = default;
};

// Describes a message without its text. The text travels apart in MessageBodyView, and bodyLoaded
// is the only word about it here.
struct ThreadMessageView {
  std::string id;
  std::string accountId;
  std::string folderId;
  FolderRole folderRole = FolderRole::other;
  std::string subject;
  // Not optional, so a sender is written for every message; replyTo is the one that can be null,
  // while "to" and "cc" become [] when they hold nobody.
  Person from;
  std::vector<Person> to;
  std::vector<Person> cc;
  std::optional<Person> replyTo;
  std::int64_t dateMs = 0;
  bool isSeen = false;
  bool isFlagged = false;
  std::string snippet;
  bool bodyLoaded = false;
  std::vector<AttachmentView> attachments;
  std::optional<AuthenticationView> authentication;
  bool isBulk = false;
  // Independent of isBulk as far as the type goes: either may be set without the other, so test
  // this value itself before using it.
  std::optional<std::string> unsubscribeUrl;
  bool isFromMe = false;
  bool isDraft = false;
  friend bool operator==(const ThreadMessageView&, const ThreadMessageView&) = default;
};

// The messages are written in the order the vector holds them, and two conversations with the same
// messages in another order compare as different.
struct ThreadView {
  std::string id;
  std::string subject;
  std::vector<ThreadMessageView> messages;
  friend bool operator==(const ThreadView&, const ThreadView&) = default;
};

// Names its message through messageId, not id as the other records here name their own subject, so
// the key differs in the JSON too.
struct MessageBodyView {
  std::string messageId;
  std::string html;
  // A number only, whereas the trackers are listed one by one as text; the count cannot be used to
  // tell which images were held back.
  std::uint32_t blockedImages = 0;
  std::vector<std::string> trackers;
  // This flag and the two after it start false, so an answer that leaves them unset reports no
  // remote content, a complete text and a sender that cannot be trusted.
  bool hasRemoteContent = false;
  bool incomplete = false;
  bool senderCanBeTrusted = false;
  friend bool operator==(const MessageBodyView&, const MessageBodyView&) = default;
};

// The username is kept apart from the address and is a plain string, so an unset one is written as
// "" and not as null.
struct AccountSettingsView {
  std::string id;
  std::string name;
  std::string address;
  ProviderKind provider = ProviderKind::custom;
  std::optional<std::string> color;
  bool signsInWithMicrosoft = false;
  std::string username;
  Endpoint imap;
  Endpoint smtp;
  friend bool operator==(const AccountSettingsView&, const AccountSettingsView&) = default;
};

// The fixed texts are plain strings and always written, while the help link and help title may be
// null. With no steps the list is written as [], so the interface can loop over it without a
// check.
struct ProviderPresetView {
  ProviderKind provider = ProviderKind::custom;
  std::string name;
  std::string summary;
  Endpoint imap;
  Endpoint smtp;
  std::vector<std::string> domains;
  std::string passwordLabel;
  std::string passwordHelp;
  std::optional<std::string> passwordHelpUrl;
  std::optional<std::string> helpTitle;
  std::vector<std::string> steps;
  bool asksUsername = false;
  friend bool operator==(const ProviderPresetView&, const ProviderPresetView&) = default;
};

}  // namespace qm::api::records

namespace qm::core::json {

// Gives the JSON names of the roles, which are the enumerators' own spellings.
template <>
struct Enum<api::records::FolderRole> {
  // Position is value: archive is 3 and names[3] is "archive". An eighth name without a larger
  // size does not compile, but a missing one does, and leaves an empty name at the end.
  static constexpr std::array<std::string_view, 7> names{"inbox", "sent",  "drafts", "archive",
                                                         "trash", "junk", "other"};
};

// The pattern for all the specializations below: R shortens the member pointers, name is the
// type's name as text, and fields lists the keys.
template <>
struct Record<api::records::SignInCodeView> {
  using R = api::records::SignInCodeView;
  static constexpr std::string_view name = "SignInCodeView";
  // The key is a text of its own. Renaming a member without changing this line fails to compile,
  // while a changed key compiles and alters the JSON that the interface reads.
  static constexpr auto fields =
      std::tuple{field("code", &R::code), field("display", &R::display), field("expiresAtMs", &R::expiresAtMs)};
};

template <>
struct Record<api::records::ThreadHygieneView> {
  using R = api::records::ThreadHygieneView;
  static constexpr std::string_view name = "ThreadHygieneView";
  static constexpr auto fields = std::tuple{field("categoryId", &R::categoryId),
                                            field("userCategoryIds", &R::userCategoryIds),
                                            field("isMuted", &R::isMuted), field("waitingSinceMs", &R::waitingSinceMs)};
};

template <>
struct Record<api::records::ThreadRowView> {
  using R = api::records::ThreadRowView;
  static constexpr std::string_view name = "ThreadRowView";
  // The order here is not the order of the answer, since write_result sorts by bytes: "id" stands
  // first in the tuple, yet the written row begins with "accountIds", "dateMs" and
  // "hasAttachments". The last entry uses omitted_when_absent, so a row without a summary has 16
  // keys instead of 17; with plain field it would have "summary":null.
  static constexpr auto fields = std::tuple{field("id", &R::id),
                                            field("subject", &R::subject),
                                            field("participants", &R::participants),
                                            field("snippet", &R::snippet),
                                            field("dateMs", &R::dateMs),
                                            field("messageCount", &R::messageCount),
                                            field("unreadCount", &R::unreadCount),
                                            field("isFlagged", &R::isFlagged),
                                            field("hasAttachments", &R::hasAttachments),
                                            field("isPinned", &R::isPinned),
                                            field("snoozedUntilMs", &R::snoozedUntilMs),
                                            field("accountIds", &R::accountIds),
                                            field("latestMessageId", &R::latestMessageId),
                                            field("signInCode", &R::signInCode),
                                            field("isPhishing", &R::isPhishing),
                                            field("hygiene", &R::hygiene),
                                            omitted_when_absent("summary", &R::summary)};
};

template <>
struct Record<api::records::AttachmentView> {
  using R = api::records::AttachmentView;
  static constexpr std::string_view name = "AttachmentView";
  static constexpr auto fields = std::tuple{field("id", &R::id), field("filename", &R::filename),
                                            field("mimeType", &R::mimeType), field("size", &R::size),
                                            field("isInline", &R::isInline)};
};

template <>
struct Record<api::records::AuthenticationView> {
  using R = api::records::AuthenticationView;
  static constexpr std::string_view name = "AuthenticationView";
  // Sorted on writing, these come out as dkim, dmarc, mailedBy, signedBy, spf.
  static constexpr auto fields = std::tuple{field("spf", &R::spf), field("dkim", &R::dkim), field("dmarc", &R::dmarc),
                                            field("mailedBy", &R::mailedBy), field("signedBy", &R::signedBy)};
};

template <>
struct Record<api::records::AccountView> {
  using R = api::records::AccountView;
  static constexpr std::string_view name = "AccountView";
  // "state" hands over to the JSON form of SyncState, so a change to that type changes this answer
  // without a change here.
  static constexpr auto fields =
      std::tuple{field("id", &R::id),             field("name", &R::name),   field("address", &R::address),
                 field("provider", &R::provider), field("color", &R::color), field("state", &R::state)};
};

template <>
struct Record<api::records::SidebarFolderView> {
  using R = api::records::SidebarFolderView;
  static constexpr std::string_view name = "SidebarFolderView";
  static constexpr auto fields =
      std::tuple{field("id", &R::id),     field("accountId", &R::accountId), field("name", &R::name),
                 field("role", &R::role), field("unread", &R::unread),       field("olderOnServer", &R::olderOnServer)};
};

template <>
struct Record<api::records::SidebarView> {
  using R = api::records::SidebarView;
  static constexpr std::string_view name = "SidebarView";
  // The accounts and folders are written through their own Record specializations, so each entry
  // of the two lists follows the same rules as when it is written alone.
  static constexpr auto fields = std::tuple{field("accounts", &R::accounts),   field("folders", &R::folders),
                                            field("inboxUnread", &R::inboxUnread), field("flagged", &R::flagged),
                                            field("snoozed", &R::snoozed),     field("drafts", &R::drafts),
                                            field("waitingOn", &R::waitingOn)};
};

template <>
struct Record<api::records::ThreadMessageView> {
  using R = api::records::ThreadMessageView;
  static constexpr std::string_view name = "ThreadMessageView";
  // All 20 members are listed with plain field, so all 20 keys are present in every message, with
  // null for an absent replyTo, authentication or unsubscribeUrl.
  static constexpr auto fields = std::tuple{field("id", &R::id),
                                            field("accountId", &R::accountId),
                                            field("folderId", &R::folderId),
                                            field("folderRole", &R::folderRole),
                                            field("subject", &R::subject),
                                            field("from", &R::from),
                                            field("to", &R::to),
                                            field("cc", &R::cc),
                                            field("replyTo", &R::replyTo),
                                            field("dateMs", &R::dateMs),
                                            field("isSeen", &R::isSeen),
                                            field("isFlagged", &R::isFlagged),
                                            field("snippet", &R::snippet),
                                            field("bodyLoaded", &R::bodyLoaded),
                                            field("attachments", &R::attachments),
                                            field("authentication", &R::authentication),
                                            field("isBulk", &R::isBulk),
                                            field("unsubscribeUrl", &R::unsubscribeUrl),
                                            field("isFromMe", &R::isFromMe),
                                            field("isDraft", &R::isDraft)};
};

template <>
struct Record<api::records::ThreadView> {
  using R = api::records::ThreadView;
  static constexpr std::string_view name = "ThreadView";
  static constexpr auto fields =
      std::tuple{field("id", &R::id), field("subject", &R::subject), field("messages", &R::messages)};
};

template <>
struct Record<api::records::MessageBodyView> {
  using R = api::records::MessageBodyView;
  static constexpr std::string_view name = "MessageBodyView";
  // The keys equal the member names, as they do in the other tables here; keep it so, since
  // nothing checks one against the other.
  static constexpr auto fields =
      std::tuple{field("messageId", &R::messageId),     field("html", &R::html),
                 field("blockedImages", &R::blockedImages), field("trackers", &R::trackers),
                 field("hasRemoteContent", &R::hasRemoteContent), field("incomplete", &R::incomplete),
                 field("senderCanBeTrusted", &R::senderCanBeTrusted)};
};

template <>
struct Record<api::records::AccountSettingsView> {
  using R = api::records::AccountSettingsView;
  static constexpr std::string_view name = "AccountSettingsView";
  static constexpr auto fields =
      std::tuple{field("id", &R::id),         field("name", &R::name),
                 field("address", &R::address), field("provider", &R::provider),
                 field("color", &R::color),   field("signsInWithMicrosoft", &R::signsInWithMicrosoft),
                 field("username", &R::username), field("imap", &R::imap),
                 field("smtp", &R::smtp)};
};

template <>
struct Record<api::records::ProviderPresetView> {
  using R = api::records::ProviderPresetView;
  static constexpr std::string_view name = "ProviderPresetView";
  // Where one key begins another, the shorter sorts first: "passwordHelp" is written before
  // "passwordHelpUrl", and both before "passwordLabel" because H comes before L.
  static constexpr auto fields =
      std::tuple{field("provider", &R::provider),   field("name", &R::name),
                 field("summary", &R::summary),     field("imap", &R::imap),
                 field("smtp", &R::smtp),           field("domains", &R::domains),
                 field("passwordLabel", &R::passwordLabel), field("passwordHelp", &R::passwordHelp),
                 field("passwordHelpUrl", &R::passwordHelpUrl), field("helpTitle", &R::helpTitle),
                 field("steps", &R::steps),         field("asksUsername", &R::asksUsername)};
};

}  // namespace qm::core::json

// Read and written by one compiled copy, in records/mailbox_views.cpp.
namespace qm::core::json {
QM_JSON_EXTERN(api::records::SignInCodeView);
QM_JSON_EXTERN(api::records::ThreadHygieneView);
QM_JSON_EXTERN(api::records::ThreadRowView);
QM_JSON_EXTERN(api::records::AttachmentView);
QM_JSON_EXTERN(api::records::AuthenticationView);
QM_JSON_EXTERN(api::records::AccountView);
QM_JSON_EXTERN(api::records::SidebarFolderView);
QM_JSON_EXTERN(api::records::SidebarView);
QM_JSON_EXTERN(api::records::ThreadMessageView);
QM_JSON_EXTERN(api::records::ThreadView);
QM_JSON_EXTERN(api::records::MessageBodyView);
QM_JSON_EXTERN(api::records::AccountSettingsView);
QM_JSON_EXTERN(api::records::ProviderPresetView);
}  // namespace qm::core::json
