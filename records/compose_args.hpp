#pragma once
// Argument records of the compose and message commands: the draft as the compose window
// holds it (also written back by the commands that open a draft), saving and sending it,
// attaching files, starting a draft, the compose settings, quieted checks, contact search,
// printing, templates and identities (both also listed back with the same keys),
// attachments, reminders, remote pictures and the shell's labels.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "records/shared.hpp"
#include "core/draft.hpp"

namespace qm::api::records {

using core::BodyFormat;  // "rich", "markdown"
using core::DraftState;  // "editing", "queued", "sending", "sent", "failed"

// How a new draft starts ("new", "reply", "replyAll", "forward", "sendAgain", "followUp").
enum class ComposeKind : std::uint8_t { new_message, reply, replyAll, forward, sendAgain, followUp };

// When remote pictures load by themselves: "trusted", "ask", "always".
enum class RemoteImagesMode : std::uint8_t { trusted, ask, always };

struct ComposeDraft {
  std::string id;
  std::string accountId;
  std::optional<std::string> identityId;
  std::vector<Person> to;
  std::vector<Person> cc;
  std::vector<Person> bcc;
  std::string subject;
  std::string body;
  std::optional<std::string> quotedHtml;
  std::vector<DraftAttachmentView> attachments;
  std::optional<std::string> replyThreadId;
  DraftState state = DraftState::editing;
  std::optional<std::int64_t> sendAtMs;
  std::optional<std::int64_t> remindIfNoReplyByMs;
  std::optional<std::string> lastError;
  bool isPlainText = false;
  std::string initialField;
  std::optional<BodyFormat> format;           // may be left out
  std::optional<std::string> markdownSource;  // may be left out
  friend bool operator==(const ComposeDraft&, const ComposeDraft&) = default;
};

// shownAttachments (may be left out): the ids of every attachment the window has shown for this
// draft. A stored attachment missing from draft.attachments is removed only when the window
// was shown it; one attached since by another caller stays. Left out, draft.attachments alone
// says which stored attachments stay.
struct SaveDraftArgs {
  ComposeDraft draft;
  bool mirror = false;
  std::optional<std::vector<std::string>> shownAttachments;
  friend bool operator==(const SaveDraftArgs&, const SaveDraftArgs&) = default;
};

struct SendArgs {
  ComposeDraft draft;
  std::optional<std::int64_t> sendAtMs;  // may be left out: send after the undo delay
  bool archiveThread = false;            // may be left out
  std::optional<std::vector<std::string>> shownAttachments;  // may be left out; as in SaveDraftArgs
  friend bool operator==(const SendArgs&, const SendArgs&) = default;
};

struct AttachArgs {
  std::string draftId;
  std::string filename;
  std::string mimeType;
  std::string dataBase64;
  bool isInline = false;  // key "inline"; may be left out
  friend bool operator==(const AttachArgs&, const AttachArgs&) = default;
};

struct AttachmentOpenArgs {
  std::string id;
  bool confirmed = false;  // may be left out
  friend bool operator==(const AttachmentOpenArgs&, const AttachmentOpenArgs&) = default;
};

struct ComposeStartArgs {
  ComposeKind kind = ComposeKind::new_message;
  std::optional<std::string> threadId;  // these five may be left out
  std::optional<std::string> messageId;
  std::optional<std::string> accountId;
  std::optional<std::string> mailto;
  std::optional<std::string> share;
  friend bool operator==(const ComposeStartArgs&, const ComposeStartArgs&) = default;
};

struct ComposeSettings {
  std::uint32_t undoSendSeconds = 0;
  std::vector<SendCheckKind> checksOff;
  std::uint32_t replyAllLimit = 0;
  std::uint32_t quietCount = 0;
  friend bool operator==(const ComposeSettings&, const ComposeSettings&) = default;
};

struct QuietChecksArgs {
  std::vector<SendIssueView> issues;
  friend bool operator==(const QuietChecksArgs&, const QuietChecksArgs&) = default;
};

struct ContactSearchArgs {
  std::string text;
  std::optional<std::uint32_t> limit;  // may be left out
  friend bool operator==(const ContactSearchArgs&, const ContactSearchArgs&) = default;
};

struct PrintArgs {
  std::string threadId;
  std::optional<std::string> messageId;  // may be left out: the whole conversation
  friend bool operator==(const PrintArgs&, const PrintArgs&) = default;
};

// A saved template; "templates.list" answers the same record.
struct TemplateView {
  std::string id;
  std::string name;
  std::string subject;
  std::string bodyHtml;
  friend bool operator==(const TemplateView&, const TemplateView&) = default;
};

// A sending identity; "identities.list" answers the same record, "smtp" null when the
// identity has no outgoing server of its own.
struct IdentityView {
  std::string id;
  std::string accountId;
  std::string name;
  std::string address;
  std::optional<std::string> replyTo;
  std::string signatureHtml;
  bool isDefault = false;
  std::optional<Endpoint> smtp;              // may be left out
  std::optional<std::string> smtpUsername;  // may be left out
  friend bool operator==(const IdentityView&, const IdentityView&) = default;
};

struct RemindAgainArgs {
  std::string threadId;
  std::optional<std::int64_t> atMs;  // may be left out: a day from now
  friend bool operator==(const RemindAgainArgs&, const RemindAgainArgs&) = default;
};

// "settings.remoteImages" answers the same record.
struct RemoteImagesSettings {
  RemoteImagesMode load = RemoteImagesMode::trusted;
  friend bool operator==(const RemoteImagesSettings&, const RemoteImagesSettings&) = default;
};

// The shell's texts in the user's language; every one defaults to the English text, and
// "%lld" marks where a count goes.
struct ShellLabels {
  std::string open = "Open Quillmarch";
  std::string newMessage = "New Message";
  std::string getNewMail = "Get New Mail";
  std::string settings = "Settings\u2026";
  std::string quit = "Quit Quillmarch";
  std::string unread = "%lld unread in Inbox";
  std::string noUnread = "No unread mail";
  std::string stillRunning = "Quillmarch is still running in the notification area. Quit from its menu, or with Ctrl+Q.";
  std::string newMessages = "New messages: %lld";
  std::string morningBrief = "Your Morning brief";
  // Needs a reply, meetings, deadlines, waiting on, parcels, trips.
  std::vector<PluralLabel> briefCounts{{"%lld needs a reply", "%lld need a reply"},
                                       {"%lld meeting today", "%lld meetings today"},
                                       {"%lld deadline this week", "%lld deadlines this week"},
                                       {"waiting on %lld", "waiting on %lld"},
                                       {"%lld parcel arriving", "%lld parcels arriving"},
                                       {"%lld trip coming up", "%lld trips coming up"}};
  friend bool operator==(const ShellLabels&, const ShellLabels&) = default;
};

// The English labels (the record's defaults).
inline ShellLabels english_shell_labels() { return ShellLabels{}; }

}  // namespace qm::api::records

namespace qm::core::json {

template <>
struct Enum<api::records::ComposeKind> {
  static constexpr std::array<std::string_view, 6> names{"new", "reply", "replyAll", "forward", "sendAgain", "followUp"};
};

template <>
struct Enum<api::records::RemoteImagesMode> {
  static constexpr std::array<std::string_view, 3> names{"trusted", "ask", "always"};
};

template <>
struct Record<api::records::ComposeDraft> {
  using R = api::records::ComposeDraft;
  static constexpr std::string_view name = "ComposeDraft";
  static constexpr auto fields = std::tuple{field("id", &R::id),
                                            field("accountId", &R::accountId),
                                            field("identityId", &R::identityId),
                                            field("to", &R::to),
                                            field("cc", &R::cc),
                                            field("bcc", &R::bcc),
                                            field("subject", &R::subject),
                                            field("body", &R::body),
                                            field("quotedHtml", &R::quotedHtml),
                                            field("attachments", &R::attachments),
                                            field("replyThreadId", &R::replyThreadId),
                                            field("state", &R::state),
                                            field("sendAtMs", &R::sendAtMs),
                                            field("remindIfNoReplyByMs", &R::remindIfNoReplyByMs),
                                            field("lastError", &R::lastError),
                                            field("isPlainText", &R::isPlainText),
                                            field("initialField", &R::initialField),
                                            defaulted("format", &R::format),
                                            defaulted("markdownSource", &R::markdownSource)};
};

template <>
struct Record<api::records::SaveDraftArgs> {
  using R = api::records::SaveDraftArgs;
  static constexpr std::string_view name = "SaveDraftArgs";
  static constexpr auto fields = std::tuple{field("draft", &R::draft), field("mirror", &R::mirror),
                                            omitted_when_absent("shownAttachments", &R::shownAttachments)};
};

template <>
struct Record<api::records::SendArgs> {
  using R = api::records::SendArgs;
  static constexpr std::string_view name = "SendArgs";
  static constexpr auto fields = std::tuple{field("draft", &R::draft), defaulted("sendAtMs", &R::sendAtMs),
                                            defaulted("archiveThread", &R::archiveThread),
                                            omitted_when_absent("shownAttachments", &R::shownAttachments)};
};

template <>
struct Record<api::records::AttachArgs> {
  using R = api::records::AttachArgs;
  static constexpr std::string_view name = "AttachArgs";
  static constexpr auto fields =
      std::tuple{field("draftId", &R::draftId), field("filename", &R::filename), field("mimeType", &R::mimeType),
                 field("dataBase64", &R::dataBase64), defaulted("inline", &R::isInline)};
};

template <>
struct Record<api::records::AttachmentOpenArgs> {
  using R = api::records::AttachmentOpenArgs;
  static constexpr std::string_view name = "AttachmentOpenArgs";
  static constexpr auto fields = std::tuple{field("id", &R::id), defaulted("confirmed", &R::confirmed)};
};

template <>
struct Record<api::records::ComposeStartArgs> {
  using R = api::records::ComposeStartArgs;
  static constexpr std::string_view name = "ComposeStartArgs";
  static constexpr auto fields =
      std::tuple{field("kind", &R::kind),           defaulted("threadId", &R::threadId),
                 defaulted("messageId", &R::messageId), defaulted("accountId", &R::accountId),
                 defaulted("mailto", &R::mailto),   defaulted("share", &R::share)};
};

template <>
struct Record<api::records::ComposeSettings> {
  using R = api::records::ComposeSettings;
  static constexpr std::string_view name = "ComposeSettings";
  static constexpr auto fields =
      std::tuple{field("undoSendSeconds", &R::undoSendSeconds), field("checksOff", &R::checksOff),
                 field("replyAllLimit", &R::replyAllLimit), field("quietCount", &R::quietCount)};
};

template <>
struct Record<api::records::QuietChecksArgs> {
  using R = api::records::QuietChecksArgs;
  static constexpr std::string_view name = "QuietChecksArgs";
  static constexpr auto fields = std::tuple{field("issues", &R::issues)};
};

template <>
struct Record<api::records::ContactSearchArgs> {
  using R = api::records::ContactSearchArgs;
  static constexpr std::string_view name = "ContactSearchArgs";
  static constexpr auto fields = std::tuple{field("text", &R::text), defaulted("limit", &R::limit)};
};

template <>
struct Record<api::records::PrintArgs> {
  using R = api::records::PrintArgs;
  static constexpr std::string_view name = "PrintArgs";
  static constexpr auto fields = std::tuple{field("threadId", &R::threadId), defaulted("messageId", &R::messageId)};
};

template <>
struct Record<api::records::TemplateView> {
  using R = api::records::TemplateView;
  static constexpr std::string_view name = "TemplateView";
  static constexpr auto fields = std::tuple{field("id", &R::id), field("name", &R::name),
                                            field("subject", &R::subject), field("bodyHtml", &R::bodyHtml)};
};

template <>
struct Record<api::records::IdentityView> {
  using R = api::records::IdentityView;
  static constexpr std::string_view name = "IdentityView";
  static constexpr auto fields = std::tuple{field("id", &R::id),
                                            field("accountId", &R::accountId),
                                            field("name", &R::name),
                                            field("address", &R::address),
                                            field("replyTo", &R::replyTo),
                                            field("signatureHtml", &R::signatureHtml),
                                            field("isDefault", &R::isDefault),
                                            defaulted("smtp", &R::smtp),
                                            defaulted("smtpUsername", &R::smtpUsername)};
};

template <>
struct Record<api::records::RemindAgainArgs> {
  using R = api::records::RemindAgainArgs;
  static constexpr std::string_view name = "RemindAgainArgs";
  static constexpr auto fields = std::tuple{field("threadId", &R::threadId), defaulted("atMs", &R::atMs)};
};

template <>
struct Record<api::records::RemoteImagesSettings> {
  using R = api::records::RemoteImagesSettings;
  static constexpr std::string_view name = "RemoteImagesSettings";
  static constexpr auto fields = std::tuple{field("load", &R::load)};
};

template <>
struct Record<api::records::ShellLabels> {
  using R = api::records::ShellLabels;
  static constexpr std::string_view name = "ShellLabels";
  static constexpr auto fields = std::tuple{
      defaulted("open", &R::open),           defaulted("newMessage", &R::newMessage),
      defaulted("getNewMail", &R::getNewMail), defaulted("settings", &R::settings),
      defaulted("quit", &R::quit),           defaulted("unread", &R::unread),
      defaulted("noUnread", &R::noUnread),   defaulted("stillRunning", &R::stillRunning),
      defaulted("newMessages", &R::newMessages), defaulted("morningBrief", &R::morningBrief),
      defaulted("briefCounts", &R::briefCounts)};
};

}  // namespace qm::core::json

// Read and written by one compiled copy, in records/compose_args.cpp.
namespace qm::core::json {
QM_JSON_EXTERN(api::records::ComposeDraft);
QM_JSON_EXTERN(api::records::SaveDraftArgs);
QM_JSON_EXTERN(api::records::SendArgs);
QM_JSON_EXTERN(api::records::AttachArgs);
QM_JSON_EXTERN(api::records::AttachmentOpenArgs);
QM_JSON_EXTERN(api::records::ComposeStartArgs);
QM_JSON_EXTERN(api::records::ComposeSettings);
QM_JSON_EXTERN(api::records::QuietChecksArgs);
QM_JSON_EXTERN(api::records::ContactSearchArgs);
QM_JSON_EXTERN(api::records::PrintArgs);
QM_JSON_EXTERN(api::records::TemplateView);
QM_JSON_EXTERN(api::records::IdentityView);
QM_JSON_EXTERN(api::records::RemindAgainArgs);
QM_JSON_EXTERN(api::records::RemoteImagesSettings);
QM_JSON_EXTERN(api::records::ShellLabels);
}  // namespace qm::core::json
