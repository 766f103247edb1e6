/*
 * Pins the conversions between milliseconds, RFC 3339 text and zoned local times to fixed values,
 * with the limits and refusals tested next to the ordinary cases. Most checks build an instant
 * from milliseconds or a local time and compare its UTC text, so a fault in the formatter shows up
 * in several tests at once. The zone tests need a time zone database and an environment with
 * TZ=UTC.
 */
#include "core/time.hpp"

#include <date/tz.h>
#include <gtest/gtest.h>

namespace qm::core {
namespace {

TEST(Time, MillisecondRangeIsCheckedAtBothEnds) {
  EXPECT_TRUE(instant_from_ms(Instant::max_ms));
  EXPECT_TRUE(instant_from_ms(Instant::min_ms));
  // One past the limit is 253,402,207,200,001 ms, and the error must quote those digits.
  auto above = instant_from_ms(Instant::max_ms + 1);
  ASSERT_FALSE(above);
  EXPECT_NE(above.error().find("253402207200001"), std::string::npos);
  EXPECT_FALSE(instant_from_ms(Instant::min_ms - 1));
  EXPECT_EQ(format_rfc3339(*instant_from_ms(Instant::max_ms)), "9999-12-30T22:00:00Z");
}

// With 0 seconds and negative nanoseconds, the formatter has to borrow a whole second to print
// .999 of the second before the epoch.
TEST(Time, NegativeMillisecondsTruncateTowardZero) {
  auto at = *instant_from_ms(-1);
  EXPECT_EQ(at.seconds, 0);
  EXPECT_EQ(at.nanos, -1'000'000);
  EXPECT_EQ(at.to_ms(), -1);
  EXPECT_EQ(format_rfc3339(at), "1969-12-31T23:59:59.999Z");
}

TEST(Time, Rfc3339RoundTrip) {
  struct Case {
    std::int64_t ms;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {500, "1970-01-01T00:00:00.5Z"},
      {1'700'000'000'123, "2023-11-14T22:13:20.123Z"},
  };
  for (const auto& c : cases) {
    auto at = *instant_from_ms(c.ms);
    EXPECT_EQ(format_rfc3339(at), c.text);
    auto back = parse_rfc3339(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, at);
  }
  EXPECT_EQ(parse_rfc3339("2024-06-01T12:00:00+02:00"), parse_rfc3339("2024-06-01T10:00:00Z"));
  // 2024 is a leap year, so February 29 would parse but the 30th must not.
  for (const char* bad : {"2024-06-01T12:00:00", "2024-06-01", "2024-02-30T00:00:00Z", "x", ""})
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
}

TEST(Time, GapAndOverlapUseTheOffsetBeforeTheTransition) {
  const auto* ny = find_zone("America/New_York");
  ASSERT_NE(ny, nullptr);
  // 2024-03-10 02:30 does not exist in New York: read at -05:00, it is 07:30Z (03:30 EDT).
  EXPECT_EQ(format_rfc3339(*local_to_instant(ny, {2024, 3, 10, 2, 30, 0})), "2024-03-10T07:30:00Z");
  // 2024-11-03 01:30 happens twice: the first, still at -04:00.
  EXPECT_EQ(format_rfc3339(*local_to_instant(ny, {2024, 11, 3, 1, 30, 0})), "2024-11-03T05:30:00Z");
  EXPECT_EQ(format_rfc3339(*local_to_instant(ny, {2024, 7, 1, 9, 0, 0})), "2024-07-01T13:00:00Z");
  EXPECT_EQ(find_zone("Not/A_Zone"), nullptr);
  EXPECT_FALSE(local_to_instant(ny, {2024, 2, 30, 0, 0, 0}));
}

TEST(Time, LocalZoneFollowsTz) {
  // The test environment sets TZ=UTC.
  EXPECT_EQ(local_zone()->name(), "UTC");
  // One day plus one hour after the epoch is January 2, 01:00 in UTC.
  auto local = instant_to_local(local_zone(), *instant_from_ms(86'400'000 + 3'600'000));
  EXPECT_EQ(local.day, 2u);
  EXPECT_EQ(local.hour, 1u);
  EXPECT_EQ(format_utc(*instant_from_ms(0), "%Y%m%dT%H%M%SZ"), "19700101T000000Z");
}

}  // namespace
}  // namespace qm::core
