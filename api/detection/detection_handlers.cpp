/*
 * Answers what was detected in a conversation and stores the user's decisions about it. To show a
 * conversation, its messages are read, the detection pass runs if a result is missing or outdated,
 * the messages are read again, and the view is built from them together with stored items,
 * invitations and calendar additions. Dismissing and restoring share one update that sets or
 * clears a time, while marking as safe rewrites the verdicts of whole conversations. Store work is
 * wrapped in lambdas that are awaited one after another through in_store; they capture the
 * handler's locals by reference, so those must outlive the await. Changes are announced after the
 * write has succeeded.
 */
#include "api/detection/detection_handlers.hpp"

#include <algorithm>
#include <set>

#include "api/command_helpers.hpp"
#include "api/hygiene/hygiene_common.hpp"
#include "api/view_helpers.hpp"
#include "core/detected.hpp"
#include "core/signin.hpp"
#include "core/time.hpp"
#include "store/db/statement_steps.hpp"
#include "store/insights/calendar_additions.hpp"
#include "store/insights/detections.hpp"
#include "store/mail/thread_lookups.hpp"
#include "store/mail/thread_view.hpp"
#include "store/records/quoting_text.hpp"

namespace qm::api {

namespace {

namespace steps = store::steps;

// needs_detection and collect_detection_messages must both use this test. If the first counted a
// message that the second leaves out, its row would stay missing and the pass would run again each
// time the conversation is shown.
bool examined_role(store::FolderRole role) {
  return role == store::FolderRole::inbox || role == store::FolderRole::archive || role == store::FolderRole::other;
}

// The key detection files a message under: its Message-ID, or its row id without one.
std::string message_key(const store::Message& m) { return m.messageID.value_or(m.id); }

// Folds A to Z alone and leaves other bytes as they are, independent of the locale. The sizes are
// compared first because std::equal is given no end for `b` and would read past a shorter one.
bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Letter case doesn't matter here: "Accepted" and "ACCEPTED" both count. Text outside the three
// answers gives nothing, so the view shows no answer instead of a wrong one.
std::optional<records::InviteAnswer> stored_answer(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  if (equals_ascii_nocase(*text, "ACCEPTED")) return records::InviteAnswer::accepted;
  if (equals_ascii_nocase(*text, "TENTATIVE")) return records::InviteAnswer::tentative;
  if (equals_ascii_nocase(*text, "DECLINED")) return records::InviteAnswer::declined;
  return std::nullopt;
}

// Compared exactly, unlike the answer above: "Sent" would give nothing.
std::optional<records::InviteReplyStatus> stored_reply_status(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  if (*text == "sending") return records::InviteReplyStatus::sending;
  if (*text == "sent") return records::InviteReplyStatus::sent;
  if (*text == "failed") return records::InviteReplyStatus::failed;
  if (*text == "notRequested") return records::InviteReplyStatus::notRequested;
  return std::nullopt;
}

// Midnight of the current date in `zone`; `now` itself when that local time can't be made.
core::Instant start_of_today(core::Instant now, const date::time_zone* zone) {
  // The date is cut in local time and then converted back, since midnight depends on the zone. At
  // 15:30 in a zone two hours ahead of UTC, the result is 22:00 UTC of the previous day.
  auto local = core::instant_to_local(zone, now);
  local.hour = local.minute = local.second = 0;
  auto midnight = core::local_to_instant(zone, local);
  return midnight ? *midnight : now;
}

// Whether some message the pass looks at has no detection row of the current version. A
// state that can't be read counts as missing; the check stops at the first such message.
// One read transaction for the whole conversation.
bool needs_detection(store::Store& st, std::span<const store::ThreadMessage> messages) {
  auto needed = st.read([&](store::Connection& c) -> store::StoreResult<bool> {
    for (const auto& m : messages) {
      // Messages the pass wouldn't look at can't make it necessary.
      if (!m.message.isBodyLoaded || !examined_role(m.folderRole)) continue;
      // Three cases lead to the pass: the read failed, there is no row, or the row's version, its
      // first part, is below the current one.
      auto state = store::detection_state(c, m.message.accountID, message_key(m.message));
      if (!state || !*state || (*state)->first < store::current_detection_version) return true;
    }
    return false;
  });
  // A failed read transaction also asks for the pass, so outdated results aren't silently taken
  // for current.
  return !needed || *needed;
}

// The newest message not written by the user decides, so the user's own reply at the end doesn't
// hide a warning. For a flagged message followed by an own reply, the flagged one is judged; if an
// unflagged message from someone else comes after it, there is no warning. When all messages are
// the user's own, the last one is judged.
std::optional<records::PhishingView> phishing_view(std::span<const store::ThreadMessage> messages) {
  if (messages.empty()) return std::nullopt;
  const store::ThreadMessage* candidate = &messages.back();
  for (auto it = messages.rbegin(); it != messages.rend(); ++it)
    if (!it->isFromMe) {
      candidate = &*it;
      break;
    }
  if (!candidate->message.isPhishing) return std::nullopt;
  records::PhishingView view;
  // Stored reasons that can't be parsed are left out. The warning stands even if no reason
  // remains.
  if (candidate->message.phishingReasons)
    for (const auto& stored : *candidate->message.phishingReasons)
      if (auto reason = parse_phishing_reason(stored))
        view.reasons.push_back({std::move(reason->kind), std::move(reason->arguments)});
  view.impersonating = candidate->message.phishingImpersonating;
  return view;
}

// Walks back from the newest message and takes the first value that can be read as a code;
// unreadable values are passed over. Nothing is compared with the clock here: the expiry goes into
// the view with the code.
std::optional<records::SignInCodeView> newest_sign_in_code(std::span<const store::ThreadMessage> messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    auto code = store::sign_in_code_from_value(it->message.signInCode);
    if (!code) continue;
    auto shown = core::format_sign_in_code(*code);
    return records::SignInCodeView{std::move(shown.code), std::move(shown.display), shown.expiresAtMs};
  }
  return std::nullopt;
}

std::optional<std::int64_t> added_ms(const std::map<std::string, std::int64_t>& added, const std::string& key) {
  const auto it = added.find(key);
  if (it == added.end()) return std::nullopt;
  return it->second;
}

// Carries a conversation between the steps of handle_thread_detections. `changed` stays empty
// unless the pass ran, and a second read replaces the other two fields but not this one.
struct Gathered {
  std::string threadId;
  std::vector<store::ThreadMessage> messages;
  std::set<std::string> changed;  // accounts whose results the pass changed
};

// Everything "thread.detections" answers, read from the store (on the blocking pool).
std::expected<records::DetectionsView, ApiError> build_view(store::Store& st, Gathered& g, core::Instant now,
                                                            const date::time_zone* zone) {
  const auto& messages = g.messages;
  // The stored items of every message of the conversation, by (account, message key).
  std::vector<std::string> keys;
  std::set<std::string> accounts;
  for (const auto& m : messages) {
    keys.push_back(message_key(m.message));
    accounts.insert(m.message.accountID);
  }
  // Copies of one message can share a Message-ID, so each key is asked for once.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  // Keys and accounts are passed as separate lists, so the answer may hold pairs that no message
  // here has. The lookup by exact pair further down picks the right ones.
  auto items = from_store(store::thread_detections_query(st, keys, accounts));
  if (!items) return std::unexpected(std::move(items.error()));

  // The invitations, oldest first, and the calendar keys of them and of the items.
  std::vector<std::pair<store::Message, core::Invite>> invitations;
  std::set<std::string> invitation_messages;
  std::vector<std::string> calendar_keys;
  for (const auto& m : messages) {
    auto invitation = message_invitation(m.message);
    if (!invitation) continue;
    invitation_messages.insert(m.message.id);
    // This key has to be built exactly as in collect_invitation_views. If the two differed, the
    // addition would not be found there and the invitation would look as if it had never been
    // added.
    calendar_keys.push_back(core::calendar_entry_from_invite(invitation->second, std::nullopt).id);
    // Moved last, because the calendar key above still reads the invitation.
    invitations.push_back(std::move(*invitation));
  }
  // An item's own id serves as its calendar key.
  for (const auto& [key, list] : *items)
    for (const auto& item : list) calendar_keys.push_back(item.id);
  std::sort(calendar_keys.begin(), calendar_keys.end());
  calendar_keys.erase(std::unique(calendar_keys.begin(), calendar_keys.end()), calendar_keys.end());
  auto added_at = from_store(
      st.read([&](store::Connection& c) { return store::calendar_keys_added(c, calendar_keys); }));
  if (!added_at) return std::unexpected(std::move(added_at.error()));
  std::map<std::string, std::int64_t> added;
  for (const auto& [key, at] : *added_at) added.emplace(key, at.to_ms());

  records::DetectionsView view;
  view.threadId = g.threadId;
  view.phishing = phishing_view(messages);

  const core::Instant today = start_of_today(now, zone);
  std::set<std::string> taken;
  for (const auto& m : messages) {
    const auto found = items->find({m.message.accountID, message_key(m.message)});
    if (found == items->end()) continue;
    const bool has_invitation = invitation_messages.contains(m.message.id);
    for (const auto& item : found->second) {
      // The invitation has its own entry in the view, so the item detected from it would show the
      // same event twice. If the message's calendar text can't be parsed, there is no such entry
      // and the item stays.
      if (has_invitation && item.source.origin == core::DetectionOrigin::invitation) continue;
      // An item counts as past by its end, or by its start if it has no end; one without either
      // stays. At 15:00, a meeting that ended at 08:00 today is still listed, while one that ended
      // at 23:00 yesterday is not.
      const auto last = item.end ? item.end : item.start;
      if (last && *last < today) continue;
      // Comes after the other checks on purpose: a copy skipped above doesn't use up its id, so
      // the same item in a later message can still be shown. Among the remaining copies the oldest
      // message wins and gives the view its message id.
      if (!taken.insert(item.id).second) continue;
      view.items.push_back(detected_item_view(item, m.message.id, added_ms(added, item.id)));
    }
  }
  view.signInCode = newest_sign_in_code(messages);
  // A sign-in link is offered only from the last message, whoever sent it, and not at all in a
  // conversation that carries a phishing warning.
  if (!view.phishing && !messages.empty()) view.magicLink = messages.back().message.magicLink;
  view.invitations = collect_invitation_views(invitations, added);
  return view;
}

// dismissedAt set to `dismissed_ms`, or cleared; then the item's account is told.
// The arguments are references: the calling handler keeps them until this ends.
HandlerResult<void> set_dismissed(const std::shared_ptr<ApiCore>& core, const std::string& item_id,
                                  const std::optional<std::int64_t>& dismissed_ms) {
  auto opened = require_opened(*core);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto st = (*opened)->store;
  auto change = [&] {
    return from_store(st->write([&](store::Connection& c) {
      // Both forms touch just the row with this id. An id that matches no row changes nothing,
      // which SQL doesn't treat as an error.
      if (dismissed_ms) return steps::run_cached(c, "UPDATE detectedItem SET dismissedAt = ? WHERE id = ?", *dismissed_ms, item_id);
      return steps::run_cached(c, "UPDATE detectedItem SET dismissedAt = NULL WHERE id = ?", item_id);
    }));
  };
  auto changed = co_await in_store(change);
  if (!changed) co_return std::unexpected(std::move(changed.error()));
  // Runs as a separate step once the write is through, so whoever reacts to the news can read the
  // new state. The returned 0 has no meaning and is dropped.
  auto announce = [&] {
    announce_detected_item_change(*core, item_id);
    return 0;
  };
  co_await in_store(announce);
  co_return std::expected<void, ApiError>{};
}

}  // namespace

std::vector<DetectionMessage> collect_detection_messages(std::span<const store::ThreadMessage> messages) {
  std::vector<DetectionMessage> out;
  // Takes all messages that qualify, not just those without a current row, so the pass sees the
  // conversation as a whole. Their order is kept.
  for (const auto& m : messages)
    if (m.message.isBodyLoaded && examined_role(m.folderRole)) out.emplace_back(m.message, m.folderRole);
  return out;
}

// Gives nothing both for a message without calendar text and for text that can't be parsed. The
// message is copied into the pair, so the caller's list stays usable.
std::optional<std::pair<store::Message, core::Invite>> message_invitation(const store::Message& message) {
  if (!message.calendarICS) return std::nullopt;
  auto invite = core::parse_invite(*message.calendarICS);
  if (!invite) return std::nullopt;
  return std::pair{message, std::move(*invite)};
}

// Makes one view for each pair, in the given order, and doesn't merge invitations to the same
// event. `added` must hold the times under the calendar entry ids, or the views come out without
// them.
std::vector<records::InvitationView> collect_invitation_views(
    std::span<const std::pair<store::Message, core::Invite>> invitations, const std::map<std::string, std::int64_t>& added) {
  std::vector<records::InvitationView> out;
  out.reserve(invitations.size());
  for (const auto& [message, invite] : invitations) {
    records::InvitationView v;
    v.messageId = message.id;
    v.uid = invite.uid;
    v.summary = invite.summary;
    v.startMs = invite.start.to_ms();
    if (invite.end) v.endMs = invite.end->to_ms();
    v.isAllDay = invite.all_day;
    v.location = invite.location;
    // An organizer without a usable name gets an empty name and keeps the address.
    if (invite.organizer)
      v.organizer = records::Person{core::invite_person_name(*invite.organizer).value_or(""), invite.organizer->address};
    // Reply and cancellation are decided separately from the method, so one that is neither a
    // request nor a cancellation leaves both false.
    v.expectsReply = equals_ascii_nocase(invite.method, "REQUEST");
    v.isCancellation = core::is_cancel_method(invite.method);
    v.response = stored_answer(message.inviteResponse);
    v.replyStatus = stored_reply_status(message.inviteReplyStatus);
    v.addedAtMs = added_ms(added, core::calendar_entry_from_invite(invite, std::nullopt).id);
    out.push_back(std::move(v));
  }
  return out;
}

records::DetectedItemView detected_item_view(const core::DetectedItem& item, std::string message_id,
                                             std::optional<std::int64_t> added_at_ms) {
  records::DetectedItemView v;
  v.id = item.id;
  v.kind = item.kind;
  v.title = item.title;
  if (item.start) v.startMs = item.start->to_ms();
  if (item.end) v.endMs = item.end->to_ms();
  v.isAllDay = item.isAllDay;
  // A zone name this machine doesn't know is left out, because a reader of the view couldn't
  // convert with it. The start and end are unaffected, being absolute times.
  if (item.timeZone && core::find_zone(*item.timeZone)) v.timeZone = item.timeZone;
  v.location = item.location;
  v.videoLink = item.videoLink;
  if (item.delivery) v.deliveryStatus = item.delivery->status;
  v.details = core::detected_item_detail(item);
  v.messageId = std::move(message_id);
  v.addedAtMs = added_at_ms;
  return v;
}

HandlerResult<records::DetectionsView> handle_thread_detections(std::shared_ptr<ApiCore> core, records::IdArgs args) {
  auto opened = require_opened(*core);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto st = (*opened)->store;
  const std::string thread_id = args.id;
  // Clock and zone are read once, so that the pass and the view agree on what "today" is even if
  // midnight falls between them.
  const core::Instant now = st->wall_now();
  const date::time_zone* zone = core::local_zone();

  // Tells three outcomes apart: an error, an empty optional for a conversation that doesn't exist,
  // and its messages. It runs a second time after a pass.
  auto read_thread = [&]() -> std::expected<std::optional<Gathered>, ApiError> {
    auto thread = from_store(store::thread_messages(*st, thread_id));
    if (!thread) return std::unexpected(std::move(thread.error()));
    if (!*thread) return std::optional<Gathered>();
    return std::optional(Gathered{(*thread)->threadID, std::move((*thread)->messages), {}});
  };
  auto first = co_await in_store(read_thread);
  if (!first) co_return std::unexpected(std::move(first.error()));
  if (!*first) co_return std::unexpected(ApiError::plain("This conversation isn't here any more."));
  Gathered gathered = std::move(**first);

  // The check and the pass share one job. False means that the stored results were current, and
  // then the second read is skipped.
  auto detect = [&]() -> std::expected<bool, ApiError> {
    if (!needs_detection(*st, gathered.messages)) return false;
    // One outdated message is enough to send all qualifying messages through the pass again.
    const auto batch = collect_detection_messages(gathered.messages);
    auto changed = from_store(run_detection_pass(*st, batch, now, zone));
    if (!changed) return std::unexpected(std::move(changed.error()));
    gathered.changed = std::move(*changed);
    return true;
  };
  auto ran = co_await in_store(detect);
  if (!ran) co_return std::unexpected(std::move(ran.error()));
  if (*ran) {
    // A pass that changed nothing sends no event, but the messages are still read again below.
    for (const auto& account : gathered.changed) core->send_event(AppEvent{event::MailboxChanged{account}});
    // The phishing verdict, the sign-in code and the link are taken from the message rows, and
    // those in memory date from before the pass.
    auto again = co_await in_store(read_thread);
    if (!again) co_return std::unexpected(std::move(again.error()));
    // A conversation gone meanwhile is shown from the messages read before.
    if (*again) {
      gathered.threadId = std::move((*again)->threadId);
      gathered.messages = std::move((*again)->messages);
    }
  }
  auto build = [&] { return build_view(*st, gathered, now, zone); };
  co_return co_await in_store(build);
}

HandlerResult<void> handle_detected_dismiss(std::shared_ptr<ApiCore> core, records::IdArgs args) {
  auto opened = require_opened(*core);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  // Kept in a local because set_dismissed takes it by reference and still reads it after being
  // suspended.
  const std::optional<std::int64_t> now_ms = (*opened)->store->wall_now().to_ms();
  co_return co_await set_dismissed(core, args.id, now_ms);
}

HandlerResult<void> handle_detected_restore(std::shared_ptr<ApiCore> core, records::IdArgs args) {
  // The empty value makes set_dismissed clear the time. Whether the store is open is checked
  // there.
  const std::optional<std::int64_t> cleared;
  co_return co_await set_dismissed(core, args.id, cleared);
}

HandlerResult<void> handle_phishing_mark_safe(std::shared_ptr<ApiCore> core, records::ThreadsArgs args) {
  auto opened = require_opened(*core);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto st = (*opened)->store;
  auto correct = [&] {
    return from_store(st->write([&](store::Connection& c) -> store::StoreResult<void> {
      // Updates all messages of a conversation, not just the flagged one, since the warning
      // depends on which message is newest. The reasons become an empty list while the
      // impersonated name becomes NULL. The first failing update ends the loop, and its error is
      // answered without any event being sent.
      for (const auto& thread_id : args.threadIds)
        if (auto r = steps::run_cached(c,
                                       "UPDATE message SET isPhishing = 0, phishingReasons = '[]', "
                                       "phishingImpersonating = NULL, isSpam = 0,\n"
                                       "                     decisionSource = 'correction' WHERE threadID = ?",
                                       thread_id);
            !r)
          return r;
      return {};
    }));
  };
  auto corrected = co_await in_store(correct);
  if (!corrected) co_return std::unexpected(std::move(corrected.error()));
  // Events are addressed to accounts while the arguments name conversations, so the accounts are
  // looked up after the write. If this lookup fails, the command answers an error although the
  // correction was already written.
  auto read_accounts = [&] { return thread_account_ids(*core, args.threadIds); };
  auto accounts = co_await in_store(read_accounts);
  if (!accounts) co_return std::unexpected(std::move(accounts.error()));
  for (const auto& account : *accounts) core->send_event(AppEvent{event::MailboxChanged{account}});
  co_return std::expected<void, ApiError>{};
}

}  // namespace qm::api
