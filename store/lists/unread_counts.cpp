#include "store/lists/unread_counts.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "store/db/row_values.hpp"

namespace qm::store {

namespace {

constexpr std::string_view count_from =
    "FROM message JOIN folder ON folder.id = message.folderID "
    "LEFT JOIN threadState ON threadState.threadID = message.threadID";

enum class Way { shared, alone, zero };

StoreError sql_error(SqliteError e) { return StoreError(std::move(e)); }

Way way_of_view(MailboxView view) {
  switch (view) {
    case MailboxView::inbox:
    case MailboxView::needsReply: return Way::shared;
    case MailboxView::waitingOn:
    case MailboxView::snoozed:
    case MailboxView::flagged:
    case MailboxView::drafts:
    case MailboxView::sent: return Way::alone;
    case MailboxView::archive:
    case MailboxView::junk:
    case MailboxView::trash: return Way::zero;
  }
  return Way::zero;
}

StoreResult<Way> way_of_folder(Connection& c, const std::string& folder_id) {
  auto st = c.prepare_cached("SELECT role FROM folder WHERE id = ?");
  if (!st) return std::unexpected(sql_error(std::move(st.error())));
  if (auto bound = st->bind(1, folder_id); !bound) return std::unexpected(sql_error(std::move(bound.error())));
  auto row = st->step();
  if (!row) return std::unexpected(sql_error(std::move(row.error())));
  if (!*row) return Way::shared;
  auto role = read_text(*st, 0);
  if (!role) return std::unexpected(std::move(role.error()));
  const bool uncounted = *role == "drafts" || *role == "trash" || *role == "sent" || *role == "junk";
  return uncounted ? Way::zero : Way::shared;
}

StoreResult<Way> way_of(Connection& c, const ThreadFilter& f) {
  switch (f.kind) {
    case ThreadFilter::Kind::View: return way_of_view(f.view);
    case ThreadFilter::Kind::Category:
    case ThreadFilter::Kind::AccountInbox: return Way::shared;
    case ThreadFilter::Kind::Folder: return way_of_folder(c, f.text);
    case ThreadFilter::Kind::Search: return Way::alone;
  }
  return Way::zero;
}

StoreResult<std::int64_t> count_alone(Connection& c, const ThreadFilter& f, const FilterClauses& clauses) {
  auto st = c.prepare(count_alone_sql(clauses.where, f.kind == ThreadFilter::Kind::Search));
  if (!st) return std::unexpected(sql_error(std::move(st.error())));
  if (auto bound = bind_values(*st, clauses.values); !bound) return std::unexpected(sql_error(std::move(bound.error())));
  auto row = st->step();
  if (!row) return std::unexpected(sql_error(std::move(row.error())));
  if (!*row) return 0;
  auto n = read_int64(*st, 0);
  if (!n) return std::unexpected(std::move(n.error()));
  return std::max<std::int64_t>(*n, 0);
}

struct Shared {
  const ThreadFilter* filter;
  FilterClauses clauses;
};

// One statement for up to 50 inbox-like filters over unread messages only: the conversations
// with a matching unread message, per filter.
StoreResult<void> count_shared(Connection& c, std::span<const Shared> group, UnreadCounts& out) {
  std::vector<std::string> wheres;
  for (const Shared& s : group) wheres.push_back(s.clauses.where);
  auto st = c.prepare(unread_shared_sql(wheres));
  if (!st) return std::unexpected(sql_error(std::move(st.error())));
  int next = 1;
  for (const Shared& s : group) {
    auto bound = bind_values(*st, s.clauses.values, next);
    if (!bound) return std::unexpected(sql_error(std::move(bound.error())));
    next = *bound;
  }
  // Rows come grouped by conversation: each filter counts a conversation at its first
  // matching unread message.
  std::vector<std::int64_t> totals(group.size(), 0);
  std::vector<char> counted(group.size(), 0);
  std::optional<std::string> current;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(sql_error(std::move(row.error())));
    if (!*row) break;
    auto id = read_text(*st, 0);
    if (!id) return std::unexpected(std::move(id.error()));
    if (current != *id) {
      current = std::move(*id);
      std::ranges::fill(counted, 0);
    }
    for (std::size_t i = 0; i < group.size(); ++i) {
      if (counted[i]) continue;
      auto matches = read_int64(*st, static_cast<int>(i) + 1);
      if (!matches) return std::unexpected(std::move(matches.error()));
      if (*matches == 0) continue;
      counted[i] = 1;
      ++totals[i];
    }
  }
  for (std::size_t i = 0; i < group.size(); ++i) out[*group[i].filter] = totals[i];
  return {};
}

}  // namespace

std::string count_alone_sql(std::string_view where, bool unread_only) {
  std::string sql = "SELECT COUNT(DISTINCT message.threadID) " + std::string(count_from) + " WHERE ";
  sql += where;
  sql += unread_only ? " AND message.isSeen = 0" : " ";
  return sql;
}

std::string unread_shared_sql(std::span<const std::string> wheres) {
  // One row per unread message with a mark per filter, in the unread index's thread order:
  // counting the conversations as they pass needs no distinct set per filter.
  std::string sql = "SELECT message.threadID";
  for (const std::string& where : wheres) sql += ", CASE WHEN " + where + " THEN 1 ELSE 0 END";
  sql += " ";
  sql += count_from;
  sql += " WHERE message.isSeen = 0 ORDER BY message.threadID";
  return sql;
}

StoreResult<UnreadCounts> unread_counts(Store& store, std::span<const ThreadFilter> filters) {
  const core::Instant now = store.wall_now();
  const std::uint64_t waiting_on_days = store.waiting_on_days();
  return store.read([&](Connection& c) -> StoreResult<UnreadCounts> {
    UnreadCounts counts;
    std::vector<Shared> shared;
    for (const ThreadFilter& f : filters) {
      if (counts.contains(f)) continue;
      counts.emplace(f, 0);
      auto way = way_of(c, f);
      if (!way) return std::unexpected(std::move(way.error()));
      if (*way == Way::zero) continue;
      auto clauses = thread_filter_clauses(f, std::nullopt, waiting_on_days, now);
      if (!clauses) continue;
      if (*way == Way::shared) {
        shared.push_back({&f, std::move(*clauses)});
        continue;
      }
      auto n = count_alone(c, f, *clauses);
      if (!n) return std::unexpected(std::move(n.error()));
      counts[f] = *n;
    }
    const std::span<const Shared> all(shared);
    for (std::size_t start = 0; start < all.size(); start += unread_counts_per_statement) {
      const auto group = all.subspan(start, std::min(unread_counts_per_statement, all.size() - start));
      if (auto r = count_shared(c, group, counts); !r) return std::unexpected(std::move(r.error()));
    }
    return counts;
  });
}


}  // namespace qm::store
