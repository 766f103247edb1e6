/*
 * Pairs plain structs with tables that tell the shared JSON code how to read and write them. Each
 * struct has a Record specialisation binding its keys to member pointers, and each enum declared
 * here has an Enum specialisation with its spellings. The order of a fields tuple sets both the
 * positions in the array form and the order of the written keys. A new member therefore needs an
 * entry in its tuple as well, and the compiler does not notice when that is forgotten.
 */
#pragma once
// Argument records of the model-backed commands and of outside assistants: drafting,
// rewriting and asking with a model, summaries, rule suggestions, the cloud provider and its
// access, the local model server, the locale, the morning brief, Today and the assistants'
// settings and marks.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "records/shared.hpp"

namespace qm::api::records {

// A cloud model provider; the intelligence status writes the same names.
enum class CloudProvider : std::uint8_t { anthropic, openAI, gemini, mistral, deepSeek, custom };
// Whether the model server on this computer is used.
enum class IntelligenceEngine : std::uint8_t { localServer, off };
// How "ai.rewrite" rewrites a text.
enum class RewriteStyle : std::uint8_t { shorter, friendlier, moreFormal, fixGrammar };

// The two optional ids may be absent from an object and then read as empty optionals. In the array
// form their places must still be filled: ["q","i",null,null,"",true] reads, but stopping after
// the nulls fails with a length of 4.
struct AiDraftArgs {
  std::string requestId;
  std::string instruction;
  std::optional<std::string> threadId;
  std::optional<std::string> accountId;
  // An empty text is accepted, but the key itself must be present.
  std::string writer;  // may be empty
  // The initialiser serves code that builds the struct directly; JSON without this key is refused
  // instead of falling back to false.
  bool signsOff = false;
  // Compares all members in order of declaration, so a member added later takes part without a
  // change here. The other records do the same.
  friend bool operator==(const AiDraftArgs&, const AiDraftArgs&) = default;
};

// Carries only an id; an id that matches no request still reads well, so the handler has to deal
// with it.
struct RequestArgs {
  std::string requestId;
  friend bool operator==(const RequestArgs&, const RequestArgs&) = default;
};

struct AskArgs {
  std::string question;
  friend bool operator==(const AskArgs&, const AskArgs&) = default;
};

// Both keys are required, so a caller who does not want to force a summary has to send false.
struct SummarizeArgs {
  std::string threadId;
  bool force = false;
  friend bool operator==(const SummarizeArgs&, const SummarizeArgs&) = default;
};

struct RuleSuggestArgs {
  std::string text;
  friend bool operator==(const RuleSuggestArgs&, const RuleSuggestArgs&) = default;
};

// The lists keep the order and repeats of the JSON arrays; the handler makes sets of them.
struct CloudAccessArgs {
  std::string model;
  std::string modelOnItsOwn;
  // Elements are matched against the exact feature names, and one unknown name fails the whole
  // record. ["ask","ask"] stays two elements.
  std::vector<AiFeature> allowed;
  std::vector<AiFeature> onItsOwn;
  std::vector<std::string> excludedAccounts;
  // Must be a whole number from 0 to 4294967295; -1, 2.5 and 4294967296 are refused while reading.
  // No lower ceiling is applied here, so a tighter limit has to be applied by the handler.
  std::uint32_t dailyLimit = 0;
  friend bool operator==(const CloudAccessArgs&, const CloudAccessArgs&) = default;
};

// Nothing here ties custom to the provider: the provider "custom" with a null custom member reads
// without error, so the handler must check that the two fit together.
struct CloudKeyArgs {
  CloudProvider provider = CloudProvider::anthropic;
  // A required key that may hold an empty string, which reading does not turn into an error.
  std::string key;
  std::optional<CustomProviderArgs> custom;  // may be left out
  std::optional<std::string> model;          // may be left out
  friend bool operator==(const CloudKeyArgs&, const CloudKeyArgs&) = default;
};

// Also the settings member of the intelligence status, sent back unchanged.
struct IntelligenceSettings {
  // A default-built record has the engine off. Reading never relies on this, because the key is
  // required.
  IntelligenceEngine engine = IntelligenceEngine::off;
  // Kept as plain text; its form as an address is not checked while reading.
  std::string serverAddress;
  std::string model;
  bool writesSummaries = false;
  bool suggestsReplies = false;
  std::string writingInstructions;
  friend bool operator==(const IntelligenceSettings&, const IntelligenceSettings&) = default;
};

// The account is optional but not omissible in the array form, so ["t","shorter"] fails and
// ["t","shorter",null] reads.
struct RewriteArgs {
  std::string text;
  RewriteStyle style = RewriteStyle::shorter;
  std::optional<std::string> accountId;
  friend bool operator==(const RewriteArgs&, const RewriteArgs&) = default;
};

// Two independent strings, such as "de" and "de-DE"; nothing here checks that they agree.
struct IntelligenceLocale {
  std::string language;
  std::string locale;
  friend bool operator==(const IntelligenceLocale&, const IntelligenceLocale&) = default;
};

// Holds the address as the caller wrote it, without parsing it.
struct ServerArgs {
  std::string address;
  friend bool operator==(const ServerArgs&, const ServerArgs&) = default;
};

struct BriefArgs {
  bool force = false;
  friend bool operator==(const BriefArgs&, const BriefArgs&) = default;
};

// "settings.morningBrief" answers the same record.
struct MorningBriefSettings {
  bool enabled = false;
  // A day has 1440 minutes, so 0 to 1439 are the real times and 420 is 7:00. A value such as 1500
  // still reads and has to be handled by whoever uses it.
  std::uint32_t minute = 0;  // of the day; not limited here
  friend bool operator==(const MorningBriefSettings&, const MorningBriefSettings&) = default;
};

// An empty object reads as no focused item, while an empty array is refused for having no value in
// the first position.
struct TodayArgs {
  std::optional<std::string> focusItemId;
  friend bool operator==(const TodayArgs&, const TodayArgs&) = default;
};

// Both members are required, so turning the setting on or off also means sending the list of
// excluded accounts.
struct AssistantsSettingsArgs {
  bool isOn = false;
  std::vector<std::string> excludedAccounts;
  friend bool operator==(const AssistantsSettingsArgs&, const AssistantsSettingsArgs&) = default;
};

struct AssistantMarkArgs {
  std::string draftId;
  std::optional<std::string> fromMessageId;  // may be left out
  friend bool operator==(const AssistantMarkArgs&, const AssistantMarkArgs&) = default;
};

}  // namespace qm::api::records

namespace qm::core::json {

// The spellings follow the order of the enumerators, so a new provider goes at the same position
// in both lists. The array size must grow with it: too small a size does not compile, but too
// large a one silently leaves empty names at the end. Matching is by exact case, so "openAI" reads
// and "OpenAI" does not.
template <>
struct Enum<api::records::CloudProvider> {
  static constexpr std::array<std::string_view, 6> names{"anthropic", "openAI",   "gemini",
                                                         "mistral",   "deepSeek", "custom"};
};

// With just two names the error text reads "expected `localServer` or `off`" instead of "one of",
// so adding a third engine changes that message.
template <>
struct Enum<api::records::IntelligenceEngine> {
  static constexpr std::array<std::string_view, 2> names{"localServer", "off"};
};

// These spellings are what callers send and what is written back; renaming one breaks existing
// callers even if the enumerator keeps its name.
template <>
struct Enum<api::records::RewriteStyle> {
  static constexpr std::array<std::string_view, 4> names{"shorter", "friendlier", "moreFormal", "fixGrammar"};
};

template <>
struct Record<api::records::AiDraftArgs> {
  using R = api::records::AiDraftArgs;
  // Appears in error messages, as in "expected struct AiDraftArgs with 6 elements", so it is part
  // of what callers see.
  static constexpr std::string_view name = "AiDraftArgs";
  // Moving an entry changes what a positional array means. Swapping threadId and accountId would
  // still compile and read, as both are optional strings, but would put each id in the wrong
  // member.
  static constexpr auto fields =
      std::tuple{field("requestId", &R::requestId), field("instruction", &R::instruction),
                 field("threadId", &R::threadId),   field("accountId", &R::accountId),
                 field("writer", &R::writer),       field("signsOff", &R::signsOff)};
};

template <>
struct Record<api::records::RequestArgs> {
  using R = api::records::RequestArgs;
  static constexpr std::string_view name = "RequestArgs";
  static constexpr auto fields = std::tuple{field("requestId", &R::requestId)};
};

template <>
struct Record<api::records::AskArgs> {
  using R = api::records::AskArgs;
  static constexpr std::string_view name = "AskArgs";
  static constexpr auto fields = std::tuple{field("question", &R::question)};
};

template <>
struct Record<api::records::SummarizeArgs> {
  using R = api::records::SummarizeArgs;
  static constexpr std::string_view name = "SummarizeArgs";
  static constexpr auto fields = std::tuple{field("threadId", &R::threadId), field("force", &R::force)};
};

template <>
struct Record<api::records::RuleSuggestArgs> {
  using R = api::records::RuleSuggestArgs;
  static constexpr std::string_view name = "RuleSuggestArgs";
  static constexpr auto fields = std::tuple{field("text", &R::text)};
};

template <>
struct Record<api::records::CloudAccessArgs> {
  using R = api::records::CloudAccessArgs;
  static constexpr std::string_view name = "CloudAccessArgs";
  // When several keys are missing, the first in this order is reported: {"model":""} lacks five
  // and the error names modelOnItsOwn.
  static constexpr auto fields =
      std::tuple{field("model", &R::model),     field("modelOnItsOwn", &R::modelOnItsOwn),
                 field("allowed", &R::allowed), field("onItsOwn", &R::onItsOwn),
                 field("excludedAccounts", &R::excludedAccounts), field("dailyLimit", &R::dailyLimit)};
};

template <>
struct Record<api::records::CloudKeyArgs> {
  using R = api::records::CloudKeyArgs;
  // The last two entries use defaulted, so an array may stop after the key. Because arrays fill
  // from the left, giving a model without a custom provider takes a null in third place.
  static constexpr std::string_view name = "CloudKeyArgs";
  static constexpr auto fields = std::tuple{field("provider", &R::provider), field("key", &R::key),
                                            defaulted("custom", &R::custom), defaulted("model", &R::model)};
};

template <>
struct Record<api::records::IntelligenceSettings> {
  using R = api::records::IntelligenceSettings;
  static constexpr std::string_view name = "IntelligenceSettings";
  static constexpr auto fields =
      std::tuple{field("engine", &R::engine), field("serverAddress", &R::serverAddress),
                 field("model", &R::model), field("writesSummaries", &R::writesSummaries),
                 field("suggestsReplies", &R::suggestsReplies), field("writingInstructions", &R::writingInstructions)};
};

template <>
struct Record<api::records::RewriteArgs> {
  using R = api::records::RewriteArgs;
  static constexpr std::string_view name = "RewriteArgs";
  static constexpr auto fields =
      std::tuple{field("text", &R::text), field("style", &R::style), field("accountId", &R::accountId)};
};

template <>
struct Record<api::records::IntelligenceLocale> {
  using R = api::records::IntelligenceLocale;
  static constexpr std::string_view name = "IntelligenceLocale";
  static constexpr auto fields = std::tuple{field("language", &R::language), field("locale", &R::locale)};
};

template <>
struct Record<api::records::ServerArgs> {
  using R = api::records::ServerArgs;
  static constexpr std::string_view name = "ServerArgs";
  static constexpr auto fields = std::tuple{field("address", &R::address)};
};

template <>
struct Record<api::records::BriefArgs> {
  using R = api::records::BriefArgs;
  static constexpr std::string_view name = "BriefArgs";
  static constexpr auto fields = std::tuple{field("force", &R::force)};
};

template <>
struct Record<api::records::MorningBriefSettings> {
  using R = api::records::MorningBriefSettings;
  static constexpr std::string_view name = "MorningBriefSettings";
  static constexpr auto fields = std::tuple{field("enabled", &R::enabled), field("minute", &R::minute)};
};

template <>
struct Record<api::records::TodayArgs> {
  using R = api::records::TodayArgs;
  static constexpr std::string_view name = "TodayArgs";
  // Uses field and not defaulted, which is why the array form needs its one value although the
  // member is optional.
  static constexpr auto fields = std::tuple{field("focusItemId", &R::focusItemId)};
};

template <>
struct Record<api::records::AssistantsSettingsArgs> {
  using R = api::records::AssistantsSettingsArgs;
  static constexpr std::string_view name = "AssistantsSettingsArgs";
  static constexpr auto fields = std::tuple{field("isOn", &R::isOn), field("excludedAccounts", &R::excludedAccounts)};
};

template <>
struct Record<api::records::AssistantMarkArgs> {
  using R = api::records::AssistantMarkArgs;
  static constexpr std::string_view name = "AssistantMarkArgs";
  // Here defaulted lets the array ["d"] stand for a draft without a source message; with field the
  // same array would be too short.
  static constexpr auto fields = std::tuple{field("draftId", &R::draftId), defaulted("fromMessageId", &R::fromMessageId)};
};

}  // namespace qm::core::json

// Read and written by one compiled copy, in records/intelligence_args.cpp.
namespace qm::core::json {
// The list matches the sixteen instantiations in the .cpp entry for entry, and a new record needs
// a line in both. It stands after the Record and Enum specialisations because a specialisation has
// to be declared before anything uses it.
QM_JSON_EXTERN(api::records::AiDraftArgs);
QM_JSON_EXTERN(api::records::RequestArgs);
QM_JSON_EXTERN(api::records::AskArgs);
QM_JSON_EXTERN(api::records::SummarizeArgs);
QM_JSON_EXTERN(api::records::RuleSuggestArgs);
QM_JSON_EXTERN(api::records::CloudAccessArgs);
QM_JSON_EXTERN(api::records::CloudKeyArgs);
QM_JSON_EXTERN(api::records::IntelligenceSettings);
QM_JSON_EXTERN(api::records::RewriteArgs);
QM_JSON_EXTERN(api::records::IntelligenceLocale);
QM_JSON_EXTERN(api::records::ServerArgs);
QM_JSON_EXTERN(api::records::BriefArgs);
QM_JSON_EXTERN(api::records::MorningBriefSettings);
QM_JSON_EXTERN(api::records::TodayArgs);
QM_JSON_EXTERN(api::records::AssistantsSettingsArgs);
QM_JSON_EXTERN(api::records::AssistantMarkArgs);
}  // namespace qm::core::json
