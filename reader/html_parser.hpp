#pragma once
// HTML text to the reading view's Document, through gumbo.
//
// Gumbo's tree builder walks its stack of open elements for every tag (cost grows with the
// nesting depth times the number of tags) and checks every new attribute of a tag against the
// ones before it (cost grows with the square of the attribute count). Both are bounded BEFORE
// gumbo sees the text: `limit_nesting` follows the tree builder's rules closely enough to know
// the nesting at each start tag and removes start tags that would nest deeper than the limit,
// and attributes beyond the limit of one tag. Gumbo's memory is taken back in one sweep
// (its own destroy call recurses once per nesting level), and the conversion into our
// Document flattens anything that still nests deeper than the guard.

#include <cstddef>
#include <string>
#include <string_view>

#include "reader/dom.hpp"

namespace qm::reader {

struct ParseLimits {
  std::size_t max_depth = 256;       // open elements at any point, as the tree builder nests them
  std::size_t max_attributes = 100;  // attributes kept on one tag
  std::size_t depth_guard = 600;     // the Document never nests deeper than this
  // Formatting elements (b, font, ...) left open across a block are reopened by the tree
  // builder as new elements before the next text: at most this many at once.
  std::size_t max_reopened_at_once = 16;
  // Elements built from the whole text, start tags and reopened formatting elements alike:
  // the base plus one per so many bytes of input. Every element costs a few hundred bytes
  // of memory twice over (the parser's tree and ours), whatever few bytes of markup made it,
  // so this keeps the memory a text can take within a small multiple of what an ordinary
  // mail of its size takes (about one element per 30 bytes).
  std::size_t elements_base = 8192;
  std::size_t bytes_per_element = 16;
  // For reading where links go: an HTML anchor with a target is kept whatever the depth and the
  // element budget, and keeps its first href attribute beyond `max_attributes` (a browser builds
  // it and follows it). Anchors can't hold one another, so this adds at most one level, and
  // at most one element per ten bytes of text.
  bool keep_links = false;
};

// The text with the start tags that would open elements deeper than `max_depth`, or beyond
// the element budget, removed (their content stays) and each tag cut to its first
// `max_attributes` attributes. Elements that hold only text (style, script, title, textarea,
// ...) are never removed, and void elements only beyond the budget. Where the tree builder
// would reopen more formatting elements than the limits allow, end tags are inserted that
// make it forget them. A noscript element is removed with everything up to its end tag.
// Text, comments and attribute values are copied unchanged. Linear in the input.
std::string limit_nesting(std::string_view html, const ParseLimits& limits = {});

struct ParseStats {
  std::size_t parser_depth = 0;  // deepest element gumbo built (the document node is 0)
  std::size_t parser_nodes = 0;  // nodes gumbo built (elements, texts, comments)
};

// Parses `html` as a whole HTML document (html, head and body as the HTML parser makes them,
// marked `implied` where the text wrote no tag for them), after `limit_nesting`. Invalid UTF-8 becomes U+FFFD. The doctype is not kept. Never fails.
Document parse_html_document(std::string_view html, const ParseLimits& limits = {}, ParseStats* stats = nullptr);

// The deepest nesting of any node under the root (a child of the root is at depth 1).
std::size_t document_depth(const Document& doc);

}  // namespace qm::reader
