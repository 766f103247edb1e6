/*
 * Writes a document tree back to HTML text, escaping whatever could be read as markup.
 * serialize_children first walks the tree to estimate the length, then walks it again without
 * recursion, so deep nesting uses no call stack. Start tags are written on the way down and end
 * tags on the way up. Text goes one of three ways: escaped, raw inside elements such as style, or
 * split around the links the document holds for that node. All appending helpers add to the one
 * output string.
 */
#include "reader/serialize.hpp"

#include <array>

namespace qm::reader {

namespace {

bool is_raw_text_parent(const Node& n) {
  // Only HTML elements count: the text of a style element in another namespace is escaped like
  // ordinary text.
  if (n.kind != NodeKind::Element || n.ns != Namespace::Html) return false;
  static constexpr std::array<std::string_view, 8> names{"style",   "script",   "xmp",       "iframe",
                                                         "noembed", "noframes", "plaintext", "noscript"};
  for (auto name : names) {
    if (n.name == name) return true;
  }
  return false;
}

// Runs of bytes that need nothing are copied in one piece.
void append_escaped(std::string& out, std::string_view text, bool attribute) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t run = i;
    while (i < text.size()) {
      const char c = text[i];
      // 0xC2 is the first byte of U+00A0 in UTF-8 (C2 A0) but starts other characters too, so the
      // run stops here and the next byte decides.
      if (c == '&' || c == '<' || c == '>' || c == '\xC2' || (c == '"' && attribute)) break;
      ++i;
    }
    out.append(text.data() + run, i - run);
    if (i == text.size()) break;
    const char c = text[i];
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      // Reached only for attribute values; in text the scan does not stop at a quote.
      case '"': out += "&quot;"; break;
      default:  // 0xC2
        // The length is checked first, as the text may end in a lone 0xC2. For another character,
        // such as C2 A9, this byte is written as it is and the next run copies the rest.
        if (i + 1 < text.size() && text[i + 1] == '\xA0') {
          out += "&nbsp;";
          // Steps over the second byte; the increment below steps over the first.
          ++i;
        } else {
          out += c;
        }
    }
    ++i;
  }
}

void append_raw_text(std::string& out, std::string_view text) {
  std::size_t copied = 0;
  for (std::size_t p = text.find("</"); p != std::string_view::npos; p = text.find("</", p + 2)) {
    out.append(text.substr(copied, p - copied));
    out += "<\\/";
    // Continues behind the two bytes replaced, so "a</b" comes out as "a<\/b" with nothing lost or
    // doubled.
    copied = p + 2;
  }
  out.append(text.substr(copied));
}

void append_start_tag(std::string& out, const Node& n) {
  out += '<';
  out += n.name;
  for (const auto& a : n.attributes) {
    // Names are written as they stand; only values are escaped.
    out += ' ';
    out += a.name;
    out += "=\"";
    append_escaped(out, a.value, true);
    out += '"';
  }
  out += '>';
}

// A text node whose bare addresses are links: the text between them as the node's own text
// is written, each address inside an "a" element that opens outside the pane.
void append_linked_text(std::string& out, std::string_view text, const std::vector<TextLink>& links, bool raw) {
  // Everything before this offset has been written. The links must be in order, must not overlap
  // and must lie within the text, or the piece lengths worked out from it would wrap. With "see
  // x.com now" and a link from 4 to 9, the pieces are "see ", the link and " now".
  std::size_t copied = 0;
  const auto append_text = [&](std::size_t end) {
    const std::string_view piece = text.substr(copied, end - copied);
    if (raw) {
      append_raw_text(out, piece);
    } else {
      append_escaped(out, piece, false);
    }
  };
  for (const TextLink& link : links) {
    append_text(link.start);
    out += "<a href=\"";
    append_escaped(out, link.href, true);
    out += "\" target=\"_blank\" rel=\"noopener noreferrer\" referrerpolicy=\"no-referrer\">";
    // The address is escaped even in raw mode, as it now stands inside an element of its own.
    append_escaped(out, text.substr(link.start, link.end - link.start), false);
    out += "</a>";
    copied = link.end;
  }
  append_text(text.size());
}

// What a text node's links add to its markup, roughly.
std::size_t linked_text_extra(const std::vector<TextLink>* links) {
  if (!links) return 0;
  std::size_t extra = 0;
  // The fixed markup around an address takes 86 bytes, which leaves a few for escapes. The
  // address's own text is counted with the node.
  for (const TextLink& link : *links) extra += link.href.size() + 96;
  return extra;
}

}  // namespace

void append_escaped_text(std::string& out, std::string_view text) { append_escaped(out, text, false); }
void append_escaped_attribute(std::string& out, std::string_view value) { append_escaped(out, value, true); }

bool is_void_element(std::string_view name) {
  static constexpr std::array<std::string_view, 18> names{"area",  "base",   "basefont", "bgsound", "br",    "col",
                                                          "embed", "frame",  "hr",       "img",     "input", "keygen",
                                                          "link",  "meta",   "param",    "source",  "track", "wbr"};
  for (auto n : names) {
    if (n == name) return true;
  }
  return false;
}

std::string serialize_children(const Document& doc, NodeId parent) {
  // One allocation for the whole text, escapes aside.
  std::size_t estimate = 0;
  for (NodeId id = doc.node(parent).first_child; id != no_node; id = doc.next_in_order(id, parent)) {
    const Node& n = doc.node(id);
    // An element's tags take its name twice and five signs: "<p></p>" is 2 * 1 + 5 = 7 bytes.
    estimate += n.text.size() + 2 * n.name.size() + 5;
    if (n.kind == NodeKind::Text) estimate += linked_text_extra(doc.text_links(id));
    // The four are the space, the equals sign and two quotes.
    for (const auto& a : n.attributes) estimate += a.name.size() + a.value.size() + 4;
  }
  std::string out;
  // A sixteenth more leaves room for escapes: 1600 bytes reserve 1700. A longer result still
  // works, at the cost of another allocation.
  out.reserve(estimate + estimate / 16);
  NodeId cur = doc.node(parent).first_child;
  while (cur != no_node) {
    const Node& n = doc.node(cur);
    bool descend = false;
    switch (n.kind) {
      case NodeKind::Element:
        append_start_tag(out, n);
        descend = !(n.ns == Namespace::Html && is_void_element(n.name)) && n.first_child != no_node;
        // The climb below closes only elements that were descended into, so an empty element must
        // get its end tag here. A void element gets none.
        if (!descend && !(n.ns == Namespace::Html && is_void_element(n.name))) {
          out += "</";
          out += n.name;
          out += '>';
        }
        break;
      case NodeKind::Text: {
        const bool raw = n.parent != no_node && is_raw_text_parent(doc.node(n.parent));
        if (const auto* links = doc.text_links(cur)) {
          append_linked_text(out, n.text, *links, raw);
        } else if (raw) {
          append_raw_text(out, n.text);
        } else {
          append_escaped(out, n.text, false);
        }
        break;
      }
      case NodeKind::Comment:
        out += "<!--";
        // Escaping ">" keeps a "-->" in the text from ending the comment early.
        append_escaped(out, n.text, false);
        out += "-->";
        break;
      case NodeKind::Root: break;
    }
    if (descend) {
      cur = n.first_child;
      continue;
    }
    // Climb until a node with a next sibling, closing the elements left behind.
    while (cur != no_node && cur != parent && doc.node(cur).next == no_node) {
      cur = doc.node(cur).parent;
      // Stops before an end tag is written for `parent`, whose own tags are not part of the
      // result.
      if (cur == parent || cur == no_node) {
        cur = no_node;
        break;
      }
      out += "</";
      out += doc.node(cur).name;
      out += '>';
    }
    if (cur != no_node) cur = doc.node(cur).next;
  }
  return out;
}

}  // namespace qm::reader
