/*
 * Checks how earlier calendar additions are recorded and found again in the fixture's store.
 * `record` writes rows and `lookup` asks for an earlier one, by key or by title words and start.
 * Stored starts sit just inside and just outside the window's edges, for timed and all-day items.
 * The last test covers replacing a row and the batched key lookup.
 */
#include "store/insights/calendar_additions.hpp"

#include <gtest/gtest.h>

#include "store/records/file_store_fixture.hpp"
#include "store/mail/test_support.hpp"

namespace qm::store {
namespace {

using testing::FileStore;

core::Instant at(std::int64_t ms) { return *core::instant_from_ms(ms); }
// 2026-03-10 in UTC, at hh:mm:ss.
std::int64_t utc(int hh, int mm, int ss) { return 1'773'100'800'000 + ((hh * 60 + mm) * 60 + ss) * 1000LL; }

class CalendarAdditions : public FileStore {
 protected:
  // The default `now` of 42 ms is what the window test expects back as addedAt. A failed assertion
  // leaves only this helper, not the calling test.
  void record(std::string key, std::string title, std::int64_t start, bool reminders = false, std::int64_t now = 42) {
    ASSERT_TRUE(record_added_to_calendar(*store_, 
        {.key = std::move(key), .title = std::move(title), .startsAt = at(start), .toReminders = reminders}, at(now)));
  }
  // A store error is reported here and then reads as "not found", since a function returning a
  // value cannot use ASSERT.
  std::optional<PriorAddition> lookup(CalendarAddition addition, const date::time_zone* zone = core::utc_zone()) {
    auto got = added_to_calendar(*store_, addition, zone);
    EXPECT_TRUE(got) << (got ? "" : got.error().text());
    return got.value_or(std::nullopt);
  }
};

TEST_F(CalendarAdditions, FoundByKeyOrByTitleWordsInTheTimedWindow) {
  record("k-10", "Team  Sync", utc(10, 0, 0));
  struct Case {
    std::string name;
    std::string key;
    std::string title;
    std::int64_t start;
    bool reminders;
    std::optional<bool> by_key;  // nullopt: not found
  };
  // The window lies around the start looked up, not the stored one. Looking up 10:00:59 accepts
  // starts from 10:00:00 up to 10:01:59, so the row just fits; looking up 10:01:00 begins at
  // 10:00:01 and misses it.
  const Case cases[] = {
      {"same key, other everything", "k-10", "Other", utc(18, 0, 0), true, true},
      {"new key, same words", "k-new", "team sync", utc(10, 0, 0), false, false},
      {"59 s after", "k-new", "Team Sync", utc(10, 0, 59), false, false},
      {"59 s before", "k-new", "Team Sync", utc(9, 59, 1), false, false},
      {"60 s after", "k-new", "Team Sync", utc(10, 1, 0), false, std::nullopt},
      {"61 s before", "k-new", "Team Sync", utc(9, 58, 59), false, std::nullopt},
      {"other title", "k-new", "Team Standup", utc(10, 0, 0), false, std::nullopt},
      {"reminders never match calendar rows", "k-new", "Team Sync", utc(10, 0, 0), true, std::nullopt},
  };
  for (const auto& c : cases) {
    auto found = lookup({.key = c.key, .title = c.title, .startsAt = at(c.start), .toReminders = c.reminders});
    ASSERT_EQ(found.has_value(), c.by_key.has_value()) << c.name;
    if (!found) continue;
    EXPECT_EQ(found->byKey, *c.by_key) << c.name;
    EXPECT_EQ(found->title, "Team  Sync") << c.name;
    EXPECT_EQ(found->addedAt, at(42)) << c.name;
  }
}

TEST_F(CalendarAdditions, AllDayItemsMatchTheirLocalDay) {
  const auto* zone = core::find_zone("America/New_York");
  ASSERT_TRUE(zone);
  // 2026-03-10 local midnight in New York is 04:00 UTC (EDT from 2026-03-08).
  record("a", "Holiday", utc(4, 0, 0) + 3600'000 * 23);  // 23:00 local on the 10th
  // Exactly the excluded end of the day looked up, which runs from 04:00 UTC on the 10th to 04:00
  // UTC on the 11th.
  record("b", "Holiday", utc(4, 0, 0) + 3600'000 * 24);  // 00:00 local on the 11th
  auto found = lookup({.key = "x", .title = "holiday", .startsAt = at(utc(15, 0, 0)), .allDay = true}, zone);
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->byKey);
  EXPECT_EQ(count("SELECT COUNT(*) FROM addedToCalendar"), 2);

  // With only the row at the next midnight left, a hit would mean the end of the day was included.
  exec("DELETE FROM addedToCalendar WHERE \"key\" = 'a'");
  EXPECT_FALSE(lookup({.key = "x", .title = "holiday", .startsAt = at(utc(15, 0, 0)), .allDay = true}, zone));
}

TEST_F(CalendarAdditions, RecordingAgainReplacesAndKeysAreLookedUpInBatches) {
  record("k", "Title", utc(1, 0, 0), false, 1);
  record("k", "Title", utc(1, 0, 0), true, 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM addedToCalendar"), 1);
  EXPECT_EQ(text_of("SELECT destination || '|' || addedAt || '|' || coalesce(calendarItemID, 'NULL') FROM "
                    "addedToCalendar WHERE \"key\" = ?",
                    "k"),
            "reminders|2|NULL");

  std::vector<std::string> keys;
  // At 500 keys per statement, 1,001 keys make batches of 500, 500 and 1. Keys 0, 500 and 1000
  // each open a batch, so a slip at a boundary shows as a missing entry.
  for (int i = 0; i < 1001; ++i) keys.push_back("key" + std::to_string(i));
  record("key0", "t", 0, false, 10);
  record("key500", "t", 0, false, 11);
  record("key1000", "t", 0, false, 12);
  auto added = store_->read([&](Connection& c) { return calendar_keys_added(c, keys); });
  ASSERT_TRUE(added);
  EXPECT_EQ(*added, (std::map<std::string, core::Instant>{{"key0", at(10)}, {"key500", at(11)}, {"key1000", at(12)}}));
  auto none = store_->read([&](Connection& c) { return calendar_keys_added(c, {}); });
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // One stored time out of range fails the whole lookup; the two good rows are not returned on
  // their own.
  exec("UPDATE addedToCalendar SET addedAt = -377705023201001 WHERE \"key\" = 'key0'");
  auto bad = store_->read([&](Connection& c) { return calendar_keys_added(c, keys); });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), StoreError::Kind::Invalid);
}

}  // namespace
}  // namespace qm::store
