/*
 * Judges a batch of stored messages for phishing and detects items in them, then saves both kinds
 * of result. The run first loads what the whole batch shares: the domains written to and the
 * account addresses. A loop then examines the messages one by one and only collects results in
 * memory, so an error while reading returns before any write. The phishing verdict comes first
 * within a message because item detection takes it as input. The port class forwards each store
 * operation to a free function on the real store, and the last overload wraps a plain store in
 * that port.
 */
#include "api/detection/detection_pass.hpp"

#include <map>

#include "core/unicode.hpp"
#include "intel/detection/detect_items.hpp"
#include "store/accounts/account_store.hpp"
#include "store/records/quoting_text.hpp"

namespace qm::api {
namespace {

// The same address: equal length and equal after folding ASCII A-Z only.
bool same_address(std::string_view account_address, std::string_view from) {
  // The empty check matters because two empty strings would otherwise compare equal: an account
  // without an address would claim every message without a sender as its own.
  return !account_address.empty() && account_address.size() == from.size() &&
         core::iequals_ascii(account_address, from);
}

}  // namespace

store::StoreResult<std::set<std::string>> StoreDetectionPort::written_to_domains() {
  return store::written_to_domains(store_);
}
store::StoreResult<std::vector<store::Account>> StoreDetectionPort::accounts() { return store::accounts(store_); }
store::StoreResult<std::optional<std::string>> StoreDetectionPort::trusted_checked_by(std::string_view account_id) {
  return store::trusted_checked_by(store_, account_id);
}
store::StoreResult<void> StoreDetectionPort::set_phishing_verdict(
    std::span<const std::pair<std::string, store::PhishingVerdict>> verdicts) {
  return store::set_phishing_verdict(store_, verdicts);
}
store::StoreResult<void> StoreDetectionPort::save_detections(std::span<const store::MessageDetections> detections,
                                                             core::Instant now) {
  return store::save_detections(store_, detections, now);
}

store::StoreResult<std::set<std::string>> run_detection_pass(DetectionPassStore& store,
                                                             std::span<const DetectionMessage> messages,
                                                             core::Instant now, const date::time_zone* zone) {
  auto written_to = store.written_to_domains();
  if (!written_to) return std::unexpected(written_to.error());
  auto accounts = store.accounts();
  if (!accounts) return std::unexpected(accounts.error());
  std::map<std::string, std::string> account_addresses;
  for (const store::Account& account : *accounts) account_addresses[account.id] = core::to_lower(account.address);
  const intel::KnownDomains known(*written_to);

  // Answers are cached per account for this run, including the empty answer, so an account without
  // a trusted checker isn't asked about again. Three messages of A1 and one of A2 cost two reads,
  // not four.
  std::map<std::string, std::optional<std::string>> trusted_checkers;
  std::set<std::string> changed;
  std::vector<std::pair<std::string, store::PhishingVerdict>> verdicts;
  std::vector<store::MessageDetections> detections;
  detections.reserve(messages.size());

  for (const auto& [message, role] : messages) {
    auto checker = trusted_checkers.find(message.accountID);
    if (checker == trusted_checkers.end()) {
      auto trusted = store.trusted_checked_by(message.accountID);
      if (!trusted) return std::unexpected(trusted.error());
      checker = trusted_checkers.emplace(message.accountID, std::move(*trusted)).first;
    }
    // The phishing assessment and the detection input below both take this one filtered value, so
    // they judge the message on the same evidence.
    const auto authentication = store::keep_if_checked_by(message.authentication, message.checkedBy, checker->second);

    // The stored flag stands unless the assessment gives a verdict. Without one, nothing is queued
    // for the verdict write and detection sees the old flag.
    bool is_phishing = message.isPhishing;
    if (auto verdict = intel::assess_phishing(message, authentication, known)) {
      // Compared with the stored flag, so a verdict that only confirms it is still written but
      // doesn't report the account as changed.
      if (verdict->isPhishing != message.isPhishing) changed.insert(message.accountID);
      is_phishing = verdict->isPhishing;
      verdicts.emplace_back(message.id, store::PhishingVerdict{std::move(verdict->reasons),
                                                               std::move(verdict->impersonating), verdict->isPhishing});
    }

    const auto address = account_addresses.find(message.accountID);
    intel::detection::DetectionInput input;
    input.accountId = message.accountID;
    // The row id stands in when there is no Message-ID; the detection row below is saved under
    // this same key.
    input.messageId = message.messageID ? *message.messageID : message.id;
    input.threadId = message.threadID;
    input.subject = message.subject;
    input.sender = core::Contact{message.fromName, message.fromAddress};
    input.paragraphs = store::split_paragraphs(message.bodyText ? std::string_view(*message.bodyText) : "");
    input.bodyHtml = message.bodyHTML;
    input.calendarIcs = message.calendarICS;
    input.decision = intel::detection::MessageDecision{message.categoryID, message.isMeeting,   is_phishing,
                                                       message.isSpam,     message.isColdOutreach, message.hasDeadline};
    input.authentication = authentication;
    input.date = message.date;
    // An account missing from the store has no address to compare with, so its mail counts as
    // somebody else's.
    input.fromSelf = address != account_addresses.end() && same_address(address->second, message.fromAddress);
    input.isBulk = message.isBulk;
    input.folderRole = role;

    intel::detection::DetectionResult result = intel::detection::detect_items(input, zone);
    // This has to look at the items before the next statement moves them out. A message without
    // items still gets its entry, which records that it was examined.
    if (!result.items.empty()) changed.insert(message.accountID);
    detections.push_back(
        store::MessageDetections{message.accountID, input.messageId, std::move(result.items), result.needsModel});
  }

  if (auto written = store.set_phishing_verdict(verdicts); !written) return std::unexpected(written.error());
  if (auto saved = store.save_detections(detections, now); !saved) return std::unexpected(saved.error());
  return changed;
}

store::StoreResult<std::set<std::string>> run_detection_pass(store::Store& store,
                                                             std::span<const DetectionMessage> messages,
                                                             core::Instant now, const date::time_zone* zone) {
  StoreDetectionPort port(store);
  return run_detection_pass(port, messages, now, zone);
}

}  // namespace qm::api
