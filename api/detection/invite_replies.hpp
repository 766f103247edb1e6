#pragma once
// "invite.respond": the user's answer to a calendar invitation, recorded on the message and,
// unless the organiser asked for no reply, sent back as an e-mail carrying "reply.ics"
// through the outbox; and how the reply's status on the message follows the outbox.
//
// The answer (status "sending", naming the reply draft) and the queued draft are written in
// one transaction, before the outbox is woken: a message never names a draft that wasn't
// saved, and a failed save leaves the earlier answer as it was.

#include <functional>
#include <memory>
#include <string_view>

#include "api/app_event.hpp"
#include "api/commands.hpp"
#include "records/hygiene_args.hpp"
#include "records/message_views.hpp"
#include "runtime/broadcast.hpp"
#include "store/db/store.hpp"

namespace qm::api {

HandlerResult<records::InviteReplyResult> handle_invite_respond(std::shared_ptr<ApiCore> core,
                                                                records::RespondArgs args);

enum class InviteReplyOutcome : std::uint8_t { sent, failed };

// The reply status of the messages whose reply is `draft_id` becomes "sent" or "failed";
// when one changed, mailboxChanged goes out for their accounts. Errors are dropped.
void set_invite_reply_status(store::Store& store, const std::function<void(AppEvent)>& send, InviteReplyOutcome outcome,
                             std::string_view draft_id);

}  // namespace qm::api
