#pragma once
// Every command record and enumeration of this folder by name: the type lists the tests walk
// and the table the developer tool reads from.

#include <span>
#include <string>
#include <string_view>

#include "records/account_args.hpp"
#include "records/app_views.hpp"
#include "records/compose_args.hpp"
#include "records/convert.hpp"
#include "records/enums.hpp"
#include "records/hygiene_args.hpp"
#include "records/intelligence_args.hpp"
#include "records/mailbox_args.hpp"
#include "records/mailbox_views.hpp"
#include "records/message_views.hpp"
#include "records/shared.hpp"

namespace qm::api::records {

template <class... T>
struct TypeList {};

using AllRecords =
    TypeList<RuleCondition, RuleView, SendIssueView, Person, DraftAttachmentView, SenderCategoryRowView, PluralLabel,
             Endpoint, AccountServers, CustomProviderArgs, IdArgs, ListArgs, SeenArgs, FlagArgs, PinArgs, SnoozeArgs,
             ThreadsArgs, FoldersArgs, BodyArgs, MoveArgs, UndoToken, SilenceArgs, SearchArgs, AccountArgs, LinkArgs,
             ComposeDraft, SaveDraftArgs, SendArgs, AttachArgs, AttachmentOpenArgs, ComposeStartArgs, ComposeSettings,
             QuietChecksArgs, ContactSearchArgs, PrintArgs, TemplateView, IdentityView, RemindAgainArgs,
             RemoteImagesSettings, ShellLabels, NewAccount, AccountUpdate, MicrosoftSignInArgs, SignInArgs,
             RelayPasswordArgs, DesktopSettings, HygieneSettings, NotificationSenderArgs, NotificationSenderToken,
             CategoryEditorArgs, CategorySaveArgs, CategoryThreadsArgs, CategoryRemovalToken, SilenceToken,
             WaitingToken, BlockArgs, RulesArgs, RulePreviewArgs, UnsubscribeArgs, CalendarAddArgs, RespondArgs,
             AiDraftArgs, RequestArgs, AskArgs, SummarizeArgs, RuleSuggestArgs, CloudAccessArgs, CloudKeyArgs,
             IntelligenceSettings, RewriteArgs, IntelligenceLocale, ServerArgs, BriefArgs, MorningBriefSettings,
             TodayArgs, AssistantsSettingsArgs, AssistantMarkArgs>;

// The result records that only commands write (the records above that results share are
// not repeated).
using AllViews =
    TypeList<SignInCodeView, ThreadHygieneView, ThreadRowView, AttachmentView, AuthenticationView, AccountView,
             SidebarFolderView, SidebarView, ThreadMessageView, ThreadView, MessageBodyView, AccountSettingsView,
             ProviderPresetView, SendResult, OutboxItemView, AttachmentOpenResult, PrintMessageView, PrintView,
             CategoryView, SubscriptionView, UnsubscribeOutcome, CategoryEditorView, RulePreviewMessageView,
             RulePreview, DetectedItemView, PhishingReasonView, PhishingView, InvitationView, DetectionsView,
             CalendarAddResult, InviteReplyResult, PrivacyWeek, DesktopView, AppInfoView, NoticeView, AboutView, PictureFailuresView,
             BriefLineView, ModelView, CustomProviderView, CloudStatusView, FeatureUseView, ServerPresetView,
             IntelligenceStatusView, ThreadInsightsView, RuleSuggestionView, ReceiptRowView, IntelligenceReceiptView,
             TodaySectionView, TodayTripView, TodayView, ModelTestView, AskSourceView, AskView, AssistantWeekView,
             AssistantsView, AssistantMarkView>;

using AllTaggedEnums = TypeList<RuleAction, Mailbox, Destination, SyncState, RuleProblemView>;

// Tagged enumerations whose values carry members of any type.
using AllUnions = TypeList<CategorySorting, UpdateState, DefaultMailAppState, BriefView, AskAnswerView>;

using AllUnitEnums = TypeList<AiFeature, SendCheckKind, ConditionField, ConditionMatch, Security, ProviderKind,
                              DraftState, BodyFormat, ComposeKind, RemoteImagesMode, CloudProvider, IntelligenceEngine,
                              RewriteStyle, InviteAnswer, FolderRole, UnsubscribeMethod, UnsubscribeResult,
                              InviteReplyStatus, DetectedKind, DeliveryStatus, UnavailableReason, UpdateStep,
                              SummaryWriter, TodaySectionKind>;

// The name of a unit enumeration (records and tagged enumerations carry theirs).
template <class E>
constexpr std::string_view unit_enum_name();

enum class ReadMode : std::uint8_t {
  argument,  // as a command's argument value
  text,      // straight from JSON text
};

struct CatalogEntry {
  std::string_view name;
  std::string_view kind;  // "record", "tagged enumeration" or "unit enumeration"
  // Reads `json` as this type; on success the value written back, in declaration order or,
  // with `sorted`, as a command result.
  Result<std::string> (*read)(std::string_view json, ReadMode mode, bool sorted);
};

// Records, result records, then tagged enumerations (both kinds) and unit enumerations, each
// in the order of the lists above.
std::span<const CatalogEntry> catalog();
const CatalogEntry* find_in_catalog(std::string_view name);

}  // namespace qm::api::records
