#pragma once
// What a thread list shows, and the WHERE text that selects its messages.
//
// Every statement that uses the clauses joins each `message` row with its `folder` row
// (folder.id = message.folderID) and, by LEFT JOIN, with its thread's `threadState` row, so
// the clauses may name columns of all three tables. Building them reads no database and
// never fails; outside input (search text, ids) only ever becomes bound values.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/time.hpp"
#include "store/db/sqlite.hpp"

namespace qm::store {

// The ten standard mailbox views.
enum class MailboxView : std::uint8_t { inbox, needsReply, waitingOn, snoozed, flagged, drafts, sent, archive, junk, trash };

// The view's lower camel case name ("needsReply"); nothing for a name that is no view.
std::string_view mailbox_view_name(MailboxView view);
std::optional<MailboxView> parse_mailbox_view(std::string_view name);

// One of five kinds: a standard view, the inbox threads of a category, the inbox of one
// account, one folder, or what a search box text finds. Equal (and hashed alike) when the
// kinds are equal and, for View, the views, otherwise the texts byte for byte.
struct ThreadFilter {
  enum class Kind : std::uint8_t { View, Category, AccountInbox, Folder, Search };

  Kind kind = Kind::View;
  MailboxView view = MailboxView::inbox;  // View only
  std::string text;                       // category id, account id, folder id or search text

  static ThreadFilter of_view(MailboxView v) { return {Kind::View, v, {}}; }
  static ThreadFilter category(std::string id) { return {Kind::Category, MailboxView::inbox, std::move(id)}; }
  static ThreadFilter account_inbox(std::string id) { return {Kind::AccountInbox, MailboxView::inbox, std::move(id)}; }
  static ThreadFilter folder(std::string id) { return {Kind::Folder, MailboxView::inbox, std::move(id)}; }
  static ThreadFilter search(std::string text) { return {Kind::Search, MailboxView::inbox, std::move(text)}; }

  friend bool operator==(const ThreadFilter& a, const ThreadFilter& b) {
    if (a.kind != b.kind) return false;
    return a.kind == Kind::View ? a.view == b.view : a.text == b.text;
  }
};

// A value bound to one "?" of the clauses.
using BoundValue = std::variant<std::int64_t, std::string>;

struct FilterClauses {
  std::string where;                // pieces joined by " AND "
  std::vector<BoundValue> values;  // in placeholder order
  // A search's full-text expression (also among `values`), by which a list can tell how
  // much of the mailbox the search may match before it chooses how to walk it.
  std::optional<std::string> match;

  friend bool operator==(const FilterClauses&, const FilterClauses&) = default;
};

// The clauses of `filter`. `accounts` absent: every account; present: only messages of
// those accounts. `waiting_on_days` and `now` serve only the waitingOn view and the dates of
// a search. Answers nothing when nothing can match (an empty account list, a search without
// any criterion): callers then answer an empty list or a zero count without a query.
std::optional<FilterClauses> thread_filter_clauses(const ThreadFilter& filter,
                                                   const std::optional<std::vector<std::string>>& accounts,
                                                   std::uint64_t waiting_on_days, core::Instant now);

// Binds `values` to the parameters from `first` on; the index after the last one bound.
SqlResult<int> bind_values(Statement& st, std::span<const BoundValue> values, int first = 1);

}  // namespace qm::store

template <>
struct std::hash<qm::store::ThreadFilter> {
  std::size_t operator()(const qm::store::ThreadFilter& f) const noexcept {
    const std::size_t kind = static_cast<std::size_t>(f.kind);
    const std::size_t part = f.kind == qm::store::ThreadFilter::Kind::View ? static_cast<std::size_t>(f.view)
                                                                           : std::hash<std::string>{}(f.text);
    return part * 31 + kind;
  }
};
