#include "reader/quoted_html.hpp"

#include <vector>

#include "core/strings.hpp"
#include "core/unicode.hpp"
#include "reader/css.hpp"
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

// Takes every style element out of the tree, in document order, and answers the sheets that
// can be kept: each as it will be written ("</" as "<\/"), and only when it closes everything
// it opens, so that it cannot end the block it is put in, without its page-wide at-rules
// (a font face, keyframes), which would apply outside that block too. The rest are dropped.
std::vector<std::string> take_style_sheets(Document& doc) {
  std::vector<std::string> sheets;
  const NodeId root = doc.root();
  for (NodeId cur = doc.node(root).first_child; cur != no_node;) {
    if (!doc.is_element(cur, "style")) {
      cur = doc.next_in_order(cur, root);
      continue;
    }
    std::string css;
    for (NodeId child = doc.node(cur).first_child; child != no_node; child = doc.node(child).next)
      if (doc.node(child).kind == NodeKind::Text) css += doc.node(child).text;
    css = core::replace_all(css, "</", "<\\/");
    if (!core::trim(css).empty() && css_is_balanced(css)) sheets.push_back(without_page_wide_at_rules(css));
    const NodeId next = doc.next_in_order(cur, root, true);
    doc.detach(cur);
    cur = next;
  }
  return sheets;
}

}  // namespace

std::string sanitize_quoted_html(std::string_view html) {
  Document doc = parse_html_document(html);
  unwrap_plain_body(doc);
  convert_document_elements(doc);
  clean_document(doc, sanitizer_rules());
  const std::vector<std::string> sheets = take_style_sheets(doc);
  doc.merge_adjacent_text(doc.root());
  std::string rest = serialize_children(doc, doc.root());
  // Styling can also move or draw the quote over the user's words above it (a fixed or
  // absolute box, a negative margin, a transform, an outline or a shadow thousands of pixels
  // wide), by a scoped rule on the container or by a style attribute. A quote with any styling
  // therefore sits in a box that contains its painting and its positioned boxes; the box is the
  // container's parent, so neither the scoped rules nor the quote's own attributes reach it.
  // (A text holding the attribute's written form only adds a harmless box.)
  const bool styled = !sheets.empty() || rest.find(" style=\"") != std::string::npos;
  if (!styled) return rest;
  std::string out(quote_contained_open);
  if (sheets.empty()) {
    out += rest;
  } else {
    out += "<div class=\"";
    out += quote_container_class;
    out += "\">";
    for (const std::string& css : sheets) {
      out += "<style>@scope (.";
      out += quote_container_class;
      out += ") {\n";
      out += css;
      out += "\n}</style>";
    }
    out += rest;
    out += "</div>";
  }
  out += "</div>";
  return out;
}

}  // namespace qm::reader
