#pragma once
// Searches and links: "search.local" (the store, with what server searches recorded for the
// same text), "search.server" (every connected account's server at once, hits stored and
// recorded) and "link.open" (a mail link becomes a new message; web and telephone links go to
// the desktop's opener, cleaned of tracking parameters).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "api/api_core.hpp"
#include "api/commands.hpp"
#include "records/mailbox_args.hpp"
#include "records/mailbox_views.hpp"
#include "core/search.hpp"
#include "imap/provider.hpp"
#include "store/records/folder.hpp"

namespace qm::api {

// Conversations "search.local" answers when the call gives no limit.
inline constexpr std::uint32_t default_search_page = 200;
// Hits each folder's server search may give, whatever the call's limit.
inline constexpr std::uint32_t server_search_limit = 100;
// The longest search text, in characters, that the local search takes, as the outside
// assistants' searches: the full-text query costs the square of its words.
inline constexpr std::size_t max_search_chars = 500;

// A list of ThreadRowView, written as the store reads it.
HandlerResult<WrittenAnswer> handle_search_local(std::shared_ptr<ApiCore> core, records::SearchArgs args);
// The hits of all accounts whose search ran; null when none ran (none connected, or all
// failed); 0 at once, with no server asked, when the query has nothing a server can search for.
HandlerResult<std::optional<std::uint32_t>> handle_search_server(std::shared_ptr<ApiCore> core,
                                                                 records::SearchArgs args);
// Needs no started back end: the event channel, the test-only flag and the opener only.
HandlerResult<void> handle_link_open(std::shared_ptr<ApiCore> core, records::LinkArgs args);

// What a server can be asked of the query: dates, the five text lists, flagged and read state.
// File names, attachments and "in:" are no criteria.
imap::ServerSearch server_criteria(const core::SearchQuery& query);
bool criteria_empty(const imap::ServerSearch& criteria);
// The folder roles the query's "in:" words choose: inbox, sent and archive without any; all
// five searchable roles for "all"; otherwise each named one in order, repeats kept.
std::vector<store::FolderRole> search_roles(const std::vector<core::SearchFolder>& folders);

}  // namespace qm::api
