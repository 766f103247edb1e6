#include "api/assistants/visibility.hpp"

#include <atomic>

#include "api/assistants/access.hpp"
#include "api/command_helpers.hpp"
#include "api/intel_helpers.hpp"
#include "runtime/notify.hpp"
#include "runtime/task.hpp"
#include "store/accounts/contacts.hpp"
#include "store/mail/thread_guard.hpp"
#include "store/mail/thread_lookups.hpp"
#include "store/records/message_queries.hpp"
#include "sync/jobs.hpp"

namespace qm::api::assistants {

namespace {

VisibilityMap guard_verdicts(store::Store& store, std::span<const std::string> thread_ids,
                             const std::set<std::string>& visible_accounts) {
  auto flags = store::thread_guard_flags(store, thread_ids, visible_accounts,
                                         store::GuardCondition::undecided_in_ordinary_folder);
  VisibilityMap out;
  if (!flags) return out;
  for (const auto& [id, guard] : *flags) {
    out.emplace(id, guard == store::ThreadGuard::cleared   ? AssistantVisibility::visible
                    : guard == store::ThreadGuard::blocked ? AssistantVisibility::hidden
                                                           : AssistantVisibility::checking);
  }
  return out;
}

// The screening of the conversations still checking. The written-to domains (a read of the
// newest sent mail) are read only when some message is judged afresh: with every message of
// the request already in the memo they are never looked at.
void screen_checking(ApiCore& core, VisibilityMap& verdicts) {
  store::Store& db = *core.opened->store;
  std::vector<std::pair<AssistantVisibility*, std::vector<store::Message>>> pending;
  bool judges = false;
  for (auto& [id, v] : verdicts) {
    if (v != AssistantVisibility::checking) continue;
    const std::string& thread = id;
    auto messages = db.read([&](store::Connection& c) { return store::undecided_thread_messages(c, thread); });
    if (!messages) continue;  // unreadable: stays checking
    judges = judges || mcp::screening_would_judge(*messages, core.assistant_screening);
    pending.emplace_back(&v, std::move(*messages));
  }
  if (pending.empty()) return;
  const mcp::WrittenToDomains written_to = judges ? written_to_domains(db) : mcp::WrittenToDomains();
  for (auto& [verdict, messages] : pending) {
    switch (mcp::screen_messages(messages, core.assistant_screening, written_to)) {
      case mcp::ScreenVerdict::show: *verdict = AssistantVisibility::visible; break;
      case mcp::ScreenVerdict::hide: *verdict = AssistantVisibility::hidden; break;
      case mcp::ScreenVerdict::undecided: break;
    }
  }
}

// Between the download task and the caller that waits for it at most its limit.
struct DownloadState {
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  runtime::Notify done;
};

asio::awaitable<void> fetch_then_tell(std::shared_ptr<sync::SyncEngine> engine, std::vector<std::string> ids,
                                      std::shared_ptr<DownloadState> state) {
  co_await sync::fetch_body(*engine, std::move(ids), state->stop);
  state->done.notify_one();
}

std::vector<std::string> checking_ids(const VisibilityMap& verdicts) {
  std::vector<std::string> ids;
  for (const auto& [id, v] : verdicts)
    if (v == AssistantVisibility::checking) ids.push_back(id);
  return ids;
}

}  // namespace

mcp::WrittenToDomains written_to_domains(store::Store& store) {
  std::set<std::string> domains;
  if (auto counts = store::written_to_counts(store)) {
    for (const auto& [address, count] : *counts)
      if (auto domain = address_domain(address)) domains.insert(std::move(*domain));
  }
  return mcp::WrittenToDomains(domains);
}

VisibilityMap conversation_verdicts(ApiCore& core, std::span<const std::string> thread_ids) {
  if (!core.opened || !core.opened->store) return {};
  const auto visible = assistant_accounts(core);
  VisibilityMap verdicts = guard_verdicts(*core.opened->store, thread_ids, visible);
  screen_checking(core, verdicts);
  return verdicts;
}

asio::awaitable<VisibilityMap> assistant_conversations(std::shared_ptr<ApiCore> core,
                                                       std::vector<std::string> thread_ids,
                                                       std::optional<runtime::Duration> download_limit) {
  if (!core->opened || !core->opened->store) co_return VisibilityMap{};
  ApiCore& c = *core;
  if (!download_limit) co_return co_await in_store([&] { return conversation_verdicts(c, thread_ids); });

  auto first = co_await in_store([&] {
    const auto visible = assistant_accounts(c);
    auto verdicts = guard_verdicts(*c.opened->store, thread_ids, visible);
    std::vector<std::string> missing;
    if (const auto checking = checking_ids(verdicts); !checking.empty()) {
      if (auto ids = store::unloaded_message_ids(*c.opened->store, checking)) missing = std::move(*ids);
    }
    return std::pair{visible, std::move(missing)};
  });
  if (!first.second.empty() && c.opened->engine) {
    runtime::Clock& clock = c.clock ? *c.clock : runtime::system_clock();
    (void)co_await download_missing_bodies(c.opened->engine, clock, std::move(first.second), *download_limit);
  }
  co_return co_await in_store([&] {
    VisibilityMap verdicts = guard_verdicts(*c.opened->store, thread_ids, first.first);
    screen_checking(c, verdicts);
    return verdicts;
  });
}

asio::awaitable<bool> download_missing_bodies(std::shared_ptr<sync::SyncEngine> engine, runtime::Clock& clock,
                                              std::vector<std::string> message_ids, runtime::Duration limit) {
  auto shared = std::make_shared<DownloadState>();
  auto executor = engine->core()->executor();
  (void)runtime::spawn(executor, [engine, shared, ids = std::move(message_ids)]() {
    return fetch_then_tell(engine, ids, shared);
  });

  const runtime::Instant now = clock.now();
  if (limit > runtime::Instant::max() - now) {
    co_await shared->done.notified();
    co_return true;
  }
  const bool finished = co_await shared->done.wait_until(clock, now + limit);
  if (!finished) shared->stop->store(true);
  co_return finished;
}

}  // namespace qm::api::assistants
