#pragma once
// The plain-text reading view: paragraphs that keep their line breaks and white space, web and
// mail addresses as safe links, and the quoted tail of a reply (quoted lines, attribution
// lines, an earlier message's headers, a signature, a mobile sign-off) behind the fold button,
// unless that would hide everything or the message is a forward. The page is the HTML view's.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "reader/render_options.hpp"

namespace qm::reader {

RenderedMessage render_plain_message(std::string_view text, const RenderOptions& options);

// One paragraph as a p element (with `class_attribute` as its class when not empty); counts
// links that lost tracking parameters and collects the removed names.
std::string plain_text_to_html(std::string_view paragraph, std::uint32_t& links_cleaned,
                               std::vector<std::string>& removed_names, std::string_view class_attribute);

// The text split at every blank line ("\n\n"), pieces trimmed, empty ones dropped.
std::vector<std::string> plain_paragraphs(std::string_view text);
// A paragraph's lines, trimmed, empty ones dropped.
std::vector<std::string> paragraph_lines(std::string_view paragraph);

}  // namespace qm::reader
