/*
 * Builds conversation summaries, with or without the messages themselves, from stored rows. The
 * builder reads messages, thread states, own addresses and insight lines, groups the messages by
 * thread, drops repeated copies of a Message-ID and derives the summary fields from what remains.
 * Between these steps messages travel as pointers into one container, so that container must
 * neither move nor shrink before the records are made. Reading a single conversation first
 * replaces an alias by its canonical id and then uses the same builder. A failed read ends the
 * work with its error, not with a partial result.
 */
#include "store/mail/thread_view.hpp"

#include <algorithm>
#include <deque>
#include <tuple>

#include "store/records/quoting_text.hpp"
#include "store/db/row_values.hpp"
#include "store/db/statement_steps.hpp"

namespace qm::store {

namespace {

using steps::placeholders;

// Statements for one id, the usual case, have a constant text and go through the cache.
StoreResult<Statement> prepare_bound(Connection& c, const std::string& sql, std::span<const std::string> ids) {
  // Each other list length makes a different SQL text, so those statements are prepared for this
  // one call and not cached.
  auto st = ids.size() == 1 ? c.prepare_cached(sql) : c.prepare(sql);
  if (!st) return std::unexpected(StoreError(std::move(st.error())));
  // SQLite numbers parameters from 1, so ids[0] goes to parameter 1.
  for (std::size_t i = 0; i < ids.size(); ++i)
    if (auto bound = st->bind(static_cast<int>(i) + 1, std::string_view(ids[i])); !bound)
      return std::unexpected(StoreError(std::move(bound.error())));
  return std::move(*st);
}

// Runs the statement `sql` makes for a placeholder list once per batch of `ids`, handing each
// row to `on_row` (which returns StoreResult<void>); the first failure ends it.
template <class Sql, class OnRow>
StoreResult<void> for_each_row_by_ids(Connection& c, std::span<const std::string> ids, Sql sql, OnRow on_row) {
  // An empty list runs no statement at all. Any ORDER BY holds only within one batch, so a caller
  // that needs an order across all ids has to sort again.
  for (std::size_t start = 0; start < ids.size(); start += thread_loader_batch) {
    const auto batch = ids.subspan(start, std::min(thread_loader_batch, ids.size() - start));
    auto st = prepare_bound(c, sql(placeholders(batch.size())), batch);
    if (!st) return std::unexpected(std::move(st.error()));
    for (;;) {
      auto more = steps::step(*st);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      if (auto done = on_row(*st); !done) return done;
    }
  }
  return {};
}

// Holds what is stored about a conversation apart from its messages. A conversation without a row
// gets no ThreadState at all, and its summary fields then stay at their defaults.
struct ThreadState {
  std::optional<core::Instant> snoozedUntil;
  std::optional<core::Instant> resurfacedAt;
  std::optional<core::Instant> pinnedAt;
  bool muted = false;
};

// NULL simply means no time, but a number that cannot be turned into an instant is an error and is
// not passed off as absent.
StoreResult<std::optional<core::Instant>> optional_time(const std::optional<std::int64_t>& ms) {
  if (!ms) return std::nullopt;
  auto at = instant_from_stored_ms(*ms);
  if (!at) return std::unexpected(std::move(at.error()));
  return *at;
}

StoreResult<TextMap<ThreadState>> read_thread_states(Connection& c, std::span<const std::string> ids) {
  TextMap<ThreadState> states;
  auto sql = [](const std::string& list) {
    return "SELECT threadID, snoozedUntil, resurfacedAt, muted, pinnedAt FROM threadState WHERE threadID IN (" + list +
           ")";
  };
  auto read = for_each_row_by_ids(c, ids, sql, [&](Statement& st) -> StoreResult<void> {
    auto id = read_text(st, 0);
    if (!id) return std::unexpected(std::move(id.error()));
    ThreadState state;
    // Pairs each time column with the field it fills, so one loop reads all three. Column 3 is
    // missing here because it holds the muted flag, which is read below. The numbers follow the
    // column order of the SELECT.
    for (auto [column, field] : {std::pair{1, &ThreadState::snoozedUntil}, std::pair{2, &ThreadState::resurfacedAt},
                                 std::pair{4, &ThreadState::pinnedAt}}) {
      auto ms = read_optional_int64(st, column);
      if (!ms) return std::unexpected(std::move(ms.error()));
      auto at = optional_time(*ms);
      if (!at) return std::unexpected(std::move(at.error()));
      state.*field = *at;
    }
    auto muted = read_bool(st, 3);
    if (!muted) return std::unexpected(std::move(muted.error()));
    state.muted = *muted;
    states.insert_or_assign(std::move(*id), state);
    return {};
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return states;
}

// The non-empty one-line insights of the given threads.
StoreResult<TextMap<std::string>> thread_one_lines(Connection& c, std::span<const std::string> ids) {
  TextMap<std::string> lines;
  auto sql = [](const std::string& list) {
    // json_extract gives SQL NULL when the payload has no oneLine; the type check below skips such
    // a row as well.
    return "SELECT threadID, json_extract(payload, '$.oneLine') FROM threadInsights WHERE threadID IN (" + list + ")";
  };
  auto read = for_each_row_by_ids(c, ids, sql, [&](Statement& st) -> StoreResult<void> {
    auto id = read_text(st, 0);
    if (!id) return std::unexpected(std::move(id.error()));
    // A payload whose oneLine is not text (a number, an object) has no usable line.
    if (st.column_type(1) != SQLITE_TEXT) return {};
    auto line = read_text(st, 1);
    if (!line) return std::unexpected(std::move(line.error()));
    // An empty line is left out, so finding an entry in the map means there is text to show.
    if (!line->empty()) lines.insert_or_assign(std::move(*id), std::move(*line));
    return {};
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return lines;
}

// A list page needs only these columns of each message; the rest of each row (recipients
// besides To, search texts, screening results, ...) is left at its default, which spares
// reading and parsing them for every message of every listed conversation.
constexpr std::string_view summary_columns =
    "message.seq, message.id, message.accountID, message.messageID, message.threadID, message.subject, "
    "message.fromName, message.fromAddress, message.\"to\", message.date, message.isSeen, message.isFlagged, "
    "message.snippet, message.hasAttachments, message.categoryID, message.signInCode, message.userCategoryIDs, "
    "message.isPhishing, message.expectsReply, message.isAutoReply, message.repliedAt, folder.role";

// Any stored JSON, unparsed as the full reader keeps it: NULL absent, "null" present.
StoreResult<std::optional<core::json::Value>> read_any_json(const Statement& st, int column) {
  auto text = st.column_optional_text(column);
  if (!text) return std::unexpected(StoreError(std::move(text.error())));
  if (!*text) return std::nullopt;
  auto value = core::json::parse(**text);
  if (!value) return std::unexpected(StoreError(std::move(value.error())));
  return std::optional<core::json::Value>(std::move(*value));
}

// One row of the summary statement, in the order of summary_columns, into a fresh `loaded`.
StoreResult<void> read_summary_row(const Statement& st, LoadedMessage& loaded) {
  Message& m = loaded.message;
  std::optional<StoreError> failure;
  // The counter advances with each take, so the calls must follow summary_columns one for one: 22
  // columns, with the folder role last at index 21. A column added to only one of the two shifts
  // the fields after it.
  int column = 0;
  const auto take = [&](auto& field, const auto& read) {
    // After the first failure the remaining calls do nothing, so the error returned is the
    // earliest one.
    if (failure) return;
    auto value = read(st, column++);
    if (value) field = std::move(*value);
    else failure = std::move(value.error());
  };
  take(m.seq, read_int64);
  take(m.id, read_text);
  take(m.accountID, read_text);
  take(m.messageID, read_optional_text);
  take(m.threadID, read_text);
  take(m.subject, read_text);
  take(m.fromName, read_text);
  take(m.fromAddress, read_text);
  take(m.to, read_json_column<std::vector<core::Contact>>);
  take(m.date, read_instant);
  take(m.isSeen, read_bool);
  take(m.isFlagged, read_bool);
  take(m.snippet, read_text);
  take(m.hasAttachments, read_bool);
  take(m.categoryID, read_text);
  take(m.signInCode, read_any_json);
  take(m.userCategoryIDs, read_text);
  take(m.isPhishing, read_bool);
  take(m.expectsReply, read_optional_bool);
  take(m.isAutoReply, read_bool);
  take(m.repliedAt, read_optional_instant);
  std::string role;
  take(role, read_text);
  // This check has to come before parsing: after a failure the role is still empty, and the
  // parser's complaint would hide the real error.
  if (failure) return std::unexpected(std::move(*failure));
  auto parsed = parse_folder_role(role);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  loaded.folderRole = *parsed;
  return {};
}

// read_loaded_messages for a summary: the same messages, with only the summary's fields
// filled, in a deque so that no message is ever moved; `order` gets them by (date, seq).
StoreResult<void> read_summary_messages(Connection& c, std::span<const std::string> ids,
                                        std::deque<LoadedMessage>& loaded, std::vector<const LoadedMessage*>& order) {
  // Messages waiting to be moved elsewhere are hidden, while those being restored already count as
  // present.
  auto sql = [](const std::string& list) {
    return "SELECT " + std::string(summary_columns) +
           " FROM message JOIN folder ON folder.id = message.folderID\n"
           "WHERE message.threadID IN (" + list +
           ") AND (message.pendingAction IS NULL OR message.pendingAction = 'restore')\n"
           "ORDER BY message.date, message.seq";
  };
  auto read = for_each_row_by_ids(c, ids, sql, [&](Statement& st) -> StoreResult<void> {
    // The row is read straight into its final place. If reading fails, the half-filled message
    // gets no entry in `order`, and the error ends the read.
    if (auto row = read_summary_row(st, loaded.emplace_back()); !row) return row;
    order.push_back(&loaded.back());
    return {};
  });
  if (!read) return read;
  // Within one batch the statement has already sorted the rows. With several batches the lists
  // merely follow one another, so they are sorted again by the same two keys.
  if (ids.size() > thread_loader_batch)
    std::ranges::sort(order, [](const LoadedMessage* a, const LoadedMessage* b) {
      // seq decides between equal dates, which keeps the order the same from one read to the next.
      return std::tie(a->message.date, a->message.seq) < std::tie(b->message.date, b->message.seq);
    });
  return {};
}

// The sender goes through the same key function as the stored own addresses, so a difference in
// letter case does not hide a match.
bool is_own_sender(const Message& m, const OwnAddresses& own) { return own.contains(own_address_key(m.fromAddress)); }

template <class T>
void append_distinct(std::vector<T>& list, const T& value) {
  // Keeps the order of first appearance. The search is linear, which suits the short lists of
  // accounts and roles.
  if (std::ranges::find(list, value) == list.end()) list.push_back(value);
}

// The summary fields of one conversation; `all` is every message of it, `kept` the first
// copy of each Message-ID.
void summarize(ThreadMessages& t, std::span<const LoadedMessage* const> all, std::span<const LoadedMessage* const> kept,
               const OwnAddresses& own, const ThreadState* state, const std::string* one_line,
               std::uint64_t waiting_on_days, core::Instant now) {
  // `kept` must not be empty, or front and back are undefined. The builder ensures this: it passes
  // only conversations that have a message, and the first message cannot be a duplicate because
  // the set of seen ids starts empty.
  const Message& oldest = kept.front()->message;
  const Message& newest = kept.back()->message;
  t.accountId = all.front()->message.accountID;
  // Accounts and roles are gathered from every copy. A message lying in both the inbox and the
  // archive shows both roles here but counts once in messageCount below.
  for (const LoadedMessage* m : all) {
    append_distinct(t.accountIds, m->message.accountID);
    append_distinct(t.folderRoles, m->folderRole);
    t.hasDraft = t.hasDraft || m->folderRole == FolderRole::drafts;
  }
  t.subject = oldest.subject;
  // The first appearance of an address decides the name shown with it. Going from oldest to
  // newest, each sender is added ahead of that message's recipients.
  TextSet taken;
  for (const LoadedMessage* m : kept) {
    const Message& msg = m->message;
    if (taken.insert(msg.fromAddress).second) t.participants.push_back({msg.fromName, msg.fromAddress});
    for (const core::Contact& to : msg.to)
      if (taken.insert(to.address).second) t.participants.push_back(to);
    t.messageCount += 1;
    t.unreadCount += msg.isSeen ? 0 : 1;
    t.isFlagged = t.isFlagged || msg.isFlagged;
    t.hasAttachments = t.hasAttachments || msg.hasAttachments;
  }
  t.hasUnread = t.unreadCount > 0;
  t.snippet = newest.snippet;
  t.latestMessageId = newest.id;
  if (state) {
    t.pinnedAt = state->pinnedAt;
    t.snoozedUntil = state->snoozedUntil;
    t.resurfacedAt = state->resurfacedAt;
    t.isMuted = state->muted;
  }
  // Coming back from a snooze can only move a conversation later. With the newest message at 100,
  // a resurfacing at 250 gives 250, while one at 40 leaves 100. The state has to be copied before
  // this line.
  t.latestAt = t.resurfacedAt && *t.resurfacedAt > newest.date ? *t.resurfacedAt : newest.date;
  // A snoozed conversation is not reported as waiting. The check gets every copy, not just the
  // kept ones, because it has to recognise the user's sent mail that also lies in another folder.
  if (!t.snoozedUntil) t.waitingSince = waiting_since(all, waiting_on_days, now);

  // Correspondent, category and the phishing mark come from the newest message someone else sent,
  // so the user's own reply does not change them.
  const Message& counterpart = counterpart_message(kept, own).message;
  t.correspondent = {counterpart.fromName, counterpart.fromAddress};
  t.categoryId = counterpart.categoryID.empty() ? "primary" : counterpart.categoryID;
  t.isPhishing = counterpart.isPhishing;
  // No insight line is shown for a conversation marked as phishing.
  if (one_line && !counterpart.isPhishing) t.oneLine = *one_line;
  // Searches from the newest message back and stops at the first usable code, so an older code
  // never replaces a newer one.
  for (auto m = kept.rbegin(); m != kept.rend(); ++m)
    if (auto code = sign_in_code_from_value((*m)->message.signInCode)) {
      t.signInCode = std::move(*code);
      break;
    }
}

}  // namespace

// Subtracts whole days and stops at the earliest instant that can be represented, so a huge number
// of days gives a very early limit and not an error.
core::Instant days_before(core::Instant at, std::uint64_t days) {
  constexpr std::uint64_t day = 86'400;
  const auto earliest = *core::instant_from_seconds(core::Instant::min_seconds);
  const std::uint64_t span = static_cast<std::uint64_t>(at.seconds - core::Instant::min_seconds);
  // Dividing first avoids overflow in days * day. If 200,000 seconds lie between the minimum and
  // `at`, the quotient is 2: two days (172,800 seconds) still fit, three return the earliest
  // instant.
  if (days > span / day) return earliest;
  auto result = core::add_seconds(at, -static_cast<std::int64_t>(days * day));
  return result ? *result : earliest;
}

// Looks from the newest message back for one the user did not send. If the user sent all of them,
// the newest one is returned, so `kept` must hold at least one message.
const LoadedMessage& counterpart_message(std::span<const LoadedMessage* const> kept, const OwnAddresses& own) {
  for (auto m = kept.rbegin(); m != kept.rend(); ++m)
    if (!is_own_sender((*m)->message, own)) return **m;
  return *kept.back();
}

// Tells since when the user has been waiting for an answer, or nothing if no answer is due. The
// messages must be in ascending date order, because the last one is taken as the newest and the
// final loop walks back through time.
std::optional<core::Instant> waiting_since(std::span<const LoadedMessage* const> messages,
                                           std::uint64_t waiting_on_days, core::Instant now) {
  std::vector<const LoadedMessage*> candidates;
  // Automatic replies and drafts are set aside: neither answers a question nor asks one.
  for (const LoadedMessage* m : messages)
    if (!m->message.isAutoReply && m->folderRole != FolderRole::drafts) candidates.push_back(m);
  if (candidates.empty()) return std::nullopt;

  const core::Instant last = candidates.back()->message.date;
  // Several messages can share the newest date, for example a sent message and its copy in another
  // folder, so each one with that date is checked for the sent role.
  const auto sent = std::ranges::find_if(candidates, [&](const LoadedMessage* m) {
    return m->message.date == last && m->folderRole == FolderRole::sent;
  });
  if (sent == candidates.end()) return std::nullopt;
  // expectsReply is optional, and comparing it with true makes an unset value count as no reply
  // expected.
  const auto unanswered = [](const Message& m) { return m.expectsReply == true && !m.repliedAt; };
  const Message& s = (*sent)->message;
  if (!unanswered(s)) return std::nullopt;
  // The sent message must be old enough but not older than 30 days. With waiting_on_days at 3, one
  // sent 5 days ago passes, while one sent yesterday or 31 days ago does not. Both limits
  // themselves are included.
  if (s.date > days_before(now, waiting_on_days) || s.date < days_before(now, 30)) return std::nullopt;

  // Collects the Message-IDs of sent mail so that copies of it in other folders are not mistaken
  // for answers in the walk below.
  TextSet own_sent_ids;
  for (const LoadedMessage* m : candidates)
    if (m->folderRole == FolderRole::sent && m->message.messageID) own_sent_ids.insert(*m->message.messageID);

  core::Instant since = s.date;
  // Walks back over an unbroken run of unanswered sent messages and moves the start to the oldest.
  // If something arrived on day 1 and the user wrote on days 2 and 5 without an answer, the result
  // is day 2.
  for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
    const Message& m = (*it)->message;
    // Skips the sent message itself and whatever shares its date.
    if (m.date >= s.date) continue;
    if ((*it)->folderRole == FolderRole::sent) {
      // An earlier sent message that was answered, or that expected no answer, ends the run.
      if (!unanswered(m)) break;
      since = m.date;
    } else if (!m.messageID || !own_sent_ids.contains(*m.messageID)) {
      // A message outside Sent that cannot be matched to sent mail counts as coming from someone
      // else, so the waiting began after it. Without a Message-ID no match is possible.
      break;
    }
  }
  return since;
}

// Returns conversations in the order of thread_ids and skips those with no visible message, so the
// result can be shorter than the request. An id given twice gives two entries.
StoreResult<std::vector<ThreadMessages>> build_thread_messages(Connection& c, std::span<const std::string> thread_ids,
                                                               bool with_messages, std::uint64_t waiting_on_days,
                                                               core::Instant now) {
  if (thread_ids.empty()) return std::vector<ThreadMessages>{};
  // The full rows for the messages themselves; the summary's columns alone for a list page.
  std::vector<LoadedMessage> full;
  // Of the two containers only the one for the chosen mode is filled. `ordered` points into it, so
  // both live until the function returns.
  std::deque<LoadedMessage> light;
  std::vector<const LoadedMessage*> ordered;
  if (with_messages) {
    auto read = read_loaded_messages(c, thread_ids, true);
    if (!read) return std::unexpected(std::move(read.error()));
    // The rows reach their final place before any pointer to them is taken; adding to `full` later
    // could leave `ordered` dangling.
    full = std::move(*read);
    ordered.reserve(full.size());
    for (const LoadedMessage& m : full) ordered.push_back(&m);
  } else if (auto read = read_summary_messages(c, thread_ids, light, ordered); !read) {
    return std::unexpected(std::move(read.error()));
  }
  auto states = read_thread_states(c, thread_ids);
  if (!states) return std::unexpected(std::move(states.error()));
  // The states are read before this return, so an unreadable state fails the call even when there
  // are no messages to show.
  if (ordered.empty()) return std::vector<ThreadMessages>{};

  // Stays empty for a list page, which needs only the attachment flag stored with each message.
  AttachmentsByMessage attachments;
  if (with_messages) {
    auto read = read_message_attachments(c, loaded_message_ids(full));
    if (!read) return std::unexpected(std::move(read.error()));
    attachments = std::move(*read);
  }
  auto own_by_account = own_addresses_by_account(c);
  if (!own_by_account) return std::unexpected(std::move(own_by_account.error()));
  auto one_lines = thread_one_lines(c, thread_ids);
  if (!one_lines) return std::unexpected(std::move(one_lines.error()));

  // Messages are added in date order, so each group is in date order too. Choosing the first copy,
  // finding the oldest and newest message and the waiting check all rely on that.
  TextMap<std::vector<const LoadedMessage*>> by_thread;
  for (const LoadedMessage* m : ordered) by_thread[m->message.threadID].push_back(m);

  // Stands in for an account without own addresses; it is declared outside the loop so that the
  // reference below has an object to refer to.
  const OwnAddresses no_addresses;
  std::vector<ThreadMessages> threads;
  threads.reserve(std::min(thread_ids.size(), by_thread.size()));
  for (const std::string& thread_id : thread_ids) {
    const auto found = by_thread.find(std::string_view(thread_id));
    if (found == by_thread.end()) continue;
    const std::vector<const LoadedMessage*>& messages = found->second;
    // The set starts afresh for each conversation, so a Message-ID found in two conversations is
    // kept in both.
    TextSet met;
    const auto kept = first_copy_per_message_id(messages, met);
    // The account of the oldest message decides whose addresses count as own, the same account
    // that the summary reports as accountId.
    const auto own_entry = own_by_account->find(std::string_view(messages.front()->message.accountID));
    const OwnAddresses& own = own_entry == own_by_account->end() ? no_addresses : own_entry->second;
    // Taken from all messages, not only the kept ones: the copy in Drafts may have been dropped
    // for an older copy elsewhere, which still has to be flagged as a draft.
    TextSet drafts;
    for (const LoadedMessage* m : messages)
      if (m->folderRole == FolderRole::drafts && m->message.messageID) drafts.insert(*m->message.messageID);

    ThreadMessages thread;
    thread.threadID = thread_id;
    auto categories = thread_user_category_ids(kept);
    // unique removes only neighbours that are equal, so the sort must come first: b, a, a, c
    // becomes a, a, b, c and then a, b, c.
    std::ranges::sort(categories);
    categories.erase(std::unique(categories.begin(), categories.end()), categories.end());
    thread.userCategoryIDs = std::move(categories);
    const auto state = states->find(std::string_view(thread_id));
    const auto line = one_lines->find(std::string_view(thread_id));
    summarize(thread, messages, kept, own, state == states->end() ? nullptr : &state->second,
              line == one_lines->end() ? nullptr : &line->second, waiting_on_days, now);
    if (with_messages) thread.messages = thread_message_records(kept, attachments, own, drafts);
    threads.push_back(std::move(thread));
  }
  return threads;
}

StoreResult<std::optional<ThreadMessages>> thread_messages(Store& store, std::string_view thread_id) {
  // The time and the waiting setting are fetched once, before the read begins, so the whole
  // summary is worked out against the same values.
  const core::Instant now = store.wall_now();
  const std::uint64_t waiting_on_days = store.waiting_on_days();
  return store.read([&](Connection& c) -> StoreResult<std::optional<ThreadMessages>> {
    auto st = c.prepare_cached("SELECT canonicalID FROM threadAlias WHERE threadID = ?");
    if (!st) return std::unexpected(StoreError(std::move(st.error())));
    if (auto b = st->bind(1, thread_id); !b) return std::unexpected(StoreError(std::move(b.error())));
    auto row = st->step();
    if (!row) return std::unexpected(StoreError(std::move(row.error())));
    // Without an alias row the id is used as given. An alias is followed for one step only; the
    // canonical id is not looked up again.
    std::string id(thread_id);
    if (*row) {
      auto canonical = read_text(*st, 0);
      if (!canonical) return std::unexpected(canonical.error());
      id = std::move(*canonical);
    }
    // Ends the alias query before other statements run on the connection. The canonical id is
    // already held in `id`, since column values do not outlive a reset.
    st->reset();
    auto threads = build_thread_messages(c, std::span(&id, 1), true, waiting_on_days, now);
    if (!threads) return std::unexpected(threads.error());
    // A conversation with no visible message is reported as absent, not as an error.
    if (threads->empty()) return std::nullopt;
    return std::move(threads->front());
  });
}

// Finds the user's draft with this Message-ID in one account and returns its uid and account. Only
// copies with a uid above 0 qualify, and the highest wins: of uids 7 and 9, the answer is 9.
StoreResult<std::optional<std::pair<std::int64_t, std::string>>> find_draft_copy(Store& store, std::string_view message_id,
                                                                                        std::string_view account_id) {
  return store.read([&](Connection& c) -> StoreResult<std::optional<std::pair<std::int64_t, std::string>>> {
    auto st = c.prepare_cached(
        "SELECT message.uid, message.accountID FROM message JOIN folder ON folder.id = message.folderID WHERE "
        "folder.role = 'drafts' AND message.messageID = ? AND message.accountID = ? AND message.uid > 0 ORDER BY "
        "message.uid DESC LIMIT 1");
    if (!st) return std::unexpected(StoreError(std::move(st.error())));
    // The values are bound in the order of the question marks, Message-ID first and account
    // second. Both are text, so swapping them would raise no error and simply find nothing.
    if (auto b = st->bind_all(message_id, account_id); !b) return std::unexpected(StoreError(std::move(b.error())));
    auto row = st->step();
    if (!row) return std::unexpected(StoreError(std::move(row.error())));
    if (!*row) return std::nullopt;
    auto uid = read_int64(*st, 0);
    if (!uid) return std::unexpected(uid.error());
    auto account = read_text(*st, 1);
    if (!account) return std::unexpected(account.error());
    return std::pair{*uid, std::move(*account)};
  });
}

}  // namespace qm::store
