#pragma once
// Placement of the main window at start: a window whose title bar can still be grabbed on
// some monitor stays; otherwise it is centred on the primary monitor and its content shrunk
// by as much as the window exceeds that monitor. All values in physical pixels.

#include <cstdint>
#include <optional>
#include <vector>

#include <gtk/gtk.h>

namespace qm::app {

struct Rect {
  std::int32_t x = 0, y = 0;
  std::uint32_t w = 0, h = 0;
};

struct WindowGeometry {
  std::int32_t x = 0, y = 0;    // outer position
  std::uint32_t w = 0, h = 0;   // outer size, frame included
  std::uint32_t iw = 0, ih = 0; // inner size
};

// What to change; nothing when the window stays.
struct PlacementChange {
  std::optional<std::pair<std::uint32_t, std::uint32_t>> inner_size;
  std::int32_t x = 0, y = 0;
  friend bool operator==(const PlacementChange&, const PlacementChange&) = default;
};

// True when `monitor` shows the title bar of `window` (sums capped at 2^31 - 1).
bool shows_title_bar(const WindowGeometry& window, const Rect& monitor);

// The change for `window` given the monitors in the system's order and the primary one's
// index (the first monitor when none); nothing when some monitor shows the title bar or
// there is no monitor.
std::optional<PlacementChange> plan_placement(const WindowGeometry& window, const std::vector<Rect>& monitors,
                                              std::optional<std::size_t> primary);

// Applies the plan to the GTK window (maximised and full-screen windows are left alone);
// every failure is ignored.
void place_main_window(GtkWindow* window);

}  // namespace qm::app
