#pragma once
// "thread.print": the material of a print page for a conversation or one of its messages: the
// subject, each message rendered as the reading view renders it (light colours, its own style
// sheets scoped to its own block), the print style sheet and the page's content policy.

#include <memory>
#include <string>
#include <string_view>

#include "api/api_core.hpp"
#include "api/commands.hpp"
#include "records/compose_args.hpp"
#include "records/message_views.hpp"

namespace qm::api {

// The print style sheet: the light theme variables, the reading view's sheet with its dark
// and plain rules turned to the print page's classes, then the print rules; every "</"
// written "<\/" so the whole sheet can sit in a style element.
const std::string& print_style_sheet();

// Each style element of `content` whose CSS is well formed becomes a bare
// "<style>@scope {\n...\n}</style>" holding the same CSS ("</" written "<\/"); one whose CSS
// is not, as written (`reader::css_is_balanced`: a bracket left open or closed by the wrong one,
// an unterminated comment, a string cut by a line break), is dropped with its CSS, since a
// browser would end the scope early and apply the rest to the whole print page.
std::string scope_style_elements(std::string_view content);

HandlerResult<records::PrintView> handle_thread_print(std::shared_ptr<ApiCore> core, records::PrintArgs args);

}  // namespace qm::api
