/*
 * Tells the generic JSON code in qm::core::json how the enumerations and plain records look as
 * text. An enumeration is a list of names by position; a record is a tuple that pairs each JSON
 * key with a pointer to a member. Reading and writing go through these tuples, so a member without
 * an entry would be neither read nor written. Every entry is made with field and none with
 * defaulted: on reading an object, an absent key is an error unless the member is optional, and
 * then it becomes none. The extern list at the end relies on all tables standing before it.
 */
#pragma once
// The JSON tables of the records of app_views.hpp (fields in declaration order).

// Included at the end of app_views.hpp.

namespace qm::core::json {

// The position is the enumerator's value: noTray has the value 1 and takes names[1]. The size is
// written by hand, so a sixth name fails to compile, whereas a new enumerator without a name here
// compiles and has no text.
template <>
struct Enum<api::records::UnavailableReason> {
  static constexpr std::array<std::string_view, 5> names{"testOnly", "noTray", "notHere", "notConfigured", "store"};
};

// Used for the step of UpdateFailed, whose initial value check is the first name.
template <>
struct Enum<api::records::UpdateStep> {
  static constexpr std::array<std::string_view, 4> names{"check", "download", "verify", "install"};
};

// Three records hold the writer as an optional, where none is written as null and needs no name
// here. AskWritten holds it plainly and so must be given one of these names.
template <>
struct Enum<api::records::SummaryWriter> {
  static constexpr std::array<std::string_view, 7> names{"modelServer", "anthropic", "openAI", "gemini",
                                                         "mistral",     "deepSeek",  "custom"};
};

// A change of order on one side only still compiles and swaps meanings. If meetings and deadlines
// changed places in the enumeration alone, a meetings section would take names[3] and go out as
// "deadlines".
template <>
struct Enum<api::records::TodaySectionKind> {
  static constexpr std::array<std::string_view, 5> names{"needsReply", "waitingOn", "meetings", "deadlines", "parcels"};
};

template <>
struct Record<api::records::UpdateDownloading> {
  using R = api::records::UpdateDownloading;
  // This is the name quoted in messages of the form "expected struct DesktopSettings", here
  // without the Update prefix of the C++ type. It is not the tag: "downloading" comes from the
  // names of Union<UpdateState>.
  static constexpr std::string_view name = "Downloading";
  static constexpr auto fields = std::tuple{field("version", &R::version)};
};

template <>
struct Record<api::records::UpdateReady> {
  using R = api::records::UpdateReady;
  static constexpr std::string_view name = "Ready";
  // A ready update without notes still has the key, with null as its value; on reading, null and
  // an absent key both give none.
  static constexpr auto fields = std::tuple{field("version", &R::version), field("notes", &R::notes)};
};

template <>
struct Record<api::records::UpdateInstalling> {
  using R = api::records::UpdateInstalling;
  static constexpr std::string_view name = "Installing";
  static constexpr auto fields = std::tuple{field("version", &R::version)};
};

template <>
struct Record<api::records::UpdateFailed> {
  using R = api::records::UpdateFailed;
  static constexpr std::string_view name = "Failed";
  // The step travels as its name, not its number, so a failed download has "step" with the value
  // "download". The detail is a required string and may be empty.
  static constexpr auto fields = std::tuple{field("step", &R::step), field("detail", &R::detail)};
};

template <>
struct Record<api::records::Unavailable> {
  using R = api::records::Unavailable;
  static constexpr std::string_view name = "Unavailable";
  // One table for both unions that use the record; only the tag written with it differs,
  // "unavailable" in one and "blocked" in the other.
  static constexpr auto fields = std::tuple{field("reason", &R::reason)};
};

template <>
struct Record<api::records::DesktopView> {
  using R = api::records::DesktopView;
  static constexpr std::string_view name = "DesktopView";
  // The settings key itself must be there, but its object may be empty: every switch in it is made
  // with defaulted, so {} reads as keepRunning, notifyNewMail and checkForUpdates on and
  // openAtSignIn off. A switch given twice inside it is refused. The three Blocked entries share
  // one type, so a key paired with the wrong one would compile.
  static constexpr auto fields = std::tuple{field("settings", &R::settings),
                                            field("keepRunningBlocked", &R::keepRunningBlocked),
                                            field("openAtSignInBlocked", &R::openAtSignInBlocked),
                                            field("notificationsBlocked", &R::notificationsBlocked),
                                            field("defaultMailApp", &R::defaultMailApp),
                                            field("update", &R::update),
                                            field("version", &R::version),
                                            field("systemTextScale", &R::systemTextScale),
                                            field("systemAccent", &R::systemAccent)};
};

template <>
struct Record<api::records::AppInfoView> {
  using R = api::records::AppInfoView;
  static constexpr std::string_view name = "AppInfoView";
  // The launch keys are written as null when there is nothing to open, so a consumer can rely on
  // the keys being there and test only the values.
  static constexpr auto fields =
      std::tuple{field("version", &R::version),         field("platform", &R::platform),
                 field("testOnly", &R::testOnly),       field("launchMailto", &R::launchMailto),
                 field("launchShare", &R::launchShare), field("launchThread", &R::launchThread)};
};

template <>
struct Record<api::records::NoticeView> {
  using R = api::records::NoticeView;
  static constexpr std::string_view name = "NoticeView";
  static constexpr auto fields = std::tuple{field("package", &R::package), field("licence", &R::licence)};
};

template <>
struct Record<api::records::PictureFailuresView> {
  using R = api::records::PictureFailuresView;
  static constexpr std::string_view name = "PictureFailuresView";
  // With no reasons the list is written as [], and on reading it must be present: a std::vector is
  // not an optional, so neither an absent key nor null stands for an empty one.
  static constexpr auto fields = std::tuple{field("failed", &R::failed), field("reasons", &R::reasons)};
};

template <>
struct Record<api::records::AboutView> {
  using R = api::records::AboutView;
  static constexpr std::string_view name = "AboutView";
  // Each notice is read through the NoticeView table above, and an error inside one fails the
  // whole value, as a missing imap inside the servers does for AccountUpdate.
  static constexpr auto fields = std::tuple{field("version", &R::version), field("notices", &R::notices)};
};

template <>
struct Record<api::records::BriefLineView> {
  using R = api::records::BriefLineView;
  static constexpr std::string_view name = "BriefLineView";
  static constexpr auto fields = std::tuple{field("text", &R::text), field("threadIds", &R::threadIds)};
};

template <>
struct Record<api::records::BriefReady> {
  using R = api::records::BriefReady;
  // The alternative of UpdateState has the name "Ready" as well. The two do not clash, because
  // tables are chosen by C++ type and the name is only text.
  static constexpr std::string_view name = "Ready";
  static constexpr auto fields =
      std::tuple{field("lines", &R::lines), field("writer", &R::writer), field("writtenAtMs", &R::writtenAtMs)};
};

template <>
struct Record<api::records::ModelView> {
  using R = api::records::ModelView;
  static constexpr std::string_view name = "ModelView";
  // Written within the intelligence status, so id comes before name in that answer because of the
  // order here.
  static constexpr auto fields = std::tuple{field("id", &R::id), field("name", &R::name)};
};

template <>
struct Record<api::records::CustomProviderView> {
  using R = api::records::CustomProviderView;
  static constexpr std::string_view name = "CustomProviderView";
  static constexpr auto fields =
      std::tuple{field("name", &R::name), field("address", &R::address), field("host", &R::host)};
};

template <>
struct Record<api::records::CloudStatusView> {
  using R = api::records::CloudStatusView;
  static constexpr std::string_view name = "CloudStatusView";
  // Neighbouring entries often share a type, such as the four model strings and the three lists of
  // AiFeature. The compiler accepts a key paired with the wrong one of them, so compare each key
  // with its pointer when changing the table.
  static constexpr auto fields = std::tuple{field("provider", &R::provider),
                                            field("hasKey", &R::hasKey),
                                            field("hasSavedKey", &R::hasSavedKey),
                                            field("custom", &R::custom),
                                            field("model", &R::model),
                                            field("defaultModel", &R::defaultModel),
                                            field("modelOnItsOwn", &R::modelOnItsOwn),
                                            field("defaultModelOnItsOwn", &R::defaultModelOnItsOwn),
                                            field("models", &R::models),
                                            field("allowed", &R::allowed),
                                            field("onItsOwn", &R::onItsOwn),
                                            field("agreed", &R::agreed),
                                            field("excludedAccounts", &R::excludedAccounts),
                                            field("dailyLimit", &R::dailyLimit)};
};

template <>
struct Record<api::records::FeatureUseView> {
  using R = api::records::FeatureUseView;
  static constexpr std::string_view name = "FeatureUseView";
  // A feature that no engine serves keeps its entry with "writer" as null, so the list can still
  // show the feature.
  static constexpr auto fields = std::tuple{field("use", &R::use), field("writer", &R::writer)};
};

template <>
struct Record<api::records::ServerPresetView> {
  using R = api::records::ServerPresetView;
  static constexpr std::string_view name = "ServerPresetView";
  static constexpr auto fields = std::tuple{field("name", &R::name), field("address", &R::address)};
};

template <>
struct Record<api::records::IntelligenceStatusView> {
  using R = api::records::IntelligenceStatusView;
  static constexpr std::string_view name = "IntelligenceStatusView";
  // The intelligence view is answered with its members, and those of the records inside it, in
  // the order of these fields, not sorted as other results are.
  static constexpr bool members_in_field_order = true;
  // Moving an entry here, or in the tables of CloudStatusView, FeatureUseView or ServerPresetView,
  // changes the text of the answer. A consumer that depends on the order would notice, although
  // the values stay the same.
  static constexpr auto fields =
      std::tuple{field("settings", &R::settings), field("cloud", &R::cloud), field("problem", &R::problem),
                 field("engineAvailable", &R::engineAvailable), field("uses", &R::uses), field("presets", &R::presets)};
};

template <>
struct Record<api::records::ThreadInsightsView> {
  using R = api::records::ThreadInsightsView;
  static constexpr std::string_view name = "ThreadInsightsView";
  // The two lists, bullets and suggestedReplies, have the same type and differ only by key. A
  // conversation without a summary has "oneLine" as null and not as an empty string.
  static constexpr auto fields =
      std::tuple{field("threadId", &R::threadId), field("oneLine", &R::oneLine),
                 field("bullets", &R::bullets),   field("suggestedReplies", &R::suggestedReplies),
                 field("writer", &R::writer),     field("isCurrent", &R::isCurrent)};
};

template <>
struct Record<api::records::RuleSuggestionView> {
  using R = api::records::RuleSuggestionView;
  static constexpr std::string_view name = "RuleSuggestionView";
  // The rule is null when none was made. The problems are read and written through the Tagged
  // table in app_views.hpp, where the kind also decides under which key the extra word goes.
  static constexpr auto fields = std::tuple{field("rule", &R::rule), field("problems", &R::problems)};
};

template <>
struct Record<api::records::ReceiptRowView> {
  using R = api::records::ReceiptRowView;
  static constexpr std::string_view name = "ReceiptRowView";
  // Null for the provider is a value with a meaning, the local model server, so a consumer must
  // not drop such a row as incomplete. The eight counts after it are all required, even when 0.
  static constexpr auto fields =
      std::tuple{field("provider", &R::provider), field("count", &R::count),         field("summaries", &R::summaries),
                 field("drafts", &R::drafts),     field("questions", &R::questions), field("rules", &R::rules),
                 field("read", &R::read),         field("sent", &R::sent),           field("briefs", &R::briefs)};
};

template <>
struct Record<api::records::IntelligenceReceiptView> {
  using R = api::records::IntelligenceReceiptView;
  static constexpr std::string_view name = "IntelligenceReceiptView";
  static constexpr auto fields = std::tuple{field("rows", &R::rows), field("isOnItsOwnOn", &R::isOnItsOwnOn)};
};

template <>
struct Record<api::records::TodaySectionView> {
  using R = api::records::TodaySectionView;
  static constexpr std::string_view name = "TodaySectionView";
  // The kind is a name from Enum<TodaySectionKind>, and the sections themselves form a list, so a
  // section is found by its kind and not by a key.
  static constexpr auto fields =
      std::tuple{field("kind", &R::kind), field("threads", &R::threads), field("items", &R::items),
                 field("itemThreadIds", &R::itemThreadIds), field("total", &R::total)};
};

template <>
struct Record<api::records::TodayTripView> {
  using R = api::records::TodayTripView;
  static constexpr std::string_view name = "TodayTripView";
  // The start and the end have one type, and no check here refuses an end before the start; the
  // values are passed on as they are.
  static constexpr auto fields =
      std::tuple{field("id", &R::id),       field("title", &R::title), field("startMs", &R::startMs),
                 field("endMs", &R::endMs), field("items", &R::items), field("threadIds", &R::threadIds)};
};

template <>
struct Record<api::records::TodayView> {
  using R = api::records::TodayView;
  static constexpr std::string_view name = "TodayView";
  // The summary is a BriefView and is therefore tagged by "state". Its own time, writtenAtMs,
  // exists only in the ready state, whereas builtAtMs is there for the whole view in every state.
  static constexpr auto fields = std::tuple{field("sections", &R::sections), field("trips", &R::trips),
                                            field("summary", &R::summary), field("builtAtMs", &R::builtAtMs)};
};

template <>
struct Record<api::records::ModelTestView> {
  using R = api::records::ModelTestView;
  static constexpr std::string_view name = "ModelTestView";
  // Because seconds is optional, a result that was written as null, for want of a finite number,
  // can be read again without an error.
  static constexpr auto fields = std::tuple{field("model", &R::model), field("seconds", &R::seconds)};
};

template <>
struct Record<api::records::AskWritten> {
  using R = api::records::AskWritten;
  static constexpr std::string_view name = "Written";
  // Citations are plain numbers in a list, [] when there are none. The isAnswered flag is separate
  // from the tag, so a written answer may still say that the question was not answered.
  static constexpr auto fields = std::tuple{field("text", &R::text), field("citations", &R::citations),
                                            field("isAnswered", &R::isAnswered), field("writer", &R::writer)};
};

template <>
struct Record<api::records::AskNothingFound> {
  using R = api::records::AskNothingFound;
  static constexpr std::string_view name = "NothingFound";
  // Its only member is optional, so this alternative can be read from its tag alone.
  static constexpr auto fields = std::tuple{field("cloud", &R::cloud)};
};

template <>
struct Record<api::records::AskFailed> {
  using R = api::records::AskFailed;
  // UpdateFailed has the same name in its table but other fields: there a step and a required
  // detail, here one optional reason. A message that quotes "Failed" does not by itself tell which
  // of the two was being read.
  static constexpr std::string_view name = "Failed";
  static constexpr auto fields = std::tuple{field("reason", &R::reason)};
};

template <>
struct Record<api::records::AskSourceView> {
  using R = api::records::AskSourceView;
  static constexpr std::string_view name = "AskSourceView";
  // The sender's key is "from", the same as the member. The index is written explicitly, so a
  // source keeps its number even if a consumer sorts or filters the list.
  static constexpr auto fields =
      std::tuple{field("index", &R::index), field("threadId", &R::threadId), field("subject", &R::subject),
                 field("from", &R::from), field("dateMs", &R::dateMs)};
};

template <>
struct Record<api::records::AskView> {
  using R = api::records::AskView;
  static constexpr std::string_view name = "AskView";
  // The sources are a member of the view and not of the written answer, so the key is there in all
  // four states, and the list may be empty in any of them.
  static constexpr auto fields = std::tuple{field("answer", &R::answer), field("sources", &R::sources)};
};

template <>
struct Record<api::records::AssistantWeekView> {
  using R = api::records::AssistantWeekView;
  static constexpr std::string_view name = "AssistantWeekView";
  // The client is required along with its three counts, which share a type and are told apart only
  // by their keys.
  static constexpr auto fields = std::tuple{field("client", &R::client), field("conversations", &R::conversations),
                                            field("lookups", &R::lookups), field("drafts", &R::drafts)};
};

template <>
struct Record<api::records::AssistantsView> {
  using R = api::records::AssistantsView;
  static constexpr std::string_view name = "AssistantsView";
  // Two members may be null: startProblem and lastConnectedMs. The others must be present when
  // read, so for a client of this view supported and isOn are plain true or false and never
  // missing.
  static constexpr auto fields = std::tuple{field("supported", &R::supported),
                                            field("isOn", &R::isOn),
                                            field("excludedAccounts", &R::excludedAccounts),
                                            field("startProblem", &R::startProblem),
                                            field("snippet", &R::snippet),
                                            field("week", &R::week),
                                            field("lastConnectedMs", &R::lastConnectedMs),
                                            field("totalReads", &R::totalReads)};
};

template <>
struct Record<api::records::AssistantMarkView> {
  using R = api::records::AssistantMarkView;
  static constexpr std::string_view name = "AssistantMarkView";
  // An empty list is written as [] and is the way to say that there is nobody to name.
  static constexpr auto fields = std::tuple{field("client", &R::client), field("neverWrittenTo", &R::neverWrittenTo)};
};

}  // namespace qm::core::json

// Read and written by one compiled copy, in records/app_views.cpp.
namespace qm::core::json {
// This list has to come after the tables: a specialisation declared after the first use that would
// instantiate it makes the program ill-formed. A new record needs its line here and the same line
// in app_views.cpp.
QM_JSON_EXTERN(api::records::UpdateState);
QM_JSON_EXTERN(api::records::DefaultMailAppState);
QM_JSON_EXTERN(api::records::BriefView);
QM_JSON_EXTERN(api::records::AskAnswerView);
QM_JSON_EXTERN(api::records::UpdateDownloading);
QM_JSON_EXTERN(api::records::UpdateReady);
QM_JSON_EXTERN(api::records::UpdateInstalling);
QM_JSON_EXTERN(api::records::UpdateFailed);
QM_JSON_EXTERN(api::records::Unavailable);
QM_JSON_EXTERN(api::records::DesktopView);
QM_JSON_EXTERN(api::records::AppInfoView);
QM_JSON_EXTERN(api::records::NoticeView);
QM_JSON_EXTERN(api::records::PictureFailuresView);
QM_JSON_EXTERN(api::records::AboutView);
QM_JSON_EXTERN(api::records::BriefLineView);
QM_JSON_EXTERN(api::records::BriefReady);
QM_JSON_EXTERN(api::records::ModelView);
QM_JSON_EXTERN(api::records::CustomProviderView);
QM_JSON_EXTERN(api::records::CloudStatusView);
QM_JSON_EXTERN(api::records::FeatureUseView);
QM_JSON_EXTERN(api::records::ServerPresetView);
QM_JSON_EXTERN(api::records::IntelligenceStatusView);
QM_JSON_EXTERN(api::records::ThreadInsightsView);
QM_JSON_EXTERN(api::records::RuleSuggestionView);
QM_JSON_EXTERN(api::records::ReceiptRowView);
QM_JSON_EXTERN(api::records::IntelligenceReceiptView);
QM_JSON_EXTERN(api::records::TodaySectionView);
QM_JSON_EXTERN(api::records::TodayTripView);
QM_JSON_EXTERN(api::records::TodayView);
QM_JSON_EXTERN(api::records::ModelTestView);
// The alternatives of AskAnswerView are declared one by one besides the union, except for
// "unavailable", which is a Unit and has no record here.
QM_JSON_EXTERN(api::records::AskWritten);
QM_JSON_EXTERN(api::records::AskNothingFound);
QM_JSON_EXTERN(api::records::AskFailed);
QM_JSON_EXTERN(api::records::AskSourceView);
QM_JSON_EXTERN(api::records::AskView);
QM_JSON_EXTERN(api::records::AssistantWeekView);
QM_JSON_EXTERN(api::records::AssistantsView);
QM_JSON_EXTERN(api::records::AssistantMarkView);
}  // namespace qm::core::json
