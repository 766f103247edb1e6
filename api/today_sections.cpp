/*
 * Reads two conversation lists and one window of detected items from the store, then shapes them
 * in memory into the sections and trips of a single answer. The store reads come first and each
 * failure returns at once, so the caller gets a whole result or an error, not a part. The section
 * helpers inside build_trips share the loaded rows and items by reference and append to one list,
 * so the order in which they are called is the order of the sections returned.
 */
#include "api/today_sections.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <map>

#include "api/mailbox/view_rows.hpp"
#include "core/detected.hpp"
#include "intel/ai/trips.hpp"
#include "store/insights/detections.hpp"
#include "store/lists/thread_lists.hpp"

namespace qm::api {
namespace {

using core::DetectedItem;
using records::TodaySectionKind;
using records::TodaySectionView;

// Caps instead of casting straight: 4,294,967,296 would wrap to 0 and show a full list as empty,
// while here it gives 4,294,967,295.
std::uint32_t clamp_count(std::size_t n) {
  return static_cast<std::uint32_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

std::string read_failure(const store::StoreError& e) { return "The mail database couldn't be read: " + e.text(); }

}  // namespace

records::DetectedItemView today_item_view(const DetectedItem& item) {
  records::DetectedItemView v;
  v.id = item.id;
  v.kind = item.kind;
  v.title = item.title;
  // Start and end are optional; when one is absent the view's field keeps its default, which is
  // not the same as an instant of 0.
  if (item.start) v.startMs = item.start->to_ms();
  if (item.end) v.endMs = item.end->to_ms();
  v.isAllDay = item.isAllDay;
  v.timeZone = item.timeZone;
  v.location = item.location;
  v.videoLink = item.videoLink;
  if (item.delivery) v.deliveryStatus = item.delivery->status;
  v.details = core::detected_item_detail(item);
  v.messageId = item.source.messageId;
  return v;
}

std::expected<TodayParts, std::string> build_trips(store::Store& store, core::Instant now,
                                                   const std::optional<core::Instant>& horizon,
                                                   const date::time_zone* zone) {
  // Settled before any day boundary is worked out, because the item window, the section tests and
  // the trip grouping must all use the same zone.
  if (!zone) zone = core::local_zone();
  auto needs_reply = store::list_threads(store, store::ThreadFilter::of_view(store::MailboxView::needsReply),
                                         std::nullopt, today_list_limit);
  if (!needs_reply) return std::unexpected(read_failure(needs_reply.error()));
  auto waiting_on = store::list_threads(store, store::ThreadFilter::of_view(store::MailboxView::waitingOn),
                                        std::nullopt, today_list_limit);
  if (!waiting_on) return std::unexpected(read_failure(waiting_on.error()));

  // Without a horizon the window closes at the start of day 31 and `until` adds 30 days, so items
  // starting up to about 61 days ahead are read. Trips are shown only up to day 30; the extra
  // reach lets the grouping see later items of a trip that begins near that limit.
  const core::Instant from = intel::ai::start_of_day(now, -2, zone);
  core::Instant window_end = intel::ai::start_of_day(now, 31, zone);
  if (horizon && *horizon > window_end) window_end = *horizon;
  const core::Instant until = intel::ai::plus_days(window_end, 30, zone);
  using C = store::DetectedItemCondition;
  static constexpr std::array<C, 5> conditions{C::not_cancelled, C::not_dismissed, C::ends_at_or_after,
                                               C::starts_before, C::not_only_in_trash_or_junk};
  // The two values belong to ends_at_or_after and starts_before, in the order those conditions are
  // listed; reordering one array means reordering the other.
  const std::array<std::int64_t, 2> values{from.to_ms(), until.to_ms()};
  auto items = store::detected_items_where(store, conditions, values);
  if (!items) return std::unexpected(read_failure(items.error()));

  std::map<std::string, records::ThreadRowView> rows;
  // A conversation on both lists is turned into a row once, from the needs-reply page.
  for (const store::ThreadPage* page : {&*needs_reply, &*waiting_on})
    for (const store::ThreadMessages& t : *page)
      if (!rows.contains(t.threadID)) rows.emplace(t.threadID, thread_list_item(t));
  // Returns rows in the order of `ids`, skipping repeated ids and ids without a loaded row, so the
  // result can be shorter than the list passed in.
  auto rows_of = [&](const std::vector<std::string>& ids) {
    std::vector<records::ThreadRowView> out;
    std::vector<std::string> seen;
    for (const std::string& id : ids) {
      if (out.size() >= today_section_shown) break;
      if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
      seen.push_back(id);
      if (auto it = rows.find(id); it != rows.end()) out.push_back(it->second);
    }
    return out;
  };

  std::vector<TodaySectionView> sections;
  auto thread_section = [&](TodaySectionKind kind, const store::ThreadPage& page) {
    if (page.empty()) return;
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < page.size() && i < today_section_shown; ++i) ids.push_back(page[i].threadID);
    TodaySectionView s;
    s.kind = kind;
    s.threads = rows_of(ids);
    // Counts the page that was read, not the rows shown: 40 conversations give a total of 40
    // beside 6 rows. The read limit also bounds it, so it stays at 100 when more are waiting.
    s.total = clamp_count(page.size());
    sections.push_back(std::move(s));
  };
  // Each call scans all loaded items with its own test, so one item can appear in more than one
  // section. No match means no section at all.
  auto item_section = [&](TodaySectionKind kind, bool (*keep)(const DetectedItem&, core::Instant,
                                                               const date::time_zone*)) {
    std::vector<DetectedItem> matched;
    for (const DetectedItem& i : *items)
      if (keep(i, now, zone)) matched.push_back(i);
    if (matched.empty()) return;
    // Sorted before the cut below, so the start times decide which six items stay, not the order
    // the store returned.
    intel::ai::sort_by_start(matched);
    TodaySectionView s;
    s.kind = kind;
    // Taken before the resize: nine matches report a total of 9 with 6 items.
    s.total = clamp_count(matched.size());
    if (matched.size() > today_section_shown) matched.resize(today_section_shown);
    // Item sections show items only; their conversations go by id in itemThreadIds.
    for (const DetectedItem& i : matched) {
      s.itemThreadIds.push_back(i.source.threadId);
      s.items.push_back(today_item_view(i));
    }
    sections.push_back(std::move(s));
  };
  thread_section(TodaySectionKind::needsReply, *needs_reply);
  thread_section(TodaySectionKind::waitingOn, *waiting_on);
  item_section(TodaySectionKind::meetings, &intel::ai::is_meeting_today);
  item_section(TodaySectionKind::deadlines, &intel::ai::is_coming_deadline);
  item_section(TodaySectionKind::parcels, &intel::ai::is_parcel_on_its_way);

  core::Instant trips_until = intel::ai::start_of_day(now, 30, zone);
  // A horizon can only lengthen the range: one 10 days ahead leaves it at 30 days, one 90 days
  // ahead extends it to 90.
  if (horizon && *horizon > trips_until) trips_until = *horizon;
  std::vector<records::TodayTripView> trips;
  for (const intel::ai::Trip& t : intel::ai::current_trips(intel::ai::group_trips(*items, zone), now, trips_until)) {
    records::TodayTripView v;
    // The trip borrows its first item's id, which relies on a trip holding at least one item.
    v.id = t.items.front().id;
    v.title = intel::ai::trip_title(t);
    if (auto s = intel::ai::earliest_start(t.items)) v.startMs = s->to_ms();
    if (auto e = intel::ai::latest_end(t.items)) v.endMs = e->to_ms();
    for (const DetectedItem& i : t.items) {
      v.items.push_back(today_item_view(i));
      // Pushed together with the item, so the two lists stay parallel; a conversation with two
      // items in the trip appears twice.
      v.threadIds.push_back(i.source.threadId);
    }
    trips.push_back(std::move(v));
  }
  return TodayParts{std::move(sections), std::move(trips)};
}

}  // namespace qm::api
