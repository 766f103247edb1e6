#pragma once
#include <string>
#include <string_view>

namespace qm::core {

// Escapes text for HTML content and double-quoted attribute values: "&", "<", ">" and the
// double quote become "&amp;", "&lt;", "&gt;" and "&quot;".
std::string escape_html(std::string_view text);

}  // namespace qm::core
