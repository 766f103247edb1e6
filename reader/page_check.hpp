#pragma once
// Test support: what a browser would find in a rendered page that could run script, fetch
// something, submit, navigate or escape the reading pane. The page is parsed the way a
// browser parses it (not the way it was written), so mutations on reparsing count too.
// Used by the reading view's tests; not part of the product's behaviour.

#include <string>
#include <string_view>
#include <vector>

namespace qm::reader {

// Each problem as one line ("element iframe", "attribute onerror on img", ...); empty when the
// page is safe. `proxy_prefix` is the picture source a page with remote pictures may use.
std::vector<std::string> unsafe_page_parts(std::string_view page, std::string_view proxy_prefix);

}  // namespace qm::reader
