#pragma once
// Model drafting and rewriting: ai.draft starts a streamed draft job and answers at once (its
// text arrives as aiDraft events), ai.cancelDraft stops one, ai.rewrite rewrites a draft's text
// in one of four styles.

#include <memory>
#include <optional>
#include <string>

#include "api/commands.hpp"
#include "api/intel/intel.hpp"
#include "records/intelligence_args.hpp"

namespace qm::api {

HandlerResult<void> handle_ai_draft(std::shared_ptr<ApiCore> core, records::AiDraftArgs args);
HandlerResult<void> handle_ai_cancel_draft(std::shared_ptr<ApiCore> core, records::RequestArgs args);
HandlerResult<std::string> handle_ai_rewrite(std::shared_ptr<ApiCore> core, records::RewriteArgs args);

// Removes the running draft of `request_id` from the table (the caller holds its lock) and
// answers it, or nothing.
std::optional<Intel::RunningDraft> take_running_draft(Intel::RunningDrafts& drafts, const std::string& request_id);

}  // namespace qm::api
