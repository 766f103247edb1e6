#pragma once
// Detection housekeeping: one background job that, when it starts, deletes detected items
// whose time is long past and old detection rows (and those of removed accounts), then scans
// the backlog of received mail that detection hasn't examined yet, 50 messages at a time,
// after every back-end event and at the latest a minute after the previous scan. It also
// keeps the reply status of invitation answers in step with what the outbox reports.

#include <cstddef>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "api/api_core.hpp"
#include "api/app_event.hpp"
#include "api/detection/detection_pass.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "store/db/store.hpp"

namespace date {
class time_zone;
}

namespace qm::api {

using EventSink = std::function<void(AppEvent)>;

inline constexpr std::int64_t detected_item_retention_seconds = 7'776'000;  // 90 days
inline constexpr std::int64_t detection_retention_seconds = 34'560'000;     // 400 days
inline constexpr std::size_t detection_scan_batch = 50;
inline constexpr std::chrono::seconds detection_idle_wait{60};

// The deletes the job runs once at its start, in one write transaction.
store::StoreResult<void> delete_old_detections(store::Store& store, core::Instant now);

struct DetectionScanOutcome {
  std::size_t examined = 0;
  std::set<std::string> changed;  // accounts whose stored results changed
};

// One scan: up to 50 unexamined messages of the last 400 days, newest first, leaving out the
// ids in `skip`, through the detection pass. When the pass fails, the ids of the batch join
// `skip` and the failure is the result.
store::StoreResult<DetectionScanOutcome> detection_scan(store::Store& store, DetectionPassStore& port,
                                                        std::set<std::string>& skip, core::Instant now,
                                                        const date::time_zone* zone);
store::StoreResult<DetectionScanOutcome> detection_scan(store::Store& store, std::set<std::string>& skip,
                                                        core::Instant now, const date::time_zone* zone);

// On outboxChanged: invitation replies that failed and whose draft is queued or sending again
// show "sending" once more; mailboxChanged for their accounts after the commit.
void requeue_failed_invite_replies(store::Store& store, const EventSink& send);

// After the job's receiver missed events: replies still "sending" whose draft failed become
// "failed", those whose draft was sent (or is gone from the outbox) "sent", so a lost
// sent or sendFailed event doesn't leave a reply "sending" for ever.
void reconcile_invite_replies(store::Store& store, const EventSink& send);

// Everything the job works with. `wake_runner` wakes the intelligence runner after a scan that
// examined messages (empty while the back end has no intelligence state).
struct DetectionJobParts {
  std::shared_ptr<store::Store> store;
  EventSink send;
  std::shared_ptr<runtime::Clock> clock;
  std::function<void()> wake_runner;
  // The pass's store operations; the store's own when null (tests make one fail).
  std::shared_ptr<DetectionPassStore> port;
};

// The job: the start deletes, then scans until the event channel closes.
asio::awaitable<void> detection_housekeeping_job(DetectionJobParts parts,
                                                 std::shared_ptr<runtime::BroadcastReceiver<AppEvent>> receiver);

// Starts the job once per ApiCore (later calls answer an empty handle), on the ApiCore's clock,
// with its receiver subscribed before the first scan.
runtime::TaskHandle start_detection_housekeeping(const std::shared_ptr<ApiCore>& core,
                                                 std::function<void()> wake_runner = {});

}  // namespace qm::api
