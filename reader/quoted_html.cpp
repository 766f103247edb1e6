#include "reader/quoted_html.hpp"

#include "reader/html_parser.hpp"
#include "reader/sanitize.hpp"
#include "reader/sanitizer_rules.hpp"
#include "reader/serialize.hpp"

namespace qm::reader {

namespace {

// A body without attributes adds nothing to a quote but a wrapper, so it is unwrapped; one
// with attributes (a background colour) becomes a div as in the reading view.
void unwrap_plain_body(Document& doc) {
  const NodeId root = doc.root();
  for (NodeId cur = doc.node(root).first_child; cur != no_node; cur = doc.next_in_order(cur, root)) {
    if (doc.is_element(cur, "body") && doc.node(cur).attributes.empty()) {
      doc.unwrap(cur);
      return;
    }
  }
}

}  // namespace

std::string sanitize_quoted_html(std::string_view html) {
  Document doc = parse_html_document(html);
  unwrap_plain_body(doc);
  convert_document_elements(doc);
  clean_document(doc, sanitizer_rules());
  doc.merge_adjacent_text(doc.root());
  return serialize_children(doc, doc.root());
}

}  // namespace qm::reader
