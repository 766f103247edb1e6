/*
 * Builds the status view from Intel and keeps up to date whether the local model server answers.
 * The probe copies what it needs from a snapshot, waits for the server without holding the
 * settings, and writes its result back through intel->update. Since the settings may change during
 * that wait, it compares them again before it records anything. The view itself asks no server, so
 * callers that want a fresh answer probe first.
 */
#include "api/intelligence/intelligence_view.hpp"

#include <array>

#include <boost/url/parse.hpp>

#include "intel/ai/local.hpp"

namespace qm::api {

namespace ai = intel::ai;
using ai::AiFeature;

namespace {

// Sets the order of the view's uses. A feature missing here would get no entry there.
constexpr std::array all_features{AiFeature::summarize, AiFeature::draft,     AiFeature::rewrite,
                                  AiFeature::ask,       AiFeature::writeRule, AiFeature::summaries,
                                  AiFeature::detection, AiFeature::waitingOn, AiFeature::morningBrief};

// Drops the scheme, port and path for display. Text that doesn't parse as an absolute URI, or has
// no host, is shown whole.
std::string custom_host(const std::string& base_url) {
  auto parsed = boost::urls::parse_uri(base_url);
  if (parsed && parsed->has_authority() && !parsed->encoded_host().empty()) return std::string(parsed->encoded_host());
  return base_url;
}

}  // namespace

records::IntelligenceStatusView build_intelligence_view(Intel& intel) {
  records::IntelligenceStatusView view;
  view.engineAvailable = intel.local_engine_on();
  for (AiFeature feature : all_features) view.uses.push_back({feature, intel.engine_choice(feature)});

  const IntelSettings s = intel.snapshot();
  view.settings = s.local;
  records::CloudStatusView& cloud = view.cloud;
  cloud.provider = s.cloud.provider;
  cloud.hasKey = s.cloud_connected;
  cloud.hasSavedKey = s.key_present;
  if (s.cloud.custom)
    cloud.custom = records::CustomProviderView{s.cloud.custom->name, s.cloud.custom->baseURL,
                                               custom_host(s.cloud.custom->baseURL)};
  cloud.model = s.cloud.model;
  cloud.modelOnItsOwn = s.cloud.modelOnItsOwn;
  // The default model names depend on the provider, so they stay unset until one is chosen.
  if (s.cloud.provider) {
    cloud.defaultModel = std::string(ai::default_model(*s.cloud.provider));
    cloud.defaultModelOnItsOwn = std::string(ai::default_model_on_its_own(*s.cloud.provider));
  }
  for (const auto& model : s.cloud.models) cloud.models.push_back({model.id, model.name});
  cloud.allowed.assign(s.cloud.allowed.begin(), s.cloud.allowed.end());
  for (const auto& entry : s.cloud.onItsOwnSince) cloud.onItsOwn.push_back(entry.first);
  cloud.agreed.assign(s.cloud.agreed.begin(), s.cloud.agreed.end());
  cloud.excludedAccounts.assign(s.cloud.excludedAccounts.begin(), s.cloud.excludedAccounts.end());
  cloud.dailyLimit = s.cloud.dailyLimit;
  view.problem = s.last_failure;

  view.presets = {{"Ollama", "http://127.0.0.1:11434/v1"}, {"LM Studio", "http://127.0.0.1:1234/v1"}};
  return view;
}

asio::awaitable<void> probe_local_server(const std::shared_ptr<Intel>& intel, bool force) {
  ai::AiPrefs prefs;
  std::optional<runtime::Instant> last_probe;
  {
    // The inner block ends the full copy's life before the first wait, leaving just the two values
    // needed.
    const IntelSettings s = intel->snapshot();
    prefs = s.local;
    last_probe = s.last_probe;
  }
  if (prefs.engine == ai::EngineChoice::off) co_return;
  if (!force && last_probe && intel->clock().now() - *last_probe < probe_interval) co_return;

  bool answered = false;
  auto client = ai::make_local_server_client(prefs.serverAddress, prefs.model, intel->transport());
  if (client) {
    auto models = co_await ai::local_list_models(*client);
    // A server that answers with an empty list has no model to write with, so it counts as not
    // answering.
    answered = models && !models->empty();
  }

  bool recorded = false;
  bool old = false;
  // Read after the request, so the interval runs from the end of a slow probe.
  const runtime::Instant now = intel->clock().now();
  intel->update([&](IntelSettings& s) {
    // The model isn't compared: the list shows that the server answers whichever model is named.
    if (s.local.serverAddress != prefs.serverAddress || s.local.engine != prefs.engine) return;
    old = s.server_answered;
    s.server_answered = answered;
    s.last_probe = now;
    recorded = true;
  });
  // An unchanged answer still renews last_probe above, but sends no event and wakes nobody.
  if (!recorded || answered == old) co_return;
  intel->send_event(AppEvent(event::IntelligenceChanged{}));
  if (answered) intel->wake().notify_one();
}

}  // namespace qm::api
