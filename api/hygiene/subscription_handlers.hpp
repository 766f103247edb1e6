#pragma once
// Mailing lists and bulk senders: listing them, the list behind a conversation, archiving a
// list's inbox mail and leaving a list by one click, by mail or on its page.
//
// A one-click address must parse (as a browser reads it) with the scheme https, and in
// test-only mode name this computer, before any request is made; the address sent is the
// parsed, re-serialised one. The request goes through the core's Unsubscriber. The mail route
// queues a plain-text message to the list's single checked address and wakes the outbox. The
// page route opens the link through "link.open". The subscription's state row is written only
// after the chosen route succeeded.

#include <memory>
#include <optional>
#include <vector>

#include "api/commands.hpp"
#include "records/hygiene_args.hpp"
#include "records/message_views.hpp"

namespace qm::api {

HandlerResult<std::vector<records::SubscriptionView>> handle_subscriptions_list(std::shared_ptr<ApiCore> core);
HandlerResult<std::optional<records::SubscriptionView>> handle_subscriptions_for_thread(std::shared_ptr<ApiCore> core,
                                                                                      records::IdArgs args);
HandlerResult<std::optional<records::UndoToken>> handle_subscriptions_archive_all(std::shared_ptr<ApiCore> core,
                                                                                 records::IdArgs args);
HandlerResult<records::UnsubscribeOutcome> handle_subscriptions_unsubscribe(std::shared_ptr<ApiCore> core,
                                                                           records::UnsubscribeArgs args);

}  // namespace qm::api
