/*
 * Draws the unread marks straight into RGBA bytes and decides when a redraw is due. Both pictures
 * are built from fill_disc, which writes through put; later writes replace earlier ones without
 * blending, so the order of drawing decides what stays visible. BadgeState is the only shared
 * state here, and its lock covers the flag and the counters but not the building of texts.
 */
#include "app/badge.hpp"

#include <algorithm>
#include <array>

#include "app/notices.hpp"

namespace qm::app {

namespace {

constexpr Rgba dot_outline{0x20, 0x20, 0x20, 0xFF};
constexpr Rgba dot_fill{0x5F, 0xD4, 0xCC, 0xFF};
constexpr Rgba badge_disc{0x22, 0x48, 0x77, 0xFF};
constexpr Rgba badge_digits{0xFF, 0xFF, 0xFF, 0xFF};

// 3 × 5 digit glyphs: per row, bit 2 the left column, bit 0 the right.
constexpr std::array<std::array<std::uint8_t, 5>, 10> glyphs{{
    {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1},
    {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 2, 2, 2}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7},
}};

// Only the end of the buffer is checked: an x beyond the width would land in the next row, so
// callers keep x and y inside the image.
void put(RgbaImage& image, std::uint64_t x, std::uint64_t y, Rgba c) {
  const std::uint64_t at = (y * image.width + x) * 4;
  // A buffer shorter than its stated size loses the pixels past its end, never more.
  if (at + 4 > image.pixels.size()) return;
  image.pixels[at] = c.r;
  image.pixels[at + 1] = c.g;
  image.pixels[at + 2] = c.b;
  image.pixels[at + 3] = c.a;
}

}  // namespace

void fill_disc(RgbaImage& image, double cx, double cy, double radius, Rgba colour) {
  const double r2 = radius * radius;
  for (std::uint32_t y = 0; y < image.height; ++y)
    for (std::uint32_t x = 0; x < image.width; ++x) {
      // Distances are measured from pixel centres, hence the 0.5. For the 16-pixel badge, row 0
      // has dy = -7.5, which leaves columns 5 to 10 inside radius 8.
      const double dx = x + 0.5 - cx, dy = y + 0.5 - cy;
      if (dx * dx + dy * dy <= r2) put(image, x, y, colour);
    }
}

RgbaImage icon_with_dot(RgbaImage icon) {
  const double m = std::min(icon.width, icon.height);
  const double r = 0.2 * m;
  const double cx = icon.width - r - 0.5, cy = 0.5 + r;
  // The wider outline goes first and the fill covers its middle, leaving a ring. It is at least
  // one pixel wide, and whatever reaches past the icon's edge is clipped by fill_disc's loops.
  fill_disc(icon, cx, cy, r + std::max(m * 0.0625, 1.0), dot_outline);
  fill_disc(icon, cx, cy, r, dot_fill);
  return icon;
}

RgbaImage badge_image(std::uint32_t count) {
  RgbaImage image{16, 16, std::vector<std::uint8_t>(16 * 16 * 4, 0)};
  fill_disc(image, 8, 8, 8, badge_disc);
  const std::string digits = std::to_string(std::min<std::uint32_t>(count, 99));
  const int k = static_cast<int>(digits.size());
  // A digit is 6 pixels wide plus a gap of 1. One digit starts at column 5, two at columns 1 and
  // 8. The cap at 99 matters here: three digits would give x0 = -2, and the check below tests only
  // the upper bounds.
  int x0 = (17 - 7 * k) / 2;
  for (const char d : digits) {
    const auto& rows = glyphs[static_cast<std::size_t>(d - '0')];
    for (int r = 0; r < 5; ++r)
      for (int c = 0; c < 3; ++c) {
        // 4 >> c picks bit 2, 1 or 0 for the left, middle or right column; each set bit becomes a
        // 2 × 2 block.
        if (!(rows[static_cast<std::size_t>(r)] & (4 >> c))) continue;
        for (int dx = 0; dx < 2; ++dx)
          for (int dy = 0; dy < 2; ++dy) {
            const int x = x0 + 2 * c + dx, y = 3 + 2 * r + dy;
            if (x <= 15 && y <= 15) put(image, static_cast<std::uint64_t>(x), static_cast<std::uint64_t>(y), badge_digits);
          }
      }
    x0 += 7;
  }
  return image;
}

std::string unread_text(std::uint32_t count, const api::records::ShellLabels& labels) {
  return count > 0 ? fill_count_placeholder(labels.unread, count) : labels.noUnread;
}

std::optional<BadgeDrawing> BadgeState::next(std::uint32_t count, const api::records::ShellLabels& labels) {
  {
    std::lock_guard lock(mu_);
    // The flag is tested as well as the count, so a first count of 0 is still drawn although
    // count_ starts at 0.
    if (drawn_ && count_ == count) return std::nullopt;
    drawn_ = true;
    count_ = count;
    ++drawings_;
  }
  BadgeDrawing d{count, unread_text(count, labels), {}};
  d.tooltip = "Quillmarch\n" + d.text;
  return d;
}

std::optional<std::uint32_t> BadgeState::forget() {
  std::lock_guard lock(mu_);
  if (!std::exchange(drawn_, false)) return std::nullopt;
  return count_;
}

std::uint64_t BadgeState::drawings() const {
  std::lock_guard lock(mu_);
  return drawings_;
}

}  // namespace qm::app
