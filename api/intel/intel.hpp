#pragma once
// The intelligence state: the AI settings and the provider's failure state under one lock
// (`IntelSettings`), "intelligence.json", the usage tally, the back-off after failures and the
// cloud gate. `Intel` is the usage observer of every cloud engine it builds.
//
// Locking: every operation takes the settings lock once, copies or changes what it needs and
// lets go before any file work or event. Saves hand the newest whole text to one writer
// (BatchedSave: a temporary file renamed over the old one, one write at a time), so the file
// always holds one complete version and a burst of counted uses costs one write.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/app_event.hpp"
#include "api/records/batched_save.hpp"
#include "api/records/settings_io.hpp"
#include "core/time.hpp"
#include "intel/ai/engine.hpp"
#include "intel/ai/http.hpp"
#include "intel/ai/settings.hpp"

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
};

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
};

class Intel final : public intel::ai::AiUsageObserver {
 public:
  // Reads the file under its rules (a file that isn't read whole is kept beside and the
  // defaults written back at once), sets the process-wide custom provider and works out the
  // cloud connection with `has_key` (asked once, for the chosen provider).
  static std::shared_ptr<Intel> open(IntelOptions options,
                                     const std::function<bool(intel::ai::CloudProvider)>& has_key);
  // With these settings, reading no file.
  static std::shared_ptr<Intel> with_settings(IntelOptions options, IntelSettings settings);
  ~Intel() override;

  std::string fmt() const override { return "Intel"; }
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

  const std::optional<std::filesystem::path>& file_path() const { return options_.file; }
  const std::shared_ptr<intel::ai::HttpTransport>& transport() const { return options_.transport; }
  core::Instant now() const;
  const date::time_zone* zone() const;

 private:
  Intel(IntelOptions options, IntelSettings settings);

  IntelOptions options_;
  mutable std::mutex mu_;
  IntelSettings settings_;
  std::mutex save_mu_;
  std::unique_ptr<records::BatchedSave> saver_;
};

}  // namespace qm::api
