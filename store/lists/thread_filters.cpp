/*
 * Turns a thread filter (a mailbox view, category, account inbox, folder or search) into a SQL
 * condition and the values for its placeholders. Conditions are collected as pieces, each value
 * added in step with its placeholder, and joined with AND at the end. The text names the tables
 * message, folder and threadState, so the statement that takes it must offer them under these
 * names. The values are bound afterwards by position. A filter that can't match anything gives no
 * clauses at all, so the caller can skip the query.
 */
#include "store/lists/thread_filters.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/search.hpp"
#include "core/strings.hpp"
#include "store/db/statement_steps.hpp"
#include "store/mail/thread_view.hpp"

namespace qm::store {

namespace {

// Indexed by the enumerator's value, so the names must stay in the order of MailboxView; lookups
// in both directions rely on it.
constexpr std::array<std::string_view, 10> view_names{"inbox",  "needsReply", "waitingOn", "snoozed", "flagged",
                                                      "drafts", "sent",       "archive",   "junk",    "trash"};

// Null needs its own test, because comparing null with 'restore' is not true in SQL. Messages
// being restored stay listed.
constexpr std::string_view not_pending = "(message.pendingAction IS NULL OR message.pendingAction = 'restore')";
constexpr std::string_view not_snoozed = "threadState.snoozedUntil IS NULL";
constexpr std::string_view in_inbox = "folder.role = 'inbox'";
constexpr std::string_view in_inbox_unless_snoozed = "(folder.role <> 'inbox' OR threadState.snoozedUntil IS NULL)";

// The pieces of one filter and their values, joined at the end.
struct Pieces {
  // Joined with AND, so a piece with an OR at its top level must bring its own parentheses.
  std::vector<std::string> text;
  // In the order in which the placeholders appear in the joined text, since binding goes by
  // position.
  std::vector<BoundValue> values;

  void add(std::string_view piece) { text.emplace_back(piece); }
  void add(std::string_view piece, BoundValue value) {
    text.emplace_back(piece);
    values.push_back(std::move(value));
  }
};

void add_view(Pieces& p, MailboxView view, std::uint64_t waiting_on_days, core::Instant now) {
  switch (view) {
    case MailboxView::inbox:
      p.add(in_inbox);
      p.add(not_snoozed);
      return;
    case MailboxView::needsReply:
      p.add(in_inbox);
      p.add(not_snoozed);
      p.add("message.needsReply = 1");
      p.add("message.isAnswered = 0");
      // A later message in a sent folder counts as the reply, even while isAnswered is still 0.
      p.add(
          "NOT EXISTS (SELECT 1 FROM message later JOIN folder laterFolder ON laterFolder.id = later.folderID "
          "WHERE later.threadID = message.threadID AND later.date > message.date AND laterFolder.role = 'sent')");
      return;
    case MailboxView::waitingOn:
      p.add("folder.role = 'sent'");
      p.add("message.expectsReply = 1");
      p.add("message.repliedAt IS NULL");
      p.add(not_snoozed);
      // Together the two dates make a window: with waiting_on_days at 3, messages from 3 to 30
      // days old. Above 30 the window is empty and the view lists nothing.
      p.add("message.date <= ?", days_before(now, waiting_on_days).to_ms());
      p.add("message.date >= ?", days_before(now, 30).to_ms());
      // Any later message ends the waiting, one's own follow-up included; automatic replies and
      // drafts don't.
      p.add(
          "NOT EXISTS (SELECT 1 FROM message later JOIN folder laterFolder ON laterFolder.id = later.folderID "
          "WHERE later.threadID = message.threadID AND later.date > message.date AND later.isAutoReply = 0 "
          "AND laterFolder.role <> 'drafts')");
      return;
    case MailboxView::snoozed:
      p.add("threadState.snoozedUntil IS NOT NULL");
      // Says the same as the piece above, in a form that lets the few snoozed threads drive
      // the statement instead of a pass over every message.
      p.add("message.threadID IN (SELECT threadID FROM threadState WHERE snoozedUntil IS NOT NULL)");
      p.add("folder.role NOT IN ('sent', 'drafts', 'trash', 'junk')");
      return;
    case MailboxView::flagged: p.add("message.isFlagged = 1 AND folder.role NOT IN ('trash', 'junk')"); return;
    case MailboxView::drafts:
      p.add("folder.role = 'drafts'");
      // A draft waiting in the Outbox (scheduled, or sending) is the Outbox's: its copy in the
      // server's Drafts folder, found by the Message-ID the draft's id begins, isn't listed again.
      p.add("NOT EXISTS (SELECT 1 FROM draft WHERE draft.state IN ('queued', 'sending') AND "
            "substr(message.messageID, 1, length(draft.id) + 2) = '<' || lower(draft.id) || '.')");
      return;
    case MailboxView::sent: p.add("folder.role = 'sent'"); return;
    case MailboxView::archive: p.add("folder.role = 'archive'"); return;
    case MailboxView::junk: p.add("folder.role = 'junk'"); return;
    case MailboxView::trash: p.add("folder.role = 'trash'"); return;
  }
}

// `seen` is tested for having a value, because a search for unread mail holds false and is still a
// criterion.
bool has_criteria(const core::SearchQuery& q) {
  return !q.terms.empty() || !q.excluded.empty() || !q.from.empty() || !q.toOrCc.empty() || !q.subject.empty() ||
         !q.fileNames.empty() || q.hasAttachment || q.seen.has_value() || q.flagged || q.after || q.before ||
         !q.folders.empty();
}

// False when the search has no criterion at all.
bool add_search(Pieces& p, std::optional<std::string>& match, std::string_view text, core::Instant now) {
  const core::SearchQuery q = core::parse_search_query(text, now, std::function<const date::time_zone*()>(core::local_zone));
  if (!has_criteria(q)) return false;
  Pieces inner;
  // Without a named folder, trash and junk are left out. Naming `all` adds no folder condition, so
  // it reaches them too.
  if (q.folders.empty()) {
    inner.add("folder.role NOT IN ('trash', 'junk')");
  } else if (std::ranges::find(q.folders, core::SearchFolder::all) == q.folders.end()) {
    inner.text.push_back("folder.role IN (" + steps::placeholders(q.folders.size()) + ")");
    for (core::SearchFolder f : q.folders) inner.values.emplace_back(std::string(core::search_folder_name(f)));
  }
  // Words in which the index finds no token are left out of the expression (an empty phrase
  // would make the whole conjunction find nothing).
  match = core::search_match_expression(q);
  // Copied, not moved: the caller gets the same expression back in the clauses.
  if (match) inner.add("message.seq IN (SELECT rowid FROM messageSearch WHERE messageSearch MATCH ?)", *match);
  // Exclusions are a condition of their own, so a search made up of nothing but excluded words
  // works without a match expression.
  if (auto excluded = core::search_excluded_expression(q))
    inner.add("message.seq NOT IN (SELECT rowid FROM messageSearch WHERE messageSearch MATCH ?)",
              std::move(*excluded));
  if (q.hasAttachment) inner.add("message.hasAttachments = 1");
  if (q.seen) inner.add("message.isSeen = ?", std::int64_t{*q.seen ? 1 : 0});
  if (q.flagged) inner.add("message.isFlagged = 1");
  // The start is inclusive and the end exclusive, so adjoining ranges don't share a message.
  if (q.after) inner.add("message.date >= ?", q.after->to_ms());
  if (q.before) inner.add("message.date < ?", q.before->to_ms());

  // A search over all folders with no other condition leaves no piece; "1" is true and keeps the
  // parentheses from being empty, which would be a syntax error.
  const std::string inner_text = inner.text.empty() ? std::string("1") : fmt::format("{}", fmt::join(inner.text, " AND "));
  // Hits recorded from the server bypass all the inner conditions, the folder one included. The
  // pending and account conditions are joined outside these parentheses and still apply to them.
  p.text.push_back("((" + inner_text +
                   ") OR message.id IN (SELECT messageRowID FROM serverSearchHit WHERE \"query\" = ?))");
  for (auto& v : inner.values) p.values.push_back(std::move(v));
  // Goes last because its placeholder ends the piece. Runs of spaces are collapsed, so "foo   bar"
  // looks up the hits stored under "foo bar".
  p.values.emplace_back(core::collapse_whitespace(text));
  return true;
}

}  // namespace

std::string_view mailbox_view_name(MailboxView view) { return view_names[static_cast<std::size_t>(view)]; }

// The match is exact, capitals included: "Inbox" is no view.
std::optional<MailboxView> parse_mailbox_view(std::string_view name) {
  for (std::size_t i = 0; i < view_names.size(); ++i)
    if (view_names[i] == name) return static_cast<MailboxView>(i);
  return std::nullopt;
}

std::optional<FilterClauses> thread_filter_clauses(const ThreadFilter& filter,
                                                   const std::optional<std::vector<std::string>>& accounts,
                                                   std::uint64_t waiting_on_days, core::Instant now) {
  Pieces p;
  std::optional<std::string> match;
  p.add(not_pending);
  switch (filter.kind) {
    case ThreadFilter::Kind::View: add_view(p, filter.view, waiting_on_days, now); break;
    case ThreadFilter::Kind::Category:
      // Commas around both sides make the test match whole ids: "work" is not found in
      // "homework,work2", as ",homework,work2," doesn't contain ",work,". This piece has two
      // placeholders, hence the two values pushed below.
      p.text.emplace_back(
          "folder.role = 'inbox' AND (message.categoryID = ? OR instr(',' || message.userCategoryIDs || ',', ?) > 0)");
      p.values.emplace_back(filter.text);
      p.values.emplace_back("," + filter.text + ",");
      p.add(not_snoozed);
      break;
    case ThreadFilter::Kind::AccountInbox:
      p.add("folder.role = 'inbox' AND message.accountID = ?", filter.text);
      p.add(not_snoozed);
      break;
    case ThreadFilter::Kind::Folder:
      p.add("message.folderID = ?", filter.text);
      // A snoozed conversation is out of the inbox until it wakes, in an account's INBOX as in
      // the Inbox view: otherwise the two lists and their counts disagree after every snooze.
      p.add(in_inbox_unless_snoozed);
      break;
    case ThreadFilter::Kind::Search:
      if (!add_search(p, match, filter.text, now)) return std::nullopt;
      break;
  }
  // No set means no restriction, while an empty set means no message can match.
  if (accounts) {
    if (accounts->empty()) return std::nullopt;
    // Sorted and without duplicates, the same accounts in any order give the same text and values:
    // b, a, b becomes a, b with two placeholders.
    std::vector<std::string> ids = *accounts;
    std::ranges::sort(ids);
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    p.text.push_back("message.accountID IN (" + steps::placeholders(ids.size()) + ")");
    for (auto& id : ids) p.values.emplace_back(std::move(id));
  }
  return FilterClauses{fmt::format("{}", fmt::join(p.text, " AND ")), std::move(p.values), std::move(match)};
}

// Returns the next free index, so the caller can go on binding its own values: starting at 3 with
// two values gives 5. With no values it returns `first`. The first failure ends the binding and
// leaves the earlier values bound.
SqlResult<int> bind_values(Statement& st, std::span<const BoundValue> values, int first) {
  int index = first;
  for (const BoundValue& value : values) {
    auto bound = std::visit([&](const auto& v) { return st.bind(index, v); }, value);
    if (!bound) return std::unexpected(std::move(bound.error()));
    ++index;
  }
  return index;
}

}  // namespace qm::store
