#pragma once
// Document to HTML text. Text escapes "&", "<", ">" and U+00A0; attribute values escape
// those and the double quote, so that neither a tag nor the end of the attribute can ever be
// read out of a value (markup searched as text afterwards sees "<" only where a tag begins,
// or inside a style element). The text of style and other raw-text elements is written as it
// stands, except that "</" becomes "<\/", so it cannot end its element early.

#include <string>
#include <string_view>

#include "reader/dom.hpp"

namespace qm::reader {

// The markup of the children of `parent`, in order.
std::string serialize_children(const Document& doc, NodeId parent);

void append_escaped_text(std::string& out, std::string_view text);
void append_escaped_attribute(std::string& out, std::string_view value);

// HTML void elements: written without an end tag and never given children.
bool is_void_element(std::string_view name);

}  // namespace qm::reader
