#pragma once
// The sync engine's tunable numbers, with the values the product runs with. Tests shorten or
// lengthen single fields; the engine copies the record into every worker it starts.

#include <chrono>
#include <cstdint>
#include <vector>

namespace qm::sync {

using Millis = std::chrono::milliseconds;

struct SyncSettings {
  // Headers fetched the first time a folder is synced, by its role.
  std::uint32_t first_fill_inbox = 500;
  std::uint32_t first_fill_sent = 200;
  std::uint32_t first_fill_drafts = 50;
  std::uint32_t first_fill_other = 100;
  // A full flag check of a folder counts as recent this long; between full checks only the
  // newest `flag_window` stored UIDs are compared with the server.
  Millis flag_refresh_interval{3'600'000};
  std::uint32_t flag_window = 1000;
  // A queued move is carried out once it is this old (purge and restore at once); a move
  // carried out keeps its local trace this long.
  Millis action_grace{10'000};
  Millis moved_retention{3'600'000};
  // The worker loop.
  Millis idle_interval{600'000};
  Millis first_retry_delay{2'000};
  std::vector<Millis> retry_delays{Millis{15'000}, Millis{60'000}, Millis{300'000}};
  Millis settle_delay{2'000};
  Millis full_settle_delay{500};
  Millis echo_window{5'000};
  Millis reconnect_base{30'000};
  std::uint32_t bodies_per_pass = 60;
  std::uint32_t older_mail_batch = 500;
  std::uint32_t older_mail_cap = 10'000;
  // A background pass shows as syncing only once it has run this long.
  Millis syncing_display_delay{2'000};
};

}  // namespace qm::sync
