#pragma once
// A sender's HTML made safe to carry into a draft the user edits and sends on (a reply's
// quote, a forwarded message): the reading view's sanitiser without its rewriting, so no
// script, event handler, form or active URL survives, while pictures by content id ("cid:")
// and the message's own layout stay.

#include <string>
#include <string_view>

namespace qm::reader {

// Parses the HTML (nesting bounded), unwraps html, head and body, removes what the reading
// view's sanitiser removes and writes the rest back as markup. Pure; every input gives a
// fragment (possibly empty).
std::string sanitize_quoted_html(std::string_view html);

}  // namespace qm::reader
