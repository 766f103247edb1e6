/*
 * Runs the placement plan on plain numbers, so no window or display is needed. The tests cover the
 * limits at which a window stays, the shrinking and centring of a lost one, and the sums at the
 * edge of the 32-bit range.
 */
#include "app/placement.hpp"

#include <gtest/gtest.h>

namespace qm::app {
namespace {

const Rect screen{0, 0, 1920, 1080};

TEST(Placement, WhichWindowsStay) {
  struct Case {
    const char* name;
    // In order: outer x and y, outer width and height, inner width and height.
    WindowGeometry window;
    bool stays;
  };
  const Case cases[] = {
      {"top 10 px above the monitor", {100, -10, 800, 600, 800, 600}, true},
      {"top 16 px above", {100, -16, 800, 600, 800, 600}, true},
      {"top 17 px above", {100, -17, 800, 600, 800, 600}, false},
      {"top 40 px from the bottom", {100, 1040, 800, 600, 800, 600}, true},
      {"top 39 px from the bottom", {100, 1041, 800, 600, 800, 600}, false},
      {"narrow window needs only its width", {1820, 100, 100, 600, 100, 600}, true},
      {"narrow window one pixel off", {1821, 100, 100, 600, 100, 600}, false},
      {"wide window with 120 px on screen", {-1080, 100, 1200, 800, 1200, 800}, true},
      {"wide window with 119 px on screen", {-1081, 100, 1200, 800, 1200, 800}, false},
      {"far away", {5000, 5000, 800, 600, 800, 600}, false},
  };
  // With one monitor in the list, an empty plan can only mean that the title bar was found
  // visible.
  for (const auto& c : cases) EXPECT_EQ(!plan_placement(c.window, {screen}, 0).has_value(), c.stays) << c.name;
}

TEST(Placement, LostWindowIsShrunkAndCentredOnThePrimaryMonitor) {
  const WindowGeometry lost{3000, 200, 1200, 800, 1176, 768};
  const auto change = plan_placement(lost, {{0, 0, 1024, 768}}, std::nullopt);
  ASSERT_TRUE(change);
  EXPECT_EQ(change->inner_size, std::make_pair(1000u, 736u));  // 176 and 32 px less
  // The window is wider and higher than the monitor, so no margin is left and it lands on the
  // monitor's own corner.
  EXPECT_EQ(change->x, 0);
  EXPECT_EQ(change->y, 0);

  // The primary monitor wins over the first; halves drop the remainder.
  const auto second = plan_placement({-5000, 0, 801, 601, 801, 601}, {{0, 0, 1024, 768}, {1024, 0, 1920, 1080}}, 1);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->inner_size);
  // (1920 - 801) / 2 is 559 and (1080 - 601) / 2 is 239, both rounded down.
  EXPECT_EQ(second->x, 1024 + 559);
  EXPECT_EQ(second->y, 239);
}

TEST(Placement, NoMonitorsAndHugeSizesLeaveTheWindowAlone) {
  EXPECT_FALSE(plan_placement({5000, 5000, 800, 600, 800, 600}, {}, std::nullopt));
  // Sums past 2^31 - 1 are capped, not wrapped.
  const WindowGeometry huge{2'147'483'000, 0, 4'000'000'000u, 600, 10, 10};
  // Both right edges are capped to 2147483647, and the window starts at 2147483000, so 647 px
  // overlap and it stays.
  EXPECT_TRUE(plan_placement(huge, {{2'147'480'000, 0, 4'000'000'000u, 1080}}, 0) == std::nullopt);
  // The capped width puts the right edge at 0, so nothing overlaps. The excess in width is far
  // above the inner 5 and leaves 0; the height fits and stays 5.
  const auto shrunk = plan_placement({-2'147'483'647, -2'000'000'000, 4'000'000'000u, 10, 5, 5}, {screen}, 0);
  ASSERT_TRUE(shrunk);
  EXPECT_EQ(shrunk->inner_size, std::make_pair(0u, 5u));
}

}  // namespace
}  // namespace qm::app
