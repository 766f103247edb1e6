#pragma once
// "compose.checks": the warnings shown before a message goes out. Gathers what the check run
// needs from the window's draft, its conversation, the user's sent mail and the compose
// preferences, runs the checks and answers their findings in their order.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "api/api_core.hpp"
#include "api/commands.hpp"
#include "records/compose_args.hpp"
#include "core/draft.hpp"
#include "core/time.hpp"
#include "intel/checks/send_checks.hpp"
#include "store/mail/thread_loader.hpp"

namespace qm::api {

HandlerResult<std::vector<records::SendIssueView>> handle_compose_checks(std::shared_ptr<ApiCore> core,
                                                                         records::ComposeDraft args);

namespace compose {

// What the store gave for one check run.
struct CheckSources {
  std::set<std::string> ownAddresses;
  std::optional<store::ThreadMessages> conversation;  // with its messages, oldest first
  std::vector<core::Draft> outbox;                    // queued, sending and failed; none when not read
  std::map<std::string, std::int64_t> writtenTo;      // address to messages the user sent to it
};

// The check run's input for `draft` (already merged with the stored one) at `now`.
intel::SendCheckInput send_check_input(const core::Draft& draft, const CheckSources& sources,
                                       const records::ComposePrefs& prefs, core::Instant now);

}  // namespace compose

}  // namespace qm::api
