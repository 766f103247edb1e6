/*
 * Holds the two rule sets of the reading view and applies one of them to a parsed document. Each
 * set is filled as plain lists, turned into lookup sets by index(), then kept in a function-local
 * static and handed out as const. clean_document walks the tree in document order and decides each
 * node's fate: detached with its content, unwrapped so that its children take its place, or kept
 * with its attributes filtered by clean_attributes. The tree is changed while it is walked, so the
 * next place to go is worked out from links read before the change.
 */
#include "reader/sanitizer_rules.hpp"

#include <string>

#include "core/unicode.hpp"

namespace qm::reader {

// The sets hold views, not copies, so the characters behind the lists must outlive the rules;
// string literals do. Calling this again after a list has changed is fine, as each set is
// replaced.
void SanitizerRules::index() {
  allowed_ = {allowed_elements.begin(), allowed_elements.end()};
  removed_ = {removed_with_content.begin(), removed_with_content.end()};
  common_ = {common_attributes.begin(), common_attributes.end()};
  // This map is filled key by key, so without the clear an element dropped from the list would
  // keep its old attributes.
  per_element_.clear();
  // An element listed twice keeps only the attributes of its last entry.
  for (const auto& [element, attrs] : element_attributes) per_element_[element] = {attrs.begin(), attrs.end()};
  schemes_ = {url_schemes.begin(), url_schemes.end()};
}

// Names are compared byte for byte, so they must come in lower case, as the lists are written.
bool SanitizerRules::allows_attribute(std::string_view element, std::string_view attribute) const {
  if (common_.contains(attribute)) return true;
  auto it = per_element_.find(element);
  return it != per_element_.end() && it->second.contains(attribute);
}

bool SanitizerRules::allows_url(std::string_view value) const {
  while (!value.empty() && static_cast<unsigned char>(value.front()) <= 0x20) value.remove_prefix(1);
  while (!value.empty() && static_cast<unsigned char>(value.back()) <= 0x20) value.remove_suffix(1);
  std::string scheme;
  for (char c : value) {
    // Skipped rather than ending the scan: "java\tscript:x" gathers "javascript" and is refused,
    // where stopping at the tab would pass it as a relative URL.
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (c == ':') {
      // A colon with nothing before it names no scheme, so ":x" counts as relative.
      if (scheme.empty()) return pass_relative_urls;
      return schemes_.contains(core::ascii_lower(scheme));
    }
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    // A digit or sign may follow a letter but not start a scheme: "1javascript:x" stops at "1",
    // and "relative/path" stops at the slash.
    if (!letter && !(other && !scheme.empty())) break;  // no scheme: a relative URL
    scheme += c;
  }
  // Also reached by an empty value and by one without a colon, such as "#frag".
  return pass_relative_urls;
}

// A URL attribute that is put on an allow-list but not named here keeps its value whatever its
// scheme. Of these names the main rules let through href, src and background, the fallback rules
// only cite.
bool is_url_attribute(std::string_view name) {
  return name == "href" || name == "src" || name == "cite" || name == "background" || name == "action" ||
         name == "formaction" || name == "poster" || name == "data" || name == "longdesc" || name == "usemap";
}

namespace {

// Shared by both rule sets. "style" is left out because the main rules keep it. Elements such as
// form and input are in neither list, so they lose their tags and their text stays.
const std::vector<std::string_view> removed_elements{
    "script",   "title", "iframe", "frame",  "frameset", "object",   "embed", "applet",
    "noscript", "noembed", "noframes", "template", "svg", "math", "select", "textarea",
    "xmp",      "plaintext", "audio", "video", "canvas", "picture", "map"};

SanitizerRules build_main() {
  SanitizerRules r;
  r.allowed_elements = {"a",      "abbr",   "acronym",  "address", "article", "aside",  "b",          "bdi",
                        "bdo",    "big",    "blockquote", "br",    "caption", "center", "cite",       "code",
                        "col",    "colgroup", "dd",     "del",     "details", "dfn",    "div",        "dl",
                        "dt",     "em",     "figcaption", "figure", "font",   "footer", "h1",         "h2",
                        "h3",     "h4",     "h5",       "h6",      "header",  "hgroup", "hr",         "i",
                        "img",    "ins",    "kbd",      "li",      "main",    "mark",   "nav",        "ol",
                        "p",      "pre",    "q",        "rp",      "rt",      "ruby",   "s",          "samp",
                        "section", "small", "span",     "strike",  "strong",  "style",  "sub",        "summary",
                        "sup",    "table",  "tbody",    "td",      "tfoot",   "th",     "thead",      "time",
                        "tr",     "tt",     "u",        "ul",      "var",     "wbr"};
  r.removed_with_content = removed_elements;
  r.common_attributes = {"style", "class", "id",      "dir",        "lang",   "title", "align",
                         "valign", "bgcolor", "background", "width", "height", "border"};
  const std::vector<std::string_view> cell{"colspan", "rowspan", "nowrap", "scope", "abbr", "headers"};
  r.element_attributes = {{"a", {"href", "name"}},
                          {"img", {"src", "alt", "hspace", "vspace"}},
                          {"table", {"cellpadding", "cellspacing", "frame", "rules", "summary"}},
                          {"td", cell},
                          {"th", cell},
                          {"col", {"span"}},
                          {"colgroup", {"span"}},
                          {"font", {"color", "face", "size"}},
                          {"ol", {"start", "type", "reversed"}},
                          {"ul", {"type"}},
                          {"li", {"value", "type"}},
                          {"blockquote", {"type"}},
                          {"hr", {"size", "noshade", "color"}},
                          {"br", {"clear"}},
                          {"del", {"datetime"}},
                          {"ins", {"datetime"}},
                          {"time", {"datetime"}},
                          {"details", {"open"}}};
  // One list serves every URL attribute, so a scheme allowed for pictures, such as cid, is allowed
  // in a link's href too.
  r.url_schemes = {"http", "https", "mailto", "tel", "cid", "data"};
  r.pass_relative_urls = true;
  // "rel" is on no attribute list either, so a link leaves the cleaning without one.
  r.link_rel = std::nullopt;
  r.strip_comments = true;
  r.index();
  return r;
}

SanitizerRules build_fallback() {
  SanitizerRules r;
  r.allowed_elements = {"p", "br", "div", "span", "b", "i", "u", "em", "strong", "blockquote", "ul", "ol", "li", "pre"};
  r.removed_with_content = removed_elements;
  // Without this, a style element would merely be unwrapped, since it is not allowed here, and its
  // CSS would show as text in the message.
  r.removed_with_content.push_back("style");
  r.common_attributes = {"lang", "title"};
  r.element_attributes = {{"blockquote", {"cite"}}, {"ol", {"start"}}};
  r.url_schemes = {"bitcoin", "ftp", "ftps",   "geo",  "http", "https", "im",  "irc",  "ircs",
                   "magnet",  "mailto", "mms", "mx",   "news", "nntp",  "openpgp4fpr", "sip", "sms",
                   "smsto",   "ssh", "tel",    "url",  "webcal", "wtai", "xmpp"};
  r.pass_relative_urls = true;
  // Has no effect while "a" is not an allowed element; it counts once a copy of these rules allows
  // links.
  r.link_rel = "noopener noreferrer";
  r.strip_comments = true;
  r.index();
  return r;
}

void clean_attributes(Document& doc, NodeId id, const SanitizerRules& rules) {
  Node& n = doc.node(id);
  std::erase_if(n.attributes, [&](const Attribute& a) {
    // The name is judged first, so a URL is examined only for an attribute that could stay. A
    // refused URL costs the attribute, not the element: a link to "javascript:alert(1)" becomes a
    // bare "a".
    if (!rules.allows_attribute(n.name, a.name)) return true;
    return is_url_attribute(a.name) && !rules.allows_url(a.value);
  });
  // Set after the filtering, which would otherwise remove it again, as "rel" is on no list.
  if (rules.link_rel && n.name == "a") doc.set_attribute(id, "rel", std::string(*rules.link_rel));
}

}  // namespace

// Built on the first call and shared from then on; to vary the rules, copy them, change the lists
// and call index() on the copy.
const SanitizerRules& sanitizer_rules() {
  static const SanitizerRules rules = build_main();
  return rules;
}

const SanitizerRules& fallback_sanitizer_rules() {
  static const SanitizerRules rules = build_fallback();
  return rules;
}

void clean_document(Document& doc, const SanitizerRules& rules) {
  const NodeId root = doc.root();
  // The next node once `id` and its subtree are done with.
  auto after = [&](NodeId id) { return id == root ? no_node : doc.next_in_order(id, root, true); };
  // The walk starts below the root, so the root itself is never judged.
  NodeId cur = doc.node(root).first_child;
  while (cur != no_node) {
    Node& n = doc.node(cur);
    // Read before the node is detached or unwrapped, since both change the links around it.
    const NodeId next = n.next;
    const NodeId parent = n.parent;
    // With no sibling left, the walk goes on after the parent, whose subtree is then finished;
    // under the root that ends it.
    auto continue_after_removal = [&] { return next != no_node ? next : after(parent); };

    if (n.kind == NodeKind::Comment) {
      if (rules.strip_comments) {
        doc.detach(cur);
        cur = continue_after_removal();
      } else {
        cur = after(cur);
      }
      continue;
    }
    if (n.kind != NodeKind::Element) {
      cur = after(cur);
      continue;
    }
    // Tested before the allow-list, so a name on both lists is removed with its content.
    if (rules.removes_with_content(n.name)) {
      doc.detach(cur);
      cur = continue_after_removal();
      continue;
    }
    if (n.ns != Namespace::Html || !rules.allows_element(n.name)) {
      // The children move up into the parent and the walk resumes at the first of them, so each is
      // judged by the same rules. An empty element leaves nothing behind, and the walk goes on as
      // after a removal.
      const NodeId first = n.first_child;
      doc.unwrap(cur);
      cur = first != no_node ? first : continue_after_removal();
      continue;
    }
    clean_attributes(doc, cur, rules);
    cur = doc.node(cur).first_child != no_node ? doc.node(cur).first_child : after(cur);
  }
}

}  // namespace qm::reader
