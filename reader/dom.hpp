#pragma once
// The reading view's own small document tree. Nodes live in one vector and are linked by
// index (parent, children, siblings), so nothing about the tree is recursive: walking,
// changing and destroying it take no stack, whatever the nesting a sender wrote.
//
// Text and attribute values are held decoded (character references resolved); the
// serializer escapes them again.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qm::reader {

using NodeId = std::uint32_t;
inline constexpr NodeId no_node = UINT32_MAX;

enum class NodeKind : std::uint8_t { Root, Element, Text, Comment };
enum class Namespace : std::uint8_t { Html, Svg, MathMl };

struct Attribute {
  std::string name;  // lower case for HTML elements
  std::string value;
};

// A bare address in a text node, made a link when the text is serialised: the byte range
// [start, end) of the node's text inside an "a" element with `href` (see rewrite_document).
struct TextLink {
  std::size_t start = 0;
  std::size_t end = 0;
  std::string href;
};

struct Node {
  NodeKind kind = NodeKind::Element;
  Namespace ns = Namespace::Html;
  // An html, head or body element the parser supplied where the text wrote no tag.
  bool implied = false;
  // An element the parser made again from an earlier one's tag: a formatting element reopened
  // after an element around it closed, or a copy the parser made while mending misnested tags.
  bool reopened = false;
  // Where the tag that made this element starts in the parsed text: an element and those made
  // again from it share it.
  std::size_t source = 0;
  std::string name;  // element name, lower case for HTML elements
  std::string text;  // text or comment data
  std::vector<Attribute> attributes;
  NodeId parent = no_node;
  NodeId first_child = no_node;
  NodeId last_child = no_node;
  NodeId prev = no_node;
  NodeId next = no_node;
};

class Document {
 public:
  Document();

  NodeId root() const { return 0; }
  Node& node(NodeId id) { return nodes_[id]; }
  const Node& node(NodeId id) const { return nodes_[id]; }
  std::size_t node_count() const { return nodes_.size(); }
  void reserve(std::size_t nodes) { nodes_.reserve(nodes); }

  // New nodes are detached until appended or inserted.
  NodeId create_element(std::string name, Namespace ns = Namespace::Html);
  NodeId create_text(std::string text);
  NodeId create_comment(std::string text);

  void append_child(NodeId parent, NodeId child);
  void insert_before(NodeId reference, NodeId child);
  // Takes `id` (with its subtree) out of the tree; it stays allocated but unreachable.
  void detach(NodeId id);
  // Replaces `id` by its children, in order; `id` ends detached and childless.
  void unwrap(NodeId id);
  // Merges each run of adjacent text children (anywhere under `id`) into its first node.
  void merge_adjacent_text(NodeId id);

  bool is_element(NodeId id, std::string_view name) const {
    const Node& n = nodes_[id];
    return n.kind == NodeKind::Element && n.ns == Namespace::Html && n.name == name;
  }

  // Attributes by exact (lower-case) name.
  const std::string* attribute(NodeId id, std::string_view name) const;
  bool has_attribute(NodeId id, std::string_view name) const { return attribute(id, name) != nullptr; }
  // Replaces the value in place, or appends the attribute when absent.
  void set_attribute(NodeId id, std::string_view name, std::string value);
  void remove_attribute(NodeId id, std::string_view name);

  // The links made of bare addresses in text node `id`: in text order, never overlapping, each
  // within the text. Set once the tree is final (a text changed afterwards would move them).
  // They take no nodes: an address costs a few bytes however densely a sender packs them.
  void set_text_links(NodeId id, std::vector<TextLink> links) { text_links_[id] = std::move(links); }
  const std::vector<TextLink>* text_links(NodeId id) const {
    if (text_links_.empty()) return nullptr;
    const auto found = text_links_.find(id);
    return found == text_links_.end() ? nullptr : &found->second;
  }

  // The node after `id` in document order (pre-order) within the subtree of `scope`;
  // with `skip_children`, the subtree of `id` is stepped over. no_node at the end.
  NodeId next_in_order(NodeId id, NodeId scope, bool skip_children = false) const;

 private:
  NodeId add(Node node);
  std::vector<Node> nodes_;
  std::unordered_map<NodeId, std::vector<TextLink>> text_links_;
};

}  // namespace qm::reader
