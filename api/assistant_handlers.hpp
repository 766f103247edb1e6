#pragma once
// The outside-assistant commands of the settings page and the compose view: the status view
// ("assistants.get"), the switch and the excluded accounts ("assistants.set", which also makes
// the assistant server follow the switch) and whether a draft was written by an assistant
// ("assistants.mark").

#include <memory>
#include <optional>
#include <string>

#include "api/api_core.hpp"
#include "api/commands.hpp"
#include "records/app_views.hpp"
#include "records/intelligence_args.hpp"

namespace qm::api {

HandlerResult<records::AssistantsView> handle_assistants_get(std::shared_ptr<ApiCore> core);
HandlerResult<records::AssistantsView> handle_assistants_set(std::shared_ptr<ApiCore> core,
                                                            records::AssistantsSettingsArgs args);
HandlerResult<std::optional<records::AssistantMarkView>> handle_assistants_mark(std::shared_ptr<ApiCore> core,
                                                                               records::AssistantMarkArgs args);

// Where the configuration text points when the program's own path can't be read: where the
// Debian package installs the program.
inline constexpr std::string_view default_program_path = "/usr/bin/quillmarch";

// The configuration text an outside assistant is given: the program at `program` started with
// "--mcp", as indented JSON.
std::string assistant_snippet(std::string_view program);

// The status view at `now` (wall time), days counted in `zone`.
records::AssistantsView build_assistants_view(const ApiCore& core, core::Instant now, const date::time_zone* zone);
// The same, now, in the computer's zone.
records::AssistantsView build_assistants_view(const ApiCore& core);

}  // namespace qm::api
