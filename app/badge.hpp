#pragma once
// The unread badge: the teal dot drawn on the notification-area icon, the numbered disc
// (16 × 16) for the launcher, the texts of the menu's status line and the tooltip, and the
// state that lets a redraw be skipped when nothing changed. Pure pixel and text work; the tray
// and the launcher entry show the results.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "records/compose_args.hpp"

namespace qm::app {

// An RGBA image, four bytes per pixel in memory order red, green, blue, alpha.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4
  friend bool operator==(const RgbaImage&, const RgbaImage&) = default;
};

struct Rgba {
  std::uint8_t r, g, b, a;
};

// Overwrites every pixel whose centre lies within `radius` of (cx, cy) with `colour`.
void fill_disc(RgbaImage& image, double cx, double cy, double radius, Rgba colour);

// A copy of `icon` with the unread dot in its top right corner.
RgbaImage icon_with_dot(RgbaImage icon);

// The launcher's numbered disc for `count` > 0 (99 at most is written): 16 × 16, 1,024 bytes.
RgbaImage badge_image(std::uint32_t count);

// The status line: `unread` with the count, or `noUnread` for 0.
std::string unread_text(std::uint32_t count, const api::records::ShellLabels& labels);

// What one redraw shows.
struct BadgeDrawing {
  std::uint32_t count = 0;
  std::string text;     // the menu's status line
  std::string tooltip;  // "Quillmarch", a line feed, the text
};

// Drawn flag and last count behind a lock: decides whether a redraw happens.
class BadgeState {
 public:
  // The drawing for `count`, or nothing when that count is already drawn.
  std::optional<BadgeDrawing> next(std::uint32_t count, const api::records::ShellLabels& labels);
  // Clears the drawn flag; the count last drawn when it was set (a relabel redraws it).
  std::optional<std::uint32_t> forget();
  // How many drawings next() has handed out.
  std::uint64_t drawings() const;

 private:
  mutable std::mutex mu_;
  bool drawn_ = false;
  std::uint32_t count_ = 0;
  std::uint64_t drawings_ = 0;
};

}  // namespace qm::app
