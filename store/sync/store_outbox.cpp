/*
 * Takes outgoing drafts through their send states in the draft table and keeps the records around
 * a send. The usual path is claim_due_drafts (queued to sending), note_handed_over, mark_sent and
 * then delete_sent_draft; fail_interrupted_sends puts an abandoned claim back to queued or on to
 * failed. The state is held twice, in the column the queries filter on and in the JSON payload
 * that becomes the Draft, so a transition has to write both. The other methods track draft copies
 * on the server, file the local copy of a sent message and set reply marks and reminders.
 */
#include "store/sync/store_outbox.hpp"

#include <set>
#include <utility>

#include "store/accounts/account_store.hpp"
#include "store/accounts/draft_store.hpp"
#include "store/mail/fetched_headers.hpp"
#include "store/db/row_values.hpp"
#include "store/mail/message_bodies.hpp"
#include "store/db/statement_steps.hpp"
#include "store/sync/folder_sync_writes.hpp"

namespace qm::store {

namespace {

using folder_sync::as_display;
using steps::fail;

// A payload rewritten from the draft record, ?1 in the statements below. The record has no
// fields for the server copy's folder and UIDVALIDITY, which set_server_draft_uid keeps
// beside its UID in the stored payload; they are carried over so a claim or a retry never
// turns an identified copy into one that can't be removed safely.
#define QM_KEPT_PAYLOAD                                                                                      \
  "CASE WHEN json_extract(payload, '$.serverDraftFolderId') IS NULL THEN ?1 ELSE json_set(?1, "              \
  "'$.serverDraftFolderId', json_extract(payload, '$.serverDraftFolderId'), '$.serverDraftUidValidity', " \
  "json_extract(payload, '$.serverDraftUidValidity')) END"

// Turns the outcome of a statement into the number of rows it changed. sqlite3_changes speaks of
// the connection's latest completed INSERT, UPDATE or DELETE, so this must directly follow the
// statement it is about; after a failed one it would report an older statement's count, hence the
// check first.
StoreResult<std::int64_t> changed_rows(Connection& c, StoreResult<void> ran) {
  if (!ran) return std::unexpected(std::move(ran.error()));
  return static_cast<std::int64_t>(sqlite3_changes(c.handle()));
}

// (id, payload) rows of a statement, in its order.
StoreResult<std::vector<std::pair<std::string, std::string>>> id_payload_rows(Statement& st) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (;;) {
    auto more = steps::step(st);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return rows;
    auto id = st.column_text(0);
    if (!id) return fail(std::move(id.error()));
    auto payload = st.column_text(1);
    if (!payload) return fail(std::move(payload.error()));
    rows.emplace_back(std::move(*id), std::move(*payload));
  }
}

// The stored state of a draft, or nothing when there is no row.
StoreResult<std::optional<std::string>> stored_state(Connection& c, std::string_view id) {
  auto st = steps::cached(c, "SELECT state FROM draft WHERE id = ?", id);
  if (!st) return std::unexpected(std::move(st.error()));
  auto row = steps::step(*st);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::nullopt;
  auto state = st->column_text(0);
  if (!state) return fail(std::move(state.error()));
  return std::move(*state);
}

// Deletes the row and returns the server copy it named, so the caller can still remove that copy.
StoreResult<std::optional<ServerDraftCopy>> delete_draft_row(Connection& c, std::string_view id) {
  // Read before the DELETE: the record of the copy is part of the row and goes with it.
  auto copy = draft_server_copy(c, id);
  if (!copy) return copy;
  if (auto r = steps::run(steps::fresh(c, "DELETE FROM draft WHERE id = ?", id)); !r)
    return std::unexpected(std::move(r.error()));
  return copy;
}

// Counts UTF-8 characters, not bytes, because SQLite's text functions count characters too.
// own_server_drafts passes the number along with its prefix.
std::int64_t character_count(std::string_view text) {
  std::int64_t n = 0;
  // Continuation bytes have the form 10xxxxxx and are skipped. "é" is the two bytes C3 A9: C3
  // counts, A9 doesn't, so the result is 1.
  for (unsigned char b : text) n += (b & 0xC0) != 0x80;
  return n;
}

}  // namespace

// Claims every queued draft whose time has come, in order of send time and then id, and returns
// those it could load, with their attachment data. The claim is the switch to "sending" together
// with claimer and time in the payload; orphaned_sends later judges by these whether the claim is
// still alive.
SyncStoreResult<std::vector<core::Draft>> StoreOutbox::claim_due_drafts(core::Instant now, std::uint32_t claimer) {
  return as_display(store_->write([&](Connection& c) -> StoreResult<std::vector<core::Draft>> {
    // The ids are collected first and the SELECT is finished before the loop below updates:
    // changing state, which the SELECT filters on, while it is still stepping would leave open
    // which rows it visits.
    std::vector<std::string> ids;
    {
      auto due = steps::cached(c, "SELECT id FROM draft WHERE state = 'queued' AND sendAt <= ? ORDER BY sendAt, id",
                               now);
      if (!due) return std::unexpected(std::move(due.error()));
      for (;;) {
        auto more = steps::step(*due);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        auto id = due->column_text(0);
        if (!id) return fail(std::move(id.error()));
        ids.push_back(std::move(*id));
      }
    }
    std::vector<core::Draft> claimed;
    for (const auto& id : ids) {
      // The state is tested again in the UPDATE, so a draft counts as claimed only if this very
      // statement switched it; with 0 rows changed it is passed over.
      auto switched = changed_rows(
          c, steps::run_cached(c, "UPDATE draft SET state = 'sending' WHERE id = ? AND state = 'queued'", id));
      if (!switched) return std::unexpected(std::move(switched.error()));
      if (*switched != 1) continue;
      // The qualified name reaches the free function that works on this connection, inside the
      // running write; the member load_draft would go to the store anew.
      auto loaded = store::load_draft(c, id);
      if (!loaded) return std::unexpected(std::move(loaded.error()));
      if (!*loaded) continue;  // unreadable: it stays "sending" with the payload it had
      core::Draft d = std::move(**loaded);
      // The column already says "sending"; the record is brought into line before it is
      // serialized, so that column and payload agree.
      d.state = core::DraftState::sending;
      d.claimedBy = claimer;
      d.claimedAt = now;
      // The null hand-over: not given to the server yet.
      if (auto r = steps::run_cached(c,
                                     "UPDATE draft SET payload = json_set(" QM_KEPT_PAYLOAD
                                     ", '$.handedOverAt', NULL) WHERE id = ?2",
                                     d.serialize(), id);
          !r)
        return std::unexpected(std::move(r.error()));
      // Attachment data is filled in after the payload has been written, so what this step loads
      // goes to the caller and not into the stored payload.
      auto filled = load_draft_attachment_data(c, std::move(d));
      if (!filled) return std::unexpected(std::move(filled.error()));
      claimed.push_back(std::move(*filled));
    }
    return claimed;
  }));
}

namespace {

// A draft left in "sending" that no live claim owns (see fail_interrupted_sends), with what its
// hand-over recorded.
struct Orphan {
  std::string id;
  core::Draft draft;
  // True only if the payload holds an explicit null hand-over, as a claim writes it. Where the key
  // is absent, this stays false and the draft is treated as possibly delivered.
  bool never_handed = false;
  // Set only from a non-empty text, so a value here can be used as a Message-ID without a further
  // check for empty.
  std::optional<std::string> message_id;
  // Stays empty if the recorded time can't be parsed; the draft still counts as handed over.
  std::optional<core::Instant> handed_over_at;
};

// Finds the drafts in "sending" whose claim is dead, without changing them. A draft is left out if
// this claimer holds it, however old the claim, or if another holds it and the claim is under 20
// minutes old. A draft lacking the claimer or the claim time counts as abandoned at once, unless
// the claimer named is this one.
StoreResult<std::vector<Orphan>> orphaned_sends(Connection& c, core::Instant now, std::uint32_t claimer) {
  // 1200 seconds, or 1,200,000 ms. Another claimer's draft claimed 19 minutes ago is left alone;
  // at exactly 20 minutes the age is no longer below the limit and the draft is an orphan.
  constexpr std::int64_t claim_lifetime_ms = 1200 * 1000;
  struct Row {
    std::string id, payload;
    bool never_handed = false;
    std::optional<std::string> message_id, handed_at;
  };
  std::vector<Row> rows;
  {
    // json_type gives the text 'null' for a key holding JSON null but SQL NULL for a missing key,
    // so the comparison yields 1, 0 or NULL. The CASE guards have no ELSE: a payload that isn't
    // valid JSON gives NULL in these columns instead of failing the whole query.
    auto st = steps::cached(c,
                            "SELECT id, payload, CASE WHEN json_valid(payload) THEN json_type(payload, '$.handedOverAt') = 'null' END, "
                            "CASE WHEN json_valid(payload) THEN json_extract(payload, '$.handedOverMessageId') END, "
                            "CASE WHEN json_valid(payload) THEN json_extract(payload, '$.handedOverAt') END "
                            "FROM draft WHERE state = 'sending' ORDER BY sendAt, id");
    if (!st) return std::unexpected(std::move(st.error()));
    for (;;) {
      auto more = steps::step(*st);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      Row row;
      auto id = st->column_text(0);
      if (!id) return fail(std::move(id.error()));
      auto payload = st->column_text(1);
      if (!payload) return fail(std::move(payload.error()));
      auto never = st->column_optional_int64(2);
      if (!never) return fail(std::move(never.error()));
      // Text only: anything else in these keys was not written by a hand-over.
      if (st->column_type(3) == SQLITE_TEXT) {
        auto m = st->column_optional_text(3);
        if (!m) return fail(std::move(m.error()));
        row.message_id = std::move(*m);
      }
      if (st->column_type(4) == SQLITE_TEXT) {
        auto h = st->column_optional_text(4);
        if (!h) return fail(std::move(h.error()));
        row.handed_at = std::move(*h);
      }
      row.id = std::move(*id);
      row.payload = std::move(*payload);
      // NULL, from a missing key or invalid JSON, becomes false. The doubtful case thus falls on
      // the side of "may have been delivered", which is never sent again automatically.
      row.never_handed = never->value_or(0) != 0;
      rows.push_back(std::move(row));
    }
  }
  std::vector<Orphan> out;
  for (auto& row : rows) {
    auto parsed = core::Draft::deserialize(row.payload);
    if (!parsed) continue;
    core::Draft d = std::move(*parsed);
    // This claimer's own drafts may be in the middle of a send right now, so their age doesn't
    // matter.
    if (d.claimedBy == claimer) continue;
    // A claim time in the future gives a negative age, which counts as recent.
    if (d.claimedBy && d.claimedAt && now.to_ms() - d.claimedAt->to_ms() < claim_lifetime_ms) continue;
    Orphan o{std::move(row.id), std::move(d), row.never_handed, std::nullopt, std::nullopt};
    if (row.message_id && !row.message_id->empty()) o.message_id = std::move(row.message_id);
    if (row.handed_at)
      if (auto at = core::parse_rfc3339(*row.handed_at)) o.handed_over_at = *at;
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace

// Settles the orphaned sends. Those never handed over go back to "queued" with their send time
// unchanged, so the next claim finds them due again; the others become "failed" with a text for
// the user. Only the failed ones are returned.
SyncStoreResult<std::vector<core::Draft>> StoreOutbox::fail_interrupted_sends(
    core::Instant now, std::uint32_t claimer, std::string_view message,
    const std::map<std::string, std::string, std::less<>>& messages) {
  return as_display(store_->write([&](Connection& c) -> StoreResult<std::vector<core::Draft>> {
    auto orphans = orphaned_sends(c, now, claimer);
    if (!orphans) return std::unexpected(std::move(orphans.error()));
    std::vector<core::Draft> failed;
    for (auto& o : *orphans) {
      core::Draft& d = o.draft;
      const std::string& id = o.id;
      if (o.never_handed) {
        // The server never had it: sending it again can't make a second copy.
        d.state = core::DraftState::queued;
        // Without clearing the claim, the queued payload would still name an owner although nobody
        // holds the draft.
        d.claimedBy.reset();
        d.claimedAt.reset();
        if (auto r = steps::run_cached(c,
                                       "UPDATE draft SET state = 'queued', payload = " QM_KEPT_PAYLOAD
                                       " WHERE id = ?2 AND state = 'sending'",
                                       d.serialize(), id);
            !r)
          return std::unexpected(std::move(r.error()));
        continue;
      }
      d.state = core::DraftState::failed;
      // A draft's own text, looked up by id, takes precedence over the general message.
      const auto own = messages.find(id);
      d.lastError = own != messages.end() ? own->second : std::string(message);
      d.claimedBy.reset();
      d.claimedAt.reset();
      auto changed = changed_rows(
          c, steps::run_cached(c,
                               "UPDATE draft SET state = 'failed', payload = " QM_KEPT_PAYLOAD
                               " WHERE id = ?2 AND state = 'sending'",
                               d.serialize(), id));
      if (!changed) return std::unexpected(std::move(changed.error()));
      // Reported only if the row was still in "sending" and this update changed it, so a failure
      // is not announced for a draft that was left as it was.
      if (*changed == 1) failed.push_back(std::move(d));
    }
    return failed;
  }));
}

// Lists the interrupted sends the server may have taken, without changing anything. It has to run
// before fail_interrupted_sends, which takes these drafts out of "sending"; what the caller learns
// about each one can then go into that method's per-draft messages.
SyncStoreResult<std::vector<InterruptedHandOver>> StoreOutbox::interrupted_hand_overs(core::Instant now,
                                                                                     std::uint32_t claimer) {
  return as_display(store_->read([&](Connection& c) -> StoreResult<std::vector<InterruptedHandOver>> {
    auto orphans = orphaned_sends(c, now, claimer);
    if (!orphans) return std::unexpected(std::move(orphans.error()));
    std::vector<InterruptedHandOver> out;
    for (auto& o : *orphans)
      if (!o.never_handed) out.push_back({std::move(o.draft), std::move(o.message_id), o.handed_over_at});
    return out;
  }));
}

// Records time and Message-ID just before the message goes out, replacing the null that the claim
// wrote. From here on an interrupted send counts as possibly delivered and ends as failed, not
// queued. False means nothing was recorded: the draft is gone, no longer in "sending", or its
// payload isn't valid JSON.
SyncStoreResult<bool> StoreOutbox::note_handed_over(std::string_view draft_id, core::Instant now,
                                                    std::string_view message_id) {
  return as_display(store_->write([&](Connection& c) -> StoreResult<bool> {
    auto changed = changed_rows(
        c, steps::run_cached(c,
                             "UPDATE draft SET payload = json_set(payload, '$.handedOverAt', ?, "
                             "'$.handedOverMessageId', ?) WHERE id = ? AND state = 'sending' AND json_valid(payload)",
                             core::format_rfc3339(now), message_id, draft_id));
    if (!changed) return std::unexpected(std::move(changed.error()));
    return *changed == 1;
  }));
}

// Returns the drafts still stored as "sent", with what is needed to finish the work after a send:
// the server copy of the draft and, if known, the Message-ID and time of sending.
SyncStoreResult<std::vector<LeftSentDraft>> StoreOutbox::left_sent_drafts() {
  return as_display(store_->read([&](Connection& c) -> StoreResult<std::vector<LeftSentDraft>> {
    struct Row {
      std::string id, payload;
      std::optional<std::string> message_id;
      std::optional<std::int64_t> sent_at_ms;
    };
    // The rows are read to the end before draft_server_copy runs a further query for each.
    std::vector<Row> rows;
    {
      auto st = steps::cached(c,
                              "SELECT id, payload, sentMessageID, sentAt FROM draft WHERE state = 'sent' "
                              "ORDER BY sendAt, id");
      if (!st) return std::unexpected(std::move(st.error()));
      for (;;) {
        auto more = steps::step(*st);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        auto id = st->column_text(0);
        if (!id) return fail(std::move(id.error()));
        auto payload = st->column_text(1);
        if (!payload) return fail(std::move(payload.error()));
        auto message_id = st->column_optional_text(2);
        if (!message_id) return fail(std::move(message_id.error()));
        auto sent_at = st->column_optional_int64(3);
        if (!sent_at) return fail(std::move(sent_at.error()));
        rows.push_back({std::move(*id), std::move(*payload), std::move(*message_id), *sent_at});
      }
    }
    std::vector<LeftSentDraft> out;
    for (auto& row : rows) {
      auto parsed = core::Draft::deserialize(row.payload);
      // A draft that can't be parsed is passed over so that it doesn't hold up the others.
      if (!parsed) continue;
      auto copy = draft_server_copy(c, row.id);
      if (!copy) return std::unexpected(std::move(copy.error()));
      LeftSentDraft left{std::move(*parsed), std::move(*copy), std::nullopt, std::nullopt};
      // Both or neither: a copy is written again only as the server took it.
      if (row.message_id && !row.message_id->empty() && row.sent_at_ms)
        if (auto at = instant_from_stored_ms(*row.sent_at_ms)) {
          left.sent_message_id = std::move(*row.message_id);
          left.sent_at = *at;
        }
      out.push_back(std::move(left));
    }
    return out;
  }));
}

// Saves the draft as "sent" provided it is still in "sending". The caller's draft is left
// untouched: the state is changed on a copy.
SyncStoreResult<bool> StoreOutbox::mark_sent(const core::Draft& draft, std::string_view message_id,
                                             core::Instant sent_at) {
  core::Draft sent = draft;
  sent.state = core::DraftState::sent;
  return as_display(store::save_draft_if_state_then(
      *store_, std::move(sent), core::DraftState::sending, [&](Connection& c) -> StoreResult<void> {
        // Message-ID and time go into columns of their own, from which left_sent_drafts reads them
        // back.
        return steps::run_cached(c, "UPDATE draft SET sentMessageID = ?, sentAt = ? WHERE id = ?", message_id,
                                 sent_at, draft.id);
      }));
}

// The earliest send time among queued drafts, or nothing when none is queued; it may lie in the
// past if a draft is already due.
SyncStoreResult<std::optional<core::Instant>> StoreOutbox::next_send_time() {
  return as_display(store_->read([](Connection& c) -> StoreResult<std::optional<core::Instant>> {
    auto st = steps::fresh(c, "SELECT MIN(sendAt) FROM draft WHERE state = 'queued'");
    if (!st) return std::unexpected(std::move(st.error()));
    auto row = steps::step(*st);
    if (!row) return std::unexpected(std::move(row.error()));
    auto ms = st->column_optional_int64(0);
    if (!ms) return fail(std::move(ms.error()));
    // MIN over no rows still returns one row, holding NULL, so an empty queue shows up here and
    // not as a missing row.
    if (!*ms) return std::nullopt;
    auto at = instant_from_stored_ms(**ms);
    if (!at) return std::unexpected(std::move(at.error()));
    return *at;
  }));
}

// Brings retries that are waiting for a later time forward to `to` and returns how many were
// moved. Drafts due at or before `to` aren't selected, so nothing is ever put back.
SyncStoreResult<std::uint64_t> StoreOutbox::pull_forward_queued(core::Instant to) {
  return as_display(store_->write([&](Connection& c) -> StoreResult<std::uint64_t> {
    std::vector<std::pair<std::string, std::string>> rows;
    {
      auto st = steps::cached(c, "SELECT id, payload FROM draft WHERE state = 'queued' AND sendAt > ?", to);
      if (!st) return std::unexpected(std::move(st.error()));
      auto read = id_payload_rows(*st);
      if (!read) return std::unexpected(std::move(read.error()));
      rows = std::move(*read);
    }
    std::uint64_t moved = 0;
    for (auto& [id, payload] : rows) {
      auto parsed = core::Draft::deserialize(payload);
      if (!parsed || parsed->sendAttempts == 0) continue;  // never tried: scheduled or in its undo delay
      parsed->sendAt = to;
      // The time is written to the column, which claim_due_drafts and next_send_time query, and to
      // the payload, from which the Draft is built; changing one alone would make them disagree.
      auto changed = changed_rows(
          c, steps::run_cached(c,
                               "UPDATE draft SET sendAt = ?3, payload = " QM_KEPT_PAYLOAD
                               " WHERE id = ?2 AND state = 'queued'",
                               parsed->serialize(), id, to));
      if (!changed) return std::unexpected(std::move(changed.error()));
      moved += static_cast<std::uint64_t>(*changed);
    }
    return moved;
  }));
}

SyncStoreResult<void> StoreOutbox::save_draft(const core::Draft& draft) {
  return as_display(store::save_draft(*store_, draft));
}

SyncStoreResult<bool> StoreOutbox::save_draft_if_state(const core::Draft& draft, core::DraftState expected) {
  return as_display(store::save_draft_if_state(*store_, draft, expected));
}

SyncStoreResult<std::optional<core::Draft>> StoreOutbox::load_draft(std::string_view draft_id) {
  return as_display(store::draft(*store_, draft_id));
}

// Deletes in whatever state the draft is. Where a send in progress must be respected,
// delete_sent_draft is the one to use.
SyncStoreResult<std::optional<ServerDraftCopy>> StoreOutbox::delete_draft(std::string_view draft_id) {
  return as_display(store_->write([&](Connection& c) { return delete_draft_row(c, draft_id); }));
}

// Deletes the draft unless it is in "sending", and reports which of the two happened. Check and
// deletion share one write, so no claim can come between them. Any other state is accepted, and so
// is a draft that is already gone: there is no row to delete, and the answer is still true.
SyncStoreResult<DeletedDraft> StoreOutbox::delete_sent_draft(std::string_view draft_id) {
  return as_display(store_->write([&](Connection& c) -> StoreResult<DeletedDraft> {
    auto state = stored_state(c, draft_id);
    if (!state) return std::unexpected(std::move(state.error()));
    if (*state && **state == core::draft_state_name(core::DraftState::sending)) return DeletedDraft{false, {}};
    auto copy = delete_draft_row(c, draft_id);
    if (!copy) return std::unexpected(std::move(copy.error()));
    return DeletedDraft{true, std::move(*copy)};
  }));
}

// Records which message on the server is the current copy of a draft being edited. A result with
// true carries the copy recorded before, if any. If the draft is gone or no longer in "editing",
// nothing is written and the default result comes back.
SyncStoreResult<RecordedDraftCopy> StoreOutbox::set_server_draft_uid(const ServerDraftCopy& copy,
                                                                     std::string_view draft_id) {
  // UIDs are non-zero 32-bit numbers, so 1 to 4294967295 is accepted. Zero as UIDVALIDITY is
  // refused as well: without a valid one the copy couldn't be identified later.
  if (copy.uid <= 0 || copy.uid > 0xFFFFFFFF || copy.uidValidity == 0)
    return std::unexpected("The server copy of the draft " + std::string(draft_id) +
                           " has no valid UID and UIDVALIDITY.");
  // Carries the text of a refusal out of the lambda, whose error type is the store's own. The
  // lambda then returns normally without having written, and the text is turned into the error
  // after the write.
  std::optional<std::string> refused;
  auto result = store_->write([&](Connection& c) -> StoreResult<RecordedDraftCopy> {
    // The folder must be the named account's: a copy recorded under the wrong account would be
    // looked for (and deleted) on another server.
    auto folder = steps::cached(c, "SELECT accountID FROM folder WHERE id = ?", copy.folderID);
    if (!folder) return std::unexpected(std::move(folder.error()));
    auto row = steps::step(*folder);
    if (!row) return std::unexpected(std::move(row.error()));
    std::optional<std::string> owner;
    if (*row) {
      auto account = folder->column_text(0);
      if (!account) return fail(std::move(account.error()));
      owner = std::move(*account);
    }
    // owner is empty if the folder doesn't exist, and an empty optional equals no account id, so
    // an unknown folder is refused here too.
    if (owner != copy.accountID) {
      refused = "The folder " + copy.folderID + " is not a folder of the account " + copy.accountID + ".";
      return RecordedDraftCopy{};
    }
    auto state = stored_state(c, draft_id);
    if (!state) return std::unexpected(std::move(state.error()));
    if (!*state || **state != core::draft_state_name(core::DraftState::editing)) return RecordedDraftCopy{};
    auto previous = draft_server_copy(c, draft_id);
    if (!previous) return std::unexpected(std::move(previous.error()));
    // A recorded copy in the same folder with a higher UID was appended after this one (UIDs
    // only grow within one UIDVALIDITY), so it holds a later save: this copy is the outdated one.
    if (const auto& held = *previous; held && held->accountID == copy.accountID && held->folderID == copy.folderID &&
                                      held->uidValidity == copy.uidValidity && held->uid > copy.uid) {
      // Example: UID 40 is recorded and the report for 38 arrives late, same folder and
      // UIDVALIDITY. 38 is noted for removal and 40 stays the recorded copy.
      if (auto r = store::keep_draft_copy_removals(c, draft_id, std::span(&copy, 1)); !r)
        return std::unexpected(std::move(r.error()));
      return RecordedDraftCopy{};
    }
    // The four keys are set together because they identify the copy only as a whole; a new UID
    // beside the old folder would point to a different message.
    if (auto r = steps::run_cached(c,
                                   "UPDATE draft SET payload = json_set(payload, '$.serverDraftUid', ?, "
                                   "'$.serverDraftAccountId', ?, '$.serverDraftFolderId', ?, "
                                   "'$.serverDraftUidValidity', ?) WHERE id = ?",
                                   copy.uid, copy.accountID, copy.folderID, copy.uidValidity, draft_id);
        !r)
      return std::unexpected(std::move(r.error()));
    // The copy this one replaces is to be removed: kept with the new one's record, so that no
    // moment leaves it unnamed in the store.
    if (*previous && **previous != copy)
      if (auto r = store::keep_draft_copy_removals(c, draft_id, std::span(&**previous, 1)); !r)
        return std::unexpected(std::move(r.error()));
    return RecordedDraftCopy{true, std::move(*previous)};
  });
  if (refused) return std::unexpected(std::move(*refused));
  return as_display(std::move(result));
}

// Looks for messages whose Message-ID starts with the prefix made from the draft id, so it can
// also find copies that were never recorded in the payload.
SyncStoreResult<std::vector<ServerDraftCopy>> StoreOutbox::own_server_drafts(std::string_view draft_id) {
  const std::string prefix = core::draft_message_id_prefix(draft_id);
  return as_display(
      store_->read([&](Connection& c) { return server_draft_uids(c, character_count(prefix), prefix); }));
}

SyncStoreResult<void> StoreOutbox::keep_draft_copy_removals(std::string_view draft_id,
                                                            const std::vector<ServerDraftCopy>& copies) {
  return as_display(store_->write([&](Connection& c) { return store::keep_draft_copy_removals(c, draft_id, copies); }));
}

SyncStoreResult<void> StoreOutbox::forget_draft_copy_removals(const std::vector<ServerDraftCopy>& copies) {
  return as_display(store_->write([&](Connection& c) { return store::forget_draft_copy_removals(c, copies); }));
}

// The pairs carry the draft id beside each copy, since the removals of an account can stem from
// several drafts.
SyncStoreResult<std::vector<std::pair<std::string, ServerDraftCopy>>> StoreOutbox::draft_copy_removals(
    std::string_view account_id) {
  return as_display(store_->read([&](Connection& c) { return store::draft_copy_removals(c, account_id); }));
}

SyncStoreResult<std::vector<Identity>> StoreOutbox::sending_identity(std::string_view account_id) {
  return as_display(account_identities(*store_, account_id));
}

// Files a sent message in the account's Sent folder right away, under a temporary UID. The header
// row is inserted in one write, which yields the message id; the body is then saved under that id
// in a second step.
SyncStoreResult<void> StoreOutbox::record_sent_copy(std::string_view account_id, const mime::MessageHeader& header,
                                                    const mime::ParsedBody& body) {
  auto filed = store_->write([&](Connection& c) -> StoreResult<std::optional<std::string>> {
    std::string folder_id;
    {
      // If several folders have the role, the first by name is taken, so that repeated calls
      // choose the same one.
      auto sent = steps::fresh(c, "SELECT id FROM folder WHERE accountID = ? AND role = 'sent' ORDER BY name LIMIT 1",
                               account_id);
      if (!sent) return std::unexpected(std::move(sent.error()));
      auto row = steps::step(*sent);
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) return std::nullopt;  // no Sent folder: no local copy, and no error
      auto id = sent->column_text(0);
      if (!id) return fail(std::move(id.error()));
      folder_id = std::move(*id);
    }
    // Real UIDs are positive, so negative ones can't clash with a server message. The first local
    // copy gets -1; if the lowest so far is -3, the next gets -4.
    std::int64_t placeholder = -1;
    {
      auto lowest = steps::fresh(c, "SELECT MIN(uid) FROM message WHERE folderID = ? AND uid < 0", folder_id);
      if (!lowest) return std::unexpected(std::move(lowest.error()));
      if (auto row = steps::step(*lowest); !row) return std::unexpected(std::move(row.error()));
      auto min = lowest->column_optional_int64(0);
      if (!min) return fail(std::move(min.error()));
      if (*min) placeholder = **min - 1;
    }
    auto inserted = insert_fetched_messages(c, account_id, folder_id, placeholder, header);
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    // If no row was inserted there is no id to attach a body to, so the method ends successfully
    // without saving one.
    if (!*inserted) return std::nullopt;
    return std::move((*inserted)->id);
  });
  if (!filed) return std::unexpected(filed.error().text());
  if (!*filed) return {};
  return as_display(qm::store::save_message_body(*store_, **filed, body));
}

// Marks one message of the thread as answered: the newest that is not in a Sent or Drafts folder,
// since one's own messages there aren't what was replied to. If there is none, the subquery gives
// NULL, no row matches, and the call still succeeds.
SyncStoreResult<void> StoreOutbox::mark_replied(std::string_view thread_id) {
  return as_display(store_->write([&](Connection& c) {
    return steps::run(steps::fresh(c,
                                   "UPDATE message SET isAnswered = 1 WHERE id = (SELECT message.id FROM message JOIN "
                                   "folder ON folder.id = message.folderID WHERE message.threadID = ? AND folder.role "
                                   "NOT IN ('sent', 'drafts') ORDER BY message.date DESC LIMIT 1)",
                                   thread_id));
  }));
}

SyncStoreResult<void> StoreOutbox::add_reply_reminder(std::string_view message_id, std::string_view account_id,
                                                      std::string_view subject, core::Instant sent_at,
                                                      core::Instant due_at) {
  return as_display(store_->write([&](Connection& c) {
    // OR REPLACE puts the new row in place of one that clashes on a unique key instead of failing.
    // fired is written as 0, so a reminder replaced this way is pending again even if the old one
    // had already gone off.
    return steps::run(steps::fresh(c,
                                   "INSERT OR REPLACE INTO replyReminder (messageID, accountID, subject, sentAt, "
                                   "dueAt, fired) VALUES (?, ?, ?, ?, ?, 0)",
                                   message_id, account_id, subject, sent_at, due_at));
  }));
}

#undef QM_KEPT_PAYLOAD

}  // namespace qm::store
