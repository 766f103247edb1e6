#pragma once
// "desktop.json" (the desktop switches and two remembered facts), "hygiene.json" (the
// waiting-on days) and "privacy.json" (the privacy week tally): records, readers, writers.
//
// desktop.json is written pretty-printed in field order; it is read one key at a time, and
// switches that can't be read take their defaults except "checkForUpdates", which falls back
// to off: a damaged file must not start contacting the update feed the user turned off.
// hygiene.json is written as {"waitingOnDays": n} pretty-printed and read all or nothing.
// privacy.json is written compactly, both maps in ascending key order, and read all or
// nothing (a tally is counts, not a choice; the kept .bad file holds what was lost).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "records/account_args.hpp"
#include "records/settings_io.hpp"
#include "records/settings_types.hpp"

namespace qm::api::records {

// The content of "desktop.json".
struct Kept {
  DesktopSettings settings;
  std::optional<std::int64_t> lastUpdateCheckMs;  // none: no check has reached the feed
  bool toldStillRunning = false;
  friend bool operator==(const Kept&, const Kept&) = default;
};

// The content of "hygiene.json".
struct HygienePrefs {
  std::optional<std::int64_t> waitingOnDays;
  friend bool operator==(const HygienePrefs&, const HygienePrefs&) = default;
};

// One day of the privacy tally.
struct TallyCounts {
  std::uint32_t trackers = 0;
  std::uint32_t links = 0;
  std::uint32_t imageMessages = 0;
  std::uint32_t failedSenders = 0;
  friend bool operator==(const TallyCounts&, const TallyCounts&) = default;
};

// The content of "privacy.json".
struct PrivacyTally {
  std::map<CalendarDate, TallyCounts> days;
  std::map<std::string, CalendarDate> seen;  // message key -> the day it was counted
  friend bool operator==(const PrivacyTally&, const PrivacyTally&) = default;
};

Parsed<Kept> read_desktop_kept(std::string_view text);
std::string write_desktop_kept(const Kept& kept);

Parsed<HygienePrefs> read_hygiene_prefs(std::string_view text);
std::string write_hygiene_prefs(std::int64_t waiting_on_days);
// The waiting-on days held within 1 to 14 (below 2 gives 1, above 14 gives 14).
std::int64_t clamp_waiting_on_days(std::int64_t days);
// The days after reading the file: the file's value clamped, or `current` when the file
// gave none.
std::int64_t waiting_on_days_after(const HygienePrefs& prefs, std::int64_t current);

Parsed<PrivacyTally> read_privacy_tally(std::string_view text);
std::string write_privacy_tally(const PrivacyTally& tally);

// What the message view found in one message it showed.
struct ShownMessage {
  std::uint32_t trackers = 0;
  std::uint32_t links = 0;
  bool picturesBlocked = false;
  bool senderFailed = false;
};

// The key under which a message is remembered as counted: the 64-bit FNV-1a hash of the
// key text's bytes in lower-case hexadecimal without leading zeros.
std::string tally_message_key(std::string_view message_key);

// Counts a shown message once into today's entry (each count held at 2^32 - 1) and keeps
// only the last seven days (today and the six before it). Returns whether the tally changed
// (and so must be saved).
bool count_shown_message(PrivacyTally& tally, std::string_view message_key, const ShownMessage& shown,
                         CalendarDate today);

}  // namespace qm::api::records

namespace qm::core::json {

template <>
struct Record<api::records::Kept> {
  using R = api::records::Kept;
  static constexpr std::string_view name = "Kept";
  static constexpr auto fields =
      std::tuple{defaulted("settings", &R::settings), defaulted("lastUpdateCheckMs", &R::lastUpdateCheckMs),
                 defaulted("toldStillRunning", &R::toldStillRunning)};
};

template <>
struct Record<api::records::HygienePrefs> {
  using R = api::records::HygienePrefs;
  static constexpr std::string_view name = "HygienePrefs";
  static constexpr auto fields = std::tuple{defaulted("waitingOnDays", &R::waitingOnDays)};
};

template <>
struct Record<api::records::TallyCounts> {
  using R = api::records::TallyCounts;
  static constexpr std::string_view name = "TallyCounts";
  static constexpr auto fields = std::tuple{field("trackers", &R::trackers), field("links", &R::links),
                                            field("imageMessages", &R::imageMessages),
                                            field("failedSenders", &R::failedSenders)};
};

template <>
struct Record<api::records::PrivacyTally> {
  using R = api::records::PrivacyTally;
  static constexpr std::string_view name = "PrivacyTally";
  static constexpr auto fields = std::tuple{field("days", &R::days), field("seen", &R::seen)};
};

}  // namespace qm::core::json
