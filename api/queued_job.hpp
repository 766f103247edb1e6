#pragma once
// The queued worker job: the background task the triage commands start once they have recorded
// moves and deletions in the store. For each account it asks, the account's worker carries out
// the due pending actions on the server and re-syncs the folders they touched. Nobody awaits
// the job and it reports nothing; the worker's own mailbox-changed report tells the interface.

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "api/api_core.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "sync/engine.hpp"

namespace qm::api {

// The wait of a job started by a move: the action grace plus half a second, so that the moves
// are due when the worker looks (the worker counts the grace from the moment they were queued).
runtime::Duration move_job_delay(const SyncSettings& settings);

// Waits `delay` on `clock` when one is given (a relative wait that starts when the job first
// runs), then runs the engine's queued-job replay for each account in ascending order, each
// awaited before the next. An account without a running worker is passed over; a failure of
// one account is dropped and the next is handled.
// The job holds no share of the clock while it waits (a waiting timer holds the job): a clock
// gone before the job starts ends it, as the back end is gone then.
asio::awaitable<void> queued_worker_job(std::optional<runtime::Duration> delay, std::weak_ptr<runtime::Clock> clock,
                                        std::shared_ptr<sync::SyncEngine> engine, std::set<std::string> accounts);

// Starts queued_worker_job as a task of its own on the engine's executor, waiting on the
// ApiCore's clock; the command that starts it never waits for it. Nothing when the back end is
// not ready.
std::optional<runtime::TaskHandle> start_queued_worker_job(const ApiCore& core, std::optional<runtime::Duration> delay,
                                                           std::set<std::string> accounts);

}  // namespace qm::api
