#pragma once
// Conversation insights: ai.summarize and ai.insights, the one operation that writes a
// conversation's insights (`refresh_thread_insights`, also run by the background runner), the
// reading of the stored record with its currency, and the local switches applied to freshly
// written insights.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "api/commands.hpp"
#include "api/intel/intel.hpp"
#include "records/app_views.hpp"
#include "records/intelligence_args.hpp"
#include "intel/ai/generator.hpp"
#include "runtime/asio.hpp"

namespace qm::api {

// What a refresh did: stored a record; stored nothing and trying again changes nothing until
// the conversation or the settings change; stored nothing because the provider failed, the job
// was cancelled or its task failed (worth another try later).
enum class InsightsOutcome : std::uint8_t { written, settled, retry };

// Decides whether the conversation's insights must be written, runs the insights job and
// stores the result. `force`: the user asked for fresh insights (feature summarize, else
// summaries). `background`: the runner's call (no user job; the job's task is registered so a
// user job can abort it). Stores at most one record, sends at most one insightsChanged with
// `thread_id` as given, and never fails.
// A job that fails leaves the stored record as it was (outcome retry) when the failure is of the
// moment (a provider failure, a cancelled job, a model server that doesn't answer) and whenever
// the user asked (`force`); only a background refresh whose model answered unusably stores the
// empty record. When the user asked, `failure` (if given) receives the job's error.
asio::awaitable<InsightsOutcome> refresh_thread_insights(std::shared_ptr<Intel> intel, std::string thread_id,
                                                         bool force, bool background,
                                                         std::optional<intel::ai::AiError>* failure = nullptr);

// The stored record of the conversation with whether it is still current; nothing when none
// is stored; "The mail database couldn't be read: ..." when the store fails.
asio::awaitable<std::expected<std::optional<records::ThreadInsightsView>, ApiError>> load_thread_insights(
    std::shared_ptr<Intel> intel, std::string thread_id);

// The insights with the parts the local switches turn off cleared: replies without
// suggestsReplies; the one line and bullets without writesSummaries unless forced.
intel::ai::ThreadInsights insights_view_fields(intel::ai::ThreadInsights insights, bool writes_summaries,
                                               bool suggests_replies, bool force);

HandlerResult<std::optional<records::ThreadInsightsView>> handle_ai_summarize(std::shared_ptr<ApiCore> core,
                                                                              records::SummarizeArgs args);
HandlerResult<std::optional<records::ThreadInsightsView>> handle_ai_insights(std::shared_ptr<ApiCore> core,
                                                                             records::IdArgs args);

}  // namespace qm::api
