/*
 * Builds a Document in stages: the text is made valid UTF-8, limit_nesting cuts it down, gumbo
 * parses the result into blocks owned by a GumboArena, and convert carries the tree over node by
 * node. The bounded text and the arena must both outlive convert, since gumbo's nodes live in the
 * arena and point into the text. Walks over the gumbo tree keep their own stack of frames and
 * document_depth follows the node links, so deep nesting uses up no call stack.
 */
#include "reader/html_parser.hpp"

#include <gumbo.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/unicode.hpp"

namespace qm::reader {

namespace {

// gumbo allocates and frees a great many small blocks while it parses (token and text
// buffers, vectors, nodes), and frees its tree recursively. Small blocks come from size
// classes (powers of two up to 4 KiB) carved out of large chunks and reused once freed;
// larger ones are allocated one by one and linked. The whole tree goes when the arena does,
// in a loop, without gumbo's recursive destroy.
class GumboArena {
 public:
  GumboArena() = default;
  // A copy would free the same chunks a second time, and its list head would still point into the
  // other arena.
  GumboArena(const GumboArena&) = delete;
  GumboArena& operator=(const GumboArena&) = delete;
  ~GumboArena() {
    for (void* chunk : chunks_) std::free(chunk);
    LargeHeader* b = large_.next;
    while (b != &large_) {
      LargeHeader* following = b->next;
      std::free(b);
      b = following;
    }
  }

  // Rounds the size up to a power of two, then reuses a freed block of that class or cuts a new
  // one from the current chunk. For 100 bytes k climbs from 4 to 7, so the block holds 128 bytes
  // and takes 144 with its header; 0 bytes gives class 4. Returns null when malloc fails.
  void* allocate(std::size_t size) {
    if (size > largest_small) return allocate_large(size);
    std::size_t k = smallest_class;
    while ((std::size_t{1} << k) < size) ++k;
    // The header still holds k from the first use, because deallocate files a block under the
    // class it reads there.
    if (FreeBlock* reused = free_[k]) {
      free_[k] = reused->next;
      return reused;
    }
    const std::size_t need = header_bytes + (std::size_t{1} << k);
    // What is left of the old chunk is given up until the destructor runs. A block needs at most
    // 4112 bytes, so a fresh chunk has room for it.
    if (left_ < need) {
      void* chunk = std::malloc(chunk_bytes);
      if (!chunk) return nullptr;
      chunks_.push_back(chunk);
      bump_ = static_cast<char*>(chunk);
      left_ = chunk_bytes;
    }
    char* block = bump_;
    bump_ += need;
    left_ -= need;
    *reinterpret_cast<std::size_t*>(block) = k;
    return block + header_bytes;
  }

  // The pointer must come from this arena's allocate, since the class is read from the 16 bytes in
  // front of it. A small block goes to the head of its free list; a large one is unlinked and
  // freed at once.
  void deallocate(void* ptr) {
    if (!ptr) return;
    char* block = static_cast<char*>(ptr) - header_bytes;
    const std::size_t k = *reinterpret_cast<std::size_t*>(block);
    if (k == large_class) {
      auto* large = reinterpret_cast<LargeHeader*>(block) - 1;
      large->prev->next = large->next;
      large->next->prev = large->prev;
      std::free(large);
      return;
    }
    // The link is written into the block's own payload, which has at least 16 bytes, so the header
    // stays intact.
    auto* freed = static_cast<FreeBlock*>(ptr);
    freed->next = free_[k];
    free_[k] = freed;
  }

 private:
  // The alignment keeps the size a multiple of 16, so the class header and the payload behind it
  // stay aligned too.
  struct alignas(16) LargeHeader {
    LargeHeader* prev;
    LargeHeader* next;
  };
  struct FreeBlock {
    FreeBlock* next;
  };
  // Each block is preceded by 16 bytes holding its class, so that blocks stay 16-aligned.
  static constexpr std::size_t header_bytes = 16;
  static constexpr std::size_t smallest_class = 4;   // 16 bytes
  static constexpr std::size_t largest_small = 4096;  // class 12
  // Lies outside the small classes 4 to 12, so the header alone tells deallocate which kind of
  // block it has.
  static constexpr std::size_t large_class = 64;
  static constexpr std::size_t chunk_bytes = 256 * 1024;

  void* allocate_large(std::size_t size) {
    auto* large = static_cast<LargeHeader*>(std::malloc(sizeof(LargeHeader) + header_bytes + size));
    if (!large) return nullptr;
    large->prev = &large_;
    large->next = large_.next;
    large_.next->prev = large;
    large_.next = large;
    char* block = reinterpret_cast<char*>(large + 1);
    *reinterpret_cast<std::size_t*>(block) = large_class;
    return block + header_bytes;
  }

  // Indexed by the class itself, so 13 entries reach class 12.
  std::array<FreeBlock*, 13> free_{};
  std::vector<void*> chunks_;
  char* bump_ = nullptr;
  // Starting at zero makes the first small allocation fetch a chunk.
  std::size_t left_ = 0;
  // List head, linked to itself while the list is empty, so that linking and unlinking need no
  // special case at either end.
  LargeHeader large_{&large_, &large_};
};

void* arena_allocate(void* userdata, size_t size) { return static_cast<GumboArena*>(userdata)->allocate(size); }

void arena_deallocate(void* userdata, void* ptr) { static_cast<GumboArena*>(userdata)->deallocate(ptr); }

// Gumbo has no normalized name for a tag it doesn't know, so that name is cut out of the source
// text. The piece is a local copy because the gumbo call narrows it in place; a null piece gives
// an empty name.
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

// Where to resume in one list of children. The two depths are equal until an element is dropped at
// the guard; below that only depth goes on growing.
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
    // The index moves on before emplace_back, which may reallocate frames and leave both
    // references dangling.
    const auto* child = static_cast<const GumboNode*>(children->data[index++]);
    ++count;
    if (child->type == GUMBO_NODE_ELEMENT || child->type == GUMBO_NODE_TEMPLATE)
      frames.emplace_back(&child->v.element.children, 0);
  }
  return count;
}

void convert(const GumboNode* document, Document& doc, const ParseLimits& limits, ParseStats* stats) {
  // Dropped elements are counted too, so the reservation can exceed what is kept; the extra one is
  // for the root.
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
    // Copied out of the frame because push_back below may move the frames and invalidate f.
    const NodeId parent = f.parent;
    const std::size_t depth = f.depth;
    const std::size_t kept_depth = f.kept_depth;
    if (depth > deepest) deepest = depth;
    switch (child->type) {
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE: {
        const GumboElement& e = child->v.element;
        // With a guard of 600, an element at depth 600 is kept and one at 601 gives way to its
        // children, which join the parent at 600. Text can therefore stand at 601, one below the
        // guard.
        if (kept_depth > limits.depth_guard) {
          // Too deep to keep as an element: its content joins the parent.
          frames.push_back({&e.children, 0, parent, depth + 1, kept_depth});
          break;
        }
        const NodeId id = doc.create_element(element_name(e), namespace_of(e.tag_namespace));
        doc.node(id).implied = (child->parse_flags & GUMBO_INSERTION_IMPLIED) != 0;
        doc.node(id).reopened = (child->parse_flags & (GUMBO_INSERTION_RECONSTRUCTED_FORMATTING_ELEMENT |
                                                       GUMBO_INSERTION_ADOPTION_AGENCY_CLONED)) != 0;
        // An offset into the bounded text, which can differ from the caller's html once something
        // before it was cut or replaced.
        doc.node(id).source = e.start_pos.offset;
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
  GumboArena arena;
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = arena_allocate;
  options.deallocator = arena_deallocate;
  options.userdata = &arena;
  options.max_errors = 0;  // errors are not wanted, and each one recorded costs memory
  GumboOutput* output = gumbo_parse_with_options(&options, bounded.data(), bounded.size());
  Document doc;
  // Without a gumbo tree the caller gets the Document as constructed, and stats keeps the values
  // it came with.
  if (output && output->document) convert(output->document, doc, limits, stats);
  // No gumbo_destroy_output: the arena frees every block gumbo still holds.
  return doc;
}

// Walks depth-first along the node links. A root holding html, body and a text, each inside the
// one before, gives 3; an empty Document gives 0.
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
    // Climbs to the nearest ancestor with a next sibling, one level less per step. Arriving at the
    // root means the whole tree was visited, so the walk ends there.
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
