#include "records/settings_desktop.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace qm::api::records {

namespace json = core::json;

Parsed<Kept> read_desktop_kept(std::string_view text) {
  // Each of the three keys is read on its own. Settings that can't be read take their
  // defaults, but the update check stays off: on would be looser than what the user may
  // have chosen.
  Kept strict;
  strict.settings.checkForUpdates = false;
  auto tree = json::parse(text, settings_parse_limits);
  if (!tree) return {strict, Completeness::none};
  Kept out;
  bool failed[3] = {};
  const bool whole = read_fields_separately(out, *tree, json::ReadContext(text), failed);
  // A file that names no settings at all says nothing of the user's choice either: it is read
  // as settings that can't be read, not as the defaults of a first start.
  const bool no_settings = (tree->kind == json::Kind::object &&
                            std::find(tree->keys.begin(), tree->keys.end(), "settings") == tree->keys.end()) ||
                           (tree->kind == json::Kind::array && tree->items.empty());
  if (no_settings) failed[0] = true;
  if (whole && !no_settings) return {out, Completeness::whole};
  if (failed[0]) out.settings = strict.settings;
  return {out, failed[0] && failed[1] && failed[2] ? Completeness::none : Completeness::part};
}

std::string write_desktop_kept(const Kept& kept) { return write_settings_text(kept); }

Parsed<HygienePrefs> read_hygiene_prefs(std::string_view text) { return parse_all_or_nothing(text, HygienePrefs{}); }

std::string write_hygiene_prefs(std::int64_t waiting_on_days) {
  HygienePrefs prefs{waiting_on_days};
  return write_settings_text(prefs);
}

std::int64_t clamp_waiting_on_days(std::int64_t days) { return std::clamp<std::int64_t>(days, 1, 14); }

std::int64_t waiting_on_days_after(const HygienePrefs& prefs, std::int64_t current) {
  return prefs.waitingOnDays ? clamp_waiting_on_days(*prefs.waitingOnDays) : current;
}

Parsed<PrivacyTally> read_privacy_tally(std::string_view text) { return parse_all_or_nothing(text, PrivacyTally{}); }

std::string write_privacy_tally(const PrivacyTally& tally) { return write_ordered(tally); }

std::string tally_message_key(std::string_view message_key) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char byte : message_key) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  char text[24];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(hash));
  return text;
}

bool count_shown_message(PrivacyTally& tally, std::string_view message_key, const ShownMessage& shown,
                         CalendarDate today) {
  const std::string key = tally_message_key(message_key);
  const bool counted = tally.seen.contains(key);
  std::uint32_t failed_senders = 0;
  if (shown.trackers != 0 || shown.links != 0 || shown.picturesBlocked) {
    if (counted) return false;
    failed_senders = shown.senderFailed ? 1 : 0;
  } else {
    if (counted || !shown.senderFailed) return false;
    failed_senders = 1;
  }
  TallyCounts& day = tally.days[today];
  // A count that would pass 2^32 - 1 stays there: wrapping round would show a busy week as
  // an almost empty one.
  auto add = [](std::uint32_t& sum, std::uint32_t n) { sum = n > UINT32_MAX - sum ? UINT32_MAX : sum + n; };
  add(day.trackers, shown.trackers);
  add(day.links, shown.links);
  add(day.imageMessages, shown.picturesBlocked ? 1 : 0);
  add(day.failedSenders, failed_senders);
  tally.seen[key] = today;
  const CalendarDate cut_off = add_days(today, -6).value_or(today);
  std::erase_if(tally.days, [&](const auto& entry) { return entry.first < cut_off; });
  std::erase_if(tally.seen, [&](const auto& entry) { return entry.second < cut_off; });
  return true;
}

}  // namespace qm::api::records
