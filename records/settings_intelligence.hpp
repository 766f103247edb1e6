#pragma once
// "intelligence.json" (the local model settings, the cloud section, the cloud usage tally,
// the morning brief settings and the day the brief was last posted) and "morning-brief.json"
// (the last written brief).
//
// intelligence.json is read all or nothing: any fault (bad JSON, a repeated member, a wrong
// type in "tally", "morningBrief" or "briefPosted", trailing characters) drops the whole file,
// so a damaged tally can never leave the cloud connected with its counts reset; the loader
// keeps the bad file beside. It is written pretty-printed: "ai" and "cloud" with their keys in
// byte order, then "tally", "morningBrief" and "briefPosted".
// morning-brief.json is compact JSON in field order, read all or nothing.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "records/intelligence_args.hpp"
#include "records/settings_io.hpp"
#include "records/settings_types.hpp"

namespace qm::api::records {

struct CloudTally {
  // day key -> "provider.feature" -> uses; any text is kept, the counting code prunes
  std::map<std::string, std::map<std::string, std::uint32_t>> days;
  friend bool operator==(const CloudTally&, const CloudTally&) = default;
};

struct BriefPrefs {
  bool enabled = false;
  std::uint32_t minute = 480;  // taken as read; the setting command limits it
  friend bool operator==(const BriefPrefs&, const BriefPrefs&) = default;
};

// The content of "intelligence.json" as read.
struct IntelPrefs {
  std::optional<Value> ai;
  std::optional<Value> cloud;  // handed unchanged to the cloud settings reader
  std::optional<CloudTally> tally;
  std::optional<BriefPrefs> morningBrief;
  std::optional<std::string> briefPosted;
  friend bool operator==(const IntelPrefs&, const IntelPrefs&) = default;
};

// The local model server's address when nothing else is set.
inline constexpr std::string_view default_model_server_address = "http://127.0.0.1:11434/v1";

// The local engine defaults: localServer at the default address, no model, summaries and
// suggested replies on, no writing instructions.
IntelligenceSettings default_model_server_settings();

// The "ai" member read leniently: anything that isn't an object gives the defaults; each
// member is taken when it has the right type ("engine" is off only for exactly "off").
IntelligenceSettings read_ai_settings(const std::optional<Value>& ai);

Parsed<IntelPrefs> read_intel_prefs(std::string_view text);

// What "intelligence.json" is written from.
struct IntelligenceFile {
  IntelligenceSettings ai = default_model_server_settings();
  Value cloud;  // an object built by the cloud settings; written with its keys in byte order
  CloudTally tally;
  BriefPrefs morningBrief;
  std::optional<std::string> briefPosted;
};

std::string write_intelligence_file(const IntelligenceFile& file);

struct BriefLine {
  std::string text;
  std::vector<std::string> threadIDs;
  friend bool operator==(const BriefLine&, const BriefLine&) = default;
};

// The content of "morning-brief.json".
struct BriefSummary {
  std::string day;  // YYYY-MM-DD, local time
  std::vector<BriefLine> lines;
  std::int64_t writtenAt = 0;  // ms since the epoch
  std::optional<std::string> language;
  friend bool operator==(const BriefSummary&, const BriefSummary&) = default;
};

Parsed<BriefSummary> read_brief_summary(std::string_view text);
std::string write_brief_summary(const BriefSummary& brief);

// Whether a kept brief still counts: written for `today` (YYYY-MM-DD) in `language` (a
// missing language counts as "en").
bool brief_still_counts(const BriefSummary& brief, std::string_view today, std::string_view language);

}  // namespace qm::api::records

namespace qm::core::json {

template <>
struct Record<api::records::CloudTally> {
  using R = api::records::CloudTally;
  static constexpr std::string_view name = "CloudTally";
  static constexpr auto fields = std::tuple{field("days", &R::days)};
};

template <>
struct Record<api::records::BriefPrefs> {
  using R = api::records::BriefPrefs;
  static constexpr std::string_view name = "BriefPrefs";
  static constexpr auto fields = std::tuple{field("enabled", &R::enabled), field("minute", &R::minute)};
};

template <>
struct Record<api::records::IntelPrefs> {
  using R = api::records::IntelPrefs;
  static constexpr std::string_view name = "IntelPrefs";
  static constexpr auto fields =
      std::tuple{defaulted("ai", &R::ai), defaulted("cloud", &R::cloud), defaulted("tally", &R::tally),
                 defaulted("morningBrief", &R::morningBrief), defaulted("briefPosted", &R::briefPosted)};
};

template <>
struct Record<api::records::BriefLine> {
  using R = api::records::BriefLine;
  static constexpr std::string_view name = "BriefLine";
  static constexpr auto fields = std::tuple{field("text", &R::text), field("threadIDs", &R::threadIDs)};
};

template <>
struct Record<api::records::BriefSummary> {
  using R = api::records::BriefSummary;
  static constexpr std::string_view name = "BriefSummary";
  static constexpr auto fields = std::tuple{field("day", &R::day), field("lines", &R::lines),
                                            field("writtenAt", &R::writtenAt), defaulted("language", &R::language)};
};

}  // namespace qm::core::json
