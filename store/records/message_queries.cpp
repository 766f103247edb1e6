/*
 * Builds and runs the queries that pick messages by conversation, id or screening state, reads due
 * tasks, and filters recipients and rules in memory. Whole messages are selected with
 * message_select_columns(true) and read by collect_message_rows; narrower queries read their
 * columns by position, so their SELECT order and their readers must change together. Long id lists
 * are cut into batches, one statement each, and the results are appended. Each failure is handed
 * back at once, and rows gathered before it are not returned. The only write is
 * keep_screening_verdicts, which checks the stored row within the same statement that writes.
 */
#include "store/records/message_queries.hpp"

#include <algorithm>
#include <iterator>

#include "core/hygiene.hpp"
#include "core/json_record.hpp"
#include "core/unicode.hpp"
#include "store/db/row_values.hpp"
#include "store/db/statement_steps.hpp"

namespace qm::store {

namespace {

// NULL needs its own test, since NULL = 'restore' is not true in SQL. The outer parentheses keep
// the OR from splitting the AND chains this text is pasted into.
constexpr std::string_view no_pending_action = "(message.pendingAction IS NULL OR message.pendingAction = 'restore')";

// The conversation id must stay the only parameter: run_thread_query binds number 1 and nothing
// else, so `conditions` may not contain a mark of its own. It is joined with AND, so an OR at its
// top level needs parentheses. Messages whose folder row is missing drop out through the inner
// join.
std::string thread_query(std::string_view conditions) {
  return "SELECT " + message_select_columns(true) +
         " FROM message JOIN folder ON folder.id = message.folderID\nWHERE message.threadID = ?\nAND " +
         std::string(conditions) + "\nORDER BY message.date";
}

StoreResult<std::vector<Message>> run_thread_query(Connection& c, const std::string& sql, std::string_view thread_id) {
  auto st = c.prepare_cached(sql);
  if (!st) return std::unexpected(StoreError(std::move(st.error())));
  if (auto bound = st->bind(1, thread_id); !bound) return std::unexpected(StoreError(std::move(bound.error())));
  return collect_message_rows(*st);
}

// The addresses of a stored contact list, or none when the text is not one.
std::vector<std::string> lenient_addresses(const std::string& text) {
  std::vector<std::string> out;
  auto contacts = core::json::read_json<std::vector<core::Contact>>(text);
  // A text that does not parse gives an empty list instead of an error, so one malformed recipient
  // list does not fail the whole row.
  if (!contacts) return out;
  out.reserve(contacts->size());
  for (auto& contact : *contacts) out.push_back(std::move(contact.address));
  return out;
}

// Only the contact's side is lower-cased here; `own` must already hold own_address_key forms, or a
// mixed-case entry in it would not match.
bool is_own(const core::Contact& contact, const OwnAddresses& own) {
  return own.contains(own_address_key(contact.address));
}

}  // namespace

StoreResult<std::vector<Message>> loaded_thread_messages(Connection& c, std::string_view thread_id) {
  // With isBodyLoaded = 1 required as well, the first half of the condition's OR is already true.
  // A loaded message is therefore returned even when a copy of it has been screened.
  static const std::string sql = thread_query(std::string(phishing_pending_condition) +
                                              "\nAND message.isBodyLoaded = 1\nAND " + std::string(no_pending_action));
  return run_thread_query(c, sql, thread_id);
}

StoreResult<std::vector<Message>> undecided_thread_messages(Connection& c, std::string_view thread_id) {
  static const std::string sql = thread_query("message.decidedAt IS NULL\nAND " + std::string(no_pending_action) +
                                              "\nAND folder.role IN ('inbox', 'archive', 'other')");
  return run_thread_query(c, sql, thread_id);
}

namespace {

// Runs `sql_head` + the batch's marks + `sql_tail` for each batch of ids, collecting the
// messages of every batch in order.
StoreResult<std::vector<Message>> messages_by_batch(Connection& c, std::span<const std::string> ids,
                                                    const std::string& sql_head, std::string_view sql_tail) {
  std::vector<Message> out;
  // With the limit at 500, 1200 ids run as batches of 500, 500 and 200. No ids means no statement
  // and an empty result. An id repeated within one batch yields its message once, but repeated
  // across two batches it yields it twice.
  for (std::size_t start = 0; start < ids.size();) {
    const auto batch = ids.subspan(start, std::min(steps::max_ids_per_statement, ids.size() - start));
    // The text depends on the batch only through its size, so all full batches use the same SQL
    // and can share one cached statement.
    auto st = c.prepare_cached(sql_head + steps::placeholders(batch.size()) + std::string(sql_tail));
    if (!st) return std::unexpected(StoreError(std::move(st.error())));
    if (auto bound = steps::bind_texts(*st, batch); !bound) return std::unexpected(std::move(bound.error()));
    auto rows = collect_message_rows(*st);
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::move(rows->begin(), rows->end(), std::back_inserter(out));
    start += batch.size();
  }
  return out;
}

}  // namespace

StoreResult<std::vector<UndecidedMessageKey>> undecided_message_keys(Connection& c,
                                                                     std::span<const std::string> thread_ids) {
  // CROSS JOIN keeps the message table outside, found through the thread index: with many ids
  // the planner would otherwise walk every message of the ordinary folders.
  const std::string head =
      "SELECT message.id, message.threadID, message.fromAddress, message.isBodyLoaded, "
      "assistantScreening.rulesVersion, assistantScreening.hides FROM message CROSS JOIN folder ON folder.id = "
      "message.folderID\nLEFT JOIN assistantScreening ON assistantScreening.messageSeq = message.seq\n"
      "WHERE message.decidedAt IS NULL\nAND " +
      std::string(no_pending_action) + "\nAND folder.role IN ('inbox', 'archive', 'other')\nAND message.threadID IN (";
  std::vector<UndecidedMessageKey> out;
  for (std::size_t start = 0; start < thread_ids.size();) {
    const auto batch = thread_ids.subspan(start, std::min(steps::max_ids_per_statement, thread_ids.size() - start));
    auto st = c.prepare_cached(head + steps::placeholders(batch.size()) + ")\nORDER BY message.threadID, message.date");
    if (!st) return std::unexpected(StoreError(std::move(st.error())));
    if (auto bound = steps::bind_texts(*st, batch); !bound) return std::unexpected(std::move(bound.error()));
    auto rows = collect_rows(*st, [](const Statement& row) -> StoreResult<UndecidedMessageKey> {
      auto id = read_text(row, 0);
      if (!id) return std::unexpected(std::move(id.error()));
      auto thread = read_text(row, 1);
      if (!thread) return std::unexpected(std::move(thread.error()));
      auto from = read_text(row, 2);
      if (!from) return std::unexpected(std::move(from.error()));
      auto loaded = read_bool(row, 3);
      if (!loaded) return std::unexpected(std::move(loaded.error()));
      // Sets the first four fields; the verdict fields keep their defaults, no version and false,
      // until a verdict is found below.
      UndecidedMessageKey key{std::move(*id), std::move(*thread), std::move(*from), *loaded};
      // The LEFT JOIN leaves columns 4 and 5 NULL for a message without a kept verdict. `hides` is
      // then not read, because NULL is no valid bool, and screenedVersion stays empty. Callers
      // must test that field first: screenedHides is also false when nothing was kept.
      if (!row.column_is_null(4)) {
        auto version = read_int64(row, 4);
        if (!version) return std::unexpected(std::move(version.error()));
        auto hides = read_bool(row, 5);
        if (!hides) return std::unexpected(std::move(hides.error()));
        key.screenedVersion = *version;
        key.screenedHides = *hides;
      }
      return key;
    });
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::move(rows->begin(), rows->end(), std::back_inserter(out));
    start += batch.size();
  }
  return out;
}

// The SELECT yields the row to insert only if the stored message still matches, so a stale verdict
// inserts nothing and reports no error. Messages should come from the full form: in the light form
// both bodies are absent and match only rows whose stored bodies are NULL. A failing statement
// ends the loop, and verdicts written before it stay unless the caller rolls back.
StoreResult<void> keep_screening_verdicts(Connection& c, std::span<const ScreeningVerdict> verdicts,
                                          std::int64_t rules_version) {
  // The screening reads only spf, dkim and dmarc of the authentication result, and whether
  // there is one.
  constexpr std::string_view keep =
      "INSERT OR REPLACE INTO assistantScreening (messageSeq, rulesVersion, hides)\n"
      "SELECT seq, ?, ? FROM message WHERE id = ? AND isBodyLoaded = 1 AND subject IS ? AND fromName IS ?\n"
      "AND fromAddress IS ? AND snippet IS ? AND bodyText IS ? AND bodyHTML IS ? AND isBulk = ?\n"
      "AND CASE WHEN ? THEN json_extract(authentication, '$.spf') IS ? AND json_extract(authentication, '$.dkim') IS ?\n"
      "AND json_extract(authentication, '$.dmarc') IS ? ELSE authentication IS NULL END";
  for (const ScreeningVerdict& v : verdicts) {
    // Each verdict must point to a message that is still alive during this call.
    const Message& m = *v.message;
    const auto& auth = m.authentication;
    // The 14 arguments follow the marks in order, so a new condition needs its value at the same
    // place. Nullable columns are compared with IS because NULL = NULL is not true. The
    // has_value() argument steers the CASE: without an authentication result the ELSE branch
    // requires a stored NULL, and the three false values after it are not compared.
    if (auto kept = steps::run_cached(c, keep, rules_version, v.hides, m.id, m.subject, m.fromName, m.fromAddress,
                                      m.snippet, m.bodyText, m.bodyHTML, m.isBulk, auth.has_value(),
                                      auth && auth->spf, auth && auth->dkim, auth && auth->dmarc);
        !kept)
      return kept;
  }
  return {};
}

// There is no folder join here, so neither the folder's role nor a missing folder row keeps a
// message out.
StoreResult<std::vector<Message>> messages_with_ids(Connection& c, std::span<const std::string> ids) {
  return messages_by_batch(c, ids, "SELECT " + message_select_columns(true) + " FROM message WHERE message.id IN (", ")");
}

StoreResult<std::vector<DueTask>> tasks_due_between(Connection& c, core::Instant start, core::Instant end,
                                                    std::span<const std::string> account_ids) {
  // The coalesce calls turn a missing title into '' and a missing isAllDay into 0, which lets the
  // required readers below accept them. The window is half-open: a task starting exactly at `end`
  // belongs to the next window.
  std::string sql =
      "SELECT coalesce(json_extract(payload, '$.title'), ''), startsAt, "
      "coalesce(json_extract(payload, '$.isAllDay'), 0), threadID FROM detectedItem\n"
      "WHERE kind = 'task' AND cancelled = 0 AND dismissedAt IS NULL AND startsAt IS NOT NULL\n"
      "AND startsAt >= ? AND startsAt < ? AND accountID IN (";
  sql += steps::placeholders(account_ids.size());
  sql += ")\nORDER BY startsAt";
  // The text changes with the number of accounts, so it is not worth a cache entry.
  auto st = c.prepare(sql);
  if (!st) return std::unexpected(StoreError(std::move(st.error())));
  // Parameters 1 and 2 are the window, so account_ids[0] is bound as 3. Each bind runs only while
  // the earlier ones succeeded, which leaves the first error in `bound` for the single check after
  // the loop.
  auto bound = st->bind(1, start);
  if (bound) bound = st->bind(2, end);
  for (std::size_t i = 0; bound && i < account_ids.size(); ++i)
    bound = st->bind(static_cast<int>(i) + 3, account_ids[i]);
  if (!bound) return std::unexpected(StoreError(std::move(bound.error())));

  std::vector<DueTask> tasks;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(StoreError(std::move(row.error())));
    // The end of the rows is the only successful way out of the loop.
    if (!*row) return tasks;
    auto title = read_text(*st, 0);
    if (!title) return std::unexpected(std::move(title.error()));
    auto starts_ms = read_optional_int64(*st, 1);
    if (!starts_ms) return std::unexpected(std::move(starts_ms.error()));
    auto all_day = read_bool(*st, 2);
    if (!all_day) return std::unexpected(std::move(all_day.error()));
    auto thread = read_text(*st, 3);
    if (!thread) return std::unexpected(std::move(thread.error()));
    // The WHERE clause already excludes NULL starts; this test guards the dereference on the next
    // line.
    if (!*starts_ms) continue;
    // A stored time that cannot be converted fails the whole call instead of skipping that task.
    auto starts = instant_from_stored_ms(**starts_ms);
    if (!starts) return std::unexpected(std::move(starts.error()));
    tasks.push_back(DueTask{std::move(*title), std::move(*thread), *starts, *all_day});
  }
}

StoreResult<WaitingSentMessage> read_waiting_sent_message_row(const Statement& st) {
  auto id = read_text(st, 0);
  if (!id) return std::unexpected(std::move(id.error()));
  auto message_id = read_optional_text(st, 1);
  if (!message_id) return std::unexpected(std::move(message_id.error()));
  auto thread = read_text(st, 2);
  if (!thread) return std::unexpected(std::move(thread.error()));
  auto subject = read_text(st, 3);
  if (!subject) return std::unexpected(std::move(subject.error()));
  auto date_ms = read_int64(st, 4);
  if (!date_ms) return std::unexpected(std::move(date_ms.error()));
  auto to = read_text(st, 5);
  if (!to) return std::unexpected(std::move(to.error()));
  auto cc = read_text(st, 6);
  if (!cc) return std::unexpected(std::move(cc.error()));
  // Addresses are appended without removing duplicates: someone in both To and Cc appears twice.
  // If To holds a and b and the Cc text is malformed, the result is a, b.
  std::vector<std::string> recipients = lenient_addresses(*to);
  for (auto& address : lenient_addresses(*cc)) recipients.push_back(std::move(address));
  auto date = instant_from_stored_ms(*date_ms);
  if (!date) return std::unexpected(std::move(date.error()));
  return WaitingSentMessage{std::move(*id), std::move(*message_id), std::move(*thread), std::move(*subject),
                            *date,          std::move(recipients)};
}

StoreResult<std::pair<std::string, bool>> read_sent_to_classify_row(const Statement& st) {
  auto id = read_text(st, 0);
  if (!id) return std::unexpected(std::move(id.error()));
  auto bulk = read_bool(st, 1);
  if (!bulk) return std::unexpected(std::move(bulk.error()));
  return std::pair{std::move(*id), *bulk};
}

// The times are passed on as stored, without the conversion that can reject a message date, so an
// out-of-range value does not fail here. NULL is kept as an absent time, while `muted` must have a
// value.
StoreResult<ThreadStateRow> read_thread_state_row(const Statement& st) {
  auto snoozed = read_optional_int64(st, 0);
  if (!snoozed) return std::unexpected(std::move(snoozed.error()));
  auto resurfaced = read_optional_int64(st, 1);
  if (!resurfaced) return std::unexpected(std::move(resurfaced.error()));
  auto muted = read_bool(st, 2);
  if (!muted) return std::unexpected(std::move(muted.error()));
  auto pinned = read_optional_int64(st, 3);
  if (!pinned) return std::unexpected(std::move(pinned.error()));
  return ThreadStateRow{*snoozed, *resurfaced, *muted, *pinned};
}

// Sets of own addresses are filled with these keys, so a change to the mapping must reach the code
// that fills them as well as is_own.
std::string own_address_key(std::string_view address) { return core::to_lower(address); }

// The two tests fold case differently: own addresses by full Unicode lower-casing, chosen ones by
// ASCII only, so Ä and ä match in the first but not in the second. For me, ann, Bob, ann with `me`
// as own address and bob chosen, the result is ann, ann.
std::vector<core::Contact> reply_all_recipients(std::span<const core::Contact> to_then_cc, const OwnAddresses& own,
                                                std::span<const core::Contact> chosen) {
  std::vector<core::Contact> kept;
  for (const core::Contact& contact : to_then_cc) {
    if (is_own(contact, own)) continue;
    bool already_chosen = false;
    for (const core::Contact& other : chosen)
      if (core::iequals_ascii(other.address, contact.address)) already_chosen = true;
    if (!already_chosen) kept.push_back(contact);
  }
  return kept;
}

std::vector<core::Contact> without_own_addresses(std::span<const core::Contact> contacts, const OwnAddresses& own) {
  std::vector<core::Contact> kept;
  for (const core::Contact& contact : contacts)
    if (!is_own(contact, own)) kept.push_back(contact);
  return kept;
}

// The pointers refer to elements of `rules`, so the caller must keep that storage alive and
// unmoved while using them.
std::vector<const core::MailRule*> rules_filing_into_category(std::span<const core::MailRule> rules,
                                                              std::string_view category_id) {
  std::vector<const core::MailRule*> kept;
  for (const core::MailRule& rule : rules)
    if (rule.isEnabled && core::actions_contain_category(rule.actions, category_id)) kept.push_back(&rule);
  return kept;
}

}  // namespace qm::store
