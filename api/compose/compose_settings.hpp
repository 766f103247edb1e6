#pragma once
// The compose preferences ("compose.json"): the undo-send delay, the pre-send checks switched
// off, the reply-all limit and the checks quieted per recipient; "compose.quietChecks"
// remembers dismissed findings. Every change rewrites the whole file at once (atomically);
// when the write fails the change stays in memory for the run.

#include <memory>
#include <vector>

#include "api/api_core.hpp"
#include "api/commands.hpp"
#include "records/compose_args.hpp"

namespace qm::api {

HandlerResult<void> handle_compose_quiet_checks(std::shared_ptr<ApiCore> core, records::QuietChecksArgs args);
HandlerResult<records::ComposeSettings> handle_settings_compose(std::shared_ptr<ApiCore> core);
HandlerResult<void> handle_settings_set_compose(std::shared_ptr<ApiCore> core, records::ComposeSettings args);

namespace compose {

// The preferences as "settings.compose" answers them.
records::ComposeSettings compose_settings_view(const records::ComposePrefs& prefs);
// The preferences changed as "settings.setCompose" asks.
void apply_compose_settings(records::ComposePrefs& prefs, const records::ComposeSettings& wanted);
// The issues' checks quieted for each of their recipients (lower-cased).
void add_quiet_checks(records::ComposePrefs& prefs, const std::vector<records::SendIssueView>& issues);

}  // namespace compose

}  // namespace qm::api
