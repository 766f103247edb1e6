// get_today, list_waiting_on and list_deadlines: what needs the user, in the computer's zone.
#include <algorithm>
#include <array>
#include <cstdio>

#include "api/assistants/access.hpp"
#include "api/assistants/backend.hpp"
#include "api/assistants/conversions.hpp"
#include "api/command_helpers.hpp"
#include "store/mail/thread_view.hpp"

namespace qm::api::assistants {

namespace {

// Answers three questions about mail that needs attention: what stands out today, which threads
// wait on somebody, and which tasks fall due. Each of the three entry points first asks which
// accounts assistants may see, returns an empty answer when there are none, and only then needs an
// open store. Thread lists are read per mailbox view and then pass through
// assistant_waiting_items, which applies the visibility verdicts. get_today joins two such lists
// with the deadlines it asks of the backend and leaves out sections without rows.
constexpr std::array<std::string_view, 12> month_names{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Both pointers have to be set before *c.opened->store is dereferenced.
bool ready(const ApiCore& core) { return core.opened && core.opened->store; }

// Day number of the local calendar date. Subtracting two of them counts the midnights between, not
// spans of 24 hours: 23:50 to 00:10 is one day.
std::int64_t local_day(const date::time_zone* zone, core::Instant at) {
  const auto local = core::instant_to_local(zone, at);
  return core::days_from_civil(local.year, local.month, local.day);
}

// "5 Mar 2025": day without a leading zero, English month, four-digit year.
std::string day_month_year(const date::time_zone* zone, core::Instant at) {
  const auto local = core::instant_to_local(zone, at);
  char year[16];
  std::snprintf(year, sizeof year, "%04d", local.year);
  // Months run from 1 to 12 and the array from 0, hence the minus one.
  return std::to_string(local.day) + " " + std::string(month_names[local.month - 1]) + " " + year;
}

// The returned function keeps a reference to core, so it must not outlive it. It asks for a fresh
// verdict on one thread per call, and a thread that gets no verdict counts as not visible.
StillVisible recheck_of(ApiCore& core) {
  return [&core](std::string_view thread_id) {
    const std::string id(thread_id);
    const auto verdicts = conversation_verdicts(core, std::span<const std::string>(&id, 1));
    const auto it = verdicts.find(id);
    return it != verdicts.end() && it->second == AssistantVisibility::visible;
  };
}

}  // namespace

// Compares dates in `zone`: waiting since 4 March 23:00 reads "Waiting 1 day" at 01:00 on 5 March.
// A `since` later than `now` gives a negative difference and falls under "today".
std::string waiting_detail(core::Instant now, core::Instant since, const date::time_zone* zone) {
  const std::int64_t days = local_day(zone, now) - local_day(zone, since);
  if (days <= 0) return "Waiting since today";
  if (days == 1) return "Waiting 1 day";
  return "Waiting " + std::to_string(days) + " days";
}

std::optional<mcp::TodaySection> make_section(std::string title, std::vector<mcp::TodayRow> rows) {
  if (rows.empty()) return std::nullopt;
  // The row count is taken before the cut below, so the section still carries the full number when
  // just the first section_rows rows are kept.
  mcp::TodaySection section{std::move(title), {}, rows.size()};
  if (rows.size() > section_rows) rows.resize(section_rows);
  section.rows = std::move(rows);
  return section;
}

// Takes the core and the rows by value, so both live in the coroutine's frame while it is
// suspended and the lambda below can refer to them.
asio::awaitable<std::vector<store::ThreadMessages>> assistant_waiting_items(std::shared_ptr<ApiCore> core,
                                                                             store::ThreadPage rows) {
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const auto& row : rows) ids.push_back(row.threadID);
  const VisibilityMap verdicts = co_await assistant_conversations(core, ids, std::nullopt);
  // The callers' own check was made before this coroutine suspended, so it is repeated before the
  // store is touched. Here a missing store gives an empty list, not an error.
  if (!ready(*core)) co_return std::vector<store::ThreadMessages>{};
  ApiCore& c = *core;
  // The verdicts were collected before the store is read; this lets a thread's visibility be asked
  // again during the read.
  const StillVisible recheck = recheck_of(c);
  co_return co_await in_store(
      [&] { return next_thread_with_visible_message(rows, verdicts, *c.opened->store, recheck); });
}

asio::awaitable<mcp::BackendResult<mcp::AssistantToday>> get_today(std::shared_ptr<ApiCore> core,
                                                                   mcp::AssistantBackend& backend) {
  using Result = mcp::BackendResult<mcp::AssistantToday>;
  ApiCore& c = *core;
  const auto visible = co_await in_store([&] { return assistant_accounts(c); });
  if (visible.empty()) co_return mcp::AssistantToday{};
  if (!ready(c)) co_return Result(std::unexpect);
  store::Store& db = *c.opened->store;
  const core::Instant now = db.wall_now();
  const date::time_zone* zone = core::local_zone();
  const std::vector<std::string> accounts(visible.begin(), visible.end());

  // This lambda is itself a coroutine whose captures live in the lambda object, so `list` has to
  // stay in scope until each call has been awaited. A failed read becomes an empty page: that
  // section drops out and the rest of the answer still stands.
  const auto list = [&](store::MailboxView view) -> asio::awaitable<store::ThreadPage> {
    auto page = co_await in_store([&] { return store::list_threads(db, store::ThreadFilter::of_view(view), accounts, 100); });
    co_return page ? std::move(*page) : store::ThreadPage{};
  };
  auto needs_reply_rows = co_await list(store::MailboxView::needsReply);
  const auto needs_reply = co_await assistant_waiting_items(core, std::move(needs_reply_rows));
  auto waiting_rows = co_await list(store::MailboxView::waitingOn);
  const auto waiting = co_await assistant_waiting_items(core, std::move(waiting_rows));

  std::vector<mcp::TodayRow> reply_rows;
  for (const auto& t : needs_reply) {
    std::string detail;
    // The name is preferred, then the address: "Bob · 5 Mar 2025". With neither, the detail is the
    // date alone.
    const std::string& sender = !t.correspondent.name.empty() ? t.correspondent.name : t.correspondent.address;
    if (!sender.empty()) detail = sender + " · ";
    detail += day_month_year(zone, t.latestAt);
    reply_rows.push_back({t.subject, std::move(detail), t.threadID});
  }
  std::vector<mcp::TodayRow> waiting_rows_out;
  // A thread without a waitingSince still gets its row, with an empty detail.
  for (const auto& t : waiting)
    waiting_rows_out.push_back(
        {t.subject, t.waitingSince ? waiting_detail(now, *t.waitingSince, zone) : std::string(), t.threadID});

  // Unlike the two thread lists, a failure here ends the whole answer with the backend's error.
  auto deadlines = co_await backend.list_deadlines(7);
  if (!deadlines) co_return Result(std::unexpect, std::move(deadlines.error()));
  std::vector<mcp::TodayRow> deadline_rows;
  for (auto& d : *deadlines) deadline_rows.push_back({std::move(d.title), std::move(d.when), std::move(d.thread_id)});

  mcp::AssistantToday today;
  // The sections appear in this order. Elements of an initializer list are const, so `section` is
  // a copy, and that copy can be moved from.
  for (auto section : {make_section("Needs a reply", std::move(reply_rows)),
                       make_section("Waiting on", std::move(waiting_rows_out)),
                       make_section("Upcoming deadlines", std::move(deadline_rows))})
    if (section) today.sections.push_back(std::move(*section));
  co_return today;
}

asio::awaitable<mcp::BackendResult<std::vector<mcp::AssistantConversation>>> list_waiting_on(
    std::shared_ptr<ApiCore> core, std::uint64_t limit) {
  using Result = mcp::BackendResult<std::vector<mcp::AssistantConversation>>;
  ApiCore& c = *core;
  const auto visible = co_await in_store([&] { return assistant_accounts(c); });
  if (visible.empty()) co_return std::vector<mcp::AssistantConversation>{};
  if (!ready(c)) co_return Result(std::unexpect);
  store::Store& db = *c.opened->store;
  const std::vector<std::string> accounts(visible.begin(), visible.end());
  // Reads three rows for each one wanted, at most 150, because the visibility check may drop some:
  // a limit of 10 reads 30. Testing for more than 50 first keeps limit * 3 from overflowing.
  const std::uint64_t page = limit > 50 ? 150 : std::min<std::uint64_t>(limit * 3, 150);
  auto rows = co_await in_store([&] {
    return store::list_threads(db, store::ThreadFilter::of_view(store::MailboxView::waitingOn), accounts, page);
  });
  if (!rows) co_return Result(std::unexpect);
  const auto items = co_await assistant_waiting_items(core, std::move(*rows));
  std::vector<mcp::AssistantConversation> out;
  for (const auto& t : items) {
    // The limit is applied after the visibility check, so hidden threads don't use up places.
    if (out.size() >= limit) break;
    out.push_back(to_assistant_conversation(t));
  }
  co_return out;
}

asio::awaitable<mcp::BackendResult<std::vector<mcp::AssistantDeadline>>> list_deadlines(std::shared_ptr<ApiCore> core,
                                                                                        std::uint64_t days) {
  using Result = mcp::BackendResult<std::vector<mcp::AssistantDeadline>>;
  ApiCore& c = *core;
  const auto visible = co_await in_store([&] { return assistant_accounts(c); });
  if (visible.empty()) co_return std::vector<mcp::AssistantDeadline>{};
  if (!ready(c)) co_return Result(std::unexpect);
  store::Store& db = *c.opened->store;
  const core::Instant now = db.wall_now();
  const date::time_zone* zone = core::local_zone();

  // The same clock time `days` dates later, in the computer's zone.
  auto local = core::instant_to_local(zone, now);
  // `days` is capped before the cast, so a huge request can neither turn negative nor overflow the
  // sum.
  const std::int64_t target = core::days_from_civil(local.year, local.month, local.day) +
                              static_cast<std::int64_t>(std::min<std::uint64_t>(days, 1'000'000));
  // Civil date of a day count (the inverse of days_from_civil).
  {
    // Works in years that begin in March, which puts the leap day at a year's end. For target 0: z
    // is 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10, which gives 1 January 1970.
    std::int64_t z = target + 719468;
    // Division truncates toward zero, so a negative z is shifted first to round down: z = -1 gives
    // era -1 and doe 146096, keeping doe from going negative.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    local.day = doy - (153 * mp + 2) / 5 + 1;
    // mp counts months from March as 0, so 10 and 11 are January and February; these belong to the
    // next civil year, hence the added 1 below.
    local.month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (local.month <= 2 ? 1 : 0);
    if (year > 9999) co_return Result(std::unexpect);
    local.year = static_cast<int>(year);
  }
  // Converting the local time back, not adding 24 hours per day, keeps the clock time over a clock
  // change: seven days in which clocks go forward an hour span 167 hours.
  const auto end = core::local_to_instant(zone, local);
  if (!end) co_return Result(std::unexpect);

  const std::vector<std::string> accounts(visible.begin(), visible.end());
  auto tasks = co_await in_store(
      [&] { return db.read([&](store::Connection& conn) { return store::tasks_due_between(conn, now, *end, accounts); }); });
  if (!tasks) co_return Result(std::unexpect);
  std::vector<std::string> ids;
  // One id per task, so a thread with two tasks is listed twice.
  for (const auto& t : *tasks) ids.push_back(t.threadID);
  const VisibilityMap verdicts = co_await assistant_conversations(core, ids, std::nullopt);
  co_return relative_day_label(*tasks, verdicts, now, zone);
}

}  // namespace qm::api::assistants
