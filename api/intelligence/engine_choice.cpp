#include "api/intelligence/engine_choice.hpp"

#include <boost/url/parse.hpp>

#include "api/command_helpers.hpp"
#include "core/strings.hpp"
#include "intel/phishing.hpp"
#include "store/accounts/account_store.hpp"
#include "store/insights/phishing.hpp"
#include "store/records/message_queries.hpp"

namespace qm::api {

namespace ai = intel::ai;
using ai::AiFeature;
using ai::CloudProvider;

std::string_view provider_base_address(CloudProvider provider) {
  switch (provider) {
    case CloudProvider::anthropic:
      return "https://api.anthropic.com";
    case CloudProvider::openAI:
      return "https://api.openai.com";
    case CloudProvider::gemini:
      return "https://generativelanguage.googleapis.com";
    case CloudProvider::mistral:
      return "https://api.mistral.ai";
    case CloudProvider::deepSeek:
      return "https://api.deepseek.com";
    case CloudProvider::custom:
      break;
  }
  return {};
}

bool engine_available(Intel& intel, AiFeature feature, const std::optional<std::string>& account,
                      const std::optional<core::Instant>& mail_date) {
  return intel.cloud_allowed(feature, account, mail_date) || intel.local_engine_on();
}

std::optional<ai::AiEngine> engine_for(const std::shared_ptr<Intel>& intel, AiFeature feature,
                                       const std::optional<std::string>& account,
                                       const std::optional<core::Instant>& mail_date) {
  if (intel->cloud_allowed(feature, account, mail_date)) {
    const IntelSettings s = intel->snapshot();
    if (s.cloud.provider && intel->secrets()) {
      if (auto key = load_provider_key(*intel->secrets(), *s.cloud.provider)) {
        if (auto client = make_cloud_engine(*intel, *s.cloud.provider, std::move(*key))) {
          return ai::AiEngine{s.local.writingInstructions, intel->prompt_context_now(),
                              ai::CloudEngine{std::move(*client), s.cloud.model_for(feature), intel, feature}};
        }
      }
    }
  }
  if (!intel->cloud_allowed(feature, std::nullopt, std::nullopt)) return make_local_engine(*intel);
  return make_local_engine_if_on(*intel);
}

std::optional<ai::CloudClient> make_cloud_engine(Intel& intel, CloudProvider provider, std::string key) {
  const auto custom = intel.snapshot().cloud.custom;
  return cloud_base_url(intel, provider, custom, std::move(key));
}

std::string dev_cloud_base(std::string_view dev_server, CloudProvider provider,
                           const std::optional<ai::CustomProvider>& custom) {
  std::string base(dev_server);
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (provider != CloudProvider::custom || !custom) return base;
  std::string_view path;
  auto parsed = boost::urls::parse_uri(custom->baseURL);
  if (parsed) path = parsed->encoded_path();
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return base;
  return base + "/" + std::string(path);
}

std::optional<ai::CloudClient> cloud_base_url(Intel& intel, CloudProvider provider,
                                              const std::optional<ai::CustomProvider>& custom, std::string key) {
  std::optional<std::string> dev;
  if (intel.test_only().active) dev = intel.snapshot().dev_cloud_server;
  std::string base;
  if (provider == CloudProvider::custom) {
    if (!custom) return std::nullopt;
    base = custom->baseURL;
  } else {
    base = std::string(provider_base_address(provider));
  }
  if (dev) base = dev_cloud_base(*dev, provider, custom);
  return ai::CloudClient{std::move(base), std::move(key), intel.test_only().active, intel.test_only().emulator_host,
                         intel.transport(), provider};
}

std::optional<ai::AiEngine> make_local_engine(Intel& intel) {
  const ai::AiPrefs prefs = intel.local_prefs();
  if (prefs.engine == ai::EngineChoice::off) return std::nullopt;
  auto client = ai::make_local_server_client(prefs.serverAddress, prefs.model, intel.transport());
  if (!client) return std::nullopt;
  return ai::AiEngine{prefs.writingInstructions, intel.prompt_context_now(), ai::LocalEngine{std::move(*client)}};
}

std::optional<ai::AiEngine> make_local_engine_if_on(Intel& intel) {
  if (!intel.local_engine_on()) return std::nullopt;
  return make_local_engine(intel);
}

bool background_feature_on(Intel& intel, AiFeature feature) {
  const bool cloud = intel.cloud_allowed(feature, std::nullopt, std::nullopt);
  const bool local = intel.local_engine_on();
  const ai::AiPrefs prefs = intel.local_prefs();
  if (prefs.writesSummaries) return cloud || local;
  if (cloud) return feature == AiFeature::detection || prefs.suggestsReplies;
  return local && prefs.suggestsReplies;
}

std::optional<ai::AiEngine> engine_for_thread(Intel& intel, ai::AiEngine engine, std::string_view thread_id) {
  if (!engine.cloud()) return engine;
  const std::string id(thread_id);
  auto verdicts = thread_verdicts(intel, std::span<const std::string>(&id, 1));
  auto state = verdicts.find(id);
  if (state != verdicts.end() && state->second == store::ThreadGuard::unscreened) {
    screen_thread_for_phishing(intel, id);
    verdicts = thread_verdicts(intel, std::span<const std::string>(&id, 1));
    state = verdicts.find(id);
  }
  if (state != verdicts.end() && state->second == store::ThreadGuard::cleared) return engine;
  return make_local_engine_if_on(intel);
}

std::map<std::string, store::ThreadGuard> thread_verdicts(Intel& intel, std::span<const std::string> thread_ids) {
  if (!intel.store()) return {};
  const auto excluded = intel.snapshot().cloud.excludedAccounts;
  std::set<std::string> allowed;
  if (auto accounts = store::accounts(*intel.store()))
    for (const auto& account : *accounts)
      if (!excluded.contains(account.id)) allowed.insert(account.id);
  auto flags = store::thread_guard_flags(*intel.store(), thread_ids, allowed, store::GuardCondition::phishing_unscreened);
  if (!flags) return {};
  return std::move(*flags);
}

KnownDomainsSource written_to_domains_once(Intel& intel) {
  struct Held {
    bool read = false;
    std::optional<intel::KnownDomains> known;
  };
  auto held = std::make_shared<Held>();
  return [&intel, held]() -> const intel::KnownDomains* {
    if (!held->read) {
      held->read = true;
      if (intel.store())
        if (auto written_to = store::written_to_domains(*intel.store())) held->known.emplace(*written_to);
    }
    return held->known ? &*held->known : nullptr;
  };
}

bool screen_thread_for_phishing(Intel& intel, std::string_view thread_id) {
  return screen_thread_for_phishing(intel, thread_id, written_to_domains_once(intel));
}

bool screen_thread_for_phishing(Intel& intel, std::string_view thread_id, const KnownDomainsSource& known_domains) {
  if (!intel.store()) return false;
  store::Store& db = *intel.store();
  auto messages = db.read([&](store::Connection& c) { return store::loaded_thread_messages(c, thread_id); });
  if (!messages || messages->empty()) return false;
  const intel::KnownDomains* found = known_domains();
  if (!found) return false;
  const intel::KnownDomains& known = *found;
  std::map<std::string, std::optional<std::string>> trusted_checkers;
  std::vector<std::pair<std::string, store::PhishingVerdict>> verdicts;
  std::set<std::string> changed;
  for (const store::Message& message : *messages) {
    auto checker = trusted_checkers.find(message.accountID);
    if (checker == trusted_checkers.end()) {
      auto trusted = store::trusted_checked_by(db, message.accountID);
      if (!trusted) return false;
      checker = trusted_checkers.emplace(message.accountID, std::move(*trusted)).first;
    }
    const auto authentication = store::keep_if_checked_by(message.authentication, message.checkedBy, checker->second);
    if (auto verdict = intel::assess_phishing(message, authentication, known)) {
      if (verdict->isPhishing != message.isPhishing) changed.insert(message.accountID);
      verdicts.emplace_back(message.id, store::PhishingVerdict{std::move(verdict->reasons),
                                                               std::move(verdict->impersonating), verdict->isPhishing});
    }
  }
  if (!store::set_phishing_verdict(db, verdicts)) return false;
  for (const auto& account : changed) intel.send_event(AppEvent(event::MailboxChanged{account}));
  return !verdicts.empty();
}

std::vector<ai::PromptMessage> prompt_messages_from(std::span<const store::ThreadMessage> messages) {
  std::vector<ai::PromptMessage> out;
  for (const store::ThreadMessage& m : messages) {
    if (m.isDraft) continue;
    const store::Message& message = m.message;
    out.push_back(ai::PromptMessage{message.id, message.fromName,
                                    message.bodyText ? core::split_paragraphs(*message.bodyText)
                                                     : std::vector<std::string>{},
                                    message.snippet, message.date, m.isFromMe});
  }
  return out;
}

std::string user_display_name(Intel& intel, std::string_view account_id) {
  if (auto name = user_name_from_env()) return *name;
  if (!intel.store()) return {};
  auto identities = store::account_identities(*intel.store(), account_id);
  if (!identities || identities->empty()) return {};
  return identities->front().name;
}

}  // namespace qm::api
