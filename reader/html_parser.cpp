#include "reader/html_parser.hpp"

#include <gumbo.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/unicode.hpp"

namespace qm::reader {

namespace {

// Every block gumbo allocates is linked into one list, so that the whole tree can be freed
// in a loop instead of by gumbo's recursive destroy.
struct alignas(16) BlockHeader {
  BlockHeader* prev;
  BlockHeader* next;
};

struct TrackingArena {
  BlockHeader head{&head, &head};

  ~TrackingArena() {
    BlockHeader* b = head.next;
    while (b != &head) {
      BlockHeader* following = b->next;
      std::free(b);
      b = following;
    }
  }
};

void* arena_allocate(void* userdata, size_t size) {
  auto* arena = static_cast<TrackingArena*>(userdata);
  auto* block = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + size));
  if (!block) return nullptr;
  block->prev = &arena->head;
  block->next = arena->head.next;
  arena->head.next->prev = block;
  arena->head.next = block;
  return block + 1;
}

void arena_deallocate(void*, void* ptr) {
  if (!ptr) return;
  BlockHeader* block = static_cast<BlockHeader*>(ptr) - 1;
  block->prev->next = block->next;
  block->next->prev = block->prev;
  std::free(block);
}

std::string element_name(const GumboElement& e) {
  std::string name;
  if (e.tag != GUMBO_TAG_UNKNOWN) {
    name = gumbo_normalized_tagname(e.tag);
  } else {
    GumboStringPiece piece = e.original_tag;
    gumbo_tag_from_original_text(&piece);
    name.assign(piece.data ? piece.data : "", piece.data ? piece.length : 0);
  }
  return core::ascii_lower(name);
}

Namespace namespace_of(GumboNamespaceEnum ns) {
  switch (ns) {
    case GUMBO_NAMESPACE_SVG: return Namespace::Svg;
    case GUMBO_NAMESPACE_MATHML: return Namespace::MathMl;
    default: return Namespace::Html;
  }
}

struct Frame {
  const GumboVector* children;
  unsigned index;
  NodeId parent;
  std::size_t depth;  // depth of the children in the gumbo tree
  std::size_t kept_depth;
};

// Number of nodes under `document`, so that the Document is allocated once.
std::size_t count_nodes(const GumboNode* document) {
  std::size_t count = 0;
  std::vector<std::pair<const GumboVector*, unsigned>> frames{{&document->v.document.children, 0}};
  while (!frames.empty()) {
    auto& [children, index] = frames.back();
    if (index >= children->length) {
      frames.pop_back();
      continue;
    }
    const auto* child = static_cast<const GumboNode*>(children->data[index++]);
    ++count;
    if (child->type == GUMBO_NODE_ELEMENT || child->type == GUMBO_NODE_TEMPLATE)
      frames.emplace_back(&child->v.element.children, 0);
  }
  return count;
}

void convert(const GumboNode* document, Document& doc, const ParseLimits& limits, ParseStats* stats) {
  const std::size_t nodes = count_nodes(document);
  if (stats) stats->parser_nodes = nodes;
  doc.reserve(nodes + 1);
  std::vector<Frame> frames;
  frames.push_back({&document->v.document.children, 0, doc.root(), 1, 1});
  std::size_t deepest = 0;
  while (!frames.empty()) {
    Frame& f = frames.back();
    if (f.index >= f.children->length) {
      frames.pop_back();
      continue;
    }
    const auto* child = static_cast<const GumboNode*>(f.children->data[f.index++]);
    const NodeId parent = f.parent;
    const std::size_t depth = f.depth;
    const std::size_t kept_depth = f.kept_depth;
    if (depth > deepest) deepest = depth;
    switch (child->type) {
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        const GumboElement& e = child->v.element;
        if (kept_depth > limits.depth_guard) {
          // Too deep to keep as an element: its content joins the parent.
          frames.push_back({&e.children, 0, parent, depth + 1, kept_depth});
          break;
        }
        const NodeId id = doc.create_element(element_name(e), namespace_of(e.tag_namespace));
        doc.node(id).implied = (child->parse_flags & GUMBO_INSERTION_IMPLIED) != 0;
        auto& attrs = doc.node(id).attributes;
        attrs.reserve(e.attributes.length);
        for (unsigned i = 0; i < e.attributes.length; ++i) {
          const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
          attrs.push_back({a->name ? a->name : "", a->value ? a->value : ""});
        }
        doc.append_child(parent, id);
        frames.push_back({&e.children, 0, id, depth + 1, kept_depth + 1});
        break;
      }
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_CDATA:
      case GUMBO_NODE_WHITESPACE:
        doc.append_child(parent, doc.create_text(child->v.text.text ? child->v.text.text : ""));
        break;
      case GUMBO_NODE_COMMENT:
        doc.append_child(parent, doc.create_comment(child->v.text.text ? child->v.text.text : ""));
        break;
      case GUMBO_NODE_DOCUMENT:
        break;
    }
  }
  if (stats) stats->parser_depth = deepest;
}

}  // namespace

Document parse_html_document(std::string_view html, const ParseLimits& limits, ParseStats* stats) {
  const std::string bounded = limit_nesting(core::to_valid_utf8(html), limits);
  TrackingArena arena;
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = arena_allocate;
  options.deallocator = arena_deallocate;
  options.userdata = &arena;
  options.max_errors = 0;  // errors are not wanted, and each one recorded costs memory
  GumboOutput* output = gumbo_parse_with_options(&options, bounded.data(), bounded.size());
  Document doc;
  if (output && output->document) convert(output->document, doc, limits, stats);
  // No gumbo_destroy_output: the arena frees every block gumbo still holds.
  return doc;
}

std::size_t document_depth(const Document& doc) {
  std::size_t deepest = 0;
  std::size_t depth = 0;
  NodeId cur = doc.node(doc.root()).first_child;
  if (cur == no_node) return 0;
  depth = 1;
  while (cur != no_node) {
    if (depth > deepest) deepest = depth;
    const Node& n = doc.node(cur);
    if (n.first_child != no_node) {
      cur = n.first_child;
      ++depth;
      continue;
    }
    while (cur != no_node && doc.node(cur).next == no_node) {
      cur = doc.node(cur).parent;
      --depth;
      if (cur == doc.root()) return deepest;
    }
    if (cur == no_node) break;
    cur = doc.node(cur).next;
  }
  return deepest;
}

}  // namespace qm::reader
