#pragma once
// The rewriting pass over a sanitised message: every link opens outside the reading pane
// without a referrer or tracking parameters; every picture becomes an inline data: URL, a
// picture-proxy URL or an empty placeholder of its size; tracking and hidden pictures go;
// CSS in style attributes and style elements is filtered; ids that could collide with the
// reading view's own go; bare web and mail addresses in ordinary text become links. What the
// handlers meet is counted into a RewriteTally.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "reader/dom.hpp"
#include "reader/rewrite_context.hpp"

namespace qm::reader {

// Runs every handler over the elements and text of `doc`, in document order.
void rewrite_document(Document& doc, RewriteTally& tally, const RewriteContext& context);

// Adds or replaces one inline picture: key `inline_image_key(content_id)`, value a base64
// data URL of `data` with the MIME type (lower-cased; an invalid type becomes
// "application/octet-stream"). An empty key adds nothing.
void add_inline_image(InlineImageMap& map, std::string_view content_id, std::string_view mime_type,
                      std::string_view data);

// An empty SVG picture of the given size, as a data: URL.
std::string picture_placeholder(std::uint32_t width, std::uint32_t height);
// A width or height attribute as a number: trailing "px" removed, at most 10000; absent,
// empty or unreadable values give 0.
std::uint32_t dimension_attribute(const std::string* value);
// The registrable domain of a remote picture URL's host (the last two labels, or three after
// a short second-level label under a two-letter country code); nothing without a host.
std::optional<std::string> registrable_domain(std::string_view remote_url);

}  // namespace qm::reader
