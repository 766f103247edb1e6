#pragma once
// The detection pass: for a batch of stored messages, the phishing verdict and the detected
// items of each, then all verdicts in one write and all detections in a second. Runs on its
// caller's thread (a blocking one: it reads and writes the store synchronously).

#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/time.hpp"
#include "intel/phishing.hpp"
#include "store/db/store.hpp"
#include "store/insights/detections.hpp"
#include "store/insights/phishing.hpp"
#include "store/records/account.hpp"
#include "store/records/folder.hpp"
#include "store/records/message.hpp"

namespace date {
class time_zone;
}

namespace qm::api {

// A stored message with the role of its folder (none when the folder has no role).
using DetectionMessage = store::DetectionMessage;

// The store operations the pass uses, in the order it uses them. `StoreDetectionPort` runs
// them on a `Store`; tests wrap it to count calls or make one fail.
class DetectionPassStore {
 public:
  virtual ~DetectionPassStore() = default;
  virtual store::StoreResult<std::set<std::string>> written_to_domains() = 0;
  virtual store::StoreResult<std::vector<store::Account>> accounts() = 0;
  virtual store::StoreResult<std::optional<std::string>> trusted_checked_by(std::string_view account_id) = 0;
  virtual store::StoreResult<void> set_phishing_verdict(
      std::span<const std::pair<std::string, store::PhishingVerdict>> verdicts) = 0;
  virtual store::StoreResult<void> save_detections(std::span<const store::MessageDetections> detections,
                                                   core::Instant now) = 0;
};

class StoreDetectionPort : public DetectionPassStore {
 public:
  explicit StoreDetectionPort(store::Store& store) : store_(store) {}
  store::StoreResult<std::set<std::string>> written_to_domains() override;
  store::StoreResult<std::vector<store::Account>> accounts() override;
  store::StoreResult<std::optional<std::string>> trusted_checked_by(std::string_view account_id) override;
  store::StoreResult<void> set_phishing_verdict(
      std::span<const std::pair<std::string, store::PhishingVerdict>> verdicts) override;
  store::StoreResult<void> save_detections(std::span<const store::MessageDetections> detections,
                                           core::Instant now) override;

 private:
  store::Store& store_;
};

// Examines `messages` in order and stores what it found: the verdicts (one transaction),
// then one detection row per message (a second). Answers the accounts whose mail changed (a
// phishing flag that flipped, or items found), or the first store error: an error before
// the verdict write leaves the store untouched; a failed detection write leaves the verdicts
// stored and the messages without detection rows, so a later scan examines them again.
store::StoreResult<std::set<std::string>> run_detection_pass(DetectionPassStore& store,
                                                             std::span<const DetectionMessage> messages,
                                                             core::Instant now, const date::time_zone* zone);
store::StoreResult<std::set<std::string>> run_detection_pass(store::Store& store,
                                                             std::span<const DetectionMessage> messages,
                                                             core::Instant now, const date::time_zone* zone);

}  // namespace qm::api
