#pragma once
// Sending, undo and the outbox: "compose.send" queues a draft with a send time (the scheduled
// time, or now plus the undo delay), "compose.undoSend" takes it back before the outbox
// sender claims it, "compose.discard" deletes a draft with its copies in the servers' Drafts
// folders, "outbox.list" shows what waits or failed and "outbox.retry" queues it to go now.
//
// Every state change is a write guarded by the stored state inside one transaction, so a
// race with the outbox sender's claim is settled by the store: a draft being sent can't be
// taken back, retried or discarded.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_core.hpp"
#include "api/commands.hpp"
#include "records/compose_args.hpp"
#include "records/message_views.hpp"

namespace qm::api {

HandlerResult<records::SendResult> handle_compose_send(std::shared_ptr<ApiCore> core, records::SendArgs args);
// The draft back in editing (lastError and attempts kept), or null when it wasn't taken back.
HandlerResult<std::optional<records::ComposeDraft>> handle_compose_undo_send(std::shared_ptr<ApiCore> core,
                                                                            records::IdArgs args);
HandlerResult<void> handle_compose_discard(std::shared_ptr<ApiCore> core, records::IdArgs args);
HandlerResult<std::vector<records::OutboxItemView>> handle_outbox_list(std::shared_ptr<ApiCore> core);
HandlerResult<void> handle_outbox_retry(std::shared_ptr<ApiCore> core, records::IdArgs args);

namespace compose {

// The body's words (HTML turned to text, white space runs made one blank); beyond 140
// characters the first 140 and "…".
std::string outbox_preview(std::string_view body_html);

// The addresses of To, then Cc, then Bcc that don't look like one address, in order.
std::vector<std::string> implausible_addresses(const core::Draft& draft);

}  // namespace compose

}  // namespace qm::api
