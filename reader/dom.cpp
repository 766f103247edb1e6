/*
 * Keeps a document tree in one vector of nodes that refer to each other by index, so links stay
 * valid when the vector grows. Nodes are created unlinked; append_child and insert_before put them
 * in the tree, first detaching them from any old place. Detaching only unlinks: the node keeps its
 * id and its own children.
 */
#include "reader/dom.hpp"

#include <utility>

namespace qm::reader {

Document::Document() {
  Node root;
  root.kind = NodeKind::Root;
  nodes_.push_back(std::move(root));
}

NodeId Document::add(Node node) {
  nodes_.push_back(std::move(node));
  return static_cast<NodeId>(nodes_.size() - 1);
}

NodeId Document::create_element(std::string name, Namespace ns) {
  Node n;
  n.kind = NodeKind::Element;
  n.ns = ns;
  n.name = std::move(name);
  return add(std::move(n));
}

NodeId Document::create_text(std::string text) {
  Node n;
  n.kind = NodeKind::Text;
  n.text = std::move(text);
  return add(std::move(n));
}

NodeId Document::create_comment(std::string text) {
  Node n;
  n.kind = NodeKind::Comment;
  n.text = std::move(text);
  return add(std::move(n));
}

void Document::append_child(NodeId parent, NodeId child) {
  // Must come first: if the child is already the parent's last child, last_child would still name
  // it and it would become its own prev.
  detach(child);
  Node& p = nodes_[parent];
  Node& c = nodes_[child];
  c.parent = parent;
  c.prev = p.last_child;
  c.next = no_node;
  if (p.last_child != no_node) {
    nodes_[p.last_child].next = child;
  } else {
    p.first_child = child;
  }
  p.last_child = child;
}

void Document::insert_before(NodeId reference, NodeId child) {
  detach(child);
  // The reference must have a parent, whose first_child changes when the child goes in at the
  // front.
  const NodeId parent = nodes_[reference].parent;
  Node& c = nodes_[child];
  c.parent = parent;
  c.next = reference;
  c.prev = nodes_[reference].prev;
  if (c.prev != no_node) {
    nodes_[c.prev].next = child;
  } else {
    nodes_[parent].first_child = child;
  }
  nodes_[reference].prev = child;
}

void Document::detach(NodeId id) {
  Node& n = nodes_[id];
  if (n.parent == no_node) return;
  Node& p = nodes_[n.parent];
  if (n.prev != no_node) {
    nodes_[n.prev].next = n.next;
  } else {
    p.first_child = n.next;
  }
  if (n.next != no_node) {
    nodes_[n.next].prev = n.prev;
  } else {
    p.last_child = n.prev;
  }
  n.parent = n.prev = n.next = no_node;
}

void Document::unwrap(NodeId id) {
  if (nodes_[id].parent == no_node) return;
  NodeId child = nodes_[id].first_child;
  while (child != no_node) {
    // Read before the move, because insert_before sets the child's next to id. Unwrapping b in a,
    // b(c, d), e gives a, c, d, e.
    const NodeId following = nodes_[child].next;
    insert_before(id, child);
    child = following;
  }
  detach(id);
}

void Document::merge_adjacent_text(NodeId id) {
  for (NodeId cur = id; cur != no_node; cur = next_in_order(cur, id)) {
    Node& n = nodes_[cur];
    if (n.kind != NodeKind::Text) continue;
    // detach moves n.next on to the node after, so the texts "a", "b", "c" collapse into the first
    // as "abc".
    while (n.next != no_node && nodes_[n.next].kind == NodeKind::Text) {
      const NodeId following = n.next;
      n.text += nodes_[following].text;
      detach(following);
    }
  }
}

const std::string* Document::attribute(NodeId id, std::string_view name) const {
  for (const auto& a : nodes_[id].attributes) {
    if (a.name == name) return &a.value;
  }
  return nullptr;
}

void Document::set_attribute(NodeId id, std::string_view name, std::string value) {
  for (auto& a : nodes_[id].attributes) {
    if (a.name == name) {
      a.value = std::move(value);
      return;
    }
  }
  nodes_[id].attributes.push_back({std::string(name), std::move(value)});
}

void Document::remove_attribute(NodeId id, std::string_view name) {
  auto& attrs = nodes_[id].attributes;
  std::erase_if(attrs, [&](const Attribute& a) { return a.name == name; });
}

NodeId Document::next_in_order(NodeId id, NodeId scope, bool skip_children) const {
  if (!skip_children && nodes_[id].first_child != no_node) return nodes_[id].first_child;
  NodeId cur = id;
  // Climbs until a node has a next sibling; stopping at scope keeps the walk inside its subtree.
  while (cur != scope && cur != no_node) {
    if (nodes_[cur].next != no_node) return nodes_[cur].next;
    cur = nodes_[cur].parent;
  }
  return no_node;
}

}  // namespace qm::reader
