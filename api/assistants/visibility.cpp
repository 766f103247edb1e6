#include "api/assistants/visibility.hpp"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <unordered_map>

#include "api/assistants/access.hpp"
#include "api/command_helpers.hpp"
#include "api/intel_helpers.hpp"
#include "runtime/notify.hpp"
#include "runtime/task.hpp"
#include "store/accounts/contacts.hpp"
#include "store/mail/thread_guard.hpp"
#include "store/mail/thread_lookups.hpp"
#include "store/records/message_queries.hpp"
#include "store/records/sent_mail_memo.hpp"
#include "sync/jobs.hpp"

namespace qm::api::assistants {

namespace {

VisibilityMap guard_verdicts(ApiCore& core, std::span<const std::string> thread_ids,
                             const std::set<std::string>& visible_accounts) {
  auto flags = store::thread_guard_flags(*core.opened->store, thread_ids, visible_accounts,
                                         store::GuardCondition::undecided_in_ordinary_folder,
                                         &core.assistant_sign_in_memo);
  VisibilityMap out;
  if (!flags) return out;
  for (const auto& [id, guard] : *flags) {
    out.emplace(id, guard == store::ThreadGuard::cleared   ? AssistantVisibility::visible
                    : guard == store::ThreadGuard::blocked ? AssistantVisibility::hidden
                                                           : AssistantVisibility::checking);
  }
  return out;
}

std::vector<std::string> checking_ids(const VisibilityMap& verdicts) {
  std::vector<std::string> ids;
  for (const auto& [id, v] : verdicts)
    if (v == AssistantVisibility::checking) ids.push_back(id);
  return ids;
}

// The undecided messages of the checking conversations, by conversation then date, the
// verdicts the store kept for them, and whether the written-to domains are needed (a message
// judged afresh, or a kept verdict to complete). One read: their ids and kept verdicts first,
// then whole only the messages the screening will judge (the others, remembered, kept or
// without a body, carry only their id, conversation, sender address and whether their body is
// loaded, which is all the screening looks at).
// The request screens with what the memo held of its messages when they were read (the
// memo may be emptied meanwhile by another request that finds the database changed), and what
// it judges goes back to the memo only while that is still of the same generation.
struct Undecided {
  std::vector<store::Message> messages;
  mcp::KeptVerdicts kept;
  bool needs_written_to = false;
  std::uint64_t generation = 0;
  std::unordered_map<std::string, bool> remembered;
};

store::StoreResult<Undecided> undecided_messages(store::Store& db, mcp::ScreeningMemo& shared,
                                                 std::span<const std::string> threads) {
  return db.read([&](store::Connection& c) -> store::StoreResult<Undecided> {
    auto generation = mcp::begin_screening_read(shared, c);
    if (!generation) return std::unexpected(std::move(generation.error()));
    auto keys = store::undecided_message_keys(c, threads);
    if (!keys) return std::unexpected(std::move(keys.error()));
    Undecided out;
    out.generation = *generation;
    out.messages.reserve(keys->size());
    for (auto& key : *keys) {
      if (key.screenedVersion == mcp::screening_rules_version) out.kept.emplace(key.id, key.screenedHides);
      store::Message m;
      m.id = std::move(key.id);
      m.threadID = std::move(key.threadID);
      m.fromAddress = std::move(key.fromAddress);
      m.isBodyLoaded = key.isBodyLoaded;
      out.messages.push_back(std::move(m));
    }
    mcp::ScreeningMemo memo;
    memo.hidden = mcp::remembered_verdicts(shared, out.generation, out.messages);
    std::vector<std::string> wanted;
    for (auto run = out.messages.begin(); run != out.messages.end();) {
      const auto end = std::find_if(run, out.messages.end(), [&](const store::Message& m) { return m.threadID != run->threadID; });
      auto needs = mcp::messages_to_judge(std::span(run, end), memo, &out.kept);
      out.needs_written_to = out.needs_written_to || needs.written_to;
      std::move(needs.ids.begin(), needs.ids.end(), std::back_inserter(wanted));
      run = end;
    }
    out.remembered = std::move(memo.hidden);
    if (wanted.empty()) return out;
    out.needs_written_to = true;
    auto whole = store::messages_with_ids(c, wanted);
    if (!whole) return std::unexpected(std::move(whole.error()));
    std::unordered_map<std::string, store::Message*> by_id;
    for (const std::string& id : wanted) by_id.emplace(id, nullptr);
    for (store::Message& m : out.messages)
      if (const auto it = by_id.find(m.id); it != by_id.end()) {
        it->second = &m;
        m.isBodyLoaded = false;  // until its whole row is here: never judged from the key alone
      }
    for (store::Message& m : *whole)
      if (const auto it = by_id.find(m.id); it != by_id.end() && it->second) *it->second = std::move(m);
    return out;
  });
}

store::StoreResult<mcp::WrittenToDomains> domains_written_to(store::Connection& c) {
  auto counts = store::written_to_counts(c);
  if (!counts) return std::unexpected(std::move(counts.error()));
  std::set<std::string> domains;
  for (const auto& [address, count] : *counts)
    if (auto domain = address_domain(address)) domains.insert(std::move(*domain));
  return mcp::WrittenToDomains(domains);
}

// The written-to domains last prepared: a request with a message to judge afresh reads only
// the sent-mail change count unless the sent mail or the own addresses changed since.
store::SentMailMemo<mcp::WrittenToDomains> written_to_memo;

// The screening of the conversations still checking. The written-to domains are asked for
// only when some message is judged afresh or a kept verdict is completed with them: with every
// message of the request already in the memo they are never looked at. The verdicts reached
// afresh are kept in the store afterwards (a failing write only loses the shortcut). A failing
// read leaves them all checking.
void screen_checking(ApiCore& core, VisibilityMap& verdicts) {
  const std::vector<std::string> checking = checking_ids(verdicts);
  if (checking.empty()) return;
  store::Store& db = *core.opened->store;
  auto undecided = undecided_messages(db, core.assistant_screening, checking);
  if (!undecided) return;
  static const mcp::WrittenToDomains none;
  std::shared_ptr<const mcp::WrittenToDomains> domains;
  if (undecided->needs_written_to) {
    auto got = written_to_memo.get(db, [](store::Connection& c) { return domains_written_to(c); });
    if (got) domains = std::move(*got);
  }
  const mcp::WrittenToDomains& written_to = domains ? *domains : none;
  const std::vector<store::Message>& messages = undecided->messages;
  mcp::ScreeningMemo memo;
  memo.hidden = std::move(undecided->remembered);
  std::vector<store::ScreeningVerdict> judged;
  auto run = messages.begin();
  // Both lists are in thread id order; a checking conversation without undecided messages
  // has an empty run.
  for (const std::string& thread : checking) {
    while (run != messages.end() && run->threadID < thread) ++run;
    const auto end = std::find_if(run, messages.end(), [&](const store::Message& m) { return m.threadID != thread; });
    switch (mcp::screen_messages(std::span(run, end), memo, written_to, &undecided->kept, &judged)) {
      case mcp::ScreenVerdict::show: verdicts[thread] = AssistantVisibility::visible; break;
      case mcp::ScreenVerdict::hide: verdicts[thread] = AssistantVisibility::hidden; break;
      case mcp::ScreenVerdict::undecided: break;
    }
    run = end;
  }
  mcp::remember_verdicts(core.assistant_screening, undecided->generation, memo.hidden);
  if (!judged.empty())
    (void)db.write([&](store::Connection& c) {
      return store::keep_screening_verdicts(c, judged, mcp::screening_rules_version);
    });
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

}  // namespace

mcp::WrittenToDomains written_to_domains(store::Store& store) {
  auto domains = store.read([](store::Connection& c) { return domains_written_to(c); });
  return domains ? std::move(*domains) : mcp::WrittenToDomains();
}

VisibilityMap conversation_verdicts(ApiCore& core, std::span<const std::string> thread_ids) {
  if (!core.opened || !core.opened->store) return {};
  const auto visible = assistant_accounts(core);
  VisibilityMap verdicts = guard_verdicts(core, thread_ids, visible);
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
    auto verdicts = guard_verdicts(c, thread_ids, visible);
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
    VisibilityMap verdicts = guard_verdicts(c, thread_ids, first.first);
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
