/*
 * Steps through the anchors of the text, skips those whose target does not qualify, and returns
 * the next one left as views into the text.
 */
#include "core/https_anchor.hpp"

#include "core/unicode.hpp"

namespace qm::core {

std::optional<HttpsAnchor> HttpsAnchorScanner::next() {
  static constexpr std::string_view scheme = "https://";
  while (const auto tag = anchors_.next()) {
    if (!tag->href || tag->href->quote != '"') continue;
    const std::string_view href = tag->href->raw(html_);
    if (href.size() <= scheme.size() || !iequals_ascii(href.substr(0, scheme.size()), scheme) || !is_valid_utf8(href))
      continue;
    const AnchorEnd close = anchors_.close();
    return HttpsAnchor{tag->start, close.end, href, html_.substr(tag->end, close.content_end - tag->end)};
  }
  return std::nullopt;
}

}  // namespace qm::core
