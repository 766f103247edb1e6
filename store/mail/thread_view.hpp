#pragma once
// Assembling conversations: the summary and messages of each asked-for thread, the
// waiting-on rule, and the time arithmetic it uses.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/time.hpp"
#include "store/mail/thread_loader.hpp"

namespace qm::store {

// `at` minus `days` times 24 hours; the earliest Instant when that lies before it.
core::Instant days_before(core::Instant at, std::uint64_t days);

// One record per given id that still has a shown message, in the order of the ids (see
// ThreadMessages for each field). Runs inside the caller's transaction; an empty list runs
// no statement. Messages with a pending action other than "restore" are not shown. With
// `with_messages` the full rows are read and each record gets its ThreadMessage list with
// attachments; without, only the columns the summary uses are read (no body, no attachment).
// `waiting_on_days` and `now` decide waitingSince. A row whose read columns don't read, an
// unknown folder role or a stored thread-state time outside the Instant's range fails the
// whole call.
StoreResult<std::vector<ThreadMessages>> build_thread_messages(Connection& c, std::span<const std::string> thread_ids,
                                                               bool with_messages, std::uint64_t waiting_on_days,
                                                               core::Instant now);

// Since when the conversation waits for an answer to the user's own sent mail, over all of
// its messages in (date, seq) order. Automatic replies and drafts don't count. The newest
// message must be sent mail (the first sent one among those of the newest date) that expects
// a reply and has none, sent at least `waiting_on_days` and at most 30 days before `now`;
// the answer is the date of the first of the unanswered sent messages in a row before it (a
// received copy of the user's own sent message doesn't break the row). Absent otherwise.
std::optional<core::Instant> waiting_since(std::span<const LoadedMessage* const> messages,
                                           std::uint64_t waiting_on_days, core::Instant now);

// The message that speaks for the other side: the newest of `kept` whose sender is not one
// of `own`, else the newest. `kept` must not be empty.
const LoadedMessage& counterpart_message(std::span<const LoadedMessage* const> kept, const OwnAddresses& own);


// One conversation with its messages, opened by its id or by an id merged into it (the
// record carries the surviving id); nothing when no message of it is shown.
StoreResult<std::optional<ThreadMessages>> thread_messages(Store& store, std::string_view thread_id);

// The newest server copy (UID and account) of a draft with this Message-ID in the account.
StoreResult<std::optional<std::pair<std::int64_t, std::string>>> find_draft_copy(Store& store,
                                                                                 std::string_view message_id,
                                                                                 std::string_view account_id);

}  // namespace qm::store
