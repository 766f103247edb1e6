// Trips and the Today section filters in Berlin's zone across the October change of clocks.
#include "intel/ai/trips.hpp"

#include <gtest/gtest.h>

#include "intel/detection/test_support.hpp"

namespace qm::intel::ai {
namespace {

namespace dt = detection::testing;
using core::DetectedItem;
using core::DetectedKind;

constexpr const char* kZone = "Europe/Berlin";
const date::time_zone* zone() { return dt::zone(kZone); }
core::Instant at(const char* text) { return dt::local(kZone, text); }

// No end is set, so a trip's last moment after this item is the departure itself, and the two-day
// joining window runs from there.
DetectedItem journey(const char* id, DetectedKind kind, const char* start, core::Place from, core::Place to) {
  DetectedItem i;
  i.id = id;
  i.kind = kind;
  i.title = std::string("Journey ") + id;
  i.start = at(start);
  i.travel = core::Travel{};
  i.travel->from = std::move(from);
  i.travel->to = std::move(to);
  i.source.threadId = std::string("t-") + id;
  return i;
}
DetectedItem flight(const char* id, const char* start, const char* from, const char* to) {
  return journey(id, DetectedKind::flight, start, {from, std::nullopt}, {to, std::nullopt});
}
DetectedItem stay(const char* id, const char* start, const char* end, std::optional<std::string> location) {
  DetectedItem i;
  i.id = id;
  i.kind = DetectedKind::stay;
  i.title = std::string("Stay ") + id;
  i.start = at(start);
  i.end = at(end);
  i.location = std::move(location);
  return i;
}

// Keeps the order of trips and of items within them, so comparing the result checks the join order
// as well as the membership.
std::vector<std::vector<std::string>> ids_of(const std::vector<Trip>& trips) {
  std::vector<std::vector<std::string>> out;
  for (const Trip& t : trips) {
    out.emplace_back();
    for (const auto& i : t.items) out.back().push_back(i.id);
  }
  return out;
}

using Ids = std::vector<std::vector<std::string>>;

// The flight on 5 October goes from the destination to the origin and closes the trip. The stay on
// 7 October at 15:00 still joins, as the window from the return flight runs to 18:00 that day. The
// flight on 8 October also leaves Lisbon within two days, but a closed trip takes no journeys, so
// it opens a second one.
TEST(Trips, LisbonTripClosedByTheReturnFlight) {
  const std::string hotel = "Hotel Sol, Rua Augusta 1, Lisbon, Portugal";
  std::vector<DetectedItem> items{
      flight("a-out", "2026-10-01 08:00", "Berlin Brandenburg Airport", "Lisbon Airport"),
      stay("b-stay", "2026-10-01 15:00", "2026-10-05 11:00", hotel),
      flight("c-back", "2026-10-05 18:00", "Lisbon", "Berlin"),
      stay("d-more", "2026-10-07 15:00", "2026-10-08 11:00", std::string("Lisbon")),
      flight("e-later", "2026-10-08 09:00", "Lisbon", "Porto"),
  };
  const auto trips = group_trips(items, zone());
  EXPECT_EQ(ids_of(trips), (Ids{{"a-out", "b-stay", "c-back", "d-more"}, {"e-later"}}));
  ASSERT_FALSE(trips.empty());
  EXPECT_TRUE(trips[0].closed);
  EXPECT_EQ(trip_title(trips[0]), "Lisbon");
  EXPECT_EQ(location_city(hotel), "Lisbon");
}

// Every return here is at least 20 days after the outward flight, far outside the two-day window,
// so the 30-day rule alone decides. Berlin's clocks go back on 25 October 2026, which makes the 30
// calendar days 721 hours long: a limit of 720 hours would end at 09:00 on 9 November and split
// the second case.
TEST(Trips, ReturnLegWindowCountsCalendarDaysAcrossTheClockChange) {
  struct Case {
    const char* name;
    const char* back;
    std::size_t trips;
  };
  const Case cases[] = {
      {"20 days later", "2026-10-30 10:00", 1},
      {"30 calendar days, across the change of clocks", "2026-11-09 10:00", 1},
      {"a minute past 30 days", "2026-11-09 10:01", 2},
      {"40 days later", "2026-11-19 10:00", 2},
  };
  for (const Case& c : cases) {
    std::vector<DetectedItem> items{flight("a", "2026-10-10 10:00", "Berlin", "Lisbon"),
                                    flight("b", c.back, "Lisbon", "Berlin")};
    EXPECT_EQ(group_trips(items, zone()).size(), c.trips) << c.name;
  }
  // These two days last 49 hours, yet the wall clock still reads 10:00.
  EXPECT_EQ(plus_days(at("2026-10-24 10:00"), 2, zone()), at("2026-10-26 10:00"));
  // The day stepped back over is the one with 25 hours; taking 24 from midnight would land on
  // 01:00 of the 25th.
  EXPECT_EQ(start_of_day(at("2026-10-26 00:30"), -1, zone()), at("2026-10-25 00:00"));
}

TEST(Trips, JoiningTable) {
  DetectedItem rental;
  rental.id = "c-car";
  rental.kind = DetectedKind::carRental;
  rental.title = "Car";
  // Without a location the rental has no place words, so only time counts: the stay ends on 4
  // October at 11:00 and its window on the 6th at 11:00, two hours after this start.
  rental.start = at("2026-10-06 09:00");
  // It leaves Lisbon a day after the flight that arrives there, so it would join that trip if it
  // were not cancelled.
  DetectedItem cancelled = flight("b-x", "2026-10-02 08:00", "Lisbon", "Madrid");
  cancelled.isCancelled = true;
  struct Case {
    const char* name;
    std::vector<DetectedItem> items;
    Ids want;
  };
  const Case cases[] = {
      {"a stay in another city after an open trip starts a new trip",
       {stay("a", "2026-10-01 15:00", "2026-10-04 11:00", std::string("Rome")),
        stay("b", "2026-10-05 15:00", "2026-10-06 11:00", std::string("Hotel X, Paris"))},
       {{"a"}, {"b"}}},
      {"a car rental without place joins within two days",
       {stay("a", "2026-10-01 15:00", "2026-10-04 11:00", std::string("Rome")), rental},
       {{"a", "c-car"}}},
      {"cancelled items never form or join trips",
       {flight("a", "2026-10-01 08:00", "Berlin", "Lisbon"), cancelled},
       {{"a"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(ids_of(group_trips(c.items, zone())), c.want) << c.name;
}

// The trips are built by hand, as the title reads only the items. The same journey is changed step
// by step: first the code stands in for a name made of stop words, then the full name once the
// code is gone, then the one word left beside a stop word.
TEST(Trips, TitlesOfStopWordDestinations) {
  Trip t;
  t.items.push_back(journey("a", DetectedKind::train, "2026-10-01 08:00", {"Hamburg", std::nullopt},
                            {"Central Station", std::string("ZCS")}));
  EXPECT_EQ(trip_title(t), "ZCS");
  t.items[0].travel->to->code.reset();
  EXPECT_EQ(trip_title(t), "Central Station");
  t.items[0].travel->to = core::Place{"Frankfurt Hbf", std::nullopt};
  EXPECT_EQ(trip_title(t), "Frankfurt");
  Trip rental_only;
  rental_only.items.push_back(DetectedItem{});
  // A rental is neither a journey nor a stay, so the title falls through to that of the first
  // item.
  rental_only.items[0].kind = DetectedKind::carRental;
  rental_only.items[0].title = "Car from Hertz";
  EXPECT_EQ(trip_title(rental_only), "Car from Hertz");
  EXPECT_EQ(location_city(std::string(" , ")), std::nullopt);
  // With two pieces the second is taken even when it is a country.
  EXPECT_EQ(location_city(std::string("Lisbon, Portugal")), "Portugal");
}

TEST(TodaySections, FilterBoundaries) {
  // Noon, so that windows counted from midnight and comparisons with the moment itself give
  // different answers.
  const core::Instant now = at("2026-10-20 12:00");
  auto item = [](DetectedKind kind, const char* start, std::optional<const char*> end = std::nullopt) {
    DetectedItem i;
    i.kind = kind;
    i.start = at(start);
    if (end) i.end = at(*end);
    return i;
  };
  EXPECT_FALSE(is_meeting_today(item(DetectedKind::meeting, "2026-10-20 09:00", "2026-10-20 10:00"), now, zone()));
  // It has no end and its start is twelve hours past, so only the all-day flag keeps it in.
  DetectedItem all_day = item(DetectedKind::meeting, "2026-10-20 00:00");
  all_day.isAllDay = true;
  EXPECT_TRUE(is_meeting_today(all_day, now, zone()));
  // A meeting ending at this very moment still counts.
  EXPECT_TRUE(is_meeting_today(item(DetectedKind::meeting, "2026-10-20 11:00", "2026-10-20 12:00"), now, zone()));
  EXPECT_FALSE(is_meeting_today(item(DetectedKind::meeting, "2026-10-21 11:00"), now, zone()));

  EXPECT_TRUE(is_coming_deadline(item(DetectedKind::task, "2026-10-20 00:00"), now, zone()));
  EXPECT_FALSE(is_coming_deadline(item(DetectedKind::task, "2026-10-27 00:00"), now, zone()));
  EXPECT_TRUE(is_coming_deadline(item(DetectedKind::task, "2026-10-26 23:59"), now, zone()));

  DetectedItem delivered = item(DetectedKind::delivery, "2026-10-20 10:00");
  delivered.delivery = core::Delivery{};
  delivered.delivery->status = core::DeliveryStatus::delivered;
  EXPECT_FALSE(is_parcel_on_its_way(delivered, now, zone()));
  // Two days back reaches midnight of 18 October, so the 17th is out and the first minute of the
  // 18th is in. Ahead, the window stops before midnight of the 28th.
  EXPECT_FALSE(is_parcel_on_its_way(item(DetectedKind::delivery, "2026-10-17 10:00"), now, zone()));
  EXPECT_TRUE(is_parcel_on_its_way(item(DetectedKind::delivery, "2026-10-18 00:00"), now, zone()));
  EXPECT_FALSE(is_parcel_on_its_way(item(DetectedKind::delivery, "2026-10-28 00:00"), now, zone()));

  // The item without a start sits between the two dated ones, so it has to move behind a later
  // item while those two change places.
  std::vector<DetectedItem> sorted{item(DetectedKind::task, "2026-10-22 00:00"), DetectedItem{},
                                   item(DetectedKind::task, "2026-10-21 00:00")};
  sorted[1].id = "no start";
  sort_by_start(sorted);
  EXPECT_EQ(sorted[2].id, "no start");
  EXPECT_EQ(sorted[0].start, at("2026-10-21 00:00"));
}

}  // namespace
}  // namespace qm::intel::ai
