#include "core/html_anchors.hpp"

namespace qm::core {

bool AnchorScanner::next_tag(ScannedTag& tag) {
  if (!scanner_.next(tag)) return false;
  if (!tag.end_tag) {
    if (tag.name == "plaintext") {
      scanner_.skip_to_end();
    } else if (is_raw_text_element(tag.name)) {
      scanner_.skip_raw_text(tag.name);
    }
  }
  return true;
}

std::optional<AnchorTag> AnchorScanner::next() {
  const std::string_view html = scanner_.text();
  while (next_tag(tag_)) {
    if (tag_.end_tag || tag_.name != "a") continue;
    AnchorTag anchor{tag_.start, tag_.end, std::nullopt};
    if (std::size_t i = 0; tag_.find_attribute(html, "href", i)) {
      const ScannedAttribute& a = tag_.attributes[i];
      anchor.href = HtmlAttributeValue{a.value_start, a.value_end, a.end, a.quote};
    }
    return anchor;
  }
  return std::nullopt;
}

std::optional<TagSpan> AnchorScanner::close() {
  ScannedTag tag;
  while (next_tag(tag)) {
    if (tag.end_tag && tag.name == "a") return TagSpan{tag.start, tag.end};
  }
  return std::nullopt;
}

}  // namespace qm::core
