#include "api/privacy_tally.hpp"

namespace qm::api {

void count_message(SettingsSlot<records::PrivacyTally>& slot, std::string_view message_key,
                   const MessagePrivacyCounts& counts, CalendarDate today) {
  // The lock is held through the write, so concurrent views are counted one after the other
  // and the file always holds a whole tally.
  std::lock_guard lock(slot.mu);
  if (!records::count_shown_message(slot.record, message_key, counts, today)) return;
  if (slot.path) (void)records::replace_file(*slot.path, records::write_privacy_tally(slot.record));
}

}  // namespace qm::api
