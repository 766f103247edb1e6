#pragma once
// The background intelligence runner: one long-lived task that keeps the model-server probe
// fresh, writes insights for new unread conversations (and drops those written in another
// language), lets a model look again at recent messages whose detection asked for one, and
// posts the morning brief at the user's time. Between passes it waits up to 60 s, ending early
// on new mail, a changed mailbox or Intel's wake-up signal. It never starts model work while a
// user job runs; its model tasks are registered with Intel so a user job aborts them.
//
// Every wait and pause runs on Intel's clock (a ManualClock in tests); the wall time is Intel's
// (the store's). The runner ends when the event channel closes, when its stop signal is set
// (tests, shutdown) or after a given number of passes (the developer tool).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "api/app_event.hpp"
#include "api/intel/intel.hpp"
#include "api/intelligence/insights.hpp"
#include "records/app_views.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/notify.hpp"
#include "runtime/task.hpp"

namespace qm::api {

class ApiCore;

// Look-backs, row counts and pauses of a pass.
inline constexpr std::int64_t runner_insights_lookback_seconds = 172'800;    // 48 hours
inline constexpr std::int64_t runner_detection_lookback_seconds = 2'592'000;  // 30 days
inline constexpr std::size_t runner_conversations_per_pass = 3;
inline constexpr std::size_t runner_messages_per_pass = 4;
inline constexpr std::chrono::seconds runner_model_pause{2};
inline constexpr std::int64_t brief_window_seconds = 10'800;  // a brief missed by more is not posted
inline constexpr std::chrono::milliseconds runner_wrote_wait{500};
inline constexpr std::chrono::seconds runner_idle_wait{60};
inline constexpr std::chrono::seconds runner_after_wait{2};

// Writes one conversation's insights for the runner (force false, background true).
using RefreshInsights = std::function<asio::awaitable<InsightsOutcome>(std::shared_ptr<Intel>, std::string)>;

struct RunnerParts {
  // Subscribed before the runner starts, so nothing sent from then on is missed.
  std::shared_ptr<runtime::BroadcastReceiver<AppEvent>> events;
  // Set to end the runner at its next step or wait; never set in the program's own run.
  std::shared_ptr<runtime::Event> stop;
  // Ends the runner after this many passes, without the last wait (the developer tool).
  std::optional<std::uint64_t> passes;
  // refresh_thread_insights when empty.
  RefreshInsights refresh;
};

// The state a pass carries into the next: the ids not to look at again while the runner runs.
struct RunnerState {
  std::set<std::string> passed_over;
  bool wrote = false;
};

// One pass's steps, in order, without the wait that follows it.
asio::awaitable<void> runner_insights_step(std::shared_ptr<Intel> intel, RunnerState& state,
                                           const RunnerParts& parts);
asio::awaitable<void> runner_detection_step(std::shared_ptr<Intel> intel, RunnerState& state);
asio::awaitable<void> runner_brief_step(std::shared_ptr<Intel> intel);

// When today's brief is due at `now` in `zone` for `minute` past local midnight: today's local
// minute/60:minute%60 (resolved by the zone's rules, so a daylight-saving day keeps the
// wall-clock time). Nothing when the time can't be resolved.
std::optional<core::Instant> brief_due_time(core::Instant now, const date::time_zone* zone, std::uint32_t minute);

// The brief's counts of the Today sections and trips; all 0 when they can't be read. Blocking.
MorningBriefCounts today_counts(store::Store& store, core::Instant now, const date::time_zone* zone);

asio::awaitable<void> run_intelligence_runner(std::shared_ptr<Intel> intel, RunnerParts parts);

// Spawns the runner once per ApiCore (its started flag) with the shared Intel, on the
// ApiCore's executor; later calls answer an empty handle. Cancelling the handle stops it.
runtime::TaskHandle start_intelligence_runner(const std::shared_ptr<ApiCore>& core, std::shared_ptr<Intel> intel);

}  // namespace qm::api
