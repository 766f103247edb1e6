/*
 * Declares plain value types that carry results out as JSON: records of data, enumerations, and
 * std::variant unions for answers that are in one of several states. The records hold no logic
 * beyond memberwise comparison, which for lists includes the order of the elements. A union is
 * described right after its alias by a Union table, whose names run parallel to the variant's
 * alternatives. The tables of the plain records and the enumerations follow in app_views_json.hpp,
 * included at the very end because they take pointers to members and so need the complete types.
 */
#pragma once
// Result records of the desktop, application, intelligence and assistants commands: the
// updater's state and why a desktop feature is unavailable, the desktop view, the
// application's info and notices; the morning brief, the intelligence status, a
// conversation's insights, rule suggestions, the usage receipt, Today, model tests and
// answers over the mailbox; the assistants view and a draft's assistant mark.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "records/account_args.hpp"
#include "records/intelligence_args.hpp"
#include "records/message_views.hpp"

namespace qm::api::records {

// The order matters: the names in app_views_json.hpp are matched to the enumerators by position,
// so a new reason must go at the same place in both lists.
enum class UnavailableReason : std::uint8_t { testOnly, noTray, notHere, notConfigured, store };
// The step of the updater that failed.
enum class UpdateStep : std::uint8_t { check, download, verify, install };

struct UpdateDownloading {
  std::string version;
  friend bool operator==(const UpdateDownloading&, const UpdateDownloading&) = default;
};
// An alternative of UpdateState that repeats the version, so that a reader of the ready state
// needs nothing from the downloading state before it.
struct UpdateReady {
  std::string version;
  std::optional<std::string> notes;
  friend bool operator==(const UpdateReady&, const UpdateReady&) = default;
};
struct UpdateInstalling {
  std::string version;
  friend bool operator==(const UpdateInstalling&, const UpdateInstalling&) = default;
};
// A default-made value names the step check, which is the first enumerator, so code that reports a
// failure has to set the step itself.
struct UpdateFailed {
  UpdateStep step = UpdateStep::check;
  std::string detail;
  friend bool operator==(const UpdateFailed&, const UpdateFailed&) = default;
};
// Serves two unions, UpdateState and DefaultMailAppState. The initial reason is notHere, not the
// first enumerator testOnly, so a value made without a reason differs from a zeroed one.
struct Unavailable {
  UnavailableReason reason = UnavailableReason::notHere;
  friend bool operator==(const Unavailable&, const Unavailable&) = default;
};

// idle, checking, upToDate, downloading, ready, installing, failed, unavailable.
using UpdateState = std::variant<Unit<0>, Unit<1>, Unit<2>, UpdateDownloading, UpdateReady, UpdateInstalling,
                                 UpdateFailed, Unavailable>;

// The alternative's index picks its name: UpdateFailed is index 6, so its "kind" is "failed". The
// states without data use Unit with different numbers to stay distinct types, and each number
// equals the index. An alternative put in the middle shifts all that follow, so the names, the
// size and the Unit numbers must change together.
template <>
struct Union<UpdateState> {
  static constexpr std::string_view name = "UpdateState";
  static constexpr std::string_view tag = "kind";
  static constexpr std::array<std::string_view, 8> names{"idle",  "checking",   "upToDate", "downloading",
                                                         "ready", "installing", "failed",   "unavailable"};
};

// isDefault, notDefault, chooseInSystemSettings, blocked (with the reason).
using DefaultMailAppState = std::variant<Unit<0>, Unit<1>, Unit<2>, Unavailable>;

// Here Unavailable stands at index 3 and goes out as "blocked", while the same type in UpdateState
// is "unavailable": the name belongs to the union, not to the record. A default-made value is
// index 0, "isDefault", so the state must be set before the view is answered.
template <>
struct Union<DefaultMailAppState> {
  static constexpr std::string_view name = "DefaultMailAppState";
  static constexpr std::string_view tag = "kind";
  static constexpr std::array<std::string_view, 4> names{"isDefault", "notDefault", "chooseInSystemSettings",
                                                         "blocked"};
};

// For the three features with a Blocked member, none means there is no reason against them; the
// member holds the bare reason. The two unions below wrap theirs in Unavailable instead. Left
// unset, update is idle and defaultMailApp is isDefault.
struct DesktopView {
  DesktopSettings settings;
  std::optional<UnavailableReason> keepRunningBlocked;
  std::optional<UnavailableReason> openAtSignInBlocked;
  std::optional<UnavailableReason> notificationsBlocked;
  DefaultMailAppState defaultMailApp;
  UpdateState update;
  std::string version;
  // The 100 applies only to a view made in C++. When read from JSON the member has to be present,
  // as it is not optional.
  std::uint32_t systemTextScale = 100;
  std::optional<std::string> systemAccent;
  friend bool operator==(const DesktopView&, const DesktopView&) = default;
};

// The three launch members are independent optionals, so none and an empty string stay different
// values, in memory and in JSON.
struct AppInfoView {
  std::string version;
  std::string platform;
  bool testOnly = false;
  std::optional<std::string> launchMailto;
  std::optional<std::string> launchShare;
  std::optional<std::string> launchThread;
  friend bool operator==(const AppInfoView&, const AppInfoView&) = default;
};

struct NoticeView {
  std::string package;
  std::string licence;
  friend bool operator==(const NoticeView&, const NoticeView&) = default;
};

// The remote pictures of a shown message that didn't load, and why: the distinct reasons, in the
// order they first came (at most a few).
struct PictureFailuresView {
  std::uint32_t failed = 0;
  std::vector<std::string> reasons;
  friend bool operator==(const PictureFailuresView&, const PictureFailuresView&) = default;
};

struct AboutView {
  std::string version;
  std::vector<NoticeView> notices;
  friend bool operator==(const AboutView&, const AboutView&) = default;
};

// Who wrote a summary, a brief or an answer.
enum class SummaryWriter : std::uint8_t { modelServer, anthropic, openAI, gemini, mistral, deepSeek, custom };

struct BriefLineView {
  std::string text;
  std::vector<std::string> threadIds;
  friend bool operator==(const BriefLineView&, const BriefLineView&) = default;
};

// The writer is optional here but not in AskWritten, so code that shows a brief has to handle a
// brief without a known writer.
struct BriefReady {
  std::vector<BriefLineView> lines;
  std::optional<SummaryWriter> writer;
  std::int64_t writtenAtMs = 0;
  friend bool operator==(const BriefReady&, const BriefReady&) = default;
};

// unavailable, notWritten, ready, failed; tagged by "state".
using BriefView = std::variant<Unit<0>, Unit<1>, BriefReady, Unit<3>>;

// The last alternative is Unit<3> and not Unit<2>, because the number follows the position in the
// variant and BriefReady takes index 2. The tag is "state", unlike the "kind" of the two desktop
// unions.
template <>
struct Union<BriefView> {
  static constexpr std::string_view name = "BriefView";
  static constexpr std::string_view tag = "state";
  static constexpr std::array<std::string_view, 4> names{"unavailable", "notWritten", "ready", "failed"};
};

struct ModelView {
  std::string id;
  std::string name;
  friend bool operator==(const ModelView&, const ModelView&) = default;
};

struct CustomProviderView {
  std::string name;
  std::string address;
  std::string host;
  friend bool operator==(const CustomProviderView&, const CustomProviderView&) = default;
};

// Both provider and custom may be none, independently as far as the type goes; whoever fills the
// view keeps them in step. The strings and lists start empty and dailyLimit at 0, so a
// default-made view describes no provider and no key.
struct CloudStatusView {
  std::optional<CloudProvider> provider;
  bool hasKey = false;
  bool hasSavedKey = false;
  std::optional<CustomProviderView> custom;
  std::string model;
  std::string defaultModel;
  std::string modelOnItsOwn;
  std::string defaultModelOnItsOwn;
  std::vector<ModelView> models;
  std::vector<AiFeature> allowed;
  std::vector<AiFeature> onItsOwn;
  std::vector<AiFeature> agreed;
  std::vector<std::string> excludedAccounts;
  std::uint32_t dailyLimit = 0;
  friend bool operator==(const CloudStatusView&, const CloudStatusView&) = default;
};

struct FeatureUseView {
  AiFeature use = AiFeature::summarize;
  std::optional<SummaryWriter> writer;  // none: no engine serves the feature
  friend bool operator==(const FeatureUseView&, const FeatureUseView&) = default;
};

struct ServerPresetView {
  std::string name;
  std::string address;
  friend bool operator==(const ServerPresetView&, const ServerPresetView&) = default;
};

struct IntelligenceStatusView {
  IntelligenceSettings settings;
  CloudStatusView cloud;
  std::optional<std::string> problem;  // the cloud provider's last failure
  bool engineAvailable = false;
  std::vector<FeatureUseView> uses;
  std::vector<ServerPresetView> presets;
  friend bool operator==(const IntelligenceStatusView&, const IntelligenceStatusView&) = default;
};

// An empty list and a missing oneLine are separate ways of having nothing: the lists are written
// as [] and oneLine as null.
struct ThreadInsightsView {
  std::string threadId;
  std::optional<std::string> oneLine;
  std::vector<std::string> bullets;
  std::vector<std::string> suggestedReplies;
  std::optional<SummaryWriter> writer;
  bool isCurrent = false;
  friend bool operator==(const ThreadInsightsView&, const ThreadInsightsView&) = default;
};

// Why a rule could not be made from the user's words; `id` holds the folder or category
// name asked for, or what is not supported.
struct RuleProblemView {
  // The Tagged table below lists its variants in the order of these enumerators, so the two must
  // be changed together.
  enum class Kind : std::uint8_t {
    noCondition,
    noFolder,
    noFolderNamed,
    noCategory,
    noCategoryNamed,
    noAction,
    unsupported
  };
  Kind kind = Kind::noCondition;
  std::string id;
  friend bool operator==(const RuleProblemView&, const RuleProblemView&) = default;
};

// Each row gives the tag, a type name and the member under which `id` travels. The three kinds
// that carry a word name that member: "name" for noFolderNamed and noCategoryNamed, "what" for
// unsupported. The other four give none, so an `id` set on them has no place in the JSON.
template <>
struct Tagged<RuleProblemView> {
  static constexpr std::string_view name = "RuleProblemView";
  static constexpr std::array<Variant, 7> variants{{{"noCondition", "NoCondition", {}},
                                                    {"noFolder", "NoFolder", {}},
                                                    {"noFolderNamed", "NoFolderNamed", "name"},
                                                    {"noCategory", "NoCategory", {}},
                                                    {"noCategoryNamed", "NoCategoryNamed", "name"},
                                                    {"noAction", "NoAction", {}},
                                                    {"unsupported", "Unsupported", "what"}}};
};

// The type allows a rule together with problems, and neither of them, so a reader should test both
// members and not infer one from the other.
struct RuleSuggestionView {
  std::optional<RuleView> rule;
  std::vector<RuleProblemView> problems;
  friend bool operator==(const RuleSuggestionView&, const RuleSuggestionView&) = default;
};

struct ReceiptRowView {
  std::optional<CloudProvider> provider;  // none: the local model server
  std::uint32_t count = 0;
  std::uint32_t summaries = 0;
  std::uint32_t drafts = 0;
  std::uint32_t questions = 0;
  std::uint32_t rules = 0;
  std::uint32_t read = 0;
  std::uint32_t sent = 0;
  std::uint32_t briefs = 0;
  friend bool operator==(const ReceiptRowView&, const ReceiptRowView&) = default;
};

struct IntelligenceReceiptView {
  std::vector<ReceiptRowView> rows;
  bool isOnItsOwnOn = false;
  friend bool operator==(const IntelligenceReceiptView&, const IntelligenceReceiptView&) = default;
};

enum class TodaySectionKind : std::uint8_t { needsReply, waitingOn, meetings, deadlines, parcels };

// Nothing in the type ties itemThreadIds to the length of items, or total to the number of
// threads. Code that fills a section has to keep any match its readers count on.
struct TodaySectionView {
  TodaySectionKind kind = TodaySectionKind::needsReply;
  std::vector<ThreadRowView> threads;
  std::vector<DetectedItemView> items;
  std::vector<std::string> itemThreadIds;
  std::uint32_t total = 0;
  friend bool operator==(const TodaySectionView&, const TodaySectionView&) = default;
};

struct TodayTripView {
  std::string id;
  std::string title;
  // Times are 64 bits wide because milliseconds outgrow 32 bits soon: 2^32 ms is about 49.7 days.
  std::int64_t startMs = 0;
  std::int64_t endMs = 0;
  std::vector<DetectedItemView> items;
  std::vector<std::string> threadIds;
  friend bool operator==(const TodayTripView&, const TodayTripView&) = default;
};

struct TodayView {
  std::vector<TodaySectionView> sections;
  std::vector<TodayTripView> trips;
  // Starts as index 0, "unavailable", so a Today view built without touching the brief says there
  // is none.
  BriefView summary;
  std::int64_t builtAtMs = 0;
  friend bool operator==(const TodayView&, const TodayView&) = default;
};

struct ModelTestView {
  std::string model;
  // An infinite value does not survive the trip through JSON: it goes out as null and reads back
  // as none. With NaN inside, a view does not even compare equal to itself.
  std::optional<double> seconds;  // a value that is not finite is written as null
  friend bool operator==(const ModelTestView&, const ModelTestView&) = default;
};

// First alternative of AskAnswerView, so a default-made answer is a written one with empty text
// and isAnswered false. Set the answer explicitly when there was no result.
struct AskWritten {
  std::string text;
  std::vector<std::uint32_t> citations;
  bool isAnswered = false;
  SummaryWriter writer = SummaryWriter::modelServer;
  friend bool operator==(const AskWritten&, const AskWritten&) = default;
};
struct AskNothingFound {
  std::optional<CloudProvider> cloud;
  friend bool operator==(const AskNothingFound&, const AskNothingFound&) = default;
};
struct AskFailed {
  std::optional<std::string> reason;
  friend bool operator==(const AskFailed&, const AskFailed&) = default;
};

// written, nothingFound, unavailable, failed; tagged by "state".
using AskAnswerView = std::variant<AskWritten, AskNothingFound, Unit<2>, AskFailed>;

// Only index 2, "unavailable", has no data, hence Unit<2>. "failed" carries an optional reason
// here, while the "failed" of BriefView carries nothing.
template <>
struct Union<AskAnswerView> {
  static constexpr std::string_view name = "AskAnswerView";
  static constexpr std::string_view tag = "state";
  static constexpr std::array<std::string_view, 4> names{"written", "nothingFound", "unavailable", "failed"};
};

struct AskSourceView {
  // Has the same type as the citations in AskWritten. Nothing here checks that a citation has a
  // source with its number.
  std::uint32_t index = 0;
  std::string threadId;
  std::string subject;
  std::string from;
  std::int64_t dateMs = 0;
  friend bool operator==(const AskSourceView&, const AskSourceView&) = default;
};

struct AskView {
  AskAnswerView answer;
  std::vector<AskSourceView> sources;
  friend bool operator==(const AskView&, const AskView&) = default;
};

struct AssistantWeekView {
  std::string client;
  std::uint32_t conversations = 0;
  std::uint32_t lookups = 0;
  std::uint32_t drafts = 0;
  friend bool operator==(const AssistantWeekView&, const AssistantWeekView&) = default;
};

struct AssistantsView {
  bool supported = false;
  bool isOn = false;
  std::vector<std::string> excludedAccounts;
  std::optional<std::string> startProblem;
  std::string snippet;
  std::vector<AssistantWeekView> week;
  // None is kept apart from 0, so a missing time needs no special number.
  std::optional<std::int64_t> lastConnectedMs;
  std::uint32_t totalReads = 0;
  friend bool operator==(const AssistantsView&, const AssistantsView&) = default;
};

struct AssistantMarkView {
  std::string client;
  std::vector<std::string> neverWrittenTo;
  friend bool operator==(const AssistantMarkView&, const AssistantMarkView&) = default;
};

}  // namespace qm::api::records

#include "records/app_views_json.hpp"
