/*
 * Works out local day marks, filters single items against them, and folds travel items into trips
 * by shared place words and closeness in time. Calendar steps go from an instant to a local date
 * and back through the zone, so a day is a date there and not 24 hours. Grouping leans on those
 * steps and on the place words: group_trips sorts, places each item and returns trips holding
 * their own copies, which current_trips can then filter and trip_title can name. No state is kept
 * between calls.
 */
#include "intel/ai/trips.hpp"

#include <date/date.h>

#include <algorithm>
#include <array>

#include "core/detected.hpp"
#include "core/unicode.hpp"

namespace qm::intel::ai {
namespace {

using core::DetectedItem;
using core::DetectedKind;
using core::Instant;

constexpr std::array<std::string_view, 11> stop_words{"airport", "international", "intl",     "station",
                                                      "terminal", "central",      "hotel",    "the",
                                                      "and",      "hbf",          "railway"};

bool is_stop_word(std::string_view lowered) {
  return std::find(stop_words.begin(), stop_words.end(), lowered) != stop_words.end();
}

bool is_travel(DetectedKind k) {
  return k == DetectedKind::flight || k == DetectedKind::stay || k == DetectedKind::train ||
         k == DetectedKind::carRental || k == DetectedKind::reservation;
}
bool is_journey(DetectedKind k) { return k == DetectedKind::flight || k == DetectedKind::train; }

bool share(const std::set<std::string>& a, const std::set<std::string>& b) {
  for (const std::string& w : a)
    if (b.contains(w)) return true;
  return false;
}

std::set<std::string> words_of(const std::optional<core::Place>& place) {
  return place ? place_words(*place) : std::set<std::string>{};
}

Instant local_day_start(const date::year_month_day& ymd, const date::time_zone* zone, Instant fallback) {
  auto at = core::local_to_instant(zone, core::LocalDateTime{static_cast<int>(ymd.year()),
                                                             static_cast<unsigned>(ymd.month()),
                                                             static_cast<unsigned>(ymd.day()), 0, 0, 0});
  return at ? *at : fallback;
}

// Hands back the local time of day through `local`, which plus_days puts on the new date and
// start_of_day ignores. The sum is made on sys_days because that rolls over month ends: 30 October
// plus 3 days gives 2 November.
date::year_month_day local_date_plus(Instant at, int days, const date::time_zone* zone, core::LocalDateTime& local) {
  local = core::instant_to_local(zone, at);
  return date::year_month_day{date::sys_days{date::year{local.year} / date::month{local.month} / date::day{local.day}} +
                              date::days{days}};
}

}  // namespace

Instant start_of_day(Instant now, int days, const date::time_zone* zone) {
  if (!zone) zone = core::utc_zone();
  core::LocalDateTime local;
  return local_day_start(local_date_plus(now, days, zone, local), zone, now);
}

Instant plus_days(Instant at, int days, const date::time_zone* zone) {
  if (!zone) zone = core::utc_zone();
  core::LocalDateTime local;
  const date::year_month_day ymd = local_date_plus(at, days, zone, local);
  auto moved = core::local_to_instant(
      zone, core::LocalDateTime{static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                                static_cast<unsigned>(ymd.day()), local.hour, local.minute, local.second});
  // A local time that yields no instant leaves the moment where it was. Otherwise the fraction
  // below a second is copied over, since the local fields passed above stop at whole seconds.
  if (!moved) return at;
  moved->nanos = at.nanos;
  return *moved;
}

std::set<std::string> place_words(const core::Place& place) {
  std::set<std::string> out;
  const std::string key = core::words_key(place.name);
  std::size_t start = 0;
  for (;;) {
    const auto sp = key.find(' ', start);
    const std::string word = key.substr(start, sp == std::string::npos ? std::string::npos : sp - start);
    // Length is counted in characters, not bytes, so a short word in a non-Latin script is not let
    // in by its encoding. The empty words of an empty key or a double space fall out here too.
    if (core::char_count(word) >= 3 && !is_stop_word(word)) out.insert(word);
    if (sp == std::string::npos) break;
    start = sp + 1;
  }
  // The code skips both the length and the stop word test, so two places can match by code alone.
  if (place.code) out.insert(core::to_lower(*place.code));
  return out;
}

std::optional<std::string> location_city(const std::optional<std::string>& location) {
  if (!location) return std::nullopt;
  std::vector<std::string> pieces;
  std::string_view rest = *location;
  for (;;) {
    const auto comma = rest.find(',');
    const std::string_view piece = core::trim(rest.substr(0, comma));
    // Blank pieces are not counted, so a stray comma does not shift which piece is taken as the
    // town: "Hotel Sol, , Lisbon, Portugal" has three pieces and gives "Lisbon".
    if (!piece.empty()) pieces.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (pieces.empty()) return std::nullopt;
  if (pieces.size() == 1) return pieces[0];
  if (pieces.size() == 2) return pieces[1];
  return pieces[pieces.size() - 2];
}

std::optional<Instant> item_end_or_start(const DetectedItem& item) { return item.end ? item.end : item.start; }

std::optional<Instant> earliest_start(const std::vector<DetectedItem>& items) {
  std::optional<Instant> out;
  for (const DetectedItem& i : items)
    if (i.start && (!out || *i.start < *out)) out = i.start;
  return out;
}

std::optional<Instant> latest_end(const std::vector<DetectedItem>& items) {
  std::optional<Instant> out;
  for (const DetectedItem& i : items) {
    const auto e = item_end_or_start(i);
    if (e && (!out || *e > *out)) out = e;
  }
  return out;
}

bool is_meeting_today(const DetectedItem& item, Instant now, const date::time_zone* zone) {
  if (item.kind != DetectedKind::meeting || !item.start) return false;
  if (!zone) zone = core::utc_zone();
  const auto a = core::instant_to_local(zone, *item.start);
  const auto b = core::instant_to_local(zone, now);
  // Only the start decides the date, so a meeting that began yesterday and is still running does
  // not count as today's.
  if (a.year != b.year || a.month != b.month || a.day != b.day) return false;
  return item.isAllDay || *item_end_or_start(item) >= now;
}

bool is_coming_deadline(const DetectedItem& item, Instant now, const date::time_zone* zone) {
  if (item.kind != DetectedKind::task || !item.start) return false;
  // The window is half open and holds seven local dates: on 20 October it takes 20 to 26 October
  // and leaves out midnight of the 27th.
  return *item.start >= start_of_day(now, 0, zone) && *item.start < start_of_day(now, 7, zone);
}

bool is_parcel_on_its_way(const DetectedItem& item, Instant now, const date::time_zone* zone) {
  if (item.kind != DetectedKind::delivery || !item.start) return false;
  // An item with no delivery record counts as still under way; only a recorded delivered status
  // rules it out.
  if (item.delivery && item.delivery->status == core::DeliveryStatus::delivered) return false;
  return *item.start >= start_of_day(now, -2, zone) && *item.start < start_of_day(now, 8, zone);
}

void sort_by_start(std::vector<DetectedItem>& items) {
  std::stable_sort(items.begin(), items.end(), [](const DetectedItem& a, const DetectedItem& b) {
    // Two items without a start compare as equal, which keeps the ordering valid for the sort and
    // leaves them in their given order.
    if (!a.start || !b.start) return a.start.has_value() && !b.start.has_value();
    return *a.start < *b.start;
  });
}

// One greedy pass: each candidate joins the first trip that fits or opens a new one, and trips are
// not merged afterwards. The result therefore depends on the candidates coming in start order.
std::vector<Trip> group_trips(const std::vector<DetectedItem>& items, const date::time_zone* zone) {
  std::vector<const DetectedItem*> candidates;
  for (const DetectedItem& i : items)
    if (is_travel(i.kind) && !i.isCancelled && i.start) candidates.push_back(&i);
  std::stable_sort(candidates.begin(), candidates.end(), [](const DetectedItem* a, const DetectedItem* b) {
    if (*a->start != *b->start) return *a->start < *b->start;
    // The id settles equal starts, so the grouping does not hang on the order in which the items
    // arrived.
    return a->id < b->id;
  });

  std::vector<Trip> trips;
  for (const DetectedItem* v : candidates) {
    const bool journey = is_journey(v->kind);
    std::set<std::string> places;
    std::set<std::string> from;
    std::set<std::string> to;
    if (v->travel) {
      from = words_of(v->travel->from);
      to = words_of(v->travel->to);
    }
    // A journey matches on both of its ends, other items on the town of their location. When
    // neither gives words the set stays empty, and below the item is matched by date alone.
    if (journey) {
      places = from;
      places.insert(to.begin(), to.end());
    } else if (auto city = location_city(v->location)) {
      places = place_words(core::Place{*city, std::nullopt});
    }
    const Instant v_end = *item_end_or_start(*v);

    Trip* accepted = nullptr;
    bool closes = false;
    // Newest trip first, so an item that fits several goes to the one opened last.
    for (auto it = trips.rbegin(); it != trips.rend(); ++it) {
      Trip& t = *it;
      // A closed trip takes no further journeys, but a stay or a rental can still join it.
      if (journey && t.closed) continue;
      const bool return_leg = journey && !t.origin.empty() && share(from, t.destination) && share(to, t.origin);
      // The first item has the earliest start because of the sort, so the 30 days run from the
      // start of the trip, however long ago its last item ended.
      if (return_leg && *v->start <= plus_days(*t.items.front().start, 30, zone)) {
        accepted = &t;
        closes = true;
        break;
      }
      // The gap is measured from the latest end so far. A return leg after the 30 days can still
      // join here, and it closes the trip as well.
      if (*v->start <= plus_days(t.last, 2, zone) && (places.empty() || share(places, t.places))) {
        accepted = &t;
        closes = return_leg;
        break;
      }
    }
    if (accepted) {
      accepted->items.push_back(*v);
      accepted->places.insert(places.begin(), places.end());
      // Sorting by start does not sort the ends: a short stay inside a longer one must not pull
      // the end back.
      accepted->last = std::max(accepted->last, v_end);
      if (closes) accepted->closed = true;
      continue;
    }
    Trip t;
    t.items.push_back(*v);
    t.places = std::move(places);
    // Only an opening journey sets origin and destination. A trip opened by a stay has neither, so
    // no leg counts as its return and it stays open.
    if (journey) {
      t.origin = std::move(from);
      t.destination = std::move(to);
    }
    t.last = v_end;
    trips.push_back(std::move(t));
  }
  return trips;
}

std::vector<Trip> current_trips(std::vector<Trip> trips, Instant now, Instant until) {
  std::erase_if(trips, [&](const Trip& t) {
    const auto end = latest_end(t.items);
    const auto start = earliest_start(t.items);
    // A trip ending exactly at `now` is kept and one starting exactly at `until` is dropped. A
    // trip with no items has neither date and is dropped.
    return !end || *end < now || !start || *start >= until;
  });
  return trips;
}

std::string trip_title(const Trip& trip) {
  const bool has_main = std::any_of(trip.items.begin(), trip.items.end(), [](const DetectedItem& i) {
    return i.kind == DetectedKind::flight || i.kind == DetectedKind::stay || i.kind == DetectedKind::train;
  });
  if (has_main) {
    for (const DetectedItem& i : trip.items) {
      // The first journey with a destination settles the title, so a trip out and back is named
      // after the outward leg.
      if (!is_journey(i.kind) || !i.travel || !i.travel->to) continue;
      const core::Place& to = *i.travel->to;
      std::string title;
      std::size_t start = 0;
      for (;;) {
        const auto sp = to.name.find(' ', start);
        const std::string word = to.name.substr(start, sp == std::string::npos ? std::string::npos : sp - start);
        // The original spelling is split here, not the comparison key, so the title keeps its
        // capitals; lower case serves only the stop word test.
        if (!word.empty() && !is_stop_word(core::to_lower(word))) {
          if (!title.empty()) title += ' ';
          title += word;
        }
        if (sp == std::string::npos) break;
        start = sp + 1;
      }
      if (!title.empty()) return title;
      // Reached when the name holds nothing but stop words, as "Central Station" does: the code is
      // used if there is one, else the full name.
      return to.code ? *to.code : to.name;
    }
    for (const DetectedItem& i : trip.items)
      if (i.kind == DetectedKind::stay)
        if (auto city = location_city(i.location)) return *city;
  }
  return trip.items.empty() ? std::string() : trip.items.front().title;
}

}  // namespace qm::intel::ai
