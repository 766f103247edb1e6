/*
 * Finds the answers to sent mail and keeps the reminder and reply-expectation marks in the
 * database. `find_replies` works in two stages: one query gathers every message that could answer
 * any watched one, then `passes` decides each pair exactly in memory. The query may let through
 * too much but must not miss a message that `passes` would accept, so a new way of answering has
 * to be added to both, and to the lookup maps between them. Addresses and subjects are compared
 * through keys made by the same functions on both sides. The remaining functions are short updates
 * and queries on the reminder and verdict columns.
 */
#include "store/accounts/replies.hpp"

#include <algorithm>
#include <limits>

#include "core/text.hpp"
#include "store/records/message_queries.hpp"
#include "store/records/record_text.hpp"
#include "store/db/row_values.hpp"
#include "store/db/statement_steps.hpp"
#include "store/db/text_set.hpp"
#include "store/records/thread_records.hpp"

namespace qm::store {

namespace {

using steps::fail;

// Keeps the order of first appearance. The value is copied into `seen` and moved into the list
// only when it is new.
void add_once(std::vector<std::string>& list, TextSet& seen, std::string value) {
  if (seen.insert(value).second) list.push_back(std::move(value));
}

// Expects a lower-cased address and compares the whole local part. Without an "@" `find` gives
// npos and the full text is taken, so a bare "postmaster" counts too.
bool is_bounce_sender(std::string_view lower_address) {
  const std::string_view local = lower_address.substr(0, lower_address.find('@'));
  return local == "postmaster" || local == "mail-daemon" || local == "mailer-daemon";
}

// What each watched message is compared by, worked out once per watched message.
struct WatchKey {
  TextSet recipients;  // lower-cased
  std::string subject;  // normalised
};

WatchKey watch_key(const WatchedSent& w) {
  WatchKey key;
  for (const auto& r : w.recipients) key.recipients.insert(own_address_key(r));
  key.subject = core::normalize_subject(w.subject);
  return key;
}

// What each candidate is compared by, worked out once per candidate.
struct CandidateKey {
  std::string sender;   // lower-cased
  bool answers = true;  // false for the user's own mail, automatic replies and bounces
  std::string subject;  // normalised
};

CandidateKey candidate_key(const ReplyCandidate& c, const std::set<std::string>& own) {
  CandidateKey key;
  key.sender = own_address_key(c.fromAddress);
  key.answers = !(own.contains(key.sender) || c.isAutoReply || is_bounce_sender(key.sender));
  key.subject = core::normalize_subject(c.subject);
  return key;
}

// The exclusions come first and hold however strong the link is. A reference or a shared
// conversation then suffices at any age; sender and subject are the weak link and count only
// inside the window.
bool passes(const WatchedSent& w, const WatchKey& key, const ReplyCandidate& c, const CandidateKey& ckey) {
  if (c.date <= w.date) return false;
  if (!ckey.answers) return false;
  const std::string& sender = ckey.sender;
  // The sent message's own copy in another folder.
  if (w.messageID && c.messageID && *w.messageID == *c.messageID) return false;
  // An empty Message-ID would equal an empty In-Reply-To and tie unrelated messages together.
  if (w.messageID && !w.messageID->empty()) {
    if (c.inReplyTo == w.messageID) return true;
    if (std::ranges::find(c.references, *w.messageID) != c.references.end()) return true;
  }
  if (w.threadID && *w.threadID == c.threadID) return true;
  // Without the check for an empty subject, a mail titled "Re:" would be answered by any mail
  // without a subject from a recipient.
  if (key.subject.empty() || !key.recipients.contains(sender)) return false;
  if (ckey.subject != key.subject) return false;
  // Compares seconds first and nanoseconds only on the boundary, so the window is inclusive to the
  // nanosecond. Sent at second 100 with 500 nanos, a reply at second 2,592,100 with 500 nanos
  // still counts and one with 501 does not.
  return c.date.seconds - w.date.seconds < reply_window_seconds ||
         (c.date.seconds - w.date.seconds == reply_window_seconds && c.date.nanos <= w.date.nanos);
}

// Columns 0 to 7 must stay in the order of the SELECT in `find_replies`, which reads column 8, the
// seq, itself. The first column that cannot be read ends the row with its error.
StoreResult<ReplyCandidate> read_candidate(const Statement& st) {
  ReplyCandidate c;
  auto message_id = read_optional_text(st, 0);
  if (!message_id) return std::unexpected(std::move(message_id.error()));
  auto in_reply_to = read_optional_text(st, 1);
  if (!in_reply_to) return std::unexpected(std::move(in_reply_to.error()));
  auto references = read_optional_text(st, 2);
  if (!references) return std::unexpected(std::move(references.error()));
  auto thread = read_text(st, 3);
  if (!thread) return std::unexpected(std::move(thread.error()));
  auto subject = read_text(st, 4);
  if (!subject) return std::unexpected(std::move(subject.error()));
  auto from = read_text(st, 5);
  if (!from) return std::unexpected(std::move(from.error()));
  auto date_ms = read_int64(st, 6);
  if (!date_ms) return std::unexpected(std::move(date_ms.error()));
  auto date = instant_from_stored_ms(*date_ms);
  if (!date) return std::unexpected(std::move(date.error()));
  auto auto_reply = read_bool(st, 7);
  if (!auto_reply) return std::unexpected(std::move(auto_reply.error()));
  c.messageID = std::move(*message_id);
  c.inReplyTo = std::move(*in_reply_to);
  // NULL leaves the list of references empty.
  if (*references) c.references = split_at_spaces(**references);
  c.threadID = std::move(*thread);
  c.subject = std::move(*subject);
  c.fromAddress = std::move(*from);
  c.date = *date;
  c.isAutoReply = *auto_reply;
  return c;
}

}  // namespace

bool reply_candidate_filter(const WatchedSent& watched, const ReplyCandidate& candidate,
                            const std::set<std::string>& own_addresses) {
  // Builds both keys for this one pair. `find_replies` calls `passes` with keys it has already
  // made, so both give the same verdict.
  return passes(watched, watch_key(watched), candidate, candidate_key(candidate, own_addresses));
}

StoreResult<std::vector<std::optional<ReplyCandidate>>> find_replies(Connection& c,
                                                                     std::span<const WatchedSent> watched,
                                                                     const std::set<std::string>& own_addresses) {
  std::vector<std::optional<ReplyCandidate>> result;
  if (watched.empty()) return result;

  // The oldest watched date is a common lower bound for the query. A message dated before a newer
  // watched one still gets through and is refused by `passes`.
  core::Instant since = watched.front().date;
  std::vector<std::string> threads, message_ids, addresses;
  TextSet seen_threads, seen_ids, seen_addresses;
  for (const WatchedSent& w : watched) {
    since = std::min(since, w.date);
    if (w.threadID) add_once(threads, seen_threads, *w.threadID);
    // Skips the empty Message-ID, as `passes` does.
    if (w.messageID && !w.messageID->empty()) add_once(message_ids, seen_ids, *w.messageID);
    for (const auto& r : w.recipients) add_once(addresses, seen_addresses, own_address_key(r));
  }

  // Each way of answering has an index: the conversation, the references, and the address
  // index, which holds SQLite's lower() of addresses in ASCII and NULL for the others (an
  // address in ASCII lower-cases the same both ways). The date is only checked ("+" keeps the
  // date index out of it, which would read every message since the oldest watched one).
  const std::string ascii_key =
      "CASE WHEN length(message.fromAddress) = length(CAST(message.fromAddress AS BLOB)) THEN "
      "lower(message.fromAddress) END";
  // The address list is bound once, after the date, the conversations and the Message-IDs, and
  // named by number in each of its three places.
  std::string address_list = "(";
  // Parameter 1 is the date. With two conversations and one Message-ID these take 2 to 4, so the
  // first address is 2 + 2 + 1 = 5.
  const std::size_t first_address = 2 + threads.size() + message_ids.size();
  // Two addresses from there give "(?5, ?6)". No addresses give "()", which SQLite accepts as a
  // list that matches nothing.
  for (std::size_t i = 0; i < addresses.size(); ++i)
    address_list += (i ? ", ?" : "?") + std::to_string(first_address + i);
  address_list += ")";
  // length() counts characters in text and bytes in a blob, so "ä@x" gives 3 against 4, the CASE
  // yields NULL and the last branch takes the row. SQLite uses an index on an expression only
  // where the query repeats that expression, so changing the text of `ascii_key` can cost the
  // index.
  const std::string sql =
      "SELECT message.messageID, message.inReplyTo, message.referenceIDs, message.threadID, message.subject, "
      "message.fromAddress, message.date, message.isAutoReply, message.seq FROM message JOIN folder ON folder.id = "
      "message.folderID WHERE folder.role NOT IN ('sent', 'drafts') AND +message.date > ? AND ( message.threadID IN (" +
      steps::placeholders(threads.size()) +
      ") OR message.id IN (SELECT messageRowID FROM messageReference WHERE referenceID IN (" +
      steps::placeholders(message_ids.size()) + ")) OR (" + ascii_key + " IN " + address_list +
      " AND unicode_lower(message.fromAddress) IN " + address_list + ") OR (" + ascii_key +
      " IS NULL AND unicode_lower(message.fromAddress) IN " + address_list + "))";
  // Not cached, because the text changes with the lengths of the lists.
  auto st = c.prepare(sql);
  if (!st) return fail(std::move(st.error()));
  int index = 0;
  auto bind = [&](const auto& value) { return st->bind(++index, value); };
  if (auto b = bind(since.to_ms()); !b) return fail(std::move(b.error()));
  // The lists must be bound in the order in which the parameters were numbered above.
  for (const auto* list : {&threads, &message_ids, &addresses})
    for (const auto& value : *list)
      if (auto b = bind(value); !b) return fail(std::move(b.error()));

  // The candidates by date, then in stored order.
  std::vector<std::pair<std::int64_t, ReplyCandidate>> read;
  for (;;) {
    auto more = st->step();
    if (!more) return fail(std::move(more.error()));
    if (!*more) break;
    auto candidate = read_candidate(*st);
    if (!candidate) return std::unexpected(std::move(candidate.error()));
    auto seq = read_int64(*st, 8);
    if (!seq) return std::unexpected(std::move(seq.error()));
    read.emplace_back(*seq, std::move(*candidate));
  }
  // After this a lower position means an earlier candidate. The sort is not stable, so the stored
  // order has to be compared explicitly.
  std::ranges::sort(read, [](const auto& a, const auto& b) {
    return a.second.date != b.second.date ? a.second.date < b.second.date : a.first < b.first;
  });
  std::vector<ReplyCandidate> candidates;
  candidates.reserve(read.size());
  for (auto& [seq, candidate] : read) candidates.push_back(std::move(candidate));

  // A candidate can answer a watched message only by referencing its Message-ID, sharing its
  // conversation or coming from one of its recipients, so each watched message looks at those
  // candidates alone. The earliest that passes wins; of the same date, the one read first.
  std::vector<CandidateKey> candidate_keys;
  candidate_keys.reserve(candidates.size());
  // Maps from a key to positions in `candidates`. A message naming the same ID in In-Reply-To and
  // in its references is listed twice, which only repeats a test with the same outcome.
  TextMap<std::vector<std::size_t>> by_reference, by_thread, by_sender;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const ReplyCandidate& candidate = candidates[i];
    // Pushed once per candidate, so that position i means the same message in both vectors.
    candidate_keys.push_back(candidate_key(candidate, own_addresses));
    if (candidate.inReplyTo) by_reference[*candidate.inReplyTo].push_back(i);
    for (const auto& reference : candidate.references) by_reference[reference].push_back(i);
    by_thread[candidate.threadID].push_back(i);
    by_sender[candidate_keys.back().sender].push_back(i);
  }
  result.reserve(watched.size());
  for (const WatchedSent& w : watched) {
    const WatchKey key = watch_key(w);
    std::optional<std::size_t> best;
    const auto consider = [&](const TextMap<std::vector<std::size_t>>& index, std::string_view value) {
      const auto found = index.find(value);
      if (found == index.end()) return;
      for (std::size_t i : found->second) {
        // Skips whatever cannot improve on the best so far before the costlier test. With position
        // 4 as best, 6 is passed over, while 2 is tested and replaces it if it passes.
        if (best && (candidates[*best].date < candidates[i].date ||
                     (candidates[*best].date == candidates[i].date && *best <= i)))
          continue;
        if (passes(w, key, candidates[i], candidate_keys[i])) best = i;
      }
    };
    // The three lookups may run in any order, since each can only move `best` to an earlier
    // candidate.
    if (w.messageID && !w.messageID->empty()) consider(by_reference, *w.messageID);
    if (w.threadID) consider(by_thread, *w.threadID);
    for (const auto& recipient : key.recipients) consider(by_sender, recipient);
    // Copied rather than moved, because one message can answer several watched ones. Unanswered
    // messages get an empty entry, so the result lines up with `watched`.
    result.push_back(best ? std::optional(candidates[*best]) : std::nullopt);
  }
  return result;
}

// Setting the mark again changes nothing, so a repeated call does no harm.
StoreResult<void> mark_reminder_fired(Connection& c, std::string_view message_id) {
  auto st = c.prepare_cached("UPDATE replyReminder SET fired = 1 WHERE messageID = ?");
  if (!st) return fail(std::move(st.error()));
  if (auto b = st->bind(1, message_id); !b) return fail(std::move(b.error()));
  if (auto r = st->run(); !r) return fail(std::move(r.error()));
  return {};
}

StoreResult<void> set_expects_reply(Store& store, std::span<const ExpectsReplyVerdict> verdicts) {
  if (verdicts.empty()) return {};
  return store.write([&](Connection& c) -> StoreResult<void> {
    auto st = c.prepare_cached("UPDATE message SET expectsReply = ?, expectsReplySource = ? WHERE id = ?");
    if (!st) return fail(std::move(st.error()));
    for (const auto& v : verdicts) {
      // SQLite refuses to bind to a statement that has been stepped and not reset.
      st->reset();
      // An error returned from here fails the whole write, which takes back the verdicts already
      // stored from this list.
      if (auto b = st->bind_all(v.expectsReply ? 1 : 0, v.source, v.messageId); !b) return fail(std::move(b.error()));
      if (auto r = st->run(); !r) return fail(std::move(r.error()));
    }
    return {};
  });
}

// Moves the window back by each age instead of adding the age to every date. With a window from
// day 10 to day 11 and an age of 3 days, it looks for messages dated after day 7 and up to day 8.
// As the start is exclusive, windows that follow on from each other count a crossing once.
StoreResult<bool> expects_reply_in_windows(Connection& c, core::Instant since, core::Instant until,
                                           std::chrono::seconds first_age, std::chrono::seconds second_age) {
  auto shifted = [](core::Instant at, std::chrono::seconds age) {
    const std::int64_t s = age.count();
    // The smallest 64-bit value has no positive counterpart, so negating it would overflow.
    if (s == std::numeric_limits<std::int64_t>::min()) return at;
    auto moved = core::add_seconds(at, -s);
    return moved ? *moved : at;
  };
  // INDEXED BY makes the statement fail to prepare if that index is gone or cannot be used, rather
  // than scan the table.
  auto st = c.prepare(
      "SELECT EXISTS(SELECT 1 FROM message INDEXED BY message_expectsReply WHERE expectsReply = 1 AND repliedAt IS "
      "NULL AND ((date > ? AND date <= ?) OR (date > ? AND date <= ?)))");
  if (!st) return fail(std::move(st.error()));
  if (auto b = st->bind_all(shifted(since, first_age).to_ms(), shifted(until, first_age).to_ms(),
                            shifted(since, second_age).to_ms(), shifted(until, second_age).to_ms());
      !b)
    return fail(std::move(b.error()));
  auto row = st->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return false;
  return read_bool(*st, 0);
}

// Picks the ids first and then loads the full rows for those alone, both inside one read so that
// they see the same data.
StoreResult<std::vector<std::pair<Message, bool>>> sent_messages_to_classify(Store& store, core::Instant since,
                                                                             const std::set<std::string>& leave_out) {
  return store.read([&](Connection& c) -> StoreResult<std::vector<std::pair<Message, bool>>> {
    auto st = c.prepare_cached(
        "SELECT message.id, EXISTS(SELECT 1 FROM message other WHERE other.threadID = message.threadID AND "
        "other.isBulk = 1) AS bulk FROM message JOIN folder ON folder.id = message.folderID WHERE folder.role = "
        "'sent' AND message.expectsReply IS NULL AND message.isBodyLoaded = 1 AND message.pendingAction IS NULL AND "
        "message.date >= ? ORDER BY message.date DESC LIMIT ?");
    if (!st) return fail(std::move(st.error()));
    constexpr std::uint64_t max_limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // Asks for enough rows to fill the batch even if every left-out id is among the newest: with 5
    // left out the limit is 25.
    const std::uint64_t wanted = sent_to_classify_batch + static_cast<std::uint64_t>(leave_out.size());
    const auto limit = static_cast<std::int64_t>(std::min(wanted, max_limit));
    if (auto b = st->bind_all(since.to_ms(), limit); !b) return fail(std::move(b.error()));
    std::vector<std::string> kept;
    TextMap<bool> bulk;
    for (;;) {
      auto more = st->step();
      if (!more) return fail(std::move(more.error()));
      if (!*more) break;
      auto row = read_sent_to_classify_row(*st);
      if (!row) return std::unexpected(std::move(row.error()));
      // Left-out ids that the query did not return leave more than 20 usable rows, so the surplus
      // is dropped here.
      if (leave_out.contains(row->first) || kept.size() >= sent_to_classify_batch) continue;
      // Must come before the id is moved into `kept` on the next line.
      bulk[row->first] = row->second;
      kept.push_back(std::move(row->first));
    }
    std::vector<std::pair<Message, bool>> out;
    // Nothing to load, so the second query with its id list is not built.
    if (kept.empty()) return out;
    auto load = c.prepare("SELECT " + message_select_columns(true) + " FROM message WHERE id IN (" +
                          steps::placeholders(kept.size()) + ")");
    if (!load) return fail(std::move(load.error()));
    for (std::size_t i = 0; i < kept.size(); ++i)
      if (auto b = load->bind(static_cast<int>(i) + 1, kept[i]); !b) return fail(std::move(b.error()));
    auto messages = collect_message_rows(*load);
    if (!messages) return std::unexpected(std::move(messages.error()));
    // A query with IN promises no order, so newest first has to be restored.
    std::ranges::stable_sort(*messages, [](const Message& a, const Message& b) { return a.date > b.date; });
    return with_bulk_flags(std::move(*messages), bulk);
  });
}

}  // namespace qm::store
