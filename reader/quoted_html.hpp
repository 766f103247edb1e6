#pragma once
// A sender's HTML made safe to carry into a draft the user edits and sends on (a reply's
// quote, a forwarded message): the reading view's sanitiser without its rewriting, so no
// script, event handler, form or active URL survives, while pictures by content id ("cid:")
// and the message's own layout stay.
//
// The quote goes out in the same HTML part as the user's own words, so its style sheets must
// not reach them: they are kept (a forwarded newsletter keeps its look) but scoped to a
// container that holds the quote alone, by that container's class rather than by where the
// style element stands, so a reader that moves style elements elsewhere still keeps them inside
// the quote (or, not knowing the scoping, drops them).

#include <string>
#include <string_view>

namespace qm::reader {

// The class of the element that holds a quote with style sheets, and the root of their scope.
inline constexpr std::string_view quote_container_class = "quillmarch-quote";
// The box around a quote with any styling: its painting and its positioned boxes stay inside.
inline constexpr std::string_view quote_contained_open = "<div style=\"contain:paint\">";

// Parses the HTML (nesting bounded), unwraps html, head and body, removes what the reading
// view's sanitiser removes and writes the rest back as markup. The style elements, wherever
// they stood, become one scoped element each at the start of a div of `quote_container_class`
// around the whole fragment; a sheet that does not close what it opens is dropped. Without
// style sheets there is no such div. A fragment with style sheets or style attributes is put in
// a div (`quote_contained_open`) that contains its painting. Pure; every input gives a fragment
// (possibly empty).
std::string sanitize_quoted_html(std::string_view html);

}  // namespace qm::reader
