#include "api/intel/intel.hpp"

namespace qm::api {

namespace ai = intel::ai;

IntelSettings intel_settings_from(const ai::IntelFileContent& c, bool key_found) {
  IntelSettings s;
  s.local = c.ai;
  s.cloud = c.cloud;
  s.tally = c.tally;
  s.brief_enabled = c.brief.enabled;
  s.brief_minute = c.brief.minute;
  s.briefPosted = c.briefPosted;
  s.key_present = c.cloud.provider && key_found;
  s.cloud_connected =
      c.cloud.provider && (key_found || (*c.cloud.provider == ai::CloudProvider::custom && c.cloud.custom));
  return s;
}

ai::IntelFileContent intel_file_content(const IntelSettings& s) {
  return ai::IntelFileContent{s.local, s.cloud, s.tally, api::records::BriefPrefs{s.brief_enabled, s.brief_minute},
                              s.briefPosted};
}

Intel::Intel(IntelOptions options, IntelSettings settings) : options_(std::move(options)), settings_(std::move(settings)) {
  if (!options_.wall_clock) options_.wall_clock = [] { return core::now(); };
  if (!options_.zone) options_.zone = [] { return core::local_zone(); };
  if (!options_.transport) options_.transport = ai::shared_http_transport();
  if (options_.file) saver_ = std::make_unique<records::BatchedSave>(*options_.file, options_.save_window);
}

Intel::~Intel() = default;

std::shared_ptr<Intel> Intel::with_settings(IntelOptions options, IntelSettings settings) {
  return std::shared_ptr<Intel>(new Intel(std::move(options), std::move(settings)));
}

std::shared_ptr<Intel> Intel::open(IntelOptions options, const std::function<bool(ai::CloudProvider)>& has_key) {
  const auto loaded = records::load_settings_file<ai::IntelFileContent>(
      options.file, ai::default_intel_file(), [](std::string_view text) {
        auto content = ai::read_intel_file(text);
        if (!content) return records::Parsed<ai::IntelFileContent>{ai::default_intel_file(), records::Completeness::none};
        return records::Parsed<ai::IntelFileContent>{std::move(*content), records::Completeness::whole};
      });
  ai::set_custom_provider(loaded.record.cloud.custom);
  const bool key_found = loaded.record.cloud.provider && has_key && has_key(*loaded.record.cloud.provider);
  auto intel = with_settings(std::move(options), intel_settings_from(loaded.record, key_found));
  // The bad file lies beside now; the defaults that replaced it are written back at once, so
  // the next start reads the same choice.
  if (loaded.kept_as) intel->save();
  return intel;
}

core::Instant Intel::now() const { return options_.wall_clock(); }

const date::time_zone* Intel::zone() const {
  const date::time_zone* z = options_.zone();
  return z ? z : core::utc_zone();
}

IntelSettings Intel::snapshot() const {
  std::lock_guard lock(mu_);
  return settings_;
}

void Intel::update(const std::function<void(IntelSettings&)>& change) {
  std::lock_guard lock(mu_);
  change(settings_);
}

void Intel::save() {
  if (!saver_) return;
  // Copy and hand-over in one order, so a slower save can never replace a newer text.
  std::lock_guard order(save_mu_);
  ai::IntelFileContent content;
  {
    std::lock_guard lock(mu_);
    content = intel_file_content(settings_);
  }
  saver_->save(ai::write_intel_file(content));
}

void Intel::flush() {
  if (saver_) saver_->flush();
}

void Intel::count_use(ai::AiFeature feature, ai::CloudProvider provider) {
  const core::Instant at = now();
  const date::time_zone* z = zone();
  {
    std::lock_guard lock(mu_);
    ai::count_tally_use(settings_.tally, provider, feature, at, z);
  }
  save();
}

void Intel::record_success() {
  std::lock_guard lock(mu_);
  settings_.retry_time.reset();
  settings_.failure_count = 0;
  settings_.key_rejected = false;
  settings_.last_failure.reset();
}

void Intel::record_failure(const ai::AiError& error) {
  if (error.kind != ai::AiError::Kind::provider) return;
  // The sentence reads the custom provider's own lock, which is never taken under this one.
  std::string text = ai::provider_error_message(error.provider);
  const core::Instant at = now();
  {
    std::lock_guard lock(mu_);
    settings_.last_failure = std::move(text);
    if (settings_.failure_count < UINT32_MAX) ++settings_.failure_count;
    const auto seconds = ai::backoff_seconds(error.provider, settings_.failure_count);
    if (!seconds)
      settings_.key_rejected = true;
    else
      settings_.retry_time = ai::add_backoff(at, *seconds);
  }
  if (options_.send_event) options_.send_event(AppEvent(event::IntelligenceChanged{}));
}

bool Intel::cloud_allowed(ai::AiFeature feature, const std::optional<std::string>& account,
                          const std::optional<core::Instant>& mail_date) {
  const core::Instant at = now();
  const date::time_zone* z = zone();
  std::lock_guard lock(mu_);
  if (!settings_.cloud_connected) return false;
  if (!settings_.cloud.allows(feature, account, mail_date)) return false;
  if (ai::is_interactive(feature)) return true;
  if (settings_.key_rejected) return false;
  if (settings_.retry_time && at < *settings_.retry_time) return false;
  return ai::background_uses_today(settings_.tally, at, z) < settings_.cloud.dailyLimit;
}

bool Intel::cloud_allows_mail(ai::AiFeature feature, const std::string& account, core::Instant mail_date) {
  return cloud_allowed(feature, account, mail_date);
}

}  // namespace qm::api
