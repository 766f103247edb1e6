#include "api/intelligence/drafting.hpp"

#include "api/command_helpers.hpp"
#include "api/intelligence/engine_choice.hpp"
#include "core/unicode.hpp"
#include "intel/ai/generator.hpp"
#include "store/mail/thread_view.hpp"

namespace qm::api {

namespace ai = intel::ai;
using ai::AiFeature;

namespace {

constexpr std::string_view no_engine_text =
    "Writing needs a model server on this computer, or a cloud model you've allowed (Settings \u203a Intelligence).";

std::string conversation_refused_text(ai::CloudProvider provider) {
  return "This conversation can't go to " + ai::provider_product_name(provider) +
         ": it's suspected phishing or spam, in Junk or Trash, or holds a sign-in code.";
}

// What the checks of ai.draft hand on to the job.
struct DraftPlan {
  ai::AiEngine engine;
  std::optional<ai::PromptThread> conversation;
};

std::expected<DraftPlan, ApiError> plan_draft(const std::shared_ptr<Intel>& intel, const records::AiDraftArgs& args) {
  std::optional<store::ThreadMessages> thread;
  if (args.threadId && intel->store()) {
    auto read = store::thread_messages(*intel->store(), *args.threadId);
    if (!read) return std::unexpected(store_error_to_api_error(read.error()));
    thread = std::move(*read);
  }
  const std::optional<std::string> account = thread ? std::optional(thread->accountId) : args.accountId;
  auto engine = engine_for(intel, AiFeature::draft, account, std::nullopt);
  if (!engine) return std::unexpected(ApiError::plain(std::string(no_engine_text)));
  DraftPlan plan{std::move(*engine), std::nullopt};
  if (thread) {
    const std::optional<ai::CloudProvider> provider =
        plan.engine.cloud() ? std::optional(plan.engine.cloud()->client.provider) : std::nullopt;
    auto kept = engine_for_thread(*intel, std::move(plan.engine), thread->threadID);
    if (!kept) return std::unexpected(ApiError::plain(conversation_refused_text(*provider)));
    plan.engine = std::move(*kept);
    plan.conversation = ai::PromptThread{thread->subject, prompt_messages_from(thread->messages)};
  }
  return plan;
}

}  // namespace

std::optional<Intel::RunningDraft> take_running_draft(Intel::RunningDrafts& drafts, const std::string& request_id) {
  auto node = drafts.tasks.extract(request_id);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

HandlerResult<void> handle_ai_draft(std::shared_ptr<ApiCore> core, records::AiDraftArgs args) {
  auto got = co_await core->intel();
  if (!got) co_return std::unexpected(std::move(got.error()));
  const std::shared_ptr<Intel> intel = std::move(*got);
  auto plan_it = [&] { return plan_draft(intel, args); };
  auto planned = co_await in_store(plan_it);
  if (!planned) co_return std::unexpected(std::move(planned.error()));

  ai::ReplyDraftRequest request;
  request.instruction = args.instruction;
  request.writer = non_blank_text(args.writer).value_or(user_name_from_env().value_or(""));
  request.conversation = std::move(planned->conversation);
  request.signsOff = args.signsOff;

  auto state = std::make_shared<Intel::DraftJobState>();
  intel->begin_user_job();
  const std::string request_id = args.requestId;
  // The job's end: its entry goes only while it is still its own, and its user job ends
  // unless a cancel ended it first.
  ai::DraftJobEnd on_end = [intel, state, request_id] {
    {
      std::lock_guard lock(intel->running_drafts.mu);
      state->job_ended = true;
      auto found = intel->running_drafts.tasks.find(request_id);
      if (found != intel->running_drafts.tasks.end() && found->second.state == state)
        intel->running_drafts.tasks.erase(found);
    }
    intel->end_draft_user_job(*state);
  };
  ai::DraftEventSink sink = [intel](ai::DraftEvent e) {
    intel->send_event(AppEvent(event::AiDraft{std::move(e.requestId), std::move(e.subject), std::move(e.body),
                                              e.finished, std::move(e.error)}));
  };
  auto inputs = std::make_shared<std::tuple<std::string, ai::AiEngine, ai::ReplyDraftRequest, ai::DraftEventSink,
                                            ai::DraftJobEnd>>(request_id, std::move(planned->engine),
                                                              std::move(request), std::move(sink), std::move(on_end));
  auto executor = co_await asio::this_coro::executor;
  runtime::TaskHandle task = runtime::spawn(executor, [inputs]() -> asio::awaitable<void> {
    auto& [id, engine, req, events, end] = *inputs;
    co_await ai::run_reply_draft(std::move(id), std::move(engine), std::move(req), std::move(events), std::move(end));
  });
  {
    std::lock_guard lock(intel->running_drafts.mu);
    // A job that ended before this point has nothing left to cancel.
    if (!state->job_ended) intel->running_drafts.tasks[args.requestId] = Intel::RunningDraft{state, task};
  }
  co_return std::expected<void, ApiError>{};
}

HandlerResult<void> handle_ai_cancel_draft(std::shared_ptr<ApiCore> core, records::RequestArgs args) {
  auto got = co_await core->intel();
  if (!got) co_return std::unexpected(std::move(got.error()));
  const std::shared_ptr<Intel> intel = std::move(*got);
  std::optional<Intel::RunningDraft> taken;
  {
    std::lock_guard lock(intel->running_drafts.mu);
    taken = take_running_draft(intel->running_drafts, args.requestId);
  }
  if (taken) {
    taken->task.cancel();
    intel->end_draft_user_job(*taken->state);
  }
  co_return std::expected<void, ApiError>{};
}

HandlerResult<std::string> handle_ai_rewrite(std::shared_ptr<ApiCore> core, records::RewriteArgs args) {
  auto got = co_await core->intel();
  if (!got) co_return std::unexpected(std::move(got.error()));
  const std::shared_ptr<Intel> intel = std::move(*got);
  auto choose = [&] { return engine_for(intel, AiFeature::rewrite, args.accountId, std::nullopt); };
  const std::optional<ai::AiEngine> engine = co_await in_store(choose);
  if (!engine) co_return std::unexpected(ApiError::plain(std::string(no_engine_text)));
  UserJob job(intel);
  const std::string system =
      ai::rewrite_system_text(static_cast<ai::RewriteStyle>(args.style), engine->writing_instructions);
  auto reply = co_await ai::engine_complete(*engine, system, args.text);
  job.end();
  if (!reply) co_return std::unexpected(ApiError::plain(reply.error().user_message()));
  const std::string trimmed(core::trim(*reply));
  co_return ai::tidy_written_email(trimmed, std::optional<std::string>(args.text));
}

}  // namespace qm::api
