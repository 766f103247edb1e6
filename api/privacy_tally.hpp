#pragma once
// The privacy week: what the message view blocked, counted once per message and kept for the
// last seven days in "privacy.json".

#include <cstdint>
#include <string>
#include <string_view>

#include "api/api_core.hpp"
#include "api/settings_files.hpp"

namespace qm::api {

// What one shown message contributes.
struct MessagePrivacyCounts {
  std::uint32_t trackers = 0;
  std::uint32_t links = 0;
  bool pictures_blocked = false;
  bool sender_failed = false;
};

// The key a message is remembered under: the 64-bit FNV-1a hash of the text's bytes, in
// lower-case hexadecimal without leading zeros.
std::string privacy_message_key(std::string_view text);

// PrivacyTally::count_message: under the tally's lock, counts the message once while its key
// stays in `seen` (and only when something was blocked or the sender failed), keeps the last
// seven days, and writes the whole tally to the slot's file when it has one (a failed write is
// dropped; memory keeps the change). The file is replaced whole, never left half written.
void count_message(SettingsSlot<PrivacyTally>& tally, std::string_view message_key, const MessagePrivacyCounts& counts,
                   CalendarDate today);

// The tally's text written to `path` through a temporary file in the same folder renamed over
// it. False when any step failed (the old file then stays as it was).
bool replace_file(const std::filesystem::path& path, std::string_view text);

}  // namespace qm::api
