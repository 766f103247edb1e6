// read_conversation and search_mail.
#include <algorithm>

#include "api/assistants/access.hpp"
#include "api/assistants/backend.hpp"
#include "api/assistants/conversions.hpp"
#include "api/command_helpers.hpp"
#include "store/mail/thread_guard.hpp"
#include "store/mail/thread_lookups.hpp"
#include "store/mail/thread_view.hpp"

namespace qm::api::assistants {

namespace {

// Gives the error a sentence to show the caller. Where these functions return a plain
// `std::unexpect` instead, the error is default-constructed.
mcp::BackendError with_text(std::string_view text) { return mcp::BackendError{std::string(text)}; }

bool ready(const ApiCore& core) { return core.opened && core.opened->store; }

// A verdict asked again, without a download, for one conversation just loaded.
StillVisible recheck_of(ApiCore& core) {
  // The returned function keeps a reference to the core, so it must not outlive it; search_mail
  // holds the shared pointer for as long as it uses the function. Each call reads the store
  // synchronously and so belongs on the blocking pool.
  return [&core](std::string_view thread_id) {
    const std::string id(thread_id);
    const auto verdicts = conversation_verdicts(core, std::span<const std::string>(&id, 1));
    const auto it = verdicts.find(id);
    // Hidden, still checking and no entry at all count alike as not visible, so a verdict that
    // can't be reached never shows a conversation.
    return it != verdicts.end() && it->second == AssistantVisibility::visible;
  };
}

}  // namespace

// Works in two passes over the store with a download between them. The first pass reads only the
// guard flags, to refuse a blocked conversation before anything is fetched for it; the second
// loads the messages anew and takes the full verdict, screening included. Nothing loaded in the
// first pass is returned.
asio::awaitable<mcp::BackendResult<mcp::AssistantConversation>> read_conversation(std::shared_ptr<ApiCore> core,
                                                                                   std::string thread_id) {
  using Result = mcp::BackendResult<mcp::AssistantConversation>;
  if (!ready(*core)) co_return Result(std::unexpect);
  ApiCore& c = *core;
  store::Store& db = *c.opened->store;

  // Load, then the first check; the current id of a merged conversation from here on.
  struct First {
    std::optional<std::string> id;
    bool shown = false;
    std::vector<std::string> missing;
  };
  const First first = co_await in_store([&] {
    First out;
    auto loaded = store::thread_messages(db, thread_id);
    if (!loaded || !*loaded) return out;
    out.id = (*loaded)->threadID;
    const std::string& id = *out.id;
    const auto visible = assistant_accounts(c);
    auto flags = store::thread_guard_flags(db, std::span<const std::string>(&id, 1), visible,
                                           store::GuardCondition::undecided_in_ordinary_folder,
                                           &c.assistant_sign_in_memo);
    if (!flags) return out;
    const auto it = flags->find(id);
    // An undecided conversation passes here as well as a cleared one, because the missing bodies
    // may be what its screening lacks. Only a blocked one, or one without a flag, stops.
    out.shown = it != flags->end() && it->second != store::ThreadGuard::blocked;
    if (!out.shown) return out;
    // A failing read leaves the list empty: the download is skipped and the second verdict decides
    // with what is stored.
    if (auto ids = store::unloaded_message_ids(db, std::span<const std::string>(&id, 1))) out.missing = std::move(*ids);
    return out;
  });
  // An unknown id, a failed load and a blocked conversation get the same text, so the answer
  // doesn't tell them apart.
  if (!first.id || !first.shown) co_return Result(std::unexpect, with_text(conversation_not_available_text));
  const std::string id = *first.id;

  // Stays true when there is nothing to download or no engine to do it; a verdict still checking
  // then answers could_not_download_text, not still_checking_text.
  bool finished = true;
  if (!first.missing.empty() && c.opened->engine) {
    runtime::Clock& clock = c.clock ? *c.clock : runtime::system_clock();
    finished = co_await download_missing_bodies(c.opened->engine, clock, first.missing, read_download_limit);
  }

  // Load again (with the bodies just fetched), then judge exactly what was loaded: a message
  // that arrives after the load is never answered without its verdict.
  struct Second {
    std::optional<store::ThreadMessages> thread;
    std::optional<AssistantVisibility> verdict;
  };
  Second second = co_await in_store([&] {
    Second out;
    auto loaded = store::thread_messages(db, id);
    if (!loaded || !*loaded) return out;
    out.thread = std::move(**loaded);
    // Asked under the id of the messages just loaded, not the earlier `id`, so that verdict and
    // messages belong to the same conversation.
    const auto verdicts = conversation_verdicts(c, std::span<const std::string>(&out.thread->threadID, 1));
    if (const auto it = verdicts.find(out.thread->threadID); it != verdicts.end()) out.verdict = it->second;
    return out;
  });
  if (!second.thread || !second.verdict || *second.verdict == AssistantVisibility::hidden)
    co_return Result(std::unexpect, with_text(conversation_not_available_text));
  // The text depends on the download: ended within its limit, waiting longer would not help; cut
  // off by the limit, the check is still under way.
  if (*second.verdict == AssistantVisibility::checking)
    co_return Result(std::unexpect, with_text(finished ? could_not_download_text : still_checking_text));
  co_return to_assistant_conversation(*second.thread);
}

asio::awaitable<mcp::BackendResult<mcp::SearchOutcome>> search_mail(std::shared_ptr<ApiCore> core, std::string query,
                                                                    std::optional<std::string> account_id,
                                                                    std::uint64_t limit) {
  using Result = mcp::BackendResult<mcp::SearchOutcome>;
  ApiCore& c = *core;
  auto scope = co_await in_store([&] { return assistant_account(c, account_id); });
  if (!scope) co_return Result(std::unexpect, with_text(scope.error()));
  if (!ready(c)) co_return Result(std::unexpect);
  store::Store& db = *c.opened->store;

  // Asks for three rows per wanted conversation, since hidden ones drop out later, and for 150 at
  // most: a limit of 10 reads 30, 50 reads 150. Testing for more than 50 first keeps a huge limit
  // from wrapping around in the multiplication.
  const std::uint64_t page = std::min<std::uint64_t>(limit > 50 ? 150 : limit * 3, 150);
  const std::vector<std::string> accounts(scope->begin(), scope->end());
  auto found = co_await in_store([&] { return store::search_threads(db, query, accounts, page); });
  if (!found) co_return Result(std::unexpect);

  std::vector<std::string> ids;
  ids.reserve(found->size());
  for (const auto& row : *found) ids.push_back(row.threadID);
  const VisibilityMap verdicts = co_await assistant_conversations(core, ids, search_download_limit);

  mcp::SearchOutcome outcome;
  // Counts over the whole page found, so the number can be larger than `limit`. Ids without an
  // entry are not counted.
  for (const auto& id : ids) {
    const auto it = verdicts.find(id);
    if (it != verdicts.end() && it->second == AssistantVisibility::checking) ++outcome.still_checking;
  }
  const StillVisible recheck = recheck_of(c);
  outcome.conversations =
      co_await in_store([&] { return next_assistant_conversation(*found, verdicts, db, limit, recheck); });
  co_return outcome;
}

}  // namespace qm::api::assistants
