#pragma once
// Conversions the assistant tools share: a stored conversation as the record assistants read,
// the walks over thread rows that take only what an assistant may see, the due texts of the
// deadline list and the recipients a draft has never written to.

#include <cstdint>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/assistants/visibility.hpp"
#include "screening/backend.hpp"
#include "store/lists/thread_lists.hpp"
#include "store/records/message_queries.hpp"

namespace qm::api::assistants {

// The conversation record of a loaded thread (with its messages). A message's body is its
// plain text when that holds more than white space (CR LF made LF), else the snippet when it
// has no HTML, else the HTML's text when that holds more than white space, else the snippet.
mcp::AssistantConversation to_assistant_conversation(const store::ThreadMessages& thread);

// Asked again of each thread a walk has loaded: whether it is still visible now. The verdict
// map was taken before the load, so mail that arrived in between (a sign-in code) is judged
// before it is answered.
using StillVisible = std::function<bool(std::string_view thread_id)>;

// The rows in order whose thread is visible in `verdicts`, loads (thread_messages), has a
// message that is not a draft, and is still visible after loading; at most `limit`.
std::vector<mcp::AssistantConversation> next_assistant_conversation(std::span<const store::ThreadMessages> rows,
                                                                    const VisibilityMap& verdicts, store::Store& store,
                                                                    std::uint64_t limit, const StillVisible& recheck);
// The same checks without a limit, answering the loaded threads themselves.
std::vector<store::ThreadMessages> next_thread_with_visible_message(std::span<const store::ThreadMessages> rows,
                                                                    const VisibilityMap& verdicts, store::Store& store,
                                                                    const StillVisible& recheck);

// One deadline per task whose thread is visible in `verdicts`, in order, with its due text
// ("Due today", "Due tomorrow, 09:30", "Due Mon 3 Mar, 14:00") in `zone`.
std::vector<mcp::AssistantDeadline> relative_day_label(std::span<const store::DueTask> tasks,
                                                       const VisibilityMap& verdicts, core::Instant now,
                                                       const date::time_zone* zone);

// The To then Cc addresses, in order and with repeats, whose lower-cased form is not in
// `known` and to which the user never sent mail (a failing test counts as never), unchanged.
std::vector<std::string> collect_never_written_recipients(std::span<const core::Contact> to,
                                                          std::span<const core::Contact> cc,
                                                          const std::set<std::string>& known, store::Store& store);

}  // namespace qm::api::assistants
