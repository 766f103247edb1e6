#pragma once
// The mailbox views: "sidebar.get" (accounts, folders and their counts), "threads.list" (the
// newest page of a mailbox), "thread.open" (one conversation with its messages) and
// "message.body" (one message's reading-view page). They read the store; "thread.open" starts
// a background download of the missing bodies, "message.body" downloads its own before it
// answers and counts the shown message in the privacy tally.

#include <memory>
#include <vector>

#include "api/api_core.hpp"
#include "api/commands.hpp"
#include "records/mailbox_args.hpp"
#include "records/mailbox_views.hpp"

namespace qm::api {

// Conversations a list answers when the call gives no limit.
inline constexpr std::uint32_t default_thread_page = 500;

HandlerResult<records::SidebarView> handle_sidebar_get(std::shared_ptr<ApiCore> core);
// A list of ThreadRowView, written as the store reads it.
HandlerResult<WrittenAnswer> handle_threads_list(std::shared_ptr<ApiCore> core, records::ListArgs args);
// A ThreadView; "This conversation isn't here any more." for an id that names no shown
// conversation.
HandlerResult<WrittenAnswer> handle_thread_open(std::shared_ptr<ApiCore> core, records::IdArgs args);
// "This message isn't here any more." for an unknown message. A body that can't be downloaded
// is no error: the page is built from what is stored and "incomplete" is true.
HandlerResult<records::MessageBodyView> handle_message_body(std::shared_ptr<ApiCore> core, records::BodyArgs args);

}  // namespace qm::api
