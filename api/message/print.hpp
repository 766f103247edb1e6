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
// is not (an unbalanced brace, an unterminated comment or string) is dropped with its CSS.
std::string scope_style_elements(std::string_view content);

// Whether the braces, strings and comments of a style sheet are closed.
bool css_is_balanced(std::string_view css);

HandlerResult<records::PrintView> handle_thread_print(std::shared_ptr<ApiCore> core, records::PrintArgs args);

}  // namespace qm::api
