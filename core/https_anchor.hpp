#pragma once
// Finds anchors of the form <a ... href="https://..." ...>label</a> in an HTML body.
//
// The matches are those of the regular expression
//   (?i)<a\b[^>]*href\s*=\s*"(https://[^"]+)"[^>]*>([\s\S]*?)</a>
// under PCRE2 with Unicode semantics and invalid UTF-8 acting as a barrier no match crosses,
// found left to right without overlap. A backtracking engine needs quadratic time or worse
// for that pattern on a body of unclosed anchors (every start scans to the end for "</a>");
// this scanner indexes the body once and answers every question by bisection, so a whole
// scan costs O(n log n) for any input. Only "https://" values in double quotes count.

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "core/html_attribute.hpp"

namespace qm::core {

struct HttpsAnchor {
  std::size_t start = 0;   // offset of "<a"
  std::size_t end = 0;     // offset just after "</a>"
  std::string_view href;   // the value in quotes, from "https://" up to the closing quote
  std::string_view label;  // the raw HTML between the tag's ">" and the first "</a>"
};

class HttpsAnchorScanner {
 public:
  // `html` must outlive the scanner; the matches point into it.
  explicit HttpsAnchorScanner(std::string_view html);

  // The next anchor after the previous one; nothing when there is no further anchor.
  std::optional<HttpsAnchor> next();

 private:
  struct Value {
    std::size_t href_start, href_end, label_start, label_end;
  };
  std::optional<Value> value_after_href(std::size_t href_at) const;
  bool has_invalid(std::size_t from, std::size_t to) const;
  static std::optional<std::size_t> first_at_or_after(const std::vector<std::size_t>& sorted, std::size_t from);

  std::string_view html_;
  HtmlMarks marks_;
  std::vector<std::size_t> gts_;      // every ">"
  std::vector<std::size_t> closes_;   // every "</a>", any case
  std::vector<std::size_t> hrefs_;    // every "href", any case
  std::vector<std::size_t> invalid_;  // starts of invalid UTF-8 sequences
  std::size_t pos_ = 0;
  std::optional<std::size_t> failed_limit_;
};

}  // namespace qm::core
