#pragma once
// The links of an HTML body as a reader meets them: each anchor the reading view's parser
// builds, with the text shown inside it. Every check that judges where a message's links go
// (the phishing verdict, the screening for outside assistants) reads them here, from the same
// tree a browser would build, so markup that a browser mends or shows as nothing can't make a
// link's text differ from what is on the screen.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qm::reader {

struct ShownAnchor {
  std::string text;  // what a reader sees inside the anchor
  std::string href;  // its target, character references decoded
  // When the parser made several elements of the anchor's tag, the text of each, in document
  // order (`text` joins them); empty when it made one. A reopened anchor may stand in another
  // paragraph or list item than the one it continues, where it reads as a link of its own.
  std::vector<std::string> pieces;
  friend bool operator==(const ShownAnchor&, const ShownAnchor&) = default;
};

// The first `limit` anchors of `html` in document order that have a non-empty target (their
// first href attribute; "href" inside another attribute's name or value is no target), each
// with the text inside it: text only (comments, templates, scripts, style sheets, text areas
// and the like show nothing), without elements an inline style hides (display none, visibility
// hidden or collapse) and without the characters that show nothing, blanks read as one space.
// Where the parser reopens an anchor after an element around it closed, or copies it while
// mending misnested tags ("<b><a href=x>www.</b>paypal.com</a>"), the copy's text continues
// the anchor it was made from. Invalid UTF-8 reads as U+FFFD. Parsed within the reading view's
// limits, except that anchors with a target are never left out (see ParseLimits::keep_links).
std::vector<ShownAnchor> shown_anchors(std::string_view html, std::size_t limit);

}  // namespace qm::reader
