/*
 * Deletes outdated detection results, examines waiting mail in batches and keeps the status of
 * invitation replies in line with their drafts. The job deletes once, then loops: scan, wake the
 * runner and report changed accounts, then take one event or let the idle wait pass, and scan
 * again. Store work goes through in_store and is awaited before the loop goes on, so its steps
 * never overlap. The starter subscribes to events before it spawns the job and lets only one start
 * per ApiCore.
 */
#include "api/detection/detection_jobs.hpp"

#include <limits>
#include <map>
#include <mutex>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "api/command_helpers.hpp"
#include "api/detection/invite_replies.hpp"
#include "core/time.hpp"
#include "store/db/statement_steps.hpp"
#include "store/insights/detections.hpp"

namespace qm::api {

namespace {

namespace steps = store::steps;

// When the subtraction has no result, the time comes back unchanged.
core::Instant minus_seconds(core::Instant at, std::int64_t seconds) {
  auto earlier = core::add_seconds(at, -seconds);
  return earlier ? *earlier : at;
}

// Account ids read by a one-column query.
store::StoreResult<std::vector<std::string>> read_ids(store::Connection& c, std::string_view sql) {
  // Reads until step reports no further row. An error on the way discards the ids read so far;
  // duplicates are left for the query's DISTINCT to remove.
  auto st = steps::cached(c, sql);
  if (!st) return std::unexpected(std::move(st.error()));
  std::vector<std::string> ids;
  for (;;) {
    auto more = steps::step(*st);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto id = st->column_text(0);
    if (!id) return steps::fail(std::move(id.error()));
    ids.push_back(std::move(*id));
  }
  return ids;
}

// The flag is never set back, so a job that has ended or was cancelled isn't started again for the
// same ApiCore.
struct JobsState {
  std::atomic<bool> housekeeping_started{false};
};

std::shared_ptr<JobsState> jobs_state(const std::shared_ptr<ApiCore>& core) {
  // Keyed by the ApiCore's control block: a new ApiCore made where an old one was starts anew.
  static std::mutex mu;
  // Weak keys keep the map from holding an ApiCore alive. owner_less orders them by control block,
  // which still works after the object has gone.
  static std::map<std::weak_ptr<ApiCore>, std::shared_ptr<JobsState>, std::owner_less<>> states;
  std::lock_guard lock(mu);
  // Entries of destroyed ApiCores are dropped on each call, so the map doesn't grow with every one
  // ever made.
  std::erase_if(states, [](const auto& entry) { return entry.first.expired(); });
  auto& slot = states[std::weak_ptr<ApiCore>(core)];
  if (!slot) slot = std::make_shared<JobsState>();
  return slot;
}

}  // namespace

store::StoreResult<void> delete_old_detections(store::Store& st, core::Instant now) {
  const std::int64_t item_cutoff = minus_seconds(now, detected_item_retention_seconds).to_ms();
  const std::int64_t detection_cutoff = minus_seconds(now, detection_retention_seconds).to_ms();
  return st.write([&](store::Connection& c) -> store::StoreResult<void> {
    // An item's time is its end, else its start, else the date of its source. With 90 days kept,
    // an item that began 92 days ago and ended 89 days ago stays, while one with only a start 91
    // days ago goes. An item exactly at the cutoff stays.
    if (auto r = steps::run_cached(c,
                                   "DELETE FROM detectedItem WHERE coalesce(endsAt, startsAt, sourceDate) < ? "
                                   "OR accountID NOT IN (SELECT id FROM account)",
                                   item_cutoff);
        !r)
      return r;
    return steps::run_cached(c, "DELETE FROM detection WHERE detectedAt < ? OR accountID NOT IN (SELECT id FROM account)",
                             detection_cutoff);
  });
}

store::StoreResult<DetectionScanOutcome> detection_scan(store::Store& st, DetectionPassStore& port,
                                                        std::set<std::string>& skip, core::Instant now,
                                                        const date::time_zone* zone) {
  // The same 400 days as for deleting detection rows. A message is examined after its date, so by
  // the time its row is deleted it is too old to be scanned again.
  const core::Instant since = minus_seconds(now, detection_retention_seconds);
  // Skipped messages may take up places among the rows read, so the limit grows with them: with 50
  // ids skipped, 100 rows are read and at least 50 others can still fill the batch.
  const std::uint64_t wanted = static_cast<std::uint64_t>(skip.size()) + detection_scan_batch;
  // The limit is signed, so a larger count is held at the greatest signed value instead of turning
  // negative.
  const std::int64_t limit = wanted > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                                 ? std::numeric_limits<std::int64_t>::max()
                                 : static_cast<std::int64_t>(wanted);
  auto batch = store::messages_needing_detection(st, since, store::current_detection_version, limit, skip,
                                                 detection_scan_batch);
  if (!batch) return std::unexpected(std::move(batch.error()));
  if (batch->empty()) return DetectionScanOutcome{};
  auto changed = run_detection_pass(port, *batch, now, zone);
  if (!changed) {
    // The whole batch is skipped, whichever message made the pass fail. Otherwise the same newest
    // messages would come up in every scan and the mail behind them would never be reached.
    for (const auto& [message, role] : *batch) skip.insert(message.id);
    return std::unexpected(std::move(changed.error()));
  }
  // The count covers the whole batch, also when no account's results changed.
  return DetectionScanOutcome{batch->size(), std::move(*changed)};
}

store::StoreResult<DetectionScanOutcome> detection_scan(store::Store& st, std::set<std::string>& skip,
                                                        core::Instant now, const date::time_zone* zone) {
  StoreDetectionPort port(st);
  return detection_scan(st, port, skip, now, zone);
}

void requeue_failed_invite_replies(store::Store& st, const EventSink& send) {
  auto accounts = st.write([&](store::Connection& c) -> store::StoreResult<std::vector<std::string>> {
    // The accounts are read before the update, because afterwards the rows no longer match
    // "failed". Both statements need the same condition, or the events would name other accounts
    // than those updated.
    auto ids = read_ids(c,
                        "SELECT DISTINCT accountID FROM message WHERE inviteReplyStatus = 'failed'\n"
                        "                       AND inviteReplyDraftID IN (SELECT id FROM draft WHERE state IN "
                        "('queued', 'sending'))");
    if (!ids || ids->empty()) return ids;
    if (auto r = steps::run_cached(c,
                                   "UPDATE message SET inviteReplyStatus = 'sending' WHERE inviteReplyStatus = "
                                   "'failed'\n"
                                   "                       AND inviteReplyDraftID IN (SELECT id FROM draft WHERE "
                                   "state IN ('queued', 'sending'))");
        !r)
      return std::unexpected(std::move(r.error()));
    return ids;
  });
  // A failed write sends no events and isn't reported; the replies keep their status until another
  // event brings the job back here.
  if (!accounts) return;
  for (const auto& account : *accounts) send(AppEvent{event::MailboxChanged{account}});
}

// Sorts the replies still "sending" by the state of their drafts. The two conditions can't both
// hold for one reply: a failed draft is a row whose state isn't 'sent', which rules out the first.
// A draft still queued or sending matches neither, so its reply stays as it is. The check for NULL
// matters because a reply without a draft id would find no draft and pass for sent.
void reconcile_invite_replies(store::Store& st, const EventSink& send) {
  // A draft the outbox sent is deleted once it is filed; "sent" rows are those on the way.
  static constexpr std::string_view sent_where =
      "inviteReplyStatus = 'sending' AND inviteReplyDraftID IS NOT NULL\n"
      "AND NOT EXISTS (SELECT 1 FROM draft WHERE draft.id = message.inviteReplyDraftID AND draft.state <> 'sent')";
  static constexpr std::string_view failed_where =
      "inviteReplyStatus = 'sending'\n"
      "AND inviteReplyDraftID IN (SELECT id FROM draft WHERE state = 'failed')";
  auto accounts = st.write([&](store::Connection& c) -> store::StoreResult<std::set<std::string>> {
    std::set<std::string> out;
    for (const auto& [where, status] : {std::pair{sent_where, "sent"}, std::pair{failed_where, "failed"}}) {
      // Read before the update, which takes the rows out of the condition.
      auto ids = read_ids(c, "SELECT DISTINCT accountID FROM message WHERE " + std::string(where));
      if (!ids) return std::unexpected(std::move(ids.error()));
      if (ids->empty()) continue;
      if (auto r = steps::run_cached(c, "UPDATE message SET inviteReplyStatus = '" + std::string(status) + "' WHERE " +
                                            std::string(where));
          !r)
        return std::unexpected(std::move(r.error()));
      // The set merges both rounds, so an account with a sent and a failed reply gets one event.
      out.insert(ids->begin(), ids->end());
    }
    return out;
  });
  if (!accounts) return;
  for (const auto& account : *accounts) send(AppEvent{event::MailboxChanged{account}});
}

asio::awaitable<void> detection_housekeeping_job(DetectionJobParts parts,
                                                 std::shared_ptr<runtime::BroadcastReceiver<AppEvent>> receiver) {
  using namespace asio::experimental::awaitable_operators;
  auto st = parts.store;
  auto start = [&] {
    (void)delete_old_detections(*st, st->wall_now());
    return 0;
  };
  co_await in_store(start);

  // Kept in memory only, so messages of a failed batch get another try when a new job starts.
  std::set<std::string> skip;
  for (;;) {
    auto scan = [&] {
      // The scan fills a copy that comes back with the outcome, so the job's own set is changed
      // only here in the coroutine.
      std::set<std::string> kept = skip;
      const core::Instant now = st->wall_now();
      auto outcome = parts.port ? detection_scan(*st, *parts.port, kept, now, core::local_zone())
                                : detection_scan(*st, kept, now, core::local_zone());
      return std::pair{std::move(outcome), std::move(kept)};
    };
    auto [outcome, kept] = co_await in_store(scan);
    // Taken over after a failure too, since that is when the set has grown.
    skip = std::move(kept);
    // A failed scan passes quietly; the next one goes on with the messages behind the skipped
    // batch.
    if (outcome && outcome->examined > 0) {
      if (parts.wake_runner) parts.wake_runner();
      for (const auto& account : outcome->changed) parts.send(AppEvent{event::MailboxChanged{account}});
    }

    // The next event, or the idle wait; an event already queued is taken without waiting.
    auto ready = receiver->try_receive();
    // Stays empty when the idle wait ends first, which tells the two outcomes apart below.
    std::optional<runtime::BroadcastReceiver<AppEvent>::Result> got;
    if (ready) {
      got = std::move(*ready);
    } else {
      // Whichever finishes first ends the wait and cancels the other; index 0 is the receiver.
      auto waited = co_await (receiver->receive() || runtime::sleep_for(*parts.clock, detection_idle_wait));
      if (waited.index() == 0) got = std::move(std::get<0>(waited));
    }
    if (!got) continue;  // the minute passed
    // The closed channel is the loop's only way out.
    if (std::holds_alternative<runtime::Closed>(*got)) co_return;
    // The missed events can't be recovered, so the outcome is read from the drafts instead.
    if (std::holds_alternative<runtime::Lagged>(*got)) {
      auto reconcile = [&] {
        reconcile_invite_replies(*st, parts.send);
        return 0;
      };
      co_await in_store(reconcile);
      continue;
    }
    const AppEvent& e = std::get<AppEvent>(*got);
    // This event is handled without a draft id, so all failed replies are checked. Events not
    // named here need no step of their own: their effect is the scan at the top of the loop.
    if (std::holds_alternative<event::OutboxChanged>(e.value)) {
      auto requeue = [&] {
        requeue_failed_invite_replies(*st, parts.send);
        return 0;
      };
      co_await in_store(requeue);
    } else if (const auto* sent = std::get_if<event::Sent>(&e.value)) {
      // Copied, so the store work doesn't refer into the event.
      const std::string draft_id = sent->draftId;
      auto mark = [&] {
        set_invite_reply_status(*st, parts.send, InviteReplyOutcome::sent, draft_id);
        return 0;
      };
      co_await in_store(mark);
    } else if (const auto* failed = std::get_if<event::SendFailed>(&e.value)) {
      const std::string draft_id = failed->draftId;
      auto mark = [&] {
        set_invite_reply_status(*st, parts.send, InviteReplyOutcome::failed, draft_id);
        return 0;
      };
      co_await in_store(mark);
    }
  }
}

runtime::TaskHandle start_detection_housekeeping(const std::shared_ptr<ApiCore>& core, std::function<void()> wake_runner) {
  // Checked before the flag is set, so a call made too early doesn't use up the one start.
  if (!core->opened || !core->opened->store || !core->clock) return {};
  // exchange sets the flag and returns its old value in one step, so of two calls at once only one
  // goes on.
  if (jobs_state(core)->housekeeping_started.exchange(true)) return {};
  // Subscribed here, before the task's first scan, so no event sent from now on is missed.
  auto receiver = std::make_shared<runtime::BroadcastReceiver<AppEvent>>(core->subscribe_events());
  // The job holds the store and the clock but not the ApiCore; once that is gone, its events are
  // dropped.
  std::weak_ptr<ApiCore> weak = core;
  DetectionJobParts parts{core->opened->store,
                          [weak](AppEvent e) {
                            if (auto c = weak.lock()) c->send_event(std::move(e));
                          },
                          core->clock, std::move(wake_runner), nullptr};
  auto executor = core->opened->engine->core()->executor();
  return runtime::spawn(executor, [parts = std::move(parts), receiver]() {
    return detection_housekeeping_job(parts, receiver);
  });
}

}  // namespace qm::api
