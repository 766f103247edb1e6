/*
 * Keeps the AI settings in memory, decides whether a request may go to a cloud provider and writes
 * the lasting part to disk. After open() has built the settings from the file, cloud_allowed and
 * engine_choice answer from them, while count_use, record_success and record_failure change the
 * tally and back-off that the next gate check reads. The settings sit behind mu_; save() takes
 * save_mu_ and then mu_, so it must not be called with mu_ held. User jobs are counted apart from
 * the settings: starting one cancels background tasks, and ending the last one wakes the runner.
 */
#include "api/intel/intel.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "http/address.hpp"
#include "core/test_mode.hpp"
#include "core/unicode.hpp"
#include "intel/ai/cloud.hpp"
#include "intel/ai/local.hpp"
#include "sync/secret_store.hpp"

namespace qm::api {

namespace ai = intel::ai;

// Takes no lock itself, so a caller passing shared settings must hold theirs. With the count back
// at 0, the next failure starts the back-off from its first step.
void clear_provider_health(IntelSettings& s) {
  s.retry_time.reset();
  s.failure_count = 0;
  s.key_rejected = false;
  s.last_failure.reset();
}

std::expected<std::string, CustomAddressProblem> normalize_custom_address(std::string_view address) {
  const std::string_view trimmed = core::trim(address);
  // Judged on the host the connection will be made to.
  const auto reading = http::read_address(trimmed);
  if (!reading || reading->scheme != "https" || reading->has_userinfo || reading->has_query || reading->has_fragment)
    return std::unexpected(CustomAddressProblem::not_https);
  if (ai::is_local_server_host(reading->host) || core::is_loopback_host(reading->host))
    return std::unexpected(CustomAddressProblem::on_this_computer);
  // The second parser has its own rules, so an address that passed the first reading can still be
  // refused here.
  auto parsed = boost::urls::parse_uri(trimmed);
  if (!parsed) return std::unexpected(CustomAddressProblem::not_https);
  boost::urls::url url(*parsed);
  url.normalize();
  // All trailing slashes are dropped, so an address typed with or without them gives the same
  // text.
  std::string written(url.buffer());
  while (!written.empty() && written.back() == '/') written.pop_back();
  return written;
}

std::string custom_address_message(CustomAddressProblem problem) {
  if (problem == CustomAddressProblem::on_this_computer)
    return "That's a server on this computer. Use a model server in Settings › Intelligence for it, where nothing "
           "leaves this computer.";
  return std::string(ai::unusable_provider_address_text);
}

std::string provider_key_entry(ai::CloudProvider provider) {
  return "ai-key." + std::string(ai::provider_key(provider));
}

std::optional<std::string> load_provider_key(sync::SecretStore& secrets, ai::CloudProvider provider) {
  auto stored = secrets.get(provider_key_entry(provider));
  // The outer test is for a store that failed, the inner one for a missing entry. Both fall
  // through to the same answer, so the caller can't tell them apart.
  if (stored && *stored) return **stored;
  if (provider == ai::CloudProvider::custom) return std::string();
  return std::nullopt;
}

ai::DateStyle date_style_from_env(const core::EnvLookup& env) {
  for (const char* name : {"LC_ALL", "LC_TIME", "LANG"}) {
    const auto value = env ? env(name) : std::nullopt;
    // An unset, empty or non-UTF-8 value passes the turn to the next name: with LC_ALL empty and
    // LC_TIME set to "de_DE.UTF-8", LC_TIME decides and LANG isn't read.
    if (value && !value->empty() && core::is_valid_utf8(*value)) return ai::locale_date_style(*value);
  }
  return ai::DateStyle::month_first_12h;
}

IntelSettings intel_settings_from(const ai::IntelFileContent& c, bool key_found) {
  // What the file doesn't hold keeps its default, so back-off, rejected key and the model server's
  // last answer start afresh with each start of the program.
  IntelSettings s;
  s.local = c.ai;
  s.cloud = c.cloud;
  s.tally = c.tally;
  s.brief_enabled = c.brief.enabled;
  s.brief_minute = c.brief.minute;
  s.briefPosted = c.briefPosted;
  s.key_present = c.cloud.provider && key_found;
  // The custom provider is connected with its record (a key is optional); without the record
  // nothing can be sent, whatever key is stored.
  if (c.cloud.provider == ai::CloudProvider::custom)
    s.cloud_connected = c.cloud.custom.has_value();
  else
    s.cloud_connected = c.cloud.provider && key_found;
  return s;
}

// The reverse of intel_settings_from. A new lasting setting has to be added to both, or it is lost
// on the next save or start.
ai::IntelFileContent intel_file_content(const IntelSettings& s) {
  return ai::IntelFileContent{s.local, s.cloud, s.tally, api::records::BriefPrefs{s.brief_enabled, s.brief_minute},
                              s.briefPosted};
}

// Empty callbacks and pointers get working defaults here, because later code calls them unchecked;
// send_event alone may stay empty and is tested before use.
Intel::Intel(IntelOptions options, IntelSettings settings) : options_(std::move(options)), settings_(std::move(settings)) {
  if (!options_.wall_clock) options_.wall_clock = [] { return core::now(); };
  if (!options_.zone) options_.zone = [] { return core::local_zone(); };
  if (!options_.transport) options_.transport = ai::shared_http_transport();
  // The deleter does nothing, because the system clock isn't owned by this pointer.
  if (!options_.clock) options_.clock = std::shared_ptr<runtime::Clock>(&runtime::system_clock(), [](runtime::Clock*) {});
  // Without a file there is no saver, which is what makes save() and flush() do nothing.
  if (options_.file) saver_ = std::make_unique<records::BatchedSave>(*options_.file, options_.save_window);
}

Intel::~Intel() = default;

std::shared_ptr<Intel> Intel::with_settings(IntelOptions options, IntelSettings settings) {
  // make_shared can't reach the private constructor, hence the plain new.
  return std::shared_ptr<Intel>(new Intel(std::move(options), std::move(settings)));
}

// The file is loaded before `options` is moved into the new object, since the path is read from
// it.
std::shared_ptr<Intel> Intel::open(IntelOptions options, const std::function<bool(ai::CloudProvider)>& has_key) {
  auto loaded = records::load_settings_file<ai::IntelFileContent>(
      options.file, ai::default_intel_file(), [](std::string_view text) {
        auto content = ai::read_intel_file(text);
        if (!content) return records::Parsed<ai::IntelFileContent>{ai::default_intel_file(), records::Completeness::none};
        return records::Parsed<ai::IntelFileContent>{std::move(*content), records::Completeness::whole};
      });
  // Without its record a chosen custom provider counts as not connected, even if a key is stored.
  // The address is just checked here; its text isn't rewritten.
  if (auto& custom = loaded.record.cloud.custom; custom && !normalize_custom_address(custom->baseURL)) custom.reset();
  ai::set_custom_provider(loaded.record.cloud.custom);
  const bool key_found = loaded.record.cloud.provider && has_key && has_key(*loaded.record.cloud.provider);
  auto intel = with_settings(std::move(options), intel_settings_from(loaded.record, key_found));
  // The bad file lies beside now; the defaults that replaced it are written back at once, so
  // the next start reads the same choice.
  if (loaded.kept_as) intel->save();
  return intel;
}

core::Instant Intel::now() const { return options_.wall_clock(); }

runtime::Clock& Intel::clock() const { return *options_.clock; }

void Intel::send_event(AppEvent event) const {
  if (options_.send_event) options_.send_event(std::move(event));
}

std::string Intel::language() const {
  std::lock_guard lock(mu_);
  return settings_.language;
}

ai::AiPrefs Intel::local_prefs() const {
  std::lock_guard lock(mu_);
  return settings_.local;
}

// The clock and zone callbacks run after the lock is released, so mu_ isn't held while they do
// their work.
ai::PromptContext Intel::prompt_context_now() const {
  ai::PromptContext context;
  {
    std::lock_guard lock(mu_);
    context.language = settings_.language;
    context.date_style = settings_.date_style;
  }
  context.now = now();
  context.zone = zone();
  return context;
}

bool Intel::local_engine_on() const {
  std::lock_guard lock(mu_);
  return settings_.local.engine == ai::EngineChoice::localServer && settings_.server_answered;
}

// cloud_allowed releases the lock before the provider is read, so the choice may be gone by then;
// the model server is tried in that case.
std::optional<records::SummaryWriter> Intel::engine_choice(ai::AiFeature feature) {
  if (cloud_allowed(feature, std::nullopt, std::nullopt)) {
    std::optional<ai::CloudProvider> provider;
    {
      std::lock_guard lock(mu_);
      provider = settings_.cloud.provider;
    }
    // The cloud writers follow the providers' order, one place after the model server.
    if (provider) return static_cast<records::SummaryWriter>(static_cast<int>(*provider) + 1);
  }
  if (local_engine_on()) return records::SummaryWriter::modelServer;
  return std::nullopt;
}

void Intel::begin_user_job() {
  // Counted before the tasks are cancelled, so user_jobs() already shows this job when they stop.
  user_jobs_.fetch_add(1);
  std::vector<runtime::TaskHandle> tasks;
  {
    std::lock_guard lock(background_mu_);
    // The list is emptied under the lock but cancelled outside it, so cancelling can't hold up or
    // deadlock with add_background_task.
    tasks.swap(background_tasks_);
  }
  for (const auto& task : tasks) task.cancel();
}

void Intel::end_user_job() {
  // fetch_sub returns the count before the subtraction: of two jobs, the first to end sees 2 and
  // stays quiet, the second sees 1 and wakes the runner. An end without a begin would wrap the
  // unsigned count.
  if (user_jobs_.fetch_sub(1) == 1) wake_.notify_one();
}

void Intel::add_background_task(runtime::TaskHandle task) {
  std::lock_guard lock(background_mu_);
  // Finished tasks need no stopping; dropping them keeps the list short between user jobs.
  std::erase_if(background_tasks_, [](const runtime::TaskHandle& t) { return t.finished(); });
  background_tasks_.push_back(std::move(task));
}

const date::time_zone* Intel::zone() const {
  const date::time_zone* z = options_.zone();
  return z ? z : core::utc_zone();
}

IntelSettings Intel::snapshot() const {
  std::lock_guard lock(mu_);
  return settings_;
}

// `change` runs with mu_ held, so it must not call methods that lock it, such as language() or
// save(). Nothing is written to disk here; a lasting change needs a save() afterwards.
void Intel::update(const std::function<void(IntelSettings&)>& change) {
  std::lock_guard lock(mu_);
  change(settings_);
}

void Intel::save() {
  if (!saver_) return;
  // Copy and hand-over in one order, so a slower save can never replace a newer text.
  std::lock_guard order(save_mu_);
  // Without the outer lock, a thread holding a copy with 1 use could hand it over after another's
  // copy with 2, and the file would end up with 1.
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
  // Called after the block above has released mu_, because save() locks it again.
  save();
}

// Nothing is saved, since the failure state isn't part of the file.
void Intel::record_success() {
  std::lock_guard lock(mu_);
  clear_provider_health(settings_);
}

void Intel::record_failure(const ai::AiError& error) {
  // Errors of other kinds say nothing about the provider's health, so they leave the back-off
  // alone.
  if (error.kind != ai::AiError::Kind::provider) return;
  // The sentence reads the custom provider's own lock, which is never taken under this one.
  std::string text = ai::provider_error_message(error.provider);
  const core::Instant at = now();
  {
    std::lock_guard lock(mu_);
    settings_.last_failure = std::move(text);
    // Stops at the largest value instead of wrapping to 0, which would restart the back-off.
    if (settings_.failure_count < UINT32_MAX) ++settings_.failure_count;
    // No number of seconds means waiting won't help: the key is marked rejected, and background
    // use stays closed until the failure state is cleared. Otherwise a 60-second back-off from
    // 12:00:00 closes the gate through 12:00:59 and opens it at 12:01:00.
    const auto seconds = ai::backoff_seconds(error.provider, settings_.failure_count);
    if (!seconds)
      settings_.key_rejected = true;
    else
      settings_.retry_time = ai::add_backoff(at, *seconds);
  }
  // Sent after the lock is released, so a receiver can read the settings straight away.
  if (options_.send_event) options_.send_event(AppEvent(event::IntelligenceChanged{}));
}

// Asking the gate counts nothing; the tally moves in count_use.
bool Intel::cloud_allowed(ai::AiFeature feature, const std::optional<std::string>& account,
                          const std::optional<core::Instant>& mail_date) {
  const core::Instant at = now();
  const date::time_zone* z = zone();
  std::lock_guard lock(mu_);
  if (!settings_.cloud_connected) return false;
  if (!settings_.cloud.allows(feature, account, mail_date)) return false;
  // Requests the user makes skip the checks below: they go out despite a rejected key, a back-off
  // or a used-up day, and a success then clears the failure state.
  if (ai::is_interactive(feature)) return true;
  if (settings_.key_rejected) return false;
  if (settings_.retry_time && at < *settings_.retry_time) return false;
  // With a limit of 20, the gate is open at 19 background uses and closed at 20; a limit of 0
  // keeps it closed.
  return ai::background_uses_today(settings_.tally, at, z) < settings_.cloud.dailyLimit;
}

bool Intel::cloud_allows_mail(ai::AiFeature feature, const std::string& account, core::Instant mail_date) {
  return cloud_allowed(feature, account, mail_date);
}

}  // namespace qm::api
