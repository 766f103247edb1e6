#include "reader/shown_anchors.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "core/html_anchors.hpp"
#include "reader/css.hpp"
#include "reader/dom.hpp"
#include "reader/html_parser.hpp"

namespace qm::reader {

namespace {

// Elements whose content a reader never sees as text.
bool shows_no_text(const Node& n) {
  static constexpr std::array<std::string_view, 10> names{"head",   "iframe", "noembed",  "noframes", "noscript",
                                                          "script", "style",  "template", "textarea", "title"};
  if (n.ns == Namespace::Svg) return n.name == "style" || n.name == "script";
  if (n.ns != Namespace::Html) return false;
  return std::ranges::find(names, n.name) != names.end();
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Appends `text` with each run of blanks as one space, and none where one already ends `out`.
void append_collapsed(std::string& out, std::string_view text) {
  for (const char c : text) {
    if (!is_blank(c)) {
      out += c;
    } else if (!out.empty() && out.back() != ' ') {
      out += ' ';
    }
  }
}

struct Open {
  NodeId node;
  long link;          // the link whose text the content is, or -1
  std::size_t piece;  // the element of that link the content is in
  bool visible;       // whether the content's text shows
};

}  // namespace

std::vector<ShownAnchor> shown_anchors(std::string_view html, std::size_t limit) {
  std::vector<ShownAnchor> links;
  if (limit == 0) return links;
  ParseLimits limits;
  limits.keep_links = true;
  const Document doc = parse_html_document(html, limits);
  // Links by where their tag starts, so that an anchor made again continues its own.
  std::unordered_map<std::size_t, std::size_t> by_source;
  std::vector<std::vector<std::string>> pieces;  // by link
  std::vector<Open> open;
  // Takes an element's link, if it is one; true when its content is to be read.
  const auto enter = [&](NodeId id) {
    const Node& n = doc.node(id);
    const Open& around = open.back();
    Open inner{id, around.link, around.piece, around.visible};
    if (n.kind != NodeKind::Element || shows_no_text(n)) return false;
    if (const std::string* style = doc.attribute(id, "style")) {
      const InlineVisibility look = inline_visibility(*style);
      if (look.display_none) return false;
      if (look.visible) inner.visible = *look.visible;
    }
    if (n.name == "a") {
      const std::string* href = doc.attribute(id, "href");
      inner.link = -1;
      if (href && !href->empty()) {
        if (const auto found = by_source.find(n.source); found != by_source.end()) {
          inner.link = static_cast<long>(found->second);
          pieces[found->second].emplace_back();
        } else if (links.size() < limit) {
          by_source.emplace(n.source, links.size());
          inner.link = static_cast<long>(links.size());
          links.push_back({"", *href, {}});
          pieces.emplace_back(1);
        }
        if (inner.link >= 0) inner.piece = pieces[static_cast<std::size_t>(inner.link)].size() - 1;
      }
    }
    if (n.first_child == no_node) return false;
    open.push_back(inner);
    return true;
  };
  open.push_back({doc.root(), -1, 0, true});
  NodeId cur = doc.node(doc.root()).first_child;
  while (cur != no_node) {
    const Node& n = doc.node(cur);
    if (n.kind == NodeKind::Text) {
      const Open& around = open.back();
      if (around.link >= 0 && around.visible) {
        const std::string shown = core::without_invisible_characters(n.text);
        const auto link = static_cast<std::size_t>(around.link);
        append_collapsed(links[link].text, shown);
        append_collapsed(pieces[link][around.piece], shown);
      }
    } else if (enter(cur)) {
      cur = n.first_child;
      continue;
    }
    // The next node: a sibling, or the sibling of the nearest ancestor that has one.
    while (doc.node(cur).next == no_node) {
      cur = doc.node(cur).parent;
      if (cur == doc.root() || cur == no_node) break;
      if (open.back().node == cur) open.pop_back();
    }
    if (cur == doc.root() || cur == no_node) break;
    cur = doc.node(cur).next;
  }
  for (std::size_t i = 0; i < links.size(); ++i)
    if (pieces[i].size() > 1) links[i].pieces = std::move(pieces[i]);
  return links;
}

}  // namespace qm::reader
