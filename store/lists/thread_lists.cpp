#include "store/lists/thread_lists.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "store/records/row_records.hpp"
#include "store/db/page_cache_bound.hpp"
#include "store/db/row_values.hpp"
#include "store/db/text_set.hpp"
#include "store/mail/thread_view.hpp"

namespace qm::store {

namespace {

constexpr std::size_t id_batch = 500;
constexpr std::uint64_t first_scan_batch = 256;
constexpr std::uint64_t largest_scan_batch = 16'384;
constexpr std::uint64_t first_probe_budget = 4'096;
constexpr std::uint64_t largest_probe_budget = 32'768;
// A search with fewer full-text matches than this is grouped at once: grouping so few costs
// less than looking through the newest messages for them.
constexpr std::int64_t few_matches = 2'000;
// More threads than any page asks for: a walk over a whole list.
constexpr std::uint64_t whole_list_walk = 5'000;
// Threads whose records are built at a time while walking a list: every message of a batch is
// held in full until its records are handed on, so a smaller batch keeps a long walk's memory
// low (one query per batch costs little beside the rows it reads).
constexpr std::size_t walk_batch = 100;
constexpr std::uint64_t max_int64 = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

struct Candidate {
  std::string threadID;
  std::int64_t key = 0;  // latest activity, milliseconds
};

// Largest key first; equal keys by thread id, bytes ascending.
bool before(const Candidate& a, const Candidate& b) {
  return a.key != b.key ? a.key > b.key : a.threadID < b.threadID;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::int64_t as_limit(std::uint64_t n) { return static_cast<std::int64_t>(std::min(n, max_int64)); }

std::string placeholders(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

StoreError sql_error(SqliteError e) { return StoreError(std::move(e)); }

// Threads with a pin or resurface time, in the order the rows come.
struct StateMap {
  std::vector<PinnedThreadRow> rows;
  std::unordered_map<std::string_view, const PinnedThreadRow*> by_id;

  bool contains(std::string_view id) const { return by_id.contains(id); }
};

StoreResult<StateMap> read_state_map(Connection& c) {
  auto st = c.prepare_cached(
      "SELECT threadID, pinnedAt, resurfacedAt FROM threadState WHERE pinnedAt IS NOT NULL OR resurfacedAt IS NOT "
      "NULL");
  if (!st) return std::unexpected(sql_error(std::move(st.error())));
  auto rows = collect_rows(*st, read_pinned_thread_row);
  if (!rows) return std::unexpected(std::move(rows.error()));
  StateMap map;
  map.rows = std::move(*rows);
  for (const auto& row : map.rows) map.by_id.emplace(row.threadID, &row);
  return map;
}

// The pinned and the resurfaced threads that have a matching message, each sorted.
StoreResult<void> pinned_and_resurfaced(Connection& c, const FilterClauses& clauses, const StateMap& map,
                                        std::vector<Candidate>& pinned, std::vector<Candidate>& resurfaced) {
  for (std::size_t start = 0; start < map.rows.size(); start += id_batch) {
    const std::size_t count = std::min(id_batch, map.rows.size() - start);
    auto st = c.prepare(thread_state_batch_sql(clauses.where, count));
    if (!st) return std::unexpected(sql_error(std::move(st.error())));
    auto next = bind_values(*st, clauses.values);
    for (std::size_t i = 0; next && i < count; ++i) {
      auto bound = st->bind(*next, map.rows[start + i].threadID);
      if (!bound) next = std::unexpected(std::move(bound.error()));
      else ++*next;
    }
    if (!next) return std::unexpected(sql_error(std::move(next.error())));
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(sql_error(std::move(row.error())));
      if (!*row) break;
      auto id = read_text(*st, 0);
      if (!id) return std::unexpected(std::move(id.error()));
      auto latest = read_int64(*st, 1);
      if (!latest) return std::unexpected(std::move(latest.error()));
      const auto found = map.by_id.find(*id);
      if (found == map.by_id.end()) continue;
      const PinnedThreadRow& state = *found->second;
      const std::int64_t key = state.resurfacedAt ? std::max(*latest, *state.resurfacedAt) : *latest;
      (state.pinnedAt ? pinned : resurfaced).push_back({std::move(*id), key});
    }
  }
  std::ranges::sort(pinned, before);
  std::ranges::sort(resurfaced, before);
  return {};
}

// Walks the list's messages newest first in growing batches, positioned on (date, seq), and
// stops as soon as `wanted` threads outside the state map are found: no grouping.
StoreResult<std::vector<Candidate>> scan_threads(Connection& c, const FilterClauses& clauses, const StateMap& map,
                                                 std::uint64_t wanted) {
  const std::string first_sql = thread_scan_sql(clauses.where, false);
  const std::string next_sql = thread_scan_sql(clauses.where, true);

  // Each thread id is held once: `seen` looks at the ids in `found`, whose places a deque
  // keeps while it grows. A whole mailbox's ids are most of a long walk's memory.
  std::deque<Candidate> found;
  std::unordered_set<std::string_view> seen;
  const auto collected = [&] {
    seen = {};
    std::vector<Candidate> out;
    out.reserve(found.size());
    for (Candidate& c : found) out.push_back(std::move(c));
    return out;
  };
  std::uint64_t batch = std::max(wanted > max_int64 / 4 ? max_int64 : wanted * 4, first_scan_batch);
  std::optional<std::pair<std::int64_t, std::int64_t>> position;
  while (found.size() < wanted) {
    auto st = c.prepare_cached(position ? next_sql : first_sql);
    if (!st) return std::unexpected(sql_error(std::move(st.error())));
    auto next = bind_values(*st, clauses.values);
    if (next && position) {
      auto bound = st->bind_int64(*next, position->first);
      if (bound) bound = st->bind_int64(*next + 1, position->first);
      if (bound) bound = st->bind_int64(*next + 2, position->second);
      if (bound) *next += 3;
      else next = std::unexpected(std::move(bound.error()));
    }
    if (next) {
      if (auto bound = st->bind_int64(*next, as_limit(batch)); !bound) next = std::unexpected(std::move(bound.error()));
    }
    if (!next) return std::unexpected(sql_error(std::move(next.error())));
    std::uint64_t rows = 0;
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(sql_error(std::move(row.error())));
      if (!*row) break;
      ++rows;
      auto id = read_text(*st, 0);
      if (!id) return std::unexpected(std::move(id.error()));
      auto date = read_int64(*st, 1);
      if (!date) return std::unexpected(std::move(date.error()));
      auto seq = read_int64(*st, 2);
      if (!seq) return std::unexpected(std::move(seq.error()));
      position = {*date, *seq};
      if (map.contains(*id) || seen.contains(*id)) continue;
      found.push_back({std::move(*id), *date});
      seen.insert(found.back().threadID);
      if (found.size() >= wanted) return collected();
    }
    if (rows < batch) break;
    batch = std::max(batch, std::min(batch * 2, largest_scan_batch));
  }
  return collected();
}

// Looks at the `budget` newest messages of the mailbox, newest first, and keeps those of the
// list. The answer is exactly the grouped one (threads by newest matching message, equal
// times by id) once `wanted` threads are found and the walk has passed every message as new
// as the last of them, or once the walk has seen every message; nothing otherwise. A search
// that matches much of the mailbox thus never groups all it matches, and one that matches
// little costs at most `budget` looks before it is grouped.
StoreResult<std::optional<std::vector<Candidate>>> probe_newest(Connection& c, const FilterClauses& clauses,
                                                                const StateMap& map, std::uint64_t wanted,
                                                                std::uint64_t budget) {
  auto st = c.prepare_cached(thread_probe_sql(clauses.where));
  if (!st) return std::unexpected(sql_error(std::move(st.error())));
  auto next = bind_values(*st, clauses.values);
  if (next) {
    if (auto bound = st->bind_int64(*next, as_limit(budget)); !bound) next = std::unexpected(std::move(bound.error()));
  }
  if (!next) return std::unexpected(sql_error(std::move(next.error())));
  std::vector<Candidate> collected;
  TextSet seen;
  std::uint64_t looked = 0;
  std::optional<std::pair<std::int64_t, std::int64_t>> previous;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(sql_error(std::move(row.error())));
    if (!*row) break;
    ++looked;
    auto date = read_int64(*st, 1);
    if (!date) return std::unexpected(std::move(date.error()));
    auto seq = read_int64(*st, 2);
    if (!seq) return std::unexpected(std::move(seq.error()));
    // The walk relies on this order; should the rows ever come otherwise, group instead.
    if (previous && std::pair(*date, *seq) >= *previous) return std::nullopt;
    previous = {*date, *seq};
    if (collected.size() >= wanted && *date < collected[wanted - 1].key) {
      looked = 0;  // settled: no later message can change the page
      break;
    }
    auto matches = read_bool(*st, 3);
    if (!matches) return std::unexpected(std::move(matches.error()));
    if (!*matches) continue;
    auto id = read_text(*st, 0);
    if (!id) return std::unexpected(std::move(id.error()));
    if (map.contains(*id) || !seen.insert(*id).second) continue;
    collected.push_back({std::move(*id), *date});
  }
  if (looked >= budget) return std::nullopt;
  std::ranges::sort(collected, before);
  if (collected.size() > wanted) collected.resize(wanted);
  return collected;
}

// True when the full-text expression matches at least `few_matches` messages (counted no
// further than that).
StoreResult<bool> has_many_matches(Connection& c, const std::string& match) {
  auto st = c.prepare_cached("SELECT count(*) FROM (SELECT 1 FROM messageSearch WHERE messageSearch MATCH ? LIMIT ?)");
  if (!st) return std::unexpected(sql_error(std::move(st.error())));
  if (auto bound = st->bind_all(match, few_matches); !bound) return std::unexpected(sql_error(std::move(bound.error())));
  auto row = st->step();
  if (!row) return std::unexpected(sql_error(std::move(row.error())));
  if (!*row) return false;
  auto n = read_int64(*st, 0);
  if (!n) return std::unexpected(std::move(n.error()));
  return *n >= few_matches;
}

// Groups the list's messages by thread, newest first, in one statement.
StoreResult<std::vector<Candidate>> grouped_threads(Connection& c, const FilterClauses& clauses, const StateMap& map,
                                                    std::uint64_t wanted) {
  auto st = c.prepare(thread_grouped_sql(clauses.where));
  if (!st) return std::unexpected(sql_error(std::move(st.error())));
  auto next = bind_values(*st, clauses.values);
  if (next) {
    if (auto bound = st->bind_int64(*next, as_limit(saturating_add(wanted, map.rows.size()))); !bound)
      next = std::unexpected(std::move(bound.error()));
  }
  if (!next) return std::unexpected(sql_error(std::move(next.error())));
  std::vector<Candidate> collected;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(sql_error(std::move(row.error())));
    if (!*row) return collected;
    if (collected.size() >= wanted) continue;
    auto id = read_text(*st, 0);
    if (!id) return std::unexpected(std::move(id.error()));
    auto latest = read_int64(*st, 1);
    if (!latest) return std::unexpected(std::move(latest.error()));
    if (map.contains(*id)) continue;
    collected.push_back({std::move(*id), *latest});
  }
}

// Pinned threads in order, then resurfaced and collected ones merged by key (a resurfaced
// thread first on equal keys), up to `limit` ids in all.
std::vector<std::string> merge_page(std::vector<Candidate>& pinned, std::vector<Candidate>& resurfaced,
                                    std::vector<Candidate>& collected, std::uint64_t limit) {
  std::vector<std::string> ids;
  ids.reserve(pinned.size() + std::min<std::uint64_t>(limit, resurfaced.size() + collected.size()));
  for (auto& p : pinned) ids.push_back(std::move(p.threadID));
  std::size_t r = 0;
  std::size_t k = 0;
  while (ids.size() < limit && (r < resurfaced.size() || k < collected.size())) {
    const bool take_resurfaced =
        k == collected.size() || (r < resurfaced.size() && resurfaced[r].key >= collected[k].key);
    ids.push_back(std::move(take_resurfaced ? resurfaced[r++].threadID : collected[k++].threadID));
  }
  return ids;
}

}  // namespace

std::string thread_scan_sql(std::string_view where, bool positioned) {
  std::string sql = "SELECT message.threadID, message.date, message.seq " + std::string(thread_list_from) + " WHERE ";
  sql += where;
  if (positioned) sql += " AND message.date <= ? AND (message.date < ? OR message.seq < ?)";
  sql += " ORDER BY message.date DESC, message.seq DESC LIMIT ?";
  return sql;
}

std::string thread_probe_sql(std::string_view where) {
  // The newest messages are taken from the date index alone, then each is tested: a
  // condition in WHERE would let the walk run through the whole mailbox for a search that
  // matches little, and would let the planner start from the matches and sort them all.
  std::string sql = "SELECT message.threadID, message.date, message.seq, CASE WHEN ";
  sql += where;
  sql +=
      " THEN 1 ELSE 0 END FROM (SELECT seq FROM message INDEXED BY message_date ORDER BY date DESC, seq DESC "
      "LIMIT ?) AS newest CROSS JOIN message ON message.seq = newest.seq CROSS JOIN folder ON folder.id = "
      "message.folderID LEFT JOIN threadState ON threadState.threadID = message.threadID";
  return sql;
}

std::string thread_state_batch_sql(std::string_view where, std::size_t count) {
  // The thread index is named: these few threads' messages are all that is needed, where the
  // planner would otherwise walk a whole account or folder for an equality in `where`.
  std::string sql =
      "SELECT message.threadID, MAX(message.date) FROM message INDEXED BY message_thread CROSS JOIN folder "
      "ON folder.id = message.folderID LEFT JOIN threadState ON threadState.threadID = message.threadID WHERE ";
  sql += where;
  sql += " AND message.threadID IN (" + placeholders(count) + ") GROUP BY message.threadID";
  return sql;
}

std::string thread_grouped_sql(std::string_view where) {
  std::string sql =
      "SELECT message.threadID, MAX(message.date) AS latest FROM message JOIN folder ON folder.id = message.folderID "
      "LEFT JOIN threadState ON threadState.threadID = message.threadID WHERE ";
  sql += where;
  sql += " GROUP BY message.threadID ORDER BY latest DESC, message.threadID LIMIT ?";
  return sql;
}

bool uses_scan_strategy(const ThreadFilter& filter) {
  switch (filter.kind) {
    case ThreadFilter::Kind::View: return filter.view == MailboxView::inbox;
    case ThreadFilter::Kind::Category:
    case ThreadFilter::Kind::AccountInbox:
    case ThreadFilter::Kind::Folder: return true;
    case ThreadFilter::Kind::Search: return false;
  }
  return false;
}

StoreResult<std::vector<std::string>> thread_page_ids(Connection& c, const FilterClauses& clauses,
                                                      std::uint64_t limit, bool scan, bool probe_first) {
  if (limit == 0) return std::vector<std::string>{};
  auto map = read_state_map(c);
  if (!map) return std::unexpected(std::move(map.error()));
  std::vector<Candidate> pinned;
  std::vector<Candidate> resurfaced;
  if (!map->rows.empty())
    if (auto r = pinned_and_resurfaced(c, clauses, *map, pinned, resurfaced); !r) return std::unexpected(r.error());
  const std::uint64_t wanted = limit > pinned.size() ? limit - pinned.size() : 0;
  std::vector<Candidate> collected;
  if (wanted > 0) {
    bool settled = false;
    bool walk = !scan && probe_first;
    if (walk && clauses.match) {
      auto many = has_many_matches(c, *clauses.match);
      if (!many) return std::unexpected(std::move(many.error()));
      walk = *many;
    }
    if (walk) {
      const std::uint64_t budget = std::clamp(wanted > max_int64 / 64 ? max_int64 : wanted * 64, first_probe_budget,
                                              largest_probe_budget);
      auto probed = probe_newest(c, clauses, *map, wanted, budget);
      if (!probed) return std::unexpected(std::move(probed.error()));
      settled = probed->has_value();
      if (settled) collected = std::move(**probed);
    }
    if (!settled) {
      auto found = scan ? scan_threads(c, clauses, *map, wanted) : grouped_threads(c, clauses, *map, wanted);
      if (!found) return std::unexpected(std::move(found.error()));
      collected = std::move(*found);
    }
  }
  return merge_page(pinned, resurfaced, collected, limit);
}

StoreResult<void> thread_page_walk(Connection& c, const FilterClauses& clauses, std::uint64_t limit, bool scan,
                                   bool probe_first, std::uint64_t waiting_on_days, core::Instant now,
                                   const ThreadVisitor& each) {
  // A walk over a whole list (more threads than any page asks for) reads every message row of
  // the list once, and with each row the overflow pages of its body: the pending action the
  // filter tests and the summary's columns are stored after the body text. It runs with a
  // small page cache.
  std::optional<PageCacheBound> bound;
  if (limit > whole_list_walk) {
    bound.emplace(c);
    if (auto set = bound->begin(); !set) return std::unexpected(std::move(set.error()));
  }
  auto ids = thread_page_ids(c, clauses, limit, scan, probe_first);
  if (!ids) return std::unexpected(std::move(ids.error()));
  // Each record depends on its own thread's messages only, so building them a batch at a
  // time answers exactly what one pass over every id would, in a fraction of the memory.
  const std::span<const std::string> all(*ids);
  for (std::size_t start = 0; start < all.size(); start += walk_batch) {
    const auto batch = all.subspan(start, std::min(walk_batch, all.size() - start));
    auto threads = build_thread_messages(c, batch, false, waiting_on_days, now);
    if (!threads) return std::unexpected(std::move(threads.error()));
    for (ThreadMessages& t : *threads)
      if (!each(std::move(t))) return {};
  }
  return {};
}

namespace {

// Everything a walk hands over, as one page.
template <class Walk>
StoreResult<ThreadPage> gathered(Walk&& walk) {
  ThreadPage page;
  auto walked = walk([&](ThreadMessages&& t) {
    page.push_back(std::move(t));
    return true;
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return page;
}

}  // namespace

StoreResult<ThreadPage> thread_page_query(Connection& c, const FilterClauses& clauses, std::uint64_t limit, bool scan,
                                          bool probe_first, std::uint64_t waiting_on_days, core::Instant now) {
  return gathered([&](const ThreadVisitor& each) {
    return thread_page_walk(c, clauses, limit, scan, probe_first, waiting_on_days, now, each);
  });
}

StoreResult<void> for_each_listed_thread(Store& store, const ThreadFilter& filter,
                                         const std::optional<std::vector<std::string>>& accounts, std::uint64_t limit,
                                         const ThreadVisitor& each) {
  const core::Instant now = store.wall_now();
  const std::uint64_t waiting_on_days = store.waiting_on_days();
  const auto clauses = thread_filter_clauses(filter, accounts, waiting_on_days, now);
  if (!clauses) return {};
  const bool scan = uses_scan_strategy(filter);
  const bool probe_first = filter.kind == ThreadFilter::Kind::Search;
  return store.read([&](Connection& c) {
    return thread_page_walk(c, *clauses, limit, scan, probe_first, waiting_on_days, now, each);
  });
}

StoreResult<ThreadPage> list_threads(Store& store, const ThreadFilter& filter,
                                     const std::optional<std::vector<std::string>>& accounts, std::uint64_t limit) {
  return gathered([&](const ThreadVisitor& each) { return for_each_listed_thread(store, filter, accounts, limit, each); });
}

StoreResult<ThreadPage> search_threads(Store& store, std::string_view text,
                                       const std::optional<std::vector<std::string>>& accounts, std::uint64_t limit) {
  return list_threads(store, ThreadFilter::search(std::string(text)), accounts, limit);
}

}  // namespace qm::store
