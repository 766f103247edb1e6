#pragma once
// Finds the anchors of an HTML body whose link target is an https address in double quotes:
// <a ... href="https://..." ...>label</a>, the candidates for a message's sign-in link.
//
// The anchors and their targets are read as a browser's tokenizer reads them
// (core/html_anchors.hpp): only the first attribute named href is the target, never "href"
// written inside another attribute. The label is the raw HTML from the end of the start tag to
// where a browser ends the anchor (its "</a>", the next "<a", the end of its container or of
// the text); the search goes on after it. Only "https://" values
// in double quotes count, and only those that are valid UTF-8. Linear in the body's length.

#include <cstddef>
#include <optional>
#include <string_view>

#include "core/html_anchors.hpp"

namespace qm::core {

struct HttpsAnchor {
  std::size_t start = 0;   // offset of "<a"
  std::size_t end = 0;     // offset just after the end tag's ">", or where the anchor ended without one
  std::string_view href;   // the value in quotes, from "https://" up to the closing quote
  std::string_view label;  // the raw HTML between the start tag's ">" and the anchor's end
};

class HttpsAnchorScanner {
 public:
  // `html` must outlive the scanner; the matches point into it.
  explicit HttpsAnchorScanner(std::string_view html) : html_(html), anchors_(html) {}

  // The next anchor after the previous one; nothing when there is no further anchor.
  std::optional<HttpsAnchor> next();

 private:
  std::string_view html_;
  AnchorScanner anchors_;
};

}  // namespace qm::core
