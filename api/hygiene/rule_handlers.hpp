#pragma once
// Mail rules: the list, saving it whole, previewing which Inbox mail a rule matches, running
// one rule over the Inbox now (the servers follow through a task the command doesn't wait
// for), and a rule started from a conversation's sender. A stored rule that can't be read is
// left out of the list and kept as stored by every rewrite.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "api/commands.hpp"
#include "records/hygiene_args.hpp"
#include "records/message_views.hpp"

namespace qm::api {

HandlerResult<std::vector<records::RuleView>> handle_rules_list(std::shared_ptr<ApiCore> core);
// Null, or how many stored rules that can't be read were kept beside the saved list (they
// don't run), so that the window can tell the user.
HandlerResult<std::optional<std::uint32_t>> handle_rules_save(std::shared_ptr<ApiCore> core, records::RulesArgs args);
// At most `limit` matches (20 when none), newest first; "total" counts them all.
HandlerResult<records::RulePreview> handle_rules_preview(std::shared_ptr<ApiCore> core, records::RulePreviewArgs args);
// A disabled rule answers 0 at once, ready or not.
HandlerResult<std::uint32_t> handle_rules_apply_to_inbox(std::shared_ptr<ApiCore> core, records::RuleView rule);
HandlerResult<records::RuleView> handle_rules_from_sender(std::shared_ptr<ApiCore> core, records::IdArgs args);

}  // namespace qm::api
