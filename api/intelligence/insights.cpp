/*
 * Turns a conversation into a stored record of model-written insights and reads that record back
 * with a flag for whether it still holds. A refresh has three stages: blocking store work builds a
 * plan or a reason to stop, a spawned task asks the model, and more store work saves the result
 * before the change is announced. The record carries the id of the message it was based on and the
 * prompt language; comparing both with the present values decides whether to write again and
 * whether a view is current. Summarizing runs a refresh and then the load, while the plain
 * insights command just loads.
 */
#include "api/intelligence/insights.hpp"

#include "api/command_helpers.hpp"
#include "api/intelligence/engine_choice.hpp"
#include "api/intelligence/intelligence_view.hpp"
#include "store/insights/thread_insights.hpp"
#include "store/mail/thread_view.hpp"

namespace qm::api {

namespace ai = intel::ai;
using ai::AiFeature;

namespace {

constexpr std::string_view no_engine_text =
    "Writing needs a model server on this computer, or a cloud model you've allowed (Settings \u203a Intelligence).";

// Indexes the JSON name table by the enum's value, so the text stored is the one writer_from_key
// looks up again.
std::string writer_key(records::SummaryWriter writer) {
  return std::string(core::json::Enum<records::SummaryWriter>::names[static_cast<std::size_t>(writer)]);
}

// Only an exact writer name counts; a stored text in another case or of another kind is none.
std::optional<records::SummaryWriter> writer_from_key(const std::optional<std::string>& key) {
  if (!key) return std::nullopt;
  const auto& names = core::json::Enum<records::SummaryWriter>::names;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == *key) return static_cast<records::SummaryWriter>(i);
  return std::nullopt;
}

// The model server, or the cloud provider (the writers follow the providers, one place after
// the model server).
records::SummaryWriter writer_of(const ai::AiEngine& engine) {
  if (const ai::CloudEngine* cloud = engine.cloud())
    return static_cast<records::SummaryWriter>(static_cast<int>(cloud->client.provider) + 1);
  return records::SummaryWriter::modelServer;
}

// The newest message that is not a draft; the messages come by date, then by row.
const store::ThreadMessage* basis_message(const store::ThreadMessages& thread) {
  // Walks from the back, so the first non-draft met is the newest. An empty conversation, or one
  // of drafts alone, gives null.
  for (auto it = thread.messages.rbegin(); it != thread.messages.rend(); ++it)
    if (!it->isDraft) return &*it;
  return nullptr;
}

bool record_is_current(const store::ThreadInsightsRow& row, std::string_view basis_id, std::string_view language) {
  // A record without a language counts as English: it is current under "en" and stale under "de",
  // even when the basis message is the same.
  return row.basisMessageID == basis_id && row.insights.language.value_or("en") == language;
}

// What the blocking part of a refresh hands on to the model job.
struct RefreshPlan {
  // When set, the refresh ends with this outcome and the other fields may be unfilled. When empty,
  // the engine is present unless phishing is true.
  std::optional<InsightsOutcome> stop;
  std::string basis_id;
  std::string language;
  std::optional<ai::AiEngine> engine;
  ai::PromptThread prompt;
  std::string writer_name;
  bool writes_summaries = true;
  bool suggests_replies = true;
  bool phishing = false;
};

RefreshPlan plan_refresh(const std::shared_ptr<Intel>& intel, const std::string& thread_id, AiFeature feature,
                         bool force) {
  RefreshPlan plan;
  // Starts out as settled, so each early return below means there is nothing to write. Just the
  // phishing branch and the last lines clear it.
  plan.stop = InsightsOutcome::settled;
  store::Store& db = *intel->store();
  auto read = store::thread_messages(db, thread_id);
  if (!read || !*read) return plan;
  store::ThreadMessages thread = std::move(**read);
  auto messages = prompt_messages_from(thread.messages);
  if (messages.empty()) return plan;
  // Taken before any trimming below, so the record is tied to the conversation's latest prompt
  // message even if the model sees fewer. load_thread_insights compares this id with
  // basis_message's choice, so the two selections have to agree for a record to read as current.
  plan.basis_id = messages.back().id;
  const core::Instant basis_date = messages.back().date;
  plan.language = intel->language();
  if (auto stored = store::thread_insights(db, thread_id); stored && *stored) {
    // A failed read of the stored record is treated like a missing one, and planning goes on.
    if (!force && record_is_current(**stored, plan.basis_id, plan.language)) return plan;
  }
  auto engine = engine_for(intel, feature, thread.accountId, basis_date);
  if (!engine) return plan;
  // Screening can change the stored phishing mark, so the conversation is read again before
  // isPhishing is tested. The messages prepared above are kept from the first read.
  if (screen_thread_for_phishing(*intel, thread.threadID)) {
    if (auto again = store::thread_messages(db, thread.threadID); again && *again) thread = std::move(**again);
  }
  const ai::AiPrefs prefs = intel->local_prefs();
  plan.writes_summaries = prefs.writesSummaries;
  plan.suggests_replies = prefs.suggestsReplies;
  if (thread.isPhishing) {
    // No model reads a conversation marked as phishing: it gets the empty record.
    plan.phishing = true;
    plan.stop.reset();
    return plan;
  }
  if (engine->cloud()) {
    // With both switches off, the answer to an unforced request would be cleared entirely, so
    // nothing is sent to the cloud for it.
    if (!force && !prefs.writesSummaries && !prefs.suggestsReplies) return plan;
    // The choice for this conversation may differ from the one above or be none, which is why
    // cloud() is asked again below.
    engine = engine_for_thread(*intel, std::move(*engine), thread.threadID);
    if (!engine) return plan;
    if (!force && engine->cloud()) {
      // An unforced cloud job is limited by the date stored for its feature. A feature without a
      // date keeps the whole list, and a forced request skips the limit.
      const auto since = intel->snapshot().cloud.onItsOwnSince;
      if (auto found = since.find(feature); found != since.end())
        messages = ai::retain_messages_since(std::move(messages), found->second);
    }
  }
  plan.writer_name = user_display_name(*intel, thread.accountId);
  plan.prompt = ai::PromptThread{thread.subject, std::move(messages)};
  plan.engine = std::move(engine);
  plan.stop.reset();
  return plan;
}

}  // namespace

ai::ThreadInsights insights_view_fields(ai::ThreadInsights insights, bool writes_summaries, bool suggests_replies,
                                        bool force) {
  if (!suggests_replies) insights.replies.clear();
  // With both switches off and force true, the one line and bullets stay and the replies are still
  // cleared.
  if (!writes_summaries && !force) {
    insights.oneLine.clear();
    insights.bullets.clear();
  }
  return insights;
}

asio::awaitable<InsightsOutcome> refresh_thread_insights(std::shared_ptr<Intel> intel, std::string thread_id,
                                                         bool force, bool background,
                                                         std::optional<ai::AiError>* failure) {
  const AiFeature feature = force ? AiFeature::summarize : AiFeature::summaries;
  // A first check without account or date, which spares the store work when no engine could serve
  // the feature. The plan asks again with both.
  if (!intel->store() || !engine_available(*intel, feature, std::nullopt, std::nullopt))
    co_return InsightsOutcome::settled;
  auto plan_it = [&] { return plan_refresh(intel, thread_id, feature, force); };
  RefreshPlan plan = co_await in_store(plan_it);
  if (plan.stop) co_return *plan.stop;

  ai::ThreadInsights insights;
  std::optional<records::SummaryWriter> writer;
  if (!plan.phishing) {
    std::optional<UserJob> job;
    if (!background) job.emplace(intel);
    auto executor = co_await asio::this_coro::executor;
    const ai::GenerationTask task =
        ai::spawn_generation_task(executor, *plan.engine, std::move(plan.prompt), std::move(plan.writer_name));
    // Registered before the join, so a user job starting meanwhile can abort the task. The abort
    // then ends in retry, not in an empty record.
    if (background) intel->add_background_task(task.handle);
    auto result = co_await task.join();
    // Ended before the save, so the user job covers just the model's work. The job is empty for
    // background calls.
    if (job) job->end();
    // The outer result is the task's own failure; the inner one, tested next, is the model's
    // error.
    if (!result) co_return InsightsOutcome::retry;
    if (!*result) {
      const ai::AiError& error = result->error();
      // A cancelled job leaves failure empty, so the summarize command answers with the stored
      // record instead of an error.
      if (force && failure != nullptr && error.kind != ai::AiError::Kind::cancelled) *failure = error;
      // A summary the user asked for again is kept when the new one can't be written, and so is
      // any summary while the model server is away: neither says anything about the conversation.
      if (force || error.kind == ai::AiError::Kind::provider || error.kind == ai::AiError::Kind::cancelled ||
          ai::is_local_outage(*plan.engine, error))
        co_return InsightsOutcome::retry;
    } else {
      insights = std::move(**result);
      writer = writer_of(*plan.engine);
    }
    insights = insights_view_fields(std::move(insights), plan.writes_summaries, plan.suggests_replies, force);
  }

  // Reached with empty insights and no writer for a phishing conversation or an unusable
  // background answer. Saving that empty record still marks the basis message as handled, so an
  // unforced refresh stops early until the message or language changes.
  store::StoredInsights stored;
  if (!insights.oneLine.empty()) stored.oneLine = insights.oneLine;
  stored.bullets = std::move(insights.bullets);
  stored.replies = std::move(insights.replies);
  stored.language = plan.language;
  if (writer) stored.writer = writer_key(*writer);
  auto save = [&] {
    return store::save_thread_insights(*intel->store(), thread_id, plan.basis_id, stored, intel->now());
  };
  auto saved = co_await in_store(save);
  if (!saved) co_return InsightsOutcome::settled;
  // Sent after the save has succeeded, so a listener that reloads on it finds the new record.
  intel->send_event(AppEvent(event::InsightsChanged{{thread_id}}));
  co_return InsightsOutcome::written;
}

asio::awaitable<std::expected<std::optional<records::ThreadInsightsView>, ApiError>> load_thread_insights(
    std::shared_ptr<Intel> intel, std::string thread_id) {
  using Answer = std::expected<std::optional<records::ThreadInsightsView>, ApiError>;
  if (!intel->store()) co_return std::nullopt;
  auto load = [&]() -> Answer {
    store::Store& db = *intel->store();
    auto row = store::thread_insights(db, thread_id);
    // A store failure is an error, while a missing record on the next line is a normal empty
    // answer.
    if (!row) return std::unexpected(store_error_to_api_error(row.error()));
    if (!*row) return std::nullopt;
    auto thread = store::thread_messages(db, thread_id);
    if (!thread) return std::unexpected(store_error_to_api_error(thread.error()));
    const store::ThreadMessage* basis = *thread ? basis_message(**thread) : nullptr;
    const store::StoredInsights& stored = (*row)->insights;
    records::ThreadInsightsView view;
    view.threadId = thread_id;
    if (stored.oneLine && !stored.oneLine->empty()) view.oneLine = stored.oneLine;
    view.bullets = stored.bullets;
    view.suggestedReplies = stored.replies;
    view.writer = writer_from_key(stored.writer);
    // Without a basis message the view is marked not current, but its stored text is still
    // returned.
    view.isCurrent = basis && record_is_current(**row, basis->message.id, intel->language());
    return view;
  };
  co_return co_await in_store(load);
}

HandlerResult<std::optional<records::ThreadInsightsView>> handle_ai_summarize(std::shared_ptr<ApiCore> core,
                                                                              records::SummarizeArgs args) {
  auto got = co_await core->intel();
  if (!got) co_return std::unexpected(std::move(got.error()));
  const std::shared_ptr<Intel> intel = std::move(*got);
  // The unforced probe comes first so the engine check below works from a recent answer of the
  // model server.
  co_await probe_local_server(intel, false);
  // Only a forced request fails for want of an engine. An unforced one goes on, its refresh
  // settles, and the stored record is shown.
  if (args.force && !engine_available(*intel, AiFeature::summarize, std::nullopt, std::nullopt))
    co_return std::unexpected(ApiError::plain(std::string(no_engine_text)));
  std::optional<ai::AiError> failure;
  // The outcome is not needed here: written, settled and retry all lead to loading what is stored,
  // unless failure was filled.
  co_await refresh_thread_insights(intel, args.threadId, args.force, false, &failure);
  // The user asked: the model's failure is said, as a draft's is, and the stored insights stay.
  if (failure) co_return std::unexpected(ApiError::plain(failure->user_message()));
  co_return co_await load_thread_insights(intel, args.threadId);
}

HandlerResult<std::optional<records::ThreadInsightsView>> handle_ai_insights(std::shared_ptr<ApiCore> core,
                                                                             records::IdArgs args) {
  auto got = co_await core->intel();
  if (!got) co_return std::unexpected(std::move(got.error()));
  const std::shared_ptr<Intel> intel = std::move(*got);
  // Neither probes nor refreshes, so a stale record comes back as it is, with isCurrent false.
  co_return co_await load_thread_insights(intel, args.id);
}

}  // namespace qm::api
