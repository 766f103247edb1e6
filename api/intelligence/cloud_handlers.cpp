/*
 * Runs the user's cloud model provider: connecting it, trying it, fetching its models, setting
 * what it may do and disconnecting it. Connecting builds its client from the key just given, while
 * testing and reloading rebuild one from the settings and the password store through
 * connected_client. Settings are read as snapshots and changed inside update(), and the blocking
 * password store is reached through in_store. Handlers that change settings then save them, probe
 * the local server and answer with a freshly built status view.
 */
#include "api/intelligence/cloud_handlers.hpp"

#include <algorithm>
#include <cmath>

#include <boost/url/parse.hpp>

#include "api/command_helpers.hpp"
#include "api/intelligence/engine_choice.hpp"
#include "api/intelligence/intelligence_view.hpp"
#include "core/unicode.hpp"
#include "intel/ai/cloud.hpp"
#include "sync/secret_store.hpp"

namespace qm::api {

namespace ai = intel::ai;
using ai::AiFeature;
using ai::CloudProvider;

namespace {

// A longer name is cut to this length, not refused.
constexpr std::size_t max_custom_name_chars = 40;
constexpr std::string_view add_key_first = "Add a key first.";

// JSON has no infinity or NaN, so such a duration is given as none.
std::optional<double> finite_seconds(double seconds) {
  if (!std::isfinite(seconds)) return std::nullopt;
  return seconds;
}

// The engine settings of the connected provider, or nothing when no provider is connected or
// its key or record is missing. Blocking (password store).
struct Connected {
  // Only a starting value: connected_client fills all three members.
  CloudProvider provider = CloudProvider::anthropic;
  std::string model;
  ai::CloudClient client;
};
// Takes provider and model from one snapshot, so they belong together even if the settings change
// while the key is read. The model is the one set for summaries.
std::optional<Connected> connected_client(Intel& intel) {
  const IntelSettings s = intel.snapshot();
  // Must come before the next line, which dereferences both the provider and the password store.
  if (!s.cloud.provider || !s.cloud_connected || !intel.secrets()) return std::nullopt;
  auto key = load_provider_key(*intel.secrets(), *s.cloud.provider);
  if (!key) return std::nullopt;
  auto client = make_cloud_engine(intel, *s.cloud.provider, std::move(*key));
  if (!client) return std::nullopt;
  return Connected{*s.cloud.provider, s.cloud.model_for(AiFeature::summarize), std::move(*client)};
}

}  // namespace

bool key_has_white_space(std::string_view key) {
  // decode_utf8 moves pos past each character, so the loop has no step of its own. Whole
  // characters are tested, not bytes: a no-break space (C2 A0) is found too. An empty key gives
  // false and is handled by the caller.
  for (std::size_t pos = 0; pos < key.size();)
    if (core::is_white_space(core::decode_utf8(key, pos))) return true;
  return false;
}

bool is_accepted_daily_limit(std::uint32_t limit) {
  return limit == 50 || limit == 100 || limit == 200 || limit == 500 || limit == 1000;
}

// Works on the section in place and takes the time from its caller, so features switched on in one
// call share the same start.
void apply_cloud_access(ai::CloudAccess& access, const records::CloudAccessArgs& args, core::Instant now) {
  access.model = std::string(core::trim(args.model));
  access.modelOnItsOwn = std::string(core::trim(args.modelOnItsOwn));
  // Rebuilt from the arguments: a feature left out loses its permission, and one that isn't
  // interactive is dropped without an error.
  access.allowed.clear();
  for (AiFeature f : args.allowed)
    if (ai::is_interactive(f)) access.allowed.insert(f);
  // Only these four can run on their own; anything else in args.onItsOwn is ignored.
  for (AiFeature f : {AiFeature::summaries, AiFeature::detection, AiFeature::waitingOn, AiFeature::morningBrief}) {
    const bool listed = std::find(args.onItsOwn.begin(), args.onItsOwn.end(), f) != args.onItsOwn.end();
    if (!listed) {
      // Forgetting the time makes a later switch-on start afresh. On at 9:00 and sent again at
      // 10:00 keeps 9:00; off at 11:00 and on at 12:00 gives 12:00. The entry in agreed stays.
      access.onItsOwnSince.erase(f);
    } else if (!access.onItsOwnSince.contains(f)) {
      access.onItsOwnSince[f] = now;
      access.agreed.insert(f);
    }
  }
  access.excludedAccounts = std::set<std::string>(args.excludedAccounts.begin(), args.excludedAccounts.end());
  // Any other number, such as 150, leaves the former limit in place.
  if (is_accepted_daily_limit(args.dailyLimit)) access.dailyLimit = args.dailyLimit;
}

// The order matters: check the input, ask the provider, store the key, then change the settings. A
// failure in one of the first three steps returns with the settings as they were.
HandlerResult<records::IntelligenceStatusView> handle_cloud_connect(std::shared_ptr<ApiCore> core,
                                                                    records::CloudKeyArgs args) {
  auto got = co_await core->intel();
  if (!got) co_return std::unexpected(std::move(got.error()));
  const std::shared_ptr<Intel> intel = std::move(*got);
  const CloudProvider provider = args.provider;
  const bool is_custom = provider == CloudProvider::custom;

  std::string display_name;
  std::optional<ai::CustomProvider> custom;
  if (!is_custom) {
    display_name = ai::provider_company_name(provider);
  } else {
    // A custom provider sent without its record gets the same message as an address that isn't
    // https.
    if (!args.custom) co_return std::unexpected(ApiError::plain(custom_address_message(CustomAddressProblem::not_https)));
    auto address = normalize_custom_address(args.custom->address);
    if (!address) co_return std::unexpected(ApiError::plain(custom_address_message(address.error())));
    std::string name = ai::first_chars(core::trim(args.custom->name), max_custom_name_chars);
    if (name.empty()) {
      auto parsed = boost::urls::parse_uri(*address);
      name = parsed ? std::string(parsed->encoded_host()) : *address;
    }
    display_name = name;
    custom = ai::CustomProvider{std::move(name), std::move(*address)};
  }

  if (key_has_white_space(args.key))
    co_return std::unexpected(ApiError::plain(
        "That doesn't look like an API key: it has spaces or line breaks in it. Copy it again from " + display_name +
        "."));
  // A custom server may work without a key; the other providers need one.
  if (args.key.empty() && !is_custom) co_return std::unexpected(ApiError::plain("Paste your " + display_name + " API key"));
  const std::string model = is_custom ? std::string(core::trim(args.model.value_or(""))) : std::string();

  auto client = cloud_base_url(*intel, provider, custom, args.key);
  if (!client) co_return std::unexpected(ApiError::plain(custom_address_message(CustomAddressProblem::not_https)));
  // The messages name the custom provider while it is tried; the stored one is put back after.
  const auto stored_custom = ai::current_custom_provider();
  if (is_custom) ai::set_custom_provider(custom);
  auto listed = co_await ai::cloud_list_models(*client);
  std::vector<ai::CloudModel> models;
  // Failures are collected here instead of returned at once, so that the stored custom provider is
  // put back before the handler answers with one.
  std::optional<std::string> failure;
  if (listed) {
    // A custom server may have no model list. The typed model is then tried directly; without one,
    // failure stays empty and the check for an empty list below refuses the connection.
    models = std::move(*listed);
  } else if (is_custom && listed.error().kind == ai::AiError::Kind::provider &&
             listed.error().provider.kind == ai::ProviderErrorKind::no_such_model) {
    if (!model.empty()) {
      // The null third member, where cloud.test passes intel, keeps this trial out of the
      // provider's health.
      const ai::AiEngine engine{"", intel->prompt_context_now(), ai::CloudEngine{*client, model, nullptr, std::nullopt}};
      auto tested = co_await ai::test_engine(engine);
      if (!tested) failure = tested.error().user_message();
    }
  } else {
    failure = listed.error().user_message();
  }
  if (is_custom) ai::set_custom_provider(stored_custom);
  if (failure) co_return std::unexpected(ApiError::plain(*failure));
  if (is_custom && model.empty() && models.empty())
    co_return std::unexpected(ApiError::plain("This provider lists no models. Type the name of the one to use."));

  const std::string entry = provider_key_entry(provider);
  auto secrets = intel->secrets();
  std::optional<std::string> store_failure;
  // An empty key gets here only for a custom provider, and then removes the entry so that a key
  // from an earlier connection isn't used. The captured locals live in the coroutine's frame until
  // in_store is done.
  auto store_key = [&] {
    if (!args.key.empty()) {
      if (auto set = secrets->set(entry, args.key); !set) store_failure = set.error().message();
    } else {
      (void)secrets->remove(entry);
    }
  };
  co_await in_store(store_key);
  if (store_failure) co_return std::unexpected(ApiError::plain(*store_failure));

  const auto old_provider = intel->snapshot().cloud.provider;
  // Only after the new key is stored, and only for a different provider: the same one uses the
  // same entry, so this would delete the key just saved.
  if (old_provider && *old_provider != provider) {
    const std::string old_entry = provider_key_entry(*old_provider);
    auto forget_old = [&] { (void)secrets->remove(old_entry); };
    co_await in_store(forget_old);
  }

  intel->update([&](IntelSettings& s) {
    // Connecting the same provider again, say with a new key, keeps its permissions, limit and
    // excluded accounts. A different one, or a changed custom record, starts from defaults, so
    // nothing allowed to one provider carries over to another.
    const bool same = s.cloud.provider == provider && (!is_custom || s.cloud.custom == custom);
    ai::CloudAccess next = same ? s.cloud : ai::CloudAccess{};
    next.provider = provider;
    if (is_custom) next.custom = custom;
    else next.custom = s.cloud.custom;
    next.models = models;
    // The typed model wins, then the former one if still listed, then the first listed. With "b"
    // kept and none typed, the list a, b gives "b" and the list a, c gives "a".
    if (is_custom) {
      const std::string kept = next.model;
      const bool kept_listed =
          std::any_of(models.begin(), models.end(), [&](const ai::CloudModel& m) { return m.id == kept; });
      if (!model.empty())
        next.model = model;
      else if (!kept.empty() && kept_listed)
        next.model = kept;
      else if (!models.empty())
        next.model = models.front().id;
      else
        next.model.clear();
    }
    s.cloud = std::move(next);
    s.cloud_connected = true;
    // Can be false while cloud_connected is true: a custom provider without a key.
    s.key_present = !args.key.empty();
    clear_provider_health(s);
  });
  // The process-wide custom provider has its own lock, never taken under the settings lock.
  ai::set_custom_provider(intel->snapshot().cloud.custom);
  intel->save();
  intel->send_event(AppEvent(event::IntelligenceChanged{}));
  co_await probe_local_server(intel, false);
  co_return build_intelligence_view(*intel);
}

HandlerResult<records::ModelTestView> handle_cloud_test(std::shared_ptr<ApiCore> core) {
  auto got = co_await core->intel();
  if (!got) co_return std::unexpected(std::move(got.error()));
  const std::shared_ptr<Intel> intel = std::move(*got);
  // Answers without touching the password store when no provider is set; a missing key gives the
  // same message below.
  if (!intel->snapshot().cloud.provider) co_return std::unexpected(ApiError::plain(std::string(add_key_first)));
  auto connect = [&] { return connected_client(*intel); };
  auto connected = co_await in_store(connect);
  if (!connected) co_return std::unexpected(ApiError::plain(std::string(add_key_first)));
  // No feature: the test counts no use, but its outcome is recorded in the provider's health.
  const ai::AiEngine engine{"", intel->prompt_context_now(),
                            ai::CloudEngine{std::move(connected->client), connected->model, intel, std::nullopt}};
  auto tested = co_await ai::test_engine(engine);
  if (!tested) co_return std::unexpected(ApiError::plain(tested.error().user_message()));
  co_return records::ModelTestView{tested->model, finite_seconds(tested->seconds)};
}

HandlerResult<records::IntelligenceStatusView> handle_cloud_reload_models(std::shared_ptr<ApiCore> core) {
  auto got = co_await core->intel();
  if (!got) co_return std::unexpected(std::move(got.error()));
  const std::shared_ptr<Intel> intel = std::move(*got);
  if (!intel->snapshot().cloud.provider) co_return std::unexpected(ApiError::plain(std::string(add_key_first)));
  auto connect = [&] { return connected_client(*intel); };
  auto connected = co_await in_store(connect);
  if (!connected) co_return std::unexpected(ApiError::plain(std::string(add_key_first)));
  auto listed = co_await ai::cloud_list_models(connected->client);
  // Returns before the update, so a failed request leaves the stored list as it was.
  if (!listed) co_return std::unexpected(ApiError::plain(listed.error().user_message()));
  // Replaces only the list; the chosen model stays, even if it is no longer listed.
  intel->update([&](IntelSettings& s) { s.cloud.models = std::move(*listed); });
  intel->save();
  co_await probe_local_server(intel, false);
  co_return build_intelligence_view(*intel);
}

HandlerResult<records::IntelligenceStatusView> handle_cloud_set_access(std::shared_ptr<ApiCore> core,
                                                                       records::CloudAccessArgs args) {
  auto got = co_await core->intel();
  if (!got) co_return std::unexpected(std::move(got.error()));
  const std::shared_ptr<Intel> intel = std::move(*got);
  const core::Instant now = intel->now();
  intel->update([&](IntelSettings& s) { apply_cloud_access(s.cloud, args, now); });
  intel->save();
  // Lets the background runner act on the new permissions at once instead of at its next planned
  // time.
  intel->wake().notify_one();
  intel->send_event(AppEvent(event::IntelligenceChanged{}));
  co_await probe_local_server(intel, false);
  co_return build_intelligence_view(*intel);
}

HandlerResult<records::IntelligenceStatusView> handle_cloud_remove(std::shared_ptr<ApiCore> core) {
  auto got = co_await core->intel();
  if (!got) co_return std::unexpected(std::move(got.error()));
  const std::shared_ptr<Intel> intel = std::move(*got);
  std::optional<CloudProvider> old_provider;
  intel->update([&](IntelSettings& s) {
    // Must be read before the reset, which clears it; it names the password store entry to remove
    // below.
    old_provider = s.cloud.provider;
    s.cloud.reset();
    // Cleared before the key is removed, so connected_client already gives nothing while the
    // removal is still running.
    s.cloud_connected = false;
    s.key_present = false;
    clear_provider_health(s);
  });
  ai::set_custom_provider(std::nullopt);
  if (old_provider && intel->secrets()) {
    const std::string entry = provider_key_entry(*old_provider);
    auto secrets = intel->secrets();
    auto forget = [&] { (void)secrets->remove(entry); };
    co_await in_store(forget);
  }
  intel->save();
  intel->send_event(AppEvent(event::IntelligenceChanged{}));
  co_await probe_local_server(intel, false);
  co_return build_intelligence_view(*intel);
}

}  // namespace qm::api
