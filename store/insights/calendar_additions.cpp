/*
 * Keeps a record in addedToCalendar of items put into the calendar or reminders, and answers
 * whether an item is already there. A lookup for one item tries its key first, then looks for a
 * similar item under another key. The batch lookup goes by key alone. Recording stores the key,
 * destination, title and start that later lookups compare.
 */
#include "store/insights/calendar_additions.hpp"

#include <algorithm>
#include <utility>

#include "core/detected.hpp"
#include "store/db/row_values.hpp"
#include "store/db/statement_steps.hpp"

namespace qm::store {

namespace {

std::string_view destination(const CalendarAddition& addition) {
  return addition.toReminders ? "reminders" : "calendar";
}

std::int64_t clamp_ms(std::int64_t ms) { return std::clamp(ms, core::Instant::min_ms, core::Instant::max_ms); }

// [from, until) in milliseconds of the start times that count as the same item.
std::pair<std::int64_t, std::int64_t> start_window(const CalendarAddition& addition, const date::time_zone* zone) {
  // An all-day item matches starts from local midnight of its day up to 24 hours later: a start of
  // 09:30 gives a window opening at 00:00 that day. If that midnight cannot be converted, the
  // window opens at the start itself.
  if (addition.allDay) {
    std::int64_t from = addition.startsAt.to_ms();
    auto local = core::instant_to_local(zone ? zone : core::local_zone(), addition.startsAt);
    local.hour = local.minute = local.second = 0;
    if (auto midnight = core::local_to_instant(zone ? zone : core::local_zone(), local)) from = midnight->to_ms();
    return {from, clamp_ms(from + 86'400'000)};
  }
  // The lower bound is inclusive and the upper exclusive, so 10:00:00 accepts 09:59:01.000 to
  // 10:00:59.999. Items set to 09:59:00 or 10:01:00 stay distinct.
  const std::int64_t at = addition.startsAt.to_ms();
  return {clamp_ms(at - 59'000), clamp_ms(at + 60'000)};
}

}  // namespace

StoreResult<std::optional<PriorAddition>> added_to_calendar_query(Connection& c, const CalendarAddition& addition,
                                                                  const date::time_zone* zone) {
  // A row with the same key settles the answer without comparing title, start or destination; the
  // final true in the result marks such a match.
  auto by_key = steps::cached(c, "SELECT title, addedAt FROM addedToCalendar WHERE \"key\" = ?", addition.key);
  if (!by_key) return std::unexpected(std::move(by_key.error()));
  auto row = steps::step(*by_key);
  if (!row) return std::unexpected(std::move(row.error()));
  if (*row) {
    auto title = read_text(*by_key, 0);
    if (!title) return std::unexpected(std::move(title.error()));
    auto added = read_instant(*by_key, 1);
    if (!added) return std::unexpected(std::move(added.error()));
    return PriorAddition{std::move(*title), *added, true};
  }
  const auto [from, until] = start_window(addition, zone);
  auto st = steps::cached(c,
                          "SELECT title, addedAt FROM addedToCalendar WHERE destination = ? AND startsAt >= ? AND "
                          "startsAt < ?",
                          destination(addition), from, until);
  if (!st) return std::unexpected(std::move(st.error()));
  // Titles are compared through core::words_key in C++, so SQL narrows rows only by destination
  // and start. The first equal title wins, and with no ORDER BY a caller cannot rely on which of
  // several that is.
  const std::string wanted = core::words_key(addition.title);
  for (;;) {
    auto next = steps::step(*st);
    if (!next) return std::unexpected(std::move(next.error()));
    if (!*next) return std::nullopt;
    auto title = read_text(*st, 0);
    if (!title) return std::unexpected(std::move(title.error()));
    if (core::words_key(*title) != wanted) continue;
    auto added = read_instant(*st, 1);
    if (!added) return std::unexpected(std::move(added.error()));
    return PriorAddition{std::move(*title), *added, false};
  }
}

StoreResult<std::optional<PriorAddition>> added_to_calendar(Store& store, const CalendarAddition& addition,
                                                                   const date::time_zone* zone) {
  return store.read([&](Connection& c) { return added_to_calendar_query(c, addition, zone); });
}

StoreResult<void> record_added_to_calendar(Store& store, const CalendarAddition& addition, core::Instant now) {
  return store.write([&](Connection& c) {
    // Replacing a row rewrites all its columns, so addedAt becomes the latest now and
    // calendarItemID is stored as NULL.
    return steps::run(steps::cached(c,
                                    "INSERT OR REPLACE INTO addedToCalendar (\"key\", destination, title, startsAt, "
                                    "calendarItemID, addedAt) VALUES (?, ?, ?, ?, ?, ?)",
                                    addition.key, destination(addition), addition.title, addition.startsAt.to_ms(),
                                    std::nullopt, now.to_ms()));
  });
}

StoreResult<std::map<std::string, core::Instant>> calendar_keys_added(Connection& c,
                                                                      std::span<const std::string> keys) {
  std::map<std::string, core::Instant> out;
  // Each batch gets one placeholder per key, and the last may be shorter. An empty list runs no
  // statement, and keys without a row are simply absent from the map.
  for (std::size_t at = 0; at < keys.size(); at += steps::max_ids_per_statement) {
    const auto batch = keys.subspan(at, std::min(steps::max_ids_per_statement, keys.size() - at));
    auto st = c.prepare_cached("SELECT \"key\", addedAt FROM addedToCalendar WHERE \"key\" IN (" +
                               steps::placeholders(batch.size()) + ")");
    if (!st) return steps::fail(std::move(st.error()));
    if (auto bound = steps::bind_texts(*st, batch); !bound) return std::unexpected(std::move(bound.error()));
    for (;;) {
      auto row = steps::step(*st);
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      auto key = read_text(*st, 0);
      if (!key) return std::unexpected(std::move(key.error()));
      auto added = read_instant(*st, 1);
      if (!added) return std::unexpected(std::move(added.error()));
      out.insert_or_assign(std::move(*key), *added);
    }
  }
  return out;
}

}  // namespace qm::store
