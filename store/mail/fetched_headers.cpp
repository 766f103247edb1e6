/*
 * Stores message headers as rows, with insert_fetched doing the work for both the single and the
 * batch entry points. For each header it takes over and removes a local copy of the same mail,
 * then either refreshes the flags of a row already there or goes on to assign_thread,
 * choose_category and insert_row. The thread lookup reads the messageReference rows that
 * insert_row wrote for earlier messages, so a reply stored before its parent can still be joined
 * to it. The batch path also holds a marker row in messageSearchBatch while it inserts, and fills
 * the full-text table afterwards. Steps are not undone on failure: errors are returned upwards and
 * the caller's transaction has to be rolled back.
 */
#include "store/mail/fetched_headers.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/ids.hpp"
#include "core/json_record.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "store/db/row_values.hpp"
#include "store/db/statement_steps.hpp"

namespace qm::store {

namespace {

// Looked for anywhere inside the lower-cased part before the "@", not as whole words: "news" also
// matches "newsroom". Entries have to be lower case, or they can't match.
constexpr std::array<std::string_view, 27> automated_sender_words{
    "noreply", "no-reply", "donotreply", "do-not-reply", "notifications", "notification", "alerts",
    "mailer",  "news",     "newsletter", "updates",      "info",          "marketing",    "hello",
    "team",    "support",  "billing",    "receipts",     "orders",        "deals",        "offers",
    "promo",   "sales",    "shop",       "store",        "editor",        "digest"};

// Compared with the domain after the last "@": an entry matches itself and its subdomains. A match
// settles the category before the other lists are consulted.
constexpr std::array<std::string_view, 15> social_domains{
    "linkedin.com", "facebook.com", "facebookmail.com", "instagram.com", "x.com",
    "twitter.com",  "pinterest.com", "reddit.com",      "redditmail.com", "tiktok.com",
    "meetup.com",   "discord.com",   "quora.com",       "youtube.com",    "strava.com"};

// default_category counts how many entries occur in the subject, and entries may overlap: "Flash
// sale today" holds both "sale" and "flash sale" and so counts 2. Adding an entry that contains
// another one therefore shifts the thresholds of 1 and 2 for such subjects.
constexpr std::array<std::string_view, 18> promotion_phrases{
    "% off",       "sale",         "discount",   "deal",      "offer",     "coupon",
    "promo",       "limited time", "shop now",   "free shipping", "black friday", "cyber monday",
    "buy now",     "exclusive",    "save up to", "clearance", "new arrivals", "flash sale"};

// Consulted last, when neither the sender, the bulk marks nor the promotion count has decided. A
// subject with one of these becomes "updates" unless a request phrase is there too.
constexpr std::array<std::string_view, 15> transactional_words{
    "receipt", "invoice",   "order",      "shipped",   "delivered",         "payment",        "statement", "your bill",
    "subscription renewal", "verification code", "sign-in code", "password reset", "booking", "reservation",
    "tracking"};

// These cancel a transactional match, so that a person asking about an order stays in "primary":
// "Order question, could you check?" holds "order" but also "could you".
constexpr std::array<std::string_view, 22> request_phrases{
    "could you",  "can you",      "would you",  "please let me know", "let me know",        "what do you think",
    "are you available", "please confirm", "can we", "could we",      "do you have",        "any thoughts",
    "your thoughts", "please send", "please review", "would it be possible", "are you free", "when can you",
    "need your",  "i need you to", "please approve", "can i get"};

// Plain substring search that is case-sensitive, so callers pass text that is already lower-cased.
template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& words) {
  return std::ranges::any_of(words, [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

using steps::fail;

// Keeps the order of first appearance. The linear search is what lets the same list be filled by
// several queries without a thread id appearing twice.
void append_unique(std::vector<std::string>& list, std::string value) {
  if (std::ranges::find(list, value) == list.end()) list.push_back(std::move(value));
}

// Collects the first column of every row as text, appending each thread id not yet listed;
// with `subject`, only rows whose second column normalises to the same subject.
StoreResult<void> collect_thread_ids(Statement& st, std::vector<std::string>& out,
                                     const std::optional<std::string>& subject = std::nullopt) {
  // The loop ends in one of three ways: a failed step, a failed column read, or a step that yields
  // no row, which is the normal end.
  for (;;) {
    auto row = st.step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return {};
    auto id = read_text(st, 0);
    if (!id) return std::unexpected(std::move(id.error()));
    // The second column is read only when a subject is given, because the other queries select
    // just one column. The given subject must already be normalised; only the stored one is
    // normalised here.
    if (subject) {
      auto other = read_text(st, 1);
      if (!other) return std::unexpected(std::move(other.error()));
      if (core::normalize_subject(*other) != *subject) continue;
    }
    append_unique(out, std::move(*id));
  }
}

// Treats an absent and an empty text alike. Without this, messages with an empty Message-ID or
// In-Reply-To would be linked to each other through the empty string.
bool non_empty(const std::optional<std::string>& text) { return text && !text->empty(); }

// Gathers the threads the new message may belong to, in three look-ups: stored messages it cites
// or shares its Message-ID with, stored messages that cite it, and stored messages that cite one
// of the same ancestors. An id found by more than one look-up is listed once. An empty result
// means a new conversation, and more than one id means that threads have to be merged.
StoreResult<std::vector<std::string>> candidate_threads(Connection& c, std::string_view account_id,
                                                        const mime::MessageHeader& h) {
  std::vector<std::string> candidates;
  std::vector<std::string> ancestors;  // In-Reply-To and references
  if (non_empty(h.in_reply_to)) append_unique(ancestors, *h.in_reply_to);
  for (const auto& r : h.references)
    if (!r.empty()) append_unique(ancestors, r);
  // The message's own id goes first and is taken out of its old place if the message also cites
  // itself, so it is bound once. `ancestors` is left as it was for the third look-up.
  std::vector<std::string> search = ancestors;
  if (non_empty(h.message_id)) {
    search.erase(std::remove(search.begin(), search.end(), *h.message_id), search.end());
    search.insert(search.begin(), *h.message_id);
  }

  // Searching for the own id as well finds the same mail stored under another folder or UID, so
  // that the copies share a thread.
  if (!search.empty()) {
    auto st = c.prepare_cached("SELECT DISTINCT threadID FROM message WHERE +accountID = ? AND messageID IN (" +
                               steps::placeholders(search.size()) + ")");
    if (!st) return fail(std::move(st.error()));
    if (auto b = st->bind(1, account_id); !b) return fail(std::move(b.error()));
    if (auto b = steps::bind_texts(*st, search, 2); !b) return std::unexpected(std::move(b.error()));
    if (auto r = collect_thread_ids(*st, candidates); !r) return std::unexpected(std::move(r.error()));
  }
  // The account test is kept off the indexes ("+"): through the account index SQLite would
  // walk every message of the account instead of the few rows with this reference.
  if (non_empty(h.message_id)) {
    auto st = steps::cached(c,
                            "SELECT DISTINCT message.threadID FROM messageReference JOIN message ON message.id = "
                            "messageReference.messageRowID WHERE messageReference.referenceID = ? AND "
                            "+message.accountID = ?",
                            *h.message_id, account_id);
    if (!st) return std::unexpected(std::move(st.error()));
    if (auto r = collect_thread_ids(*st, candidates); !r) return std::unexpected(std::move(r.error()));
  }
  // Messages that cite a common ancestor, even one that is not stored itself. A shared reference
  // alone is not enough here: the normalised subjects must match too, so a reply that was given a
  // new subject is not pulled in by this look-up.
  if (!ancestors.empty()) {
    auto st = c.prepare_cached(
        "SELECT DISTINCT message.threadID, message.subject FROM messageReference JOIN message ON message.id = "
        "messageReference.messageRowID WHERE messageReference.referenceID IN (" +
        steps::placeholders(ancestors.size()) + ") AND +message.accountID = ?");
    if (!st) return fail(std::move(st.error()));
    if (auto b = steps::bind_texts(*st, ancestors, 1); !b) return std::unexpected(std::move(b.error()));
    // The account comes after the ancestor list in this statement: with 3 ancestors they take
    // parameters 1 to 3 and the account takes 4.
    if (auto b = st->bind(static_cast<int>(ancestors.size()) + 1, account_id); !b) return fail(std::move(b.error()));
    if (auto r = collect_thread_ids(*st, candidates, core::normalize_subject(h.subject)); !r)
      return std::unexpected(std::move(r.error()));
  }
  return candidates;
}

// Picks the thread that holds the earliest message, and the smaller thread id when two start at
// the same date, so the result does not depend on the order of the candidates. The list must not
// be empty, as front() is the fallback; assign_thread calls this with two or more.
StoreResult<std::string> canonical_thread(Connection& c, const std::vector<std::string>& candidates) {
  auto st = c.prepare_cached("SELECT threadID FROM message WHERE threadID IN (" +
                             steps::placeholders(candidates.size()) +
                             ") GROUP BY threadID ORDER BY MIN(date), threadID LIMIT 1");
  if (!st) return fail(std::move(st.error()));
  if (auto b = steps::bind_texts(*st, candidates, 1); !b) return std::unexpected(std::move(b.error()));
  auto row = st->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return candidates.front();
  return read_text(*st, 0);
}

// The combined threadState of several threads. `any` records that at least one row was found: a
// row with default values and no row at all would otherwise look the same, and merge_threads
// writes a row back only in the first case.
struct MergedState {
  std::optional<std::int64_t> snoozed_until, resurfaced_at, pinned_at;
  bool muted = false;
  bool any = false;
};

// An absent value changes nothing and a present one beats an absent one: starting empty, 5 gives
// 5, then 3 leaves 5.
void take_larger(std::optional<std::int64_t>& into, std::optional<std::int64_t> value) {
  if (value && (!into || *value > *into)) into = value;
}

// Folds the rows into one: the latest of each time, and muted if any of the threads was muted.
// Threads without a row add nothing, so the result may be empty with `any` false.
StoreResult<MergedState> read_states(Connection& c, const std::vector<std::string>& ids) {
  auto st = c.prepare("SELECT snoozedUntil, resurfacedAt, muted, pinnedAt FROM threadState WHERE threadID IN (" +
                      steps::placeholders(ids.size()) + ")");
  if (!st) return fail(std::move(st.error()));
  if (auto b = steps::bind_texts(*st, ids, 1); !b) return std::unexpected(std::move(b.error()));
  MergedState merged;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return merged;
    auto snoozed = read_optional_int64(*st, 0);
    auto resurfaced = read_optional_int64(*st, 1);
    auto muted = read_bool(*st, 2);
    auto pinned = read_optional_int64(*st, 3);
    if (!snoozed) return std::unexpected(std::move(snoozed.error()));
    if (!resurfaced) return std::unexpected(std::move(resurfaced.error()));
    if (!muted) return std::unexpected(std::move(muted.error()));
    if (!pinned) return std::unexpected(std::move(pinned.error()));
    merged.any = true;
    take_larger(merged.snoozed_until, *snoozed);
    take_larger(merged.resurfaced_at, *resurfaced);
    take_larger(merged.pinned_at, *pinned);
    merged.muted = merged.muted || *muted;
  }
}

template <class... Args>
StoreResult<void> run_once(Connection& c, std::string_view sql, const Args&... args) {
  return steps::run(steps::fresh(c, sql, args...));
}

// The ids fill the parameters from 1 on, so `sql` must hold exactly one placeholder per id and no
// others.
StoreResult<void> run_over_ids(Connection& c, const std::string& sql, const std::vector<std::string>& ids) {
  auto st = c.prepare(sql);
  if (!st) return fail(std::move(st.error()));
  if (auto b = steps::bind_texts(*st, ids, 1); !b) return std::unexpected(std::move(b.error()));
  if (auto r = st->run(); !r) return fail(std::move(r.error()));
  return {};
}

// Folds the other threads into `canonical`, which must itself be in `all`. The new message is not
// stored yet at this point; it gets the canonical id from assign_thread's result.
StoreResult<void> merge_threads(Connection& c, const std::string& canonical, const std::vector<std::string>& all) {
  // Read before anything is written, since the rows are deleted further down and their values
  // would be lost.
  auto state = read_states(c, all);
  if (!state) return std::unexpected(std::move(state.error()));
  for (const auto& other : all) {
    if (other == canonical) continue;
    if (auto r = run_once(c, "UPDATE message SET threadID = ? WHERE threadID = ?", canonical, other); !r) return r;
    // Drafts keep the thread they answer inside their JSON payload, so a draft begun in a merged
    // thread has to be pointed at the surviving one as well.
    if (auto r = run_once(c,
                          "UPDATE draft SET payload = json_set(payload, '$.replyThreadId', ?1) WHERE "
                          "json_extract(payload, '$.replyThreadId') = ?2",
                          canonical, other);
        !r)
      return r;
    if (auto r = run_once(c, "INSERT OR REPLACE INTO threadAlias (threadID, canonicalID) VALUES (?, ?)", other,
                          canonical);
        !r)
      return r;
    // Keeps aliases one step deep. If A already points to B and B is now merged into C, the insert
    // above adds B to C and this turns A to B into A to C, so a look-up does not have to follow a
    // chain.
    if (auto r = run_once(c, "UPDATE threadAlias SET canonicalID = ? WHERE canonicalID = ?", canonical, other); !r)
      return r;
  }
  const std::string in_list = " WHERE threadID IN (" + steps::placeholders(all.size()) + ")";
  if (state->any) {
    // The delete covers the canonical thread's own row too, so the insert that follows leaves a
    // single row with the merged values instead of meeting the old one.
    if (auto r = run_over_ids(c, "DELETE FROM threadState" + in_list, all); !r) return r;
    if (auto r = run_once(c,
                          "INSERT INTO threadState (threadID, snoozedUntil, resurfacedAt, muted, pinnedAt) VALUES "
                          "(?, ?, ?, ?, ?)",
                          canonical, state->snoozed_until, state->resurfaced_at, state->muted ? 1 : 0,
                          state->pinned_at);
        !r)
      return r;
  }
  // The canonical thread's insights go as well, not just those of the merged ones, because the set
  // of messages they belong to has changed.
  return run_over_ids(c, "DELETE FROM threadInsights" + in_list, all);
}

// Returns the thread the message is to be stored under: a new id with no candidates, the candidate
// itself when there is one, and the canonical one after a merge when there are more. It has to run
// before the row is inserted, as the row needs the id.
StoreResult<std::string> assign_thread(Connection& c, std::string_view account_id, const mime::MessageHeader& h) {
  auto candidates = candidate_threads(c, account_id, h);
  if (!candidates) return std::unexpected(std::move(candidates.error()));
  if (candidates->empty()) {
    std::string id = new_thread_id(account_id, h.message_id);
    // An id merged away earlier lives on as an alias; a new conversation under the same id
    // would otherwise be read as the one it was merged into.
    if (auto r = steps::run_cached(c, "DELETE FROM threadAlias WHERE threadID = ?", id); !r)
      return std::unexpected(std::move(r.error()));
    return id;
  }
  if (candidates->size() == 1) return candidates->front();
  auto canonical = canonical_thread(c, *candidates);
  if (!canonical) return canonical;
  if (auto r = merge_threads(c, *canonical, *candidates); !r) return std::unexpected(std::move(r.error()));
  return canonical;
}

// Gives "name address" pairs for To and then Cc, separated by spaces, as one text for the
// recipientsText column and the full-text row. A contact without a name leaves a leading space in
// its pair.
std::string recipients_text(const mime::MessageHeader& h) {
  std::vector<std::string> pieces;
  for (const auto* list : {&h.to, &h.cc})
    for (const auto& contact : *list) pieces.push_back(contact.name + " " + contact.address);
  return fmt::format("{}", fmt::join(pieces, " "));
}

// An absent value stays absent instead of turning into a JSON text, so the column can tell "not
// given" from an empty value.
template <class T>
std::optional<std::string> optional_json(const std::optional<T>& value) {
  if (!value) return std::nullopt;
  return core::json::write_json(*value);
}

// What the user changed on a local copy of sent mail before the server's copy arrived.
struct LocalChanges {
  // Decides for the two fields below as well: carry_over writes the time and the target folder
  // only when an action is set.
  std::optional<std::string> pending_action;
  std::optional<std::int64_t> pending_since;
  std::optional<std::string> moved_to_folder;
  bool has_pending_flags = false;
  bool is_seen = false, is_flagged = false;
  // Three states: absent means there is nothing to carry over, while false is a stored answer that
  // is carried over like true.
  std::optional<bool> expects_reply;
  std::optional<std::string> expects_reply_source;
};

// Finds the local copy by Message-ID among the account's rows with a negative UID. With several,
// the lowest UID is read: of -5 and -2 it takes -5. Returns nothing when there is none, which the
// caller uses to skip the delete.
StoreResult<std::optional<LocalChanges>> local_copy_changes(Connection& c, std::string_view account_id,
                                                            const std::string& message_id) {
  auto st = steps::cached(c,
                          "SELECT pendingAction, pendingSince, movedToFolder, hasPendingFlags, isSeen, isFlagged, "
                          "expectsReply, expectsReplySource FROM message WHERE +accountID = ? AND messageID = ? "
                          "AND uid < 0 ORDER BY uid LIMIT 1",
                          account_id, message_id);
  if (!st) return std::unexpected(std::move(st.error()));
  auto row = st->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return std::nullopt;
  LocalChanges out;
  auto action = read_optional_text(*st, 0);
  auto since = read_optional_int64(*st, 1);
  auto moved = read_optional_text(*st, 2);
  auto pending_flags = read_bool(*st, 3);
  auto seen = read_bool(*st, 4);
  auto flagged = read_bool(*st, 5);
  auto expects = read_optional_bool(*st, 6);
  auto source = read_optional_text(*st, 7);
  if (!action) return std::unexpected(std::move(action.error()));
  if (!since) return std::unexpected(std::move(since.error()));
  if (!moved) return std::unexpected(std::move(moved.error()));
  if (!pending_flags) return std::unexpected(std::move(pending_flags.error()));
  if (!seen) return std::unexpected(std::move(seen.error()));
  if (!flagged) return std::unexpected(std::move(flagged.error()));
  if (!expects) return std::unexpected(std::move(expects.error()));
  if (!source) return std::unexpected(std::move(source.error()));
  out.pending_action = std::move(*action);
  out.pending_since = *since;
  out.moved_to_folder = std::move(*moved);
  out.has_pending_flags = *pending_flags;
  out.is_seen = *seen;
  out.is_flagged = *flagged;
  out.expects_reply = *expects;
  out.expects_reply_source = std::move(*source);
  return out;
}

// Runs after the server's row exists, since it consists of updates by id. Each of the three groups
// is written only when the local copy had something in it, so the server's values stand otherwise.
StoreResult<void> carry_over(Connection& c, const std::string& row_id, const LocalChanges& changes) {
  if (changes.pending_action) {
    if (auto r = steps::run_cached(c,
                            "UPDATE message SET pendingAction = ?, pendingSince = ?, movedToFolder = ? WHERE id = ?",
                            changes.pending_action, changes.pending_since, changes.moved_to_folder, row_id);
        !r)
      return r;
  }
  // hasPendingFlags stays 1 on the new row, so that the flag refresh in insert_fetched leaves the
  // user's flags alone on later fetches.
  if (changes.has_pending_flags) {
    if (auto r = steps::run_cached(c, "UPDATE message SET isSeen = ?, isFlagged = ?, hasPendingFlags = 1 WHERE id = ?",
                            changes.is_seen ? 1 : 0, changes.is_flagged ? 1 : 0, row_id);
        !r)
      return r;
  }
  if (changes.expects_reply) {
    if (auto r = steps::run_cached(c, "UPDATE message SET expectsReply = ?, expectsReplySource = ? WHERE id = ?",
                            *changes.expects_reply ? 1 : 0, changes.expects_reply_source, row_id);
        !r)
      return r;
  }
  return {};
}

// A message stored without its body lists its attachments from the fetch's body structure:
// no bytes, the section to fetch them by, and the size the file is foreseen to have. The body's
// save replaces these rows with the exact ones (its ids differ, so a listing read before the
// save never names another attachment after it).
StoreResult<void> insert_listed_attachments(Connection& c, const std::string& row_id, const mime::MessageHeader& h) {
  for (std::size_t i = 0; i < h.attachments.size(); ++i) {
    const auto& a = h.attachments[i];
    // The column is a signed 64-bit number. A larger size is stored as 9223372036854775807,
    // because a plain cast would turn it negative.
    const auto size = static_cast<std::int64_t>(
        std::min<std::uint64_t>(a.size, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
    if (auto r = steps::run_cached(c,
                                   "INSERT INTO attachment (id, messageRowID, filename, mimeType, size, isInline, "
                                   "section) VALUES (?, ?, ?, ?, ?, 0, ?)",
                                   row_id + "@listed" + std::to_string(i), row_id, a.filename, a.mime_type, size,
                                   a.section);
        !r)
      return r;
  }
  return {};
}

// With `with_body`, the row goes in with its body and what the body save derives from it (the
// columns the body save's update writes), and the batch takes the message's full-text row.
StoreResult<void> insert_row(Connection& c, const std::string& row_id, std::string_view account_id,
                             std::string_view folder_id, std::int64_t uid, const std::string& thread_id,
                             const std::string& category, const mime::MessageHeader& h, const BodyToSave* with_body,
                             BodyBatch* batch) {
  std::string sender_text = h.from.name + " " + h.from.address;
  std::string recipients = recipients_text(h);
  // The order of these 30 columns, the numbers ?1 to ?30 and the arguments of bind_all below must
  // stay in step. The body variant adds its columns at the end of both lists, so the shared
  // numbers hold for both statements.
  static constexpr std::string_view header_columns =
      "INSERT INTO message (id, accountID, folderID, uid, messageID, inReplyTo, referenceIDs, threadID, subject, "
      "fromName, fromAddress, \"to\", cc, date, isSeen, isFlagged, isAnswered, hasAttachments, size, isBulk, "
      "authentication, categoryID, senderText, recipientsText, attachmentNames, replyTo, unsubscribe, listID, "
      "checkedBy, isAutoReply";
  static constexpr std::string_view header_values =
      ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, "
      "?23, ?24, ?25, ?26, ?27, ?28, ?29, ?30";
  static const std::string header_only = std::string(header_columns) + std::string(header_values) + ")";
  static const std::string with_bodies = std::string(header_columns) +
                                         ", bodyText, bodyHTML, isBodyLoaded, bodyIncomplete, snippet, signInCode, "
                                         "magicLink, calendarICS" +
                                         std::string(header_values) + ", ?31, ?32, 1, ?33, ?34, ?35, ?36, ?37)";
  auto st = c.prepare_cached(with_body ? with_bodies : header_only);
  if (!st) return fail(std::move(st.error()));
  // Null exactly when no body was handed in. It serves as the switch for the rest of the function,
  // and where it is set its attachment names and flag take the place of the header's.
  const DerivedBody* d = with_body ? with_body->derived : nullptr;
  auto bound = st->bind_all(
      row_id, account_id, folder_id, uid, h.message_id, h.in_reply_to, fmt::format("{}", fmt::join(h.references, " ")), thread_id,
      h.subject, h.from.name, h.from.address, core::json::write_json(h.to), core::json::write_json(h.cc), h.date,
      h.is_seen ? 1 : 0, h.is_flagged ? 1 : 0, h.is_answered ? 1 : 0,
      (d ? d->has_attachments : h.has_attachments) ? 1 : 0,
      h.size ? std::optional<std::int64_t>(*h.size) : std::nullopt, h.is_bulk ? 1 : 0, optional_json(h.authentication),
      category, sender_text, recipients,
      d ? d->names : fmt::format("{}", fmt::join(h.attachment_names, "\n")), optional_json(h.reply_to),
      optional_json(h.unsubscribe), h.list_id, h.checked_by, h.is_auto_reply ? 1 : 0);
  // Parameters 31 to 37 exist only in the statement with a body. The chain stops at the first
  // failed bind, and that error is the one returned.
  if (bound && d) {
    const mime::ParsedBody& body = *with_body->body;
    bound = st->bind(31, d->fields.bodyText);
    if (bound) bound = st->bind(32, body.html);
    if (bound) bound = st->bind(33, d->incomplete ? 1 : 0);
    if (bound) bound = st->bind(34, d->fields.snippet);
    if (bound) bound = st->bind(35, d->fields.signInCode);
    if (bound) bound = st->bind(36, d->fields.magicLink);
    if (bound) bound = st->bind(37, body.calendar);
  }
  if (!bound) return fail(std::move(bound.error()));
  if (auto r = st->run(); !r) return fail(std::move(r.error()));
  if (d) {
    // The row number is taken before the messageReference inserts below, which could replace it.
    // The two texts can be moved out here because the insert that used them has already run.
    if (auto r = batch->add_inserted(c, row_id, c.last_insert_rowid(), h.subject, std::move(sender_text),
                                     std::move(recipients), *with_body->body, *d);
        !r)
      return r;
  } else if (auto r = insert_listed_attachments(c, row_id, h); !r) {
    return r;
  }

  // One row per cited id, with In-Reply-To added when the references lack it. candidate_threads
  // searches these rows when a parent or a sibling arrives later; without them such a message
  // would start its own thread.
  std::vector<std::string> references;
  for (const auto& r : h.references)
    if (!r.empty()) append_unique(references, r);
  if (non_empty(h.in_reply_to)) append_unique(references, *h.in_reply_to);
  for (const auto& reference : references)
    if (auto r = steps::run_cached(c, "INSERT OR IGNORE INTO messageReference (messageRowID, referenceID) VALUES (?, ?)",
                            row_id, reference);
        !r)
      return r;
  return {};
}

}  // namespace

// The same account and Message-ID give the same id each time, so a message stored again can return
// to the thread it once started. An empty Message-ID counts as missing and gets a UUID; otherwise
// such messages would share one thread.
std::string new_thread_id(std::string_view account_id, const std::optional<std::string>& message_id) {
  return std::string(account_id) + ":" + (non_empty(message_id) ? *message_id : core::new_uuid_string());
}

// The first rule that applies wins: social domain, bulk or unsubscribe mark, automated sender, two
// promotion phrases, transactional subject, and "primary" for the rest. The order matters, since
// each later rule assumes the earlier ones did not apply.
std::string default_category(std::string_view from_address, std::string_view subject, bool is_bulk,
                             bool has_unsubscribe) {
  const std::string address = core::to_lower(from_address);
  const auto first_at = address.find('@');
  const auto last_at = address.rfind('@');
  // The part before the first "@" and the part after the last one. Without an "@" both are the
  // whole address. They are views into `address`, which has to outlive them.
  const std::string_view local = first_at == std::string::npos ? std::string_view(address)
                                                                : std::string_view(address).substr(0, first_at);
  const std::string_view domain = last_at == std::string::npos ? std::string_view(address)
                                                               : std::string_view(address).substr(last_at + 1);
  const std::string lower_subject = core::to_lower(subject);
  const auto promotions = std::ranges::count_if(
      promotion_phrases, [&](std::string_view p) { return lower_subject.find(p) != std::string::npos; });

  const bool social = std::ranges::any_of(social_domains, [&](std::string_view d) {
    // A subdomain counts only when a dot stands right before the matching end: for a domain of 10
    // characters and an entry of 5, index 4 must be the dot. Without that test, a longer name that
    // merely ends in the same letters would match.
    return domain == d || (domain.size() > d.size() && domain.ends_with(d) && domain[domain.size() - d.size() - 1] == '.');
  });
  if (social) return "updates";
  // Bulk mail needs one promotion phrase, while an automated sender needs two. "20% off" counts 1,
  // so it gives "promotions" with an unsubscribe mark and "updates" from a "noreply" sender
  // without one.
  if (is_bulk || has_unsubscribe) return promotions >= 1 ? "promotions" : "updates";
  if (contains_any(local, automated_sender_words)) return promotions >= 2 ? "promotions" : "updates";
  if (promotions >= 2) return "promotions";
  if (contains_any(lower_subject, transactional_words) && !contains_any(lower_subject, request_phrases))
    return "updates";
  return "primary";
}

// A stored override is returned as it stands, without a check against the three built-in names,
// and the sender, subject and marks are then not looked at.
StoreResult<std::string> choose_category(Connection& c, const mime::MessageHeader& h) {
  auto st = steps::cached(c, "SELECT categoryID FROM senderOverride WHERE address = ?", core::to_lower(h.from.address));
  if (!st) return std::unexpected(std::move(st.error()));
  auto row = st->step();
  if (!row) return fail(std::move(row.error()));
  if (*row) return read_text(*st, 0);
  return default_category(h.from.address, h.subject, h.is_bulk, h.unsubscribe.has_value());
}

namespace {

// Returns the new message, or nothing when the row was already there. `bodies` and `batch` matter
// only for a new row; for an existing one a body handed in is left unused.
StoreResult<std::optional<InsertedMessage>> insert_fetched(Connection& c, std::string_view account_id,
                                                           std::string_view folder_id, std::int64_t uid,
                                                           const mime::MessageHeader& h,
                                                           std::span<const BodyToSave> bodies, BodyBatch* batch) {
  const std::string row_id = std::string(folder_id) + "#" + std::to_string(uid);

  std::optional<LocalChanges> carried;
  // Only a message numbered by the server replaces local copies. A local copy being stored skips
  // this and so does not delete itself or its siblings.
  if (uid >= 1 && non_empty(h.message_id)) {
    auto changes = local_copy_changes(c, account_id, *h.message_id);
    if (!changes) return std::unexpected(std::move(changes.error()));
    carried = std::move(*changes);
    // The delete matches the rows the look-up matches: with none found there is nothing to
    // delete, which is nearly every message of a mailbox stored for the first time.
    if (carried)
      if (auto r = steps::run_cached(c, "DELETE FROM message WHERE +accountID = ? AND messageID = ? AND uid < 0",
                                     account_id, *h.message_id);
          !r)
        return std::unexpected(std::move(r.error()));
  }

  auto exists = steps::cached(c, "SELECT 1 FROM message WHERE id = ?", row_id);
  if (!exists) return std::unexpected(std::move(exists.error()));
  auto found = exists->step();
  if (!found) return fail(std::move(found.error()));
  if (*found) {
    // The look-up still stands on its row; resetting it ends that read before the same row is
    // updated.
    exists->reset();
    // A row with a local flag change pending is left alone. The second test skips the write when
    // the three flags already agree, and IS NOT also compares correctly if a stored flag is NULL.
    if (auto r = steps::run_cached(c,
                            "UPDATE message SET isSeen = ?1, isFlagged = ?2, isAnswered = ?3 WHERE id = ?4 AND "
                            "hasPendingFlags = 0 AND (isSeen IS NOT ?1 OR isFlagged IS NOT ?2 OR isAnswered IS NOT ?3)",
                            h.is_seen ? 1 : 0, h.is_flagged ? 1 : 0, h.is_answered ? 1 : 0, row_id);
        !r)
      return std::unexpected(std::move(r.error()));
    // After the refresh, so that flags the user changed on the local copy win over the server's.
    if (carried)
      if (auto r = carry_over(c, row_id, *carried); !r) return std::unexpected(std::move(r.error()));
    return std::nullopt;
  }
  exists->reset();

  // By now the local copy is deleted, so its row is not among those searched for a thread.
  auto thread_id = assign_thread(c, account_id, h);
  if (!thread_id) return std::unexpected(std::move(thread_id.error()));
  auto category = choose_category(c, h);
  if (!category) return std::unexpected(std::move(category.error()));
  // Despite its name, `message_id` of a body is compared with the row id (folder id, "#", UID),
  // not with the Message-ID header.
  const auto with_body = std::find_if(bodies.begin(), bodies.end(),
                                     [&](const BodyToSave& b) { return b.message_id == row_id; });
  if (auto r = insert_row(c, row_id, account_id, folder_id, uid, *thread_id, *category, h,
                          with_body == bodies.end() ? nullptr : &*with_body, batch);
      !r)
    return std::unexpected(std::move(r.error()));
  if (carried)
    if (auto r = carry_over(c, row_id, *carried); !r) return std::unexpected(std::move(r.error()));

  // The result holds an unsigned 32-bit UID, so a local copy's -3 and a value like 4294967296 are
  // both reported as 0. The row itself keeps the full number.
  const bool fits = uid >= 0 && uid <= 4294967295LL;
  return InsertedMessage{row_id, *thread_id, h.date, fits ? static_cast<std::uint32_t>(uid) : 0u, h.is_seen};
}

}  // namespace

// Passes no bodies and no batch, so the row goes in from its header alone. As no
// messageSearchBatch row is set here, the full-text row is left to the insert trigger.
StoreResult<std::optional<InsertedMessage>> insert_fetched_messages(Connection& c, std::string_view account_id,
                                                                    std::string_view folder_id, std::int64_t uid,
                                                                    const mime::MessageHeader& h) {
  return insert_fetched(c, account_id, folder_id, uid, h, {}, nullptr);
}

StoreResult<std::vector<InsertedMessage>> insert_fetched_batch(Connection& c, std::string_view account_id,
                                                               std::string_view folder_id,
                                                               std::span<const mime::MessageHeader* const> headers,
                                                               FullTextRows rows, std::span<const BodyToSave> bodies,
                                                               BodyBatch* batch) {
  // Both checks belong together: a body's full-text row is written by `batch`, so writing the rows
  // here too would index the message twice, and without a batch there would be nothing to take it.
  if (!bodies.empty() && (rows != FullTextRows::left_to_body_save || !batch))
    return std::unexpected(StoreError::invalid("bodies in a header batch need the body save's batch"));
  // Every body and every UID is checked before the first write, so a refused call has changed
  // nothing.
  for (const BodyToSave& b : bodies)
    if (auto same = refuse_other_body(*b.body, *b.derived); !same) return std::unexpected(std::move(same.error()));
  // Only what a server sent, each under its UID (the header save refuses a header without
  // one): the rows a server copy replaces are local copies stored before the batch, already
  // in the index, never a row of the batch itself, whose terms are not in it yet.
  for (const mime::MessageHeader* h : headers)
    if (h->uid == 0) return std::unexpected(StoreError::invalid("a header batch holds only UIDs from the server"));
  // While messageSearchBatch holds its row the insert trigger leaves new rows to this
  // function; the row is gone again before the caller can commit.
  if (auto r = steps::run_cached(c, "INSERT INTO messageSearchBatch (isOpen) VALUES (1)"); !r)
    return std::unexpected(std::move(r.error()));
  std::vector<InsertedMessage> inserted;
  // An early return from this loop leaves the messageSearchBatch row in place. The caller's
  // rollback removes it; if it were committed, the trigger would go on leaving new rows out of the
  // index.
  for (const mime::MessageHeader* h : headers) {
    auto one = insert_fetched(c, account_id, folder_id, h->uid, *h, bodies, batch);
    if (!one) return std::unexpected(std::move(one.error()));
    // Rows that already existed are not listed, so the index insert below does not add them a
    // second time.
    if (*one) inserted.push_back(std::move(**one));
  }
  if (auto r = steps::run_cached(c, "DELETE FROM messageSearchBatch"); !r) return std::unexpected(std::move(r.error()));
  if (rows == FullTextRows::left_to_body_save) return inserted;
  // In row-number order, 500 rows to a statement: FTS5 writes out what it has gathered
  // whenever a row number is lower than the one before it.
  for (std::size_t start = 0; start < inserted.size(); start += steps::max_ids_per_statement) {
    const std::size_t count = std::min(steps::max_ids_per_statement, inserted.size() - start);
    // The texts are read back from the message rows just written. An IN list promises no order of
    // its own, hence the ORDER BY.
    auto st = c.prepare_cached(
        "INSERT INTO messageSearch(rowid, subject, senderText, recipientsText, bodyText, attachmentNames, "
        "attachmentText) SELECT seq, subject, senderText, recipientsText, bodyText, attachmentNames, attachmentText "
        "FROM message WHERE id IN (" +
        steps::placeholders(count) + ") ORDER BY seq");
    if (!st) return fail(std::move(st.error()));
    for (std::size_t i = 0; i < count; ++i)
      if (auto b = st->bind(static_cast<int>(i) + 1, inserted[start + i].id); !b) return fail(std::move(b.error()));
    if (auto r = st->run(); !r) return fail(std::move(r.error()));
  }
  return inserted;
}

}  // namespace qm::store
