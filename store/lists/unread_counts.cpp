/*
 * Answers how many conversations each filter of a request counts, all inside one read transaction.
 * Every distinct filter first gets an entry of 0 and is then sorted into a way: some stay at 0,
 * the others are collected with their WHERE clauses, either to be counted alone or to share a pass
 * over unread messages. The collected filters are cut into groups, each group becomes one
 * statement, and its results overwrite the entries. Statement text, bound values and result
 * columns follow the same group order, so position alone ties a count to its filter.
 */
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

// The inner join drops a message whose folder has no row; the left join keeps a message whose
// thread has no threadState row, with NULL in those columns.
constexpr std::string_view count_from =
    "FROM message JOIN folder ON folder.id = message.folderID "
    "LEFT JOIN threadState ON threadState.threadID = message.threadID";

// shared joins other filters in a pass over unread messages, alone gets its own subquery, zero
// runs no count and keeps the entry at 0.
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
  // Reached only by a value not listed above; it counts nothing.
  return Way::zero;
}

// The role of every folder, read once for all the folder filters of one request.
using FolderRoles = std::unordered_map<std::string, std::string>;

// A failed step or unreadable column gives up the whole map. With a partial one, a junk or sent
// folder left out would pass for a folder without a row and be counted as inbox-like.
StoreResult<FolderRoles> folder_roles(Connection& c) {
  auto st = c.prepare("SELECT id, role FROM folder");
  if (!st) return std::unexpected(sql_error(std::move(st.error())));
  FolderRoles roles;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(sql_error(std::move(row.error())));
    if (!*row) break;
    auto id = read_text(*st, 0);
    if (!id) return std::unexpected(std::move(id.error()));
    auto role = read_text(*st, 1);
    if (!role) return std::unexpected(std::move(role.error()));
    roles.emplace(std::move(*id), std::move(*role));
  }
  return roles;
}

// A folder without a row counts as inbox-like (it finds no message).
Way way_of_folder(const FolderRoles& roles, const std::string& folder_id) {
  const auto found = roles.find(folder_id);
  if (found == roles.end()) return Way::shared;
  const std::string& role = found->second;
  // The archive role is not among these, so an archive folder counts its unread threads although
  // the archive view counts nothing.
  const bool uncounted = role == "drafts" || role == "trash" || role == "sent" || role == "junk";
  return uncounted ? Way::zero : Way::shared;
}

Way way_of(const FolderRoles& roles, const ThreadFilter& f) {
  switch (f.kind) {
    case ThreadFilter::Kind::View: return way_of_view(f.view);
    case ThreadFilter::Kind::Category:
    case ThreadFilter::Kind::AccountInbox: return Way::shared;
    case ThreadFilter::Kind::Folder: return way_of_folder(roles, f.text);
    // Unread threads only, yet not shared: count_alone adds the unread condition for this kind.
    case ThreadFilter::Kind::Search: return Way::alone;
  }
  return Way::zero;
}

// The filter is borrowed from the span given to unread_counts and must outlive the read; it is
// also the key its count is stored under. The clauses are owned.
struct Alone {
  const ThreadFilter* filter;
  FilterClauses clauses;
};

// One statement for up to 50 filters counted alone: a column per filter, each its own
// subquery with the plan it has alone.
StoreResult<void> count_alone(Connection& c, std::span<const Alone> group, UnreadCounts& out) {
  std::vector<std::pair<std::string, bool>> wheres;
  for (const Alone& a : group) wheres.emplace_back(a.clauses.where, a.filter->kind == ThreadFilter::Kind::Search);
  auto st = c.prepare(counts_alone_sql(wheres));
  if (!st) return std::unexpected(sql_error(std::move(st.error())));
  // Parameters are numbered from 1 across the whole statement, and bind_values hands back the next
  // free number: if the first filter has two values, they take 1 and 2 and the second filter
  // starts at 3.
  int next = 1;
  for (const Alone& a : group) {
    auto bound = bind_values(*st, a.clauses.values, next);
    if (!bound) return std::unexpected(sql_error(std::move(bound.error())));
    next = *bound;
  }
  auto row = st->step();
  if (!row) return std::unexpected(sql_error(std::move(row.error())));
  for (std::size_t i = 0; i < group.size(); ++i) {
    std::int64_t n = 0;
    // A SELECT of scalar subqueries without a FROM yields one row; without a row the counts would
    // be 0.
    if (*row) {
      auto read = read_int64(*st, static_cast<int>(i));
      if (!read) return std::unexpected(std::move(read.error()));
      n = std::max<std::int64_t>(*read, 0);
    }
    out[*group[i].filter] = n;
  }
  return {};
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
  // The WHERE texts stand in the select list in group order and no other parameter precedes them,
  // so binding starts at 1 and walks the group the same way.
  int next = 1;
  for (const Shared& s : group) {
    auto bound = bind_values(*st, s.clauses.values, next);
    if (!bound) return std::unexpected(sql_error(std::move(bound.error())));
    next = *bound;
  }
  // Rows come grouped by conversation: each filter counts a conversation at its first
  // matching unread message.
  std::vector<std::int64_t> totals(group.size(), 0);
  // Whether each filter has already counted the current conversation. With two filters and rows T1
  // (1, 0), T1 (1, 1), T2 (0, 1), the totals end at 1 and 2: the second T1 row adds to the second
  // filter only.
  std::vector<char> counted(group.size(), 0);
  std::optional<std::string> current;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(sql_error(std::move(row.error())));
    if (!*row) break;
    auto id = read_text(*st, 0);
    if (!id) return std::unexpected(std::move(id.error()));
    // An empty optional differs from any string, so the first row starts a conversation too. This
    // works only on rows ordered by thread id: a thread coming back later would be counted twice.
    if (current != *id) {
      current = std::move(*id);
      std::ranges::fill(counted, 0);
    }
    for (std::size_t i = 0; i < group.size(); ++i) {
      if (counted[i]) continue;
      // Column 0 is the thread id, so filter i has its mark in column i + 1.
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

// DISTINCT counts a thread once however many of its messages match. The unread condition is joined
// with AND, which binds tighter than OR, so a WHERE text with an OR at its top level must come in
// parentheses.
std::string count_alone_sql(std::string_view where, bool unread_only) {
  std::string sql = "SELECT COUNT(DISTINCT message.threadID) " + std::string(count_from) + " WHERE ";
  sql += where;
  sql += unread_only ? " AND message.isSeen = 0" : " ";
  return sql;
}

// Needs at least one entry, as a bare SELECT is not valid SQL; unread_counts forms a group only
// while filters remain.
std::string counts_alone_sql(std::span<const std::pair<std::string, bool>> wheres) {
  std::string sql = "SELECT ";
  for (std::size_t i = 0; i < wheres.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += "(" + count_alone_sql(wheres[i].first, wheres[i].second) + ")";
  }
  return sql;
}

std::string unread_shared_sql(std::span<const std::string> wheres) {
  // One row per unread message with a mark per filter, in the unread index's thread order:
  // counting the conversations as they pass needs no distinct set per filter.
  std::string sql = "SELECT message.threadID";
  // A condition that comes out NULL takes the ELSE branch, so a mark is 1 or 0 and never NULL.
  for (const std::string& where : wheres) sql += ", CASE WHEN " + where + " THEN 1 ELSE 0 END";
  sql += " ";
  sql += count_from;
  sql += " WHERE message.isSeen = 0 ORDER BY message.threadID";
  return sql;
}

StoreResult<UnreadCounts> unread_counts(Store& store, std::span<const ThreadFilter> filters) {
  // Time and period are taken once, so every filter of the request is judged at the same moment.
  const core::Instant now = store.wall_now();
  const std::uint64_t waiting_on_days = store.waiting_on_days();
  return store.read([&](Connection& c) -> StoreResult<UnreadCounts> {
    FolderRoles roles;
    if (std::ranges::any_of(filters, [](const ThreadFilter& f) { return f.kind == ThreadFilter::Kind::Folder; })) {
      auto read = folder_roles(c);
      if (!read) return std::unexpected(std::move(read.error()));
      roles = std::move(*read);
    }
    UnreadCounts counts;
    std::vector<Shared> shared;
    std::vector<Alone> alone;
    for (const ThreadFilter& f : filters) {
      if (counts.contains(f)) continue;
      // Entered before the way is known, so that a filter counting nothing, or one without
      // clauses, still has its answer of 0.
      counts.emplace(f, 0);
      const Way way = way_of(roles, f);
      if (way == Way::zero) continue;
      auto clauses = thread_filter_clauses(f, std::nullopt, waiting_on_days, now);
      if (!clauses) continue;
      if (way == Way::shared) {
        shared.push_back({&f, std::move(*clauses)});
      } else {
        alone.push_back({&f, std::move(*clauses)});
      }
    }
    const std::span<const Alone> all_alone(alone);
    for (std::size_t start = 0; start < all_alone.size(); start += unread_counts_per_statement) {
      // The last group takes what is left: 120 filters give starts 0, 50 and 100 with sizes 50, 50
      // and 20.
      const auto group = all_alone.subspan(start, std::min(unread_counts_per_statement, all_alone.size() - start));
      if (auto r = count_alone(c, group, counts); !r) return std::unexpected(std::move(r.error()));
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
