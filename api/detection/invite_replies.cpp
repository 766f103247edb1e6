/*
 * Answers a calendar invitation for the user and later records whether the reply went out. The
 * handler loads the message, parses its invitation and picks the identity that answers. If no
 * reply is wanted from that address, it records the answer and stops. Otherwise it builds a
 * calendar reply, puts it into a queued draft, and saves draft and answer together before it sends
 * events and wakes the outbox. The draft id stored on the message is the link that the status
 * function later uses to find the messages a sent or failed draft belongs to.
 */
#include "api/detection/invite_replies.hpp"

#include <algorithm>
#include <cstddef>

#include <sqlite3.h>

#include "api/command_helpers.hpp"
#include "api/hygiene/hygiene_common.hpp"
#include "core/draft.hpp"
#include "core/invite.hpp"
#include "core/records.hpp"
#include "core/unicode.hpp"
#include "store/accounts/account_store.hpp"
#include "store/accounts/draft_store.hpp"
#include "store/db/statement_steps.hpp"
#include "store/insights/detections.hpp"
#include "store/mail/message_bodies.hpp"
#include "store/records/record_text.hpp"
#include "sync/engine.hpp"

namespace qm::api {

namespace {

namespace steps = store::steps;

// Declined leaves the switch and shares the final return, so the function returns a value whatever
// it is passed. With no default label, compilers can warn when an answer is added but not handled.
core::InviteResponse to_response(records::InviteAnswer answer) {
  switch (answer) {
    case records::InviteAnswer::accepted:
      return core::InviteResponse::Accepted;
    case records::InviteAnswer::tentative:
      return core::InviteResponse::Tentative;
    case records::InviteAnswer::declined:
      break;
  }
  return core::InviteResponse::Declined;
}

// Control characters (line breaks included) as blanks: the text becomes a header line.
std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    // Decoding moves pos past one character; anything but a control character is copied as its
    // original bytes. Each control character becomes its own blank, so CR LF turns into two.
    const char32_t c = core::decode_utf8(text, pos);
    if (core::is_control(c))
      out += ' ';
    else
      out.append(text.substr(start, pos - start));
  }
  return out;
}

// An invited identity wins, then the default one, then the first in the list; null means there are
// none. If several identities were invited, their order in the list decides, not the order of the
// attendees. The result points into the vector, which must outlive it.
const store::Identity* choose_identity(const std::vector<store::Identity>& identities, const core::Invite& invite) {
  for (const auto& identity : identities)
    for (const auto& attendee : invite.attendees)
      if (core::iequals_ascii(identity.address, attendee.address)) return &identity;
  for (const auto& identity : identities)
    if (identity.isDefault) return &identity;
  return identities.empty() ? nullptr : &identities.front();
}

}  // namespace

HandlerResult<records::InviteReplyResult> handle_invite_respond(std::shared_ptr<ApiCore> core,
                                                                records::RespondArgs args) {
  using Out = std::expected<records::InviteReplyResult, ApiError>;
  auto opened = require_opened(*core);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto st = (*opened)->store;
  auto engine = (*opened)->engine;

  // The lambda is a named local, so it and the locals it refers to live in the coroutine frame
  // while the store work is awaited. The other store calls here follow the same pattern.
  auto read_message = [&] { return from_store(store::message(*st, args.messageId)); };
  auto message = co_await in_store(read_message);
  if (!message) co_return std::unexpected(std::move(message.error()));
  // The outer result holds a read error, the inner optional a message that doesn't exist; they
  // give the user different texts.
  if (!*message) co_return std::unexpected(ApiError::plain("This message isn't here any more."));
  const store::Message& m = **message;
  std::optional<core::Invite> invite;
  if (m.calendarICS) invite = core::parse_invite(*m.calendarICS);
  if (!invite) co_return std::unexpected(ApiError::plain("This message has no invitation."));

  auto read_identities = [&] { return from_store(store::account_identities(*st, m.accountID)); };
  auto identities = co_await in_store(read_identities);
  if (!identities) co_return std::unexpected(std::move(identities.error()));
  const store::Identity* identity = choose_identity(*identities, *invite);
  if (!identity) co_return std::unexpected(ApiError::plain("No sending address is set up for this account."));
  const core::InviteResponse response = to_response(args.answer);

  // This comes before the organiser check, so an answer that needs no reply can be recorded even
  // when the invitation names no usable organiser. No draft is made, hence no outbox event.
  if (!core::reply_wanted_from(invite->no_reply_addresses, identity->address)) {
    auto record = [&] {
      return from_store(store::set_invite_response(*st, m.id, response, store::InviteReplyStatus::notRequested,
                                                   std::nullopt));
    };
    auto recorded = co_await in_store(record);
    if (!recorded) co_return std::unexpected(std::move(recorded.error()));
    core->send_event(AppEvent{event::MailboxChanged{m.accountID}});
    co_return Out(records::InviteReplyResult{false, std::nullopt, std::nullopt});
  }
  // An organiser that isn't one plausible address (a list, a line break) can't be replied to.
  if (!invite->organizer || !core::is_plausible_address(invite->organizer->address))
    co_return std::unexpected(ApiError::plain("This invitation has no organiser to reply to."));
  const core::InvitePerson& organizer = *invite->organizer;
  const std::optional<std::string> organizer_name = core::invite_person_name(organizer);

  // One reading of the clock serves the calendar reply, the draft's update time and its send time,
  // so they agree and the draft is due at once.
  const core::Instant now = st->wall_now();
  const core::InvitePerson attendee{identity->name, identity->address};
  const std::string reply = core::build_invite_reply(invite->event_text, response, attendee, now, invite->zone_text);

  std::string subject;
  // A blank template counts as none. The placeholder is filled before the control characters are
  // replaced, so a line break that comes in with the invitation's summary can't start a new header
  // line either.
  if (args.subject && !core::trim(*args.subject).empty())
    subject = one_line(fill_text_placeholder(*args.subject, invite->summary));
  else
    subject = core::invite_reply_subject(response, invite->summary);
  std::string body;
  // Here the placeholder stands for the answering identity's name, not the summary: "%@ will come"
  // becomes "Me will come". Line breaks may stay, since this is body text.
  if (args.text && !core::trim(*args.text).empty())
    body = fill_text_placeholder(*args.text, identity->name);
  else
    body = core::invite_reply_body(response, identity->name);

  core::Draft draft = core::Draft::make(m.accountID);
  draft.updatedAt = now;
  draft.identityId = identity->id;
  draft.to = {core::Contact{organizer_name.value_or(""), organizer.address}};
  draft.subject = std::move(subject);
  const std::string paragraphs[] = {body};
  draft.body = store::paragraphs_to_html(paragraphs);
  draft.isPlainText = true;
  core::DraftAttachment attachment;
  // A throwaway draft is made just to take its fresh id for the attachment.
  attachment.id = core::Draft::make(m.accountID).id;
  attachment.filename = "reply.ics";
  // The method parameter has to match the METHOD inside the calendar text for mail programs to
  // treat the part as a reply.
  attachment.mimeType = "text/calendar; method=REPLY; charset=utf-8";
  attachment.data.resize(reply.size());
  std::transform(reply.begin(), reply.end(), attachment.data.begin(), [](char c) { return std::byte(c); });
  attachment.size = attachment.data.size();
  draft.attachments.push_back(std::move(attachment));
  draft.state = core::DraftState::queued;
  draft.sendAt = now;

  // Serialised only after the last field is set, so the payload carries the queued state, the send
  // time and the attachment.
  const std::string payload = draft.serialize();
  auto save = [&] {
    return from_store(st->write([&](store::Connection& c) -> store::StoreResult<void> {
      // The draft's id exists since the draft was made, so the message can name it before its row
      // is written.
      if (auto r = steps::run_cached(c, "UPDATE message SET inviteResponse = ?, inviteReplyStatus = ?, "
                                        "inviteReplyDraftID = ? WHERE id = ?",
                                     store::invite_response_text(response),
                                     store::invite_reply_status_text(store::InviteReplyStatus::sending), draft.id, m.id);
          !r)
        return r;
      return store::write_draft_rows(c, draft, payload);
    }));
  };
  auto saved = co_await in_store(save);
  if (!saved) co_return std::unexpected(std::move(saved.error()));

  core->send_event(AppEvent{event::OutboxChanged{}});
  core->send_event(AppEvent{event::MailboxChanged{m.accountID}});
  // There may be no engine; the saved draft then simply stays queued.
  if (engine) engine->outbox_wakeup().notify_one();
  co_return Out(records::InviteReplyResult{true, organizer_name, draft.id});
}

void set_invite_reply_status(store::Store& st, const std::function<void(AppEvent)>& send, InviteReplyOutcome outcome,
                             std::string_view draft_id) {
  const std::string_view status = outcome == InviteReplyOutcome::sent ? "sent" : "failed";
  auto changed = st.write([&](store::Connection& c) -> store::StoreResult<bool> {
    if (auto r = steps::run_cached(c, "UPDATE message SET inviteReplyStatus = ? WHERE inviteReplyDraftID = ?", status,
                                   draft_id);
        !r)
      return std::unexpected(std::move(r.error()));
    // The count belongs to the connection's latest statement, so it is read before anything else
    // runs there. SQLite counts matched rows even if the value stays the same.
    return sqlite3_changes(c.handle()) > 0;
  });
  // A draft that is no invitation reply matches no message and ends here without an event.
  if (!changed || !*changed) return;
  auto accounts = store::invite_reply_accounts(st, draft_id);
  if (!accounts) return;
  for (const auto& account : *accounts) send(AppEvent{event::MailboxChanged{account}});
}

}  // namespace qm::api
