/*
 * Runs queued mail actions in the background: an optional wait, then one replay per account
 * through the sync engine. The starter copies what the job needs out of the core, holding the
 * engine by a share but the clock only weakly.
 */
#include "api/queued_job.hpp"

#include "runtime/clock.hpp"
#include "sync/jobs.hpp"

namespace qm::api {

// With a grace of 5 s the job waits 5.5 s.
runtime::Duration move_job_delay(const SyncSettings& settings) {
  return std::chrono::duration_cast<runtime::Duration>(settings.action_grace) +
         std::chrono::duration_cast<runtime::Duration>(std::chrono::milliseconds(500));
}

asio::awaitable<void> queued_worker_job(std::optional<runtime::Duration> delay, std::weak_ptr<runtime::Clock> clock,
                                        std::shared_ptr<sync::SyncEngine> engine, std::set<std::string> accounts) {
  if (delay) {
    runtime::Clock* waits_on = nullptr;
    // The share is released at the end of this statement, so the wait below runs on a plain
    // pointer.
    if (auto held = clock.lock()) waits_on = held.get();
    if (!waits_on) co_return;
    // A cancelled wait (the runtime shutting down) ends the job without touching the server.
    if (co_await runtime::sleep_for(*waits_on, *delay)) co_return;
  }
  for (const auto& id : accounts) co_await sync::run_queued_job(*engine, id);
}

std::optional<runtime::TaskHandle> start_queued_worker_job(const ApiCore& core, std::optional<runtime::Duration> delay,
                                                           std::set<std::string> accounts) {
  if (!core.opened) return std::nullopt;
  auto engine = core.opened->engine;
  auto executor = engine->core()->executor();
  // The captures are moved into the coroutine's parameters, which live in its own frame and so
  // outlast this lambda. It can therefore be called only once.
  return runtime::spawn(executor, [delay, clock = std::weak_ptr<runtime::Clock>(core.clock), engine = std::move(engine),
                                   accounts = std::move(accounts)]() mutable {
    return queued_worker_job(delay, std::move(clock), std::move(engine), std::move(accounts));
  });
}

}  // namespace qm::api
