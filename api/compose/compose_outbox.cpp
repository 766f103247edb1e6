/*
 * Moves a draft between editing and queued, and gives the window its view of what waits. Each
 * handler is a coroutine that first requires an opened core, then runs its database work through
 * in_store and turns store errors into ApiError. Sending merges the window's draft with the stored
 * one, works out a send time and writes the draft as queued; undo and retry change the stored
 * state only when it is still one they accept. After a change, outbox_changed tells the views and,
 * where the send queue may have to be looked at again, wakes the sender. Discard also clears the
 * draft's copies from the server.
 */
#include "api/compose/compose_outbox.hpp"

#include <sqlite3.h>

#include <algorithm>

#include "api/command_helpers.hpp"
#include "api/compose/compose_common.hpp"
#include "api/mailbox/triage_handlers.hpp"
#include "core/records.hpp"
#include "core/strings.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "store/accounts/draft_payload.hpp"
#include "store/accounts/draft_store.hpp"
#include "store/db/statement_steps.hpp"
#include "sync/jobs.hpp"

namespace qm::api {

using compose::as_api;

namespace compose {

// Splitting on white space and joining with one blank drops leading and trailing blanks too, so
// "<p>one\n  two</p><div>three</div>" gives "one two three". A body without words gives an empty
// string.
std::string outbox_preview(std::string_view body_html) {
  const std::string text = core::html_to_text(body_html);
  std::string words;
  for (auto word : core::split_whitespace_vec(text)) {
    if (!words.empty()) words += ' ';
    words += word;
  }
  // Characters are counted as code points; the cut never splits one.
  std::size_t pos = 0;
  std::size_t count = 0;
  // pos counts bytes and count counts characters; pos moves only through decode_utf8. With 139 "a"
  // and one two-byte letter the loop stops at count 140 and pos 141, which is the end, so the text
  // is returned whole. One more letter leaves pos short of the end, and the ellipsis is added.
  while (pos < words.size() && count < 140) {
    (void)core::decode_utf8(words, pos);
    ++count;
  }
  if (pos >= words.size()) return words;
  return words.substr(0, pos) + "\u2026";
}

// The result is empty when the addresses all pass, which queue_draft takes as permission to go on.
// An address that is wrong in two lists is reported twice.
std::vector<std::string> implausible_addresses(const core::Draft& draft) {
  std::vector<std::string> bad;
  for (const auto* list : {&draft.to, &draft.cc, &draft.bcc})
    for (const auto& c : *list)
      if (!core::is_plausible_address(c.address)) bad.push_back(c.address);
  return bad;
}

}  // namespace compose

namespace {

namespace steps = store::steps;

constexpr std::string_view in_outbox_text = "This message is already in the Outbox.";
constexpr std::string_view being_sent_text = "This message is being sent. If it doesn't go, you can delete it then.";
constexpr std::string_view not_in_outbox_text = "This message isn't in the Outbox any more.";

// Tells the views and the outbox sender that the outbox changed.
void outbox_changed(ApiCore& core, const OpenedCore& opened, bool wake) {
  core.send_event(AppEvent{event::OutboxChanged{}});
  // Discard passes false because a deleted draft gives the sender nothing new to do. Undo, send
  // and retry pass true because they change what is due or when.
  if (wake) opened.engine->outbox_wakeup().notify_one();
}

// What queue_draft hands back: the draft as it was written, and whether the caller asked for a
// time. scheduled stays true even when that time was unusable and the undo delay took its place.
struct Queued {
  core::Draft draft;
  bool scheduled = false;
};

// Checks come first and the single write comes last, so a refused send leaves the stored draft as
// it was. Runs inside in_store, since it reads and writes the store directly.
std::expected<Queued, ApiError> queue_draft(ApiCore& core, store::Store& st, const records::SendArgs& args) {
  compose::SeenAttachments seen;
  // Filled in by the merge and needed again below, where removable_attachments sets it against the
  // attachments the window showed.
  auto merged = compose::merge_compose_draft(st, args.draft, &seen);
  if (!merged) return std::unexpected(std::move(merged.error()));
  core::Draft& draft = *merged;
  // Recipients are tested before the state, so a queued draft whose window has no recipients gets
  // this message and not the Outbox one.
  if (draft.to.empty() && draft.cc.empty() && draft.bcc.empty())
    return std::unexpected(ApiError::plain("Add at least one recipient."));
  if (auto bad = compose::implausible_addresses(draft); !bad.empty()) {
    std::string text = "Check these addresses: ";
    for (std::size_t i = 0; i < bad.size(); ++i) text += (i ? ", " : "") + bad[i];
    return std::unexpected(ApiError::plain(std::move(text)));
  }

  const core::Instant now = st.wall_now();
  const bool scheduled = args.sendAtMs.has_value();
  std::optional<core::Instant> send_at;
  // A time that can't be represented, or one that isn't later than now, leaves send_at empty and
  // falls through to the undo delay. A time equal to now counts as not later.
  if (auto wanted = compose::timestamp_from_ms(args.sendAtMs); wanted && *wanted > now) send_at = *wanted;
  if (!send_at) {
    const auto delay = compose::clamped_undo_seconds(compose::compose_prefs_snapshot(core).undoSendSeconds);
    // If adding the delay leaves the range of dates, the message is due at once, so send_at has a
    // value from here on.
    auto later = core::add_seconds(now, delay);
    send_at = later ? *later : now;
  }

  // Catches a draft that the merge already found out of editing. The state may still change before
  // the write, which is why the write's own answer is tested as well.
  if (draft.state != core::DraftState::editing) return std::unexpected(ApiError::plain(std::string(in_outbox_text)));
  // Queued as the draft is when written: a file attached meanwhile, or since the window read the
  // draft, goes with it.
  const auto& removable = compose::removable_attachments(args.shownAttachments, seen);
  // The callback edits the draft that is about to be stored, and draft = d copies it out again.
  // The caller thus reports the stored send time and reply thread, not those of the earlier merge.
  auto wrote = compose::write_compose_draft(st, args.draft, removable, [&](core::Draft& d) {
    d.state = core::DraftState::queued;
    d.sendAt = send_at;
    d.lastError.reset();
    d.sendAttempts = 0;
    draft = d;
  });
  if (!wrote) return std::unexpected(std::move(wrote.error()));
  if (!*wrote) {
    // No stored row at all is no queued message: saying "already in the Outbox" would make the
    // user believe it will go.
    auto stored = store::draft(st, draft.id);
    if (!stored) return std::unexpected(store_error_to_api_error(stored.error()));
    if (!*stored) return std::unexpected(ApiError::plain(std::string(compose::draft_gone_text)));
    return std::unexpected(ApiError::plain(std::string(in_outbox_text)));
  }
  return Queued{std::move(draft), scheduled};
}

// The undo statements in one write transaction: true when the draft went back to editing.
store::StoreResult<bool> take_back(store::Connection& c, std::string_view id) {
  // The WHERE clause is the guard against the sender: once a draft is marked as sending, no row
  // matches and nothing changes. State and send time are held both in columns and in the payload,
  // so both have to be changed in this transaction.
  if (auto r = steps::run_cached(c, "UPDATE draft SET state = 'editing', sendAt = NULL WHERE id = ? AND state IN ('queued', 'failed')", id); !r)
    return std::unexpected(std::move(r.error()));
  // sqlite3_changes reports the latest write on this connection, so it must be read before another
  // statement writes.
  if (sqlite3_changes(c.handle()) != 1) return false;
  std::string payload;
  {
    auto st = steps::cached(c, "SELECT payload FROM draft WHERE id = ?", id);
    if (!st) return std::unexpected(std::move(st.error()));
    auto more = steps::step(*st);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return false;
    auto text = st->column_text(0);
    if (!text) return steps::fail(std::move(text.error()));
    payload = std::move(*text);
  }
  auto draft = core::Draft::deserialize(payload);
  if (!draft) return steps::fail(std::move(draft.error()));
  // Repeats the column changes inside the payload; otherwise the row would say editing while the
  // draft read from it still said queued or failed. lastError and sendAttempts are left alone.
  draft->state = core::DraftState::editing;
  draft->sendAt.reset();
  // The server copy's place stays: the draft may still be sent or discarded, and its copy in
  // Drafts has to go then.
  if (auto r = store::replace_draft_payload(c, id, draft->serialize()); !r) return std::unexpected(std::move(r.error()));
  return true;
}

}  // namespace

HandlerResult<records::SendResult> handle_compose_send(std::shared_ptr<ApiCore> core, records::SendArgs args) {
  auto opened = require_opened(*core);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto st = (*opened)->store;
  // The lambda may capture by reference because core, st and args live in the coroutine's frame,
  // which outlasts the awaited call.
  auto queued = co_await in_store([&] { return queue_draft(*core, *st, args); });
  if (!queued) co_return std::unexpected(std::move(queued.error()));

  records::SendResult result;
  result.draftId = queued->draft.id;
  // sendAt can be read without a test because queue_draft sets it on each queued draft.
  result.sendAtMs = queued->draft.sendAt->to_ms();
  result.scheduled = queued->scheduled;
  if (args.archiveThread && queued->draft.replyThreadId) {
    records::MoveArgs move;
    move.threadIds = {*queued->draft.replyThreadId};
    move.to.kind = records::Destination::Kind::archive;
    // Archiving is best effort: the message stays queued when the move fails.
    if (auto token = co_await handle_triage_move(core, std::move(move))) result.archive = std::move(*token);
  }
  outbox_changed(*core, **opened, true);
  co_return result;
}

HandlerResult<std::optional<records::ComposeDraft>> handle_compose_undo_send(std::shared_ptr<ApiCore> core,
                                                                            records::IdArgs args) {
  auto opened = require_opened(*core);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto st = (*opened)->store;
  auto taken = co_await in_store([&] { return st->write([&](store::Connection& c) { return take_back(c, args.id); }); });
  if (!taken) co_return std::unexpected(store_error_to_api_error(taken.error()));
  // Not taken back is an answer, not an error: the window gets null, and no event goes out because
  // nothing changed.
  if (!*taken) co_return std::optional<records::ComposeDraft>();
  outbox_changed(*core, **opened, true);
  auto draft = co_await in_store([&] { return store::draft(*st, args.id); });
  if (!draft) co_return std::unexpected(store_error_to_api_error(draft.error()));
  // The read comes after the transaction, so the draft may have been deleted in between; that also
  // gives null.
  if (!*draft) co_return std::optional<records::ComposeDraft>();
  co_return std::optional(compose::compose_draft_from(**draft));
}

// Deletes locally first and then removes the server copies. When no row was deleted, a second read
// tells a draft that is being sent from one that isn't there.
HandlerResult<void> handle_compose_discard(std::shared_ptr<ApiCore> core, records::IdArgs args) {
  auto opened = require_opened(*core);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto st = (*opened)->store;
  auto engine = (*opened)->engine;
  auto outbox = engine->outbox_store();
  auto deleted = co_await in_store([&] { return outbox->delete_sent_draft(args.id); });
  if (deleted && deleted->deleted) {
    std::vector<store::ServerDraftCopy> copies;
    if (deleted->copy) copies.push_back(*deleted->copy);
    // Copies uploaded but never recorded (a crash between the upload and its record) are
    // found by the Message-ID every copy of this draft carries.
    if (auto found = co_await in_store([&] { return outbox->own_server_drafts(args.id); }))
      for (auto& copy : *found)
        if (std::ranges::find(copies, copy) == copies.end()) copies.push_back(std::move(copy));
    if (!copies.empty()) co_await sync::discard_server_draft_job(*engine, args.id, std::move(copies));
    outbox_changed(*core, **opened, false);
    co_return std::expected<void, ApiError>{};
  }
  auto draft = co_await in_store([&] { return store::draft(*st, args.id); });
  if (!draft) co_return std::unexpected(store_error_to_api_error(draft.error()));
  if (*draft) co_return std::unexpected(ApiError::plain(std::string(being_sent_text)));
  // No row is left, so the wish is already met: discarding twice, or discarding an unknown id,
  // succeeds and still refreshes the views.
  outbox_changed(*core, **opened, false);
  co_return std::expected<void, ApiError>{};
}

HandlerResult<std::vector<records::OutboxItemView>> handle_outbox_list(std::shared_ptr<ApiCore> core) {
  auto opened = require_opened(*core);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto st = (*opened)->store;
  auto drafts = co_await in_store([&] { return store::outbox_drafts(*st); });
  if (!drafts) co_return std::unexpected(store_error_to_api_error(drafts.error()));
  std::vector<records::OutboxItemView> out;
  out.reserve(drafts->size());
  for (const auto& d : *drafts) {
    records::OutboxItemView view;
    view.draftId = d.id;
    view.accountId = d.accountId;
    view.subject = d.subject;
    // The view has one recipient list, so To, Cc and Bcc are run together in that order: one To
    // and one Cc give two entries.
    for (const auto* list : {&d.to, &d.cc, &d.bcc})
      for (const auto& c : *list) view.to.push_back({c.name, c.address});
    view.state = d.state;
    if (d.sendAt) view.sendAtMs = d.sendAt->to_ms();
    view.lastError = d.lastError;
    view.sendAttempts = d.sendAttempts;
    view.threadId = d.replyThreadId;
    view.preview = compose::outbox_preview(d.body);
    out.push_back(std::move(view));
  }
  co_return out;
}

// Puts a failed or waiting message back in the queue with a clean record. An id without a row is
// an error, while a draft in another state is left alone and the call succeeds.
HandlerResult<void> handle_outbox_retry(std::shared_ptr<ApiCore> core, records::IdArgs args) {
  auto opened = require_opened(*core);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto st = (*opened)->store;
  auto wrote = co_await in_store([&]() -> std::expected<bool, ApiError> {
    auto draft = store::draft(*st, args.id);
    if (!draft) return std::unexpected(store_error_to_api_error(draft.error()));
    if (!*draft) return std::unexpected(ApiError::plain(std::string(not_in_outbox_text)));
    core::Draft& d = **draft;
    // Kept before the state is overwritten, because the save below needs the state that was read
    // as its condition.
    const core::DraftState was = d.state;
    if (was != core::DraftState::queued && was != core::DraftState::failed) return false;
    d.state = core::DraftState::queued;
    // Due now, with no undo delay added; a message scheduled for tomorrow also goes at once.
    d.sendAt = st->wall_now();
    d.lastError.reset();
    d.sendAttempts = 0;
    // If the sender claimed the draft after the read, the stored state no longer equals was, the
    // save gives false and no event is sent.
    return as_api(store::save_draft_if_state(*st, d, was));
  });
  if (!wrote) co_return std::unexpected(std::move(wrote.error()));
  if (*wrote) outbox_changed(*core, **opened, true);
  co_return std::expected<void, ApiError>{};
}

}  // namespace qm::api
