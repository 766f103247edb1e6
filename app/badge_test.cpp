/*
 * Checks the badge pixel by pixel and the redraw state call by call. The badge image is turned
 * into rows of text so that a wrong glyph or offset shows up as a readable difference, while the
 * icon dot is probed at single pixels on both sides of its edges.
 */
#include "app/badge.hpp"

#include <gtest/gtest.h>

namespace qm::app {
namespace {

// The badge as rows of characters: '#' digit, 'o' disc, '.' transparent.
std::vector<std::string> picture(const RgbaImage& image) {
  std::vector<std::string> rows;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    std::string row;
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const auto* p = &image.pixels[(y * image.width + x) * 4];
      // Alpha is tested first, then red alone, which is enough to tell the digit and disc colours
      // apart; an unexpected colour shows as "?".
      row += p[3] == 0 ? '.' : p[0] == 0xFF ? '#' : p[0] == 0x22 ? 'o' : '?';
    }
    rows.push_back(row);
  }
  return rows;
}

std::pair<int, int> digit_columns(const RgbaImage& image, int row) {
  const auto line = picture(image)[static_cast<std::size_t>(row)];
  return {static_cast<int>(line.find('#')), static_cast<int>(line.rfind('#'))};
}

TEST(BadgeImage, SevenFortyTwoAndHundred) {
  const auto seven = badge_image(7);
  EXPECT_EQ(seven.pixels.size(), 1024u);
  const auto rows = picture(seven);
  EXPECT_EQ(rows[0], ".....oooooo.....");
  EXPECT_EQ(rows[3], ".oooo######oooo.");  // 7's top row: all three columns
  // Pixel row 5 is the glyph's second row, since each glyph row covers two pixel rows from row 3
  // on. Its right column starts at 5 + 2 * 2 = 9.
  EXPECT_EQ(rows[5], "ooooooooo##ooooo");  // then the right column
  EXPECT_EQ(rows[12], ".oooooo##oooooo.");
  EXPECT_EQ(rows[13], "..oooooooooooo..");
  // The "4" covers columns 1 to 6 and the "2" columns 8 to 13, with column 7 as the gap.
  EXPECT_EQ(digit_columns(badge_image(42), 3), std::make_pair(1, 13));
  EXPECT_EQ(picture(badge_image(42))[3], ".##oo##o######o.");
  EXPECT_EQ(badge_image(100), badge_image(99));
  EXPECT_EQ(badge_image(4'000'000'000u), badge_image(99));
}

TEST(IconDot, RadiusAndCentreFollowTheIconSize) {
  RgbaImage icon{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 0)};
  const auto dotted = icon_with_dot(icon);
  // Centre (25.1, 6.9), fill radius 6.4, outline to 8.4.
  auto at = [&](int x, int y) { return dotted.pixels[static_cast<std::size_t>((y * 32 + x) * 4)]; };
  EXPECT_EQ(at(25, 6), 0x5F);
  // The pixel centre (31.5, 6.5) is 6.4 across and 0.4 up from the dot's centre, just outside the
  // fill but well within the outline.
  EXPECT_EQ(at(31, 6), 0x20);  // 6.4 < 6.4 + ... outline ring
  EXPECT_EQ(at(17, 6), 0x20);
  // 8.6 pixels to the left of the centre, past the outline's 8.4, so the icon's own pixel is kept.
  EXPECT_EQ(at(16, 6), 0x00);
  EXPECT_EQ(at(25, 16), 0x00);
  RgbaImage small{16, 16, std::vector<std::uint8_t>(16 * 16 * 4, 0)};
  const auto s = icon_with_dot(small);
  // Centre (12.3, 3.7): fill radius 3.2, outline 4.2.
  EXPECT_EQ(s.pixels[(3 * 16 + 12) * 4], 0x5F);
  EXPECT_EQ(s.pixels[(3 * 16 + 8) * 4], 0x20);
  EXPECT_EQ(s.pixels[(3 * 16 + 7) * 4], 0x00);
  // A buffer shorter than its stated size is written only where it exists.
  RgbaImage short_buffer{32, 32, std::vector<std::uint8_t>(10 * 4, 0)};
  // The ten existing pixels are the left end of row 0, which the dot does not reach; the buffer
  // must not grow.
  EXPECT_EQ(icon_with_dot(short_buffer).pixels.size(), 40u);
}

TEST(BadgeState, SameCountTwiceDrawsOnceAndARelabelRedraws) {
  BadgeState state;
  api::records::ShellLabels labels;
  const auto first = state.next(3, labels);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text, "3 unread in Inbox");
  EXPECT_EQ(first->tooltip, "Quillmarch\n3 unread in Inbox");
  EXPECT_FALSE(state.next(3, labels));
  EXPECT_EQ(state.drawings(), 1u);
  // forget() keeps the count and clears only the flag, so the same count is drawn again below, now
  // with the new label.
  EXPECT_EQ(state.forget(), 3u);
  labels.unread = "%d ungelesen";
  EXPECT_EQ(state.next(3, labels)->text, "3 ungelesen");
  EXPECT_EQ(state.next(0, labels)->tooltip, "Quillmarch\nNo unread mail");
  // Three drawings: the first, the relabelled one and the one for 0. The refused repeat is not
  // counted.
  EXPECT_EQ(state.drawings(), 3u);
}

TEST(BadgeState, ForgetBeforeAnyDrawingGivesNothing) {
  BadgeState state;
  EXPECT_FALSE(state.forget());
}

}  // namespace
}  // namespace qm::app
