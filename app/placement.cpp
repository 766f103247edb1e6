/*
 * Decides whether a window's title bar can be reached on some monitor and, if not, works out a new
 * position and content size. The decision is plain arithmetic on rectangles, kept apart from GTK
 * so that it can run without a display. place_main_window reads the window and the monitors from
 * GDK, scales them, asks for a plan and applies it, dividing by the same scale. Coordinates are
 * widened to 64 bits before the visibility sums, so extreme values can't wrap there.
 */
#include "app/placement.hpp"

#include <algorithm>

namespace qm::app {

namespace {

constexpr std::int64_t cap = 2'147'483'647;
constexpr std::int64_t top_slack = 16;
constexpr std::int64_t title_bar = 40;
constexpr std::int64_t most_overlap = 120;

// Bounds a sum from above only; negative coordinates pass through unchanged.
std::int64_t capped(std::int64_t v) { return std::min(v, cap); }
std::int64_t size(std::uint32_t v) { return std::min<std::int64_t>(v, cap); }

}  // namespace

bool shows_title_bar(const WindowGeometry& w, const Rect& m) {
  // The top may lie up to 16 px above the monitor, but the 40 px below it must end on the monitor.
  // With a bottom edge at 1080, y = 1040 passes and 1041 doesn't.
  const bool vertical = w.y >= std::int64_t{m.y} - top_slack && capped(std::int64_t{w.y} + title_bar) <= capped(m.y + size(m.h));
  // Right edge of the shared strip minus its left edge, negative when the two lie apart. A window
  // at x = -1080, 1200 wide, on a monitor starting at 0 gives 120 - 0 = 120, just enough.
  const std::int64_t overlap = std::min(capped(m.x + size(m.w)), capped(w.x + size(w.w))) - std::max<std::int64_t>(m.x, w.x);
  return vertical && overlap >= std::min(size(w.w), most_overlap);
}

std::optional<PlacementChange> plan_placement(const WindowGeometry& w, const std::vector<Rect>& monitors,
                                              std::optional<std::size_t> primary) {
  if (monitors.empty()) return std::nullopt;
  // Monitors are tested one at a time, so a title bar split between two counts only if one of them
  // shows enough of it alone.
  if (std::any_of(monitors.begin(), monitors.end(), [&](const Rect& m) { return shows_title_bar(w, m); }))
    return std::nullopt;
  // A primary index out of range falls back to the first monitor, which exists because the empty
  // list has already returned.
  const Rect& m = primary && *primary < monitors.size() ? monitors[*primary] : monitors.front();
  PlacementChange change;
  if (w.w > m.w || w.h > m.h) {
    // Taking the smaller value first keeps the unsigned subtraction from wrapping: a side that
    // fits has an excess of 0.
    const std::uint32_t over_w = w.w - std::min(w.w, m.w), over_h = w.h - std::min(w.h, m.h);
    // Taking the outer excess off the inner size leaves the frame's thickness as it was. Content
    // smaller than the excess stops at 0.
    change.inner_size = {w.iw > over_w ? w.iw - over_w : 0, w.ih > over_h ? w.ih - over_h : 0};
  }
  // The sum is unsigned, and the cast brings a negative position back: a monitor at -1920, 1920
  // wide, with a window of 801 gives -1920 + 559 = -1361.
  change.x = static_cast<std::int32_t>(m.x + (m.w - std::min(w.w, m.w)) / 2);
  change.y = static_cast<std::int32_t>(m.y + (m.h - std::min(w.h, m.h)) / 2);
  return change;
}

void place_main_window(GtkWindow* window) {
  if (!window) return;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (gtk_window_is_maximized(window)) return;
  if (gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN)) return;
  if (!gdk) return;  // not realised: nothing can be read
  // GDK works in application pixels; the scale turns them into physical ones and back.
  const int scale = std::max(1, gdk_window_get_scale_factor(gdk));
  GdkRectangle frame;
  gdk_window_get_frame_extents(gdk, &frame);
  int iw = 0, ih = 0;
  gtk_window_get_size(window, &iw, &ih);
  WindowGeometry g{frame.x * scale, frame.y * scale, static_cast<std::uint32_t>(std::max(0, frame.width * scale)),
                   static_cast<std::uint32_t>(std::max(0, frame.height * scale)),
                   static_cast<std::uint32_t>(std::max(0, iw * scale)), static_cast<std::uint32_t>(std::max(0, ih * scale))};
  GdkDisplay* display = gdk_window_get_display(gdk);
  std::vector<Rect> monitors;
  std::optional<std::size_t> primary;
  // May be null when no primary monitor is set; then no index is recorded and the plan uses the
  // first monitor.
  GdkMonitor* primary_monitor = gdk_display_get_primary_monitor(display);
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkMonitor* mon = gdk_display_get_monitor(display, i);
    GdkRectangle r;
    gdk_monitor_get_geometry(mon, &r);
    if (mon == primary_monitor) primary = monitors.size();
    monitors.push_back({r.x * scale, r.y * scale, static_cast<std::uint32_t>(std::max(0, r.width * scale)),
                        static_cast<std::uint32_t>(std::max(0, r.height * scale))});
  }
  const auto change = plan_placement(g, monitors, primary);
  if (!change) return;
  // The plan may ask for 0, but GTK wants a positive size, hence the floor of 1.
  if (change->inner_size)
    gtk_window_resize(window, std::max(1, static_cast<int>(change->inner_size->first / scale)),
                      std::max(1, static_cast<int>(change->inner_size->second / scale)));
  gtk_window_move(window, change->x / scale, change->y / scale);
}

}  // namespace qm::app
