#pragma once
// The intelligence state: the AI settings and the provider's failure state under one lock
// (`IntelSettings`), "intelligence.json", the usage tally, the back-off after failures and the
// cloud gate. `Intel` is the usage observer of every cloud engine it builds.
//
// It also holds the handles the engine choice and the jobs share (the store, the password
// store, the model transport, the test-only settings), the count of running user jobs, the
// background model tasks a user job stops, the running drafts and the runner's wake-up.
//
// Locking: every operation takes the settings lock once, copies or changes what it needs and
// lets go before any file work or event. Saves hand the newest whole text to one writer
// (BatchedSave: a temporary file renamed over the old one, one write at a time), so the file
// always holds one complete version and a burst of counted uses costs one write.

#include <atomic>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <vector>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/app_event.hpp"
#include "records/app_views.hpp"
#include "records/batched_save.hpp"
#include "records/settings_intelligence.hpp"
#include "records/settings_io.hpp"
#include "core/settings_lock.hpp"
#include "core/test_mode.hpp"
#include "core/time.hpp"
#include "intel/ai/engine.hpp"
#include "intel/ai/http.hpp"
#include "intel/ai/settings.hpp"
#include "runtime/clock.hpp"
#include "runtime/notify.hpp"
#include "runtime/task.hpp"

namespace qm::store {
class Store;
}
namespace qm::sync {
class SecretStore;
}

namespace qm::api {

struct IntelSettings {
  std::optional<core::Instant> retry_time;
  intel::ai::AiPrefs local = intel::ai::default_intel_file().ai;
  intel::ai::CloudAccess cloud;
  std::optional<std::string> last_failure;
  std::optional<std::string> briefPosted;
  std::uint32_t brief_minute = 480;
  bool brief_enabled = false;
  intel::ai::CloudTally tally;
  std::uint32_t failure_count = 0;
  bool cloud_connected = false;
  bool key_present = false;
  bool key_rejected = false;
  std::string language = "en";
  intel::ai::DateStyle date_style = intel::ai::DateStyle::month_first_12h;
  // Test builds in test-only mode: the local server that stands in for every cloud provider.
  std::optional<std::string> dev_cloud_server;
  // The model server answered its last probe with at least one model; when that probe ran.
  bool server_answered = false;
  std::optional<runtime::Instant> last_probe;
  // The last morning brief saved since the start ("morning-brief.json" is read until then).
  std::optional<records::BriefSummary> brief;
};

// retry time, failure count, rejected key and last failure, cleared together.
void clear_provider_health(IntelSettings& settings);

// The settings of a file's content; cloud connected and key present from `key_found` (whether
// the password store holds a key for the chosen provider).
IntelSettings intel_settings_from(const intel::ai::IntelFileContent& content, bool key_found);
intel::ai::IntelFileContent intel_file_content(const IntelSettings& settings);

struct IntelOptions {
  // "intelligence.json"; none without a data folder (then nothing is read or written).
  std::optional<std::filesystem::path> file;
  // A copy of the event channel's sender; events are dropped when empty.
  std::function<void(AppEvent)> send_event;
  // The wall clock (the store's, so tests drive it) and the computer's zone.
  std::function<core::Instant()> wall_clock;
  std::function<const date::time_zone*()> zone;
  std::shared_ptr<intel::ai::HttpTransport> transport;
  // Saves that follow each other within this window are written once.
  std::chrono::milliseconds save_window{100};
  // The back end's test-only settings (cloud connections carry a copy for their server check).
  core::TestOnly test_only;
  // The folder of the mail database; none for an in-memory store.
  std::optional<std::filesystem::path> data_folder;
  std::shared_ptr<store::Store> store;
  std::shared_ptr<sync::SecretStore> secrets;
  // The monotonic clock of the probe's 60-second rule; the system's when empty.
  std::shared_ptr<runtime::Clock> clock;
};

// A custom provider's base address: trimmed, an https URL with a host, no user information,
// query or fragment, not on this computer; answered as the URL parser writes it (scheme and
// host in lower case) without trailing "/".
enum class CustomAddressProblem : std::uint8_t { not_https, on_this_computer };
std::expected<std::string, CustomAddressProblem> normalize_custom_address(std::string_view address);
// "Use the provider's HTTPS address, such as https://api.example.com/v1."
std::string custom_address_message(CustomAddressProblem problem);

// The password store entry of a provider's key: "ai-key." and the provider's key.
std::string provider_key_entry(intel::ai::CloudProvider provider);
// The provider's key; a custom provider without one (or when the store fails) gets "", any
// other provider nothing. Blocking: the password store may ask the system.
std::optional<std::string> load_provider_key(sync::SecretStore& secrets, intel::ai::CloudProvider provider);

// The date style of the first of LC_ALL, LC_TIME and LANG that holds a non-empty UTF-8 text;
// month first (0) when none does.
intel::ai::DateStyle date_style_from_env(const core::EnvLookup& env);

class Intel final : public intel::ai::AiUsageObserver {
 public:
  // Reads the file under its rules (a file that isn't read whole is kept beside and the
  // defaults written back at once), drops a custom provider whose address fails the checks of
  // cloud.connect (a hand-edited file must not send a key where cloud.connect never would),
  // sets the process-wide custom provider and works out the cloud connection with `has_key`
  // (asked once, for the chosen provider).
  static std::shared_ptr<Intel> open(IntelOptions options,
                                     const std::function<bool(intel::ai::CloudProvider)>& has_key);
  // With these settings, reading no file.
  static std::shared_ptr<Intel> with_settings(IntelOptions options, IntelSettings settings);
  ~Intel() override;

  std::string fmt() const override { return "Intel { .. }"; }
  void count_use(intel::ai::AiFeature feature, intel::ai::CloudProvider provider) override;
  void record_success() override;
  void record_failure(const intel::ai::AiError& error) override;

  // Writes "intelligence.json" from the current settings (nothing without a file).
  void save();
  // Waits until the newest saved text is on the disk.
  void flush();

  // The cloud gate: connected, allowed for the feature (and account and mail date, when given);
  // for features on their own also no rejected key, no back-off and today's uses below the limit.
  bool cloud_allowed(intel::ai::AiFeature feature, const std::optional<std::string>& account,
                     const std::optional<core::Instant>& mail_date);
  // The check of one email of a job that sends several accounts' mail: its account and its
  // date always count (a missing account or date would pass the exclusions and the since time).
  bool cloud_allows_mail(intel::ai::AiFeature feature, const std::string& account, core::Instant mail_date);

  // A copy of the settings, taken under the lock.
  IntelSettings snapshot() const;
  // Changes the settings under the lock (no file or network work inside `change`).
  void update(const std::function<void(IntelSettings&)>& change);

  // Copies taken under the lock.
  std::string language() const;
  intel::ai::AiPrefs local_prefs() const;
  // The prompt language and date style with the current time and the computer's zone.
  intel::ai::PromptContext prompt_context_now() const;
  // The engine setting is localServer and the server answered its last probe.
  bool local_engine_on() const;
  // The writer that would serve `feature` now (no account, no mail date): the connected
  // provider when the cloud gate lets it, else the model server when it is on, else none.
  std::optional<records::SummaryWriter> engine_choice(intel::ai::AiFeature feature);

  // User jobs: counts one and aborts the background model tasks; the end uncounts it, and the
  // last one to end wakes the runner. `UserJob` ends its job exactly once.
  void begin_user_job();
  void end_user_job();
  std::uint64_t user_jobs() const { return user_jobs_.load(); }
  // A background model task that the next user job stops.
  void add_background_task(runtime::TaskHandle task);
  // The background runner's wake-up (one stored permit).
  runtime::Notify& wake() { return wake_; }
  // One AI draft job. The state is the job's own token: the job removes the table's entry
  // only while that entry still holds its state (a later ai.draft with the same request id
  // may have replaced it). Its user job ends once, by the job's end or by a cancel, whichever
  // comes first.
  struct DraftJobState {
    std::atomic<bool> user_job_ended{false};
    bool job_ended = false;  // under RunningDrafts::mu
  };
  struct RunningDraft {
    std::shared_ptr<DraftJobState> state;
    runtime::TaskHandle task;
  };
  // The AI drafts being written: request id -> the job writing it.
  struct RunningDrafts {
    std::mutex mu;
    std::map<std::string, RunningDraft> tasks;
  } running_drafts;
  // Ends the draft job's user job unless it has been ended already.
  void end_draft_user_job(DraftJobState& state) {
    if (!state.user_job_ended.exchange(true)) end_user_job();
  }

  void send_event(AppEvent event) const;
  const std::optional<std::filesystem::path>& file_path() const { return options_.file; }
  const std::optional<std::filesystem::path>& data_folder() const { return options_.data_folder; }
  const std::shared_ptr<intel::ai::HttpTransport>& transport() const { return options_.transport; }
  const core::TestOnly& test_only() const { return options_.test_only; }
  const std::shared_ptr<store::Store>& store() const { return options_.store; }
  const std::shared_ptr<sync::SecretStore>& secrets() const { return options_.secrets; }
  core::Instant now() const;
  const date::time_zone* zone() const;
  runtime::Clock& clock() const;

 private:
  Intel(IntelOptions options, IntelSettings settings);

  IntelOptions options_;
  // The settings lock: debug builds check that no store, password store or network call is
  // made while a thread holds it.
  mutable core::SettingsMutex mu_;
  IntelSettings settings_;
  std::atomic<std::uint64_t> user_jobs_{0};
  std::mutex background_mu_;
  std::vector<runtime::TaskHandle> background_tasks_;
  runtime::Notify wake_;
  std::mutex save_mu_;
  std::unique_ptr<records::BatchedSave> saver_;
};

// One started user job, ended exactly once: by end() or when the guard goes.
class UserJob {
 public:
  explicit UserJob(std::shared_ptr<Intel> intel) : intel_(std::move(intel)) {
    if (intel_) intel_->begin_user_job();
  }
  UserJob(UserJob&& other) noexcept : intel_(std::move(other.intel_)) {}
  UserJob& operator=(UserJob&&) = delete;
  UserJob(const UserJob&) = delete;
  ~UserJob() { end(); }
  void end() {
    if (auto intel = std::move(intel_)) intel->end_user_job();
    intel_.reset();
  }

 private:
  std::shared_ptr<Intel> intel_;
};

}  // namespace qm::api
