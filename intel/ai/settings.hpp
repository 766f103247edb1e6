#pragma once
// The AI settings: the model features and cloud providers with their keys and default
// models, the cloud access record (`CloudAccess`) with its gate test, the usage tally's day
// keys, counting and pruning, the back-off after a provider failure, and "intelligence.json"
// read all or nothing and written in its fixed layout.
//
// Everything here is a pure function of its arguments (times and zones are passed in); the
// lock, the clock and the file live with `Intel` (api/intel).

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "records/intelligence_args.hpp"
#include "records/settings_intelligence.hpp"
#include "core/json_reader.hpp"
#include "core/time.hpp"
#include "intel/ai/errors.hpp"

namespace qm::intel::ai {

using AiPrefs = api::records::IntelligenceSettings;
using EngineChoice = api::records::IntelligenceEngine;
using CloudTally = api::records::CloudTally;

// Feature keys, compared exactly; nothing for any other text.
std::string_view feature_key(AiFeature f);
std::optional<AiFeature> feature_from_key(std::string_view key);
// Features 0 to 4 run when the user asks; 5 and above run on their own.
bool is_interactive(AiFeature f);
std::vector<AiFeature> interactive_ai_tasks(const std::vector<AiFeature>& features);
std::vector<AiFeature> background_ai_tasks(const std::vector<AiFeature>& features);

std::string_view provider_key(CloudProvider p);
std::optional<CloudProvider> provider_from_key(std::string_view key);
// The default model for features asked for by the user, and for those running on their own
// (both empty for custom).
std::string_view default_model(CloudProvider p);
std::string_view default_model_on_its_own(CloudProvider p);

struct CustomProvider {
  std::string name;
  std::string baseURL;
  friend bool operator==(const CustomProvider&, const CustomProvider&) = default;
};

// The process-wide current custom provider, behind its own reader-writer lock.
void set_custom_provider(std::optional<CustomProvider> provider);
std::optional<CustomProvider> current_custom_provider();
// Its name unchanged (possibly empty), or "Custom provider" when none is set.
std::string custom_provider_name();

struct CloudModel {
  std::string id;
  std::string name;
  friend bool operator==(const CloudModel&, const CloudModel&) = default;
};

struct CloudAccess {
  std::optional<CloudProvider> provider;
  std::optional<CustomProvider> custom;
  std::string model;
  std::string modelOnItsOwn;
  std::vector<CloudModel> models;
  std::set<AiFeature> allowed{AiFeature::summarize, AiFeature::draft, AiFeature::rewrite, AiFeature::ask,
                              AiFeature::writeRule};
  std::map<AiFeature, core::Instant> onItsOwnSince;
  std::set<AiFeature> agreed;
  std::set<std::string> excludedAccounts;
  std::uint32_t dailyLimit = 200;

  void reset() { *this = CloudAccess{}; }
  // The model to send for `feature` (empty with no provider).
  std::string model_for(AiFeature feature) const;
  // The per-feature and per-account test: no provider, custom without its record, an excluded
  // account, a feature on its own without (or before) its since time, a user feature not
  // allowed: false.
  bool allows(AiFeature feature, const std::optional<std::string>& account,
              const std::optional<core::Instant>& mail_date) const;
  friend bool operator==(const CloudAccess&, const CloudAccess&) = default;
};

std::optional<core::Instant> onitsown_since(const std::map<AiFeature, core::Instant>& since, AiFeature feature);

// "cloud" read member by member (anything that isn't an object gives the defaults).
CloudAccess read_cloud_access(const std::optional<core::json::Value>& cloud);
// "cloud" as a JSON object (written with its keys in byte order by the file writer).
core::json::Value cloud_access_value(const CloudAccess& access);

// Seconds since 2001-01-01T00:00:00 UTC for "onItsOwnSince", and back (nothing outside the
// supported range or for a number that is not finite).
double seconds_since_2001(core::Instant at);
std::optional<core::Instant> instant_from_2001_seconds(double seconds);

// The day key (YYYY-MM-DD) of `at` in `zone`.
std::string tally_day_key(core::Instant at, const date::time_zone* zone);
// The day key of the same wall-clock time six calendar days earlier in `zone`.
std::string tally_cutoff_day(core::Instant at, const date::time_zone* zone);
// Adds one use of provider.feature to today's day, saturating at 2^32 - 1, and drops the days
// before the cut-off day.
void count_tally_use(CloudTally& tally, CloudProvider provider, AiFeature feature, core::Instant now,
                     const date::time_zone* zone);
// Uses kept from the cut-off day on whose usage key has one of `features` (and, with a
// provider, begins with its key and "."), summed in 64 bits.
std::uint64_t count_tally(const CloudTally& tally, const std::optional<CloudProvider>& provider,
                          const std::vector<AiFeature>& features, core::Instant now, const date::time_zone* zone);
// Today's uses by features that run on their own, every provider, summed in 64 bits.
std::uint64_t background_uses_today(const CloudTally& tally, core::Instant now, const date::time_zone* zone);

// The back-off after the n-th failure in a row (n counts this one), in seconds; nothing for a
// rejected key (which leaves the retry time alone).
std::optional<double> backoff_seconds(const ProviderError& e, std::uint32_t n);
// `now` plus `seconds`, or the latest supported moment when the sum lies beyond it.
core::Instant add_backoff(core::Instant now, double seconds);

// The settings file's content as the intelligence state keeps it.
struct IntelFileContent {
  AiPrefs ai;
  CloudAccess cloud;
  CloudTally tally;
  api::records::BriefPrefs brief;
  std::optional<std::string> briefPosted;
  friend bool operator==(const IntelFileContent&, const IntelFileContent&) = default;
};
IntelFileContent default_intel_file();

// Reads "intelligence.json" all or nothing: any fault gives nothing (the caller then takes
// the defaults of every setting).
std::optional<IntelFileContent> read_intel_file(std::string_view text);
std::string write_intel_file(const IntelFileContent& content);

}  // namespace qm::intel::ai
