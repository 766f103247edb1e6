#pragma once
// Which conversations an outside assistant may see: one verdict per conversation (visible,
// hidden, still being checked), from the store's guard flags, the screening of undecided
// messages and, on request, a download of the bodies the screening still lacks.

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "api/api_core.hpp"
#include "screening/screen.hpp"
#include "runtime/clock.hpp"

namespace qm::api::assistants {

enum class AssistantVisibility : std::uint8_t { visible = 0, hidden = 1, checking = 2 };

// Thread id -> verdict. A thread without messages has no entry; callers treat a missing entry
// as hidden.
using VisibilityMap = std::map<std::string, AssistantVisibility>;

// The domains the user has written to (address_domain of every written-to address), prepared
// for the screening; a failing read gives none.
mcp::WrittenToDomains written_to_domains(store::Store& store);

// The verdicts without any download: guard flags of the threads for the visible accounts,
// then the screening of the ones still checking. Synchronous (store reads and screening):
// asynchronous callers run it on the blocking pool. Never fails: a failure shrinks the map.
VisibilityMap conversation_verdicts(ApiCore& core, std::span<const std::string> thread_ids);

// The verdicts, with the missing bodies of the checking threads downloaded first when
// `download_limit` is given (then the flags are read again). Never fails.
asio::awaitable<VisibilityMap> assistant_conversations(std::shared_ptr<ApiCore> core,
                                                       std::vector<std::string> thread_ids,
                                                       std::optional<runtime::Duration> download_limit);

// Fetches the bodies of `message_ids` through their accounts' running workers (accounts
// without one are skipped), as a task of its own. Waits at most `limit` on `clock`; then the
// task is told to start no further message (the one in flight is read to its end, never left
// half-read on the worker's connection) and the wait ends. Answers whether the download
// finished within the limit. A limit too large to add to the clock's time means no limit.
asio::awaitable<bool> download_missing_bodies(std::shared_ptr<sync::SyncEngine> engine, runtime::Clock& clock,
                                              std::vector<std::string> message_ids, runtime::Duration limit);

}  // namespace qm::api::assistants
