#pragma once
// The privacy week: what the message view blocked, counted once per message and kept for the
// last seven days in "privacy.json" (the counting rule is records::count_shown_message).

#include <string_view>

#include "api/api_core.hpp"
#include "records/settings_desktop.hpp"

namespace qm::api {

// What one shown message contributes: trackers removed, links cleaned, pictures blocked, the
// sender failing the authentication checks.
using MessagePrivacyCounts = records::ShownMessage;

// PrivacyTally::count_message: under the tally's lock, counts the message once (see
// records::count_shown_message) and, when that changed the tally and the slot has a file,
// replaces "privacy.json" whole with the compact tally. A failed write is dropped; memory
// keeps the change.
void count_message(SettingsSlot<records::PrivacyTally>& tally, std::string_view message_key,
                   const MessagePrivacyCounts& counts, CalendarDate today);

}  // namespace qm::api
