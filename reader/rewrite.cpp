/*
 * Rewrites a parsed mail document in place for display and records in a tally what it removed or
 * changed. rewrite_document walks the tree once: it drops tracking or hidden pictures, filters
 * style attributes and style elements, and rewrites backgrounds, ids and links. Plain text met
 * outside an "a" element is set aside and searched for links after the walk. On a dark page the
 * sender's colours are taken out before the CSS filter runs, while the light-page form is gathered
 * in the tally's light_styles. The remaining functions build data URLs for inline pictures, make
 * placeholder pictures, parse sizes and shorten a host to its domain.
 */
#include "reader/rewrite.hpp"

#include <array>
#include <vector>

#include "core/codec.hpp"
#include "core/unicode.hpp"
#include "reader/addresses.hpp"
#include "reader/css.hpp"
#include "reader/serialize.hpp"
#include "reader/urls.hpp"

namespace qm::reader {

namespace {

// Open-tracking pictures of common mail-tracking and bulk-mail services, as substrings of a
// lower-cased picture URL.
constexpr std::array<std::string_view, 10> tracker_patterns{
    "mailtrack.io",               // a mail-tracking service
    "mailfoogae.appspot.com",     // a mail-tracking service
    "sendgrid.net/wf/open",       // a bulk-mail service's open pixel
    "list-manage.com/track/open",  // a bulk-mail service's open pixel
    "mandrillapp.com/track/open",  // a bulk-mail service's open pixel
    "hubspotemail.net/e2t",       // a marketing service's open pixel
    "t.yesware.com",              // a further tracking service
    "pixel.",                     // the usual host-name prefix of tracking pixels
    "open.substack",              // a newsletter service's open host
    "track.customer.io/e/o",      // a messaging service's open pixel
};

std::string trimmed_ascii_lower(const std::string& value) { return core::ascii_lower(core::trim(value)); }

// The value must already be trimmed and lower-cased. A bare "1" counts only for HTML size
// attributes, where it means one pixel; in CSS a length other than zero needs a unit.
bool tiny_value(std::string_view v, bool bare_one_counts) {
  return v == "0" || v == "0px" || v == "1px" || (bare_one_counts && v == "1");
}

// What an inline style says about a picture. Either flag alone is enough for rewrite_image to
// remove it.
struct ImageLook {
  bool tiny = false;
  bool hidden = false;
};

// Splits the style at each ';' and each piece at its first ':'. For "width: 1px !important; color:
// red" the first piece gives name "width" and value "1px", so tiny is set; the second piece is
// ignored.
ImageLook look_at_style(std::string_view style) {
  ImageLook look;
  const std::string lowered = core::ascii_lower(style);
  std::string_view rest = lowered;
  while (true) {
    const std::size_t semi = rest.find(';');
    const std::string_view piece = rest.substr(0, semi);
    const std::size_t colon = piece.find(':');
    if (colon != std::string_view::npos) {
      const std::string_view name = core::trim(piece.substr(0, colon));
      std::string_view value = core::trim(piece.substr(colon + 1));
      if (name == "width" || name == "height") {
        while (value.ends_with("!important")) value = core::trim(value.substr(0, value.size() - 10));
        if (tiny_value(value, false)) look.tiny = true;
      } else if (name == "display" && value.starts_with("none")) {
        // A prefix test, so "none !important" matches without stripping the suffix.
        look.hidden = true;
      }
    }
    // The last piece has no ';' after it, so the end is tested only once that piece has been read.
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return look;
}

// Returns true when the picture was removed.
bool rewrite_image(Document& doc, NodeId id, RewriteTally& tally, const RewriteContext& context) {
  bool tiny = false;
  for (std::string_view attr : {"width", "height"}) {
    // One small dimension is enough: a picture 600 wide and 1 high counts as tiny.
    if (const auto* v = doc.attribute(id, attr); v && tiny_value(trimmed_ascii_lower(*v), true)) tiny = true;
  }
  bool hidden = false;
  if (const auto* style = doc.attribute(id, "style")) {
    const ImageLook look = look_at_style(*style);
    tiny = tiny || look.tiny;
    hidden = look.hidden;
  }
  const std::string* src = doc.attribute(id, "src");
  bool tracker = false;
  if (src) {
    // The patterns are compared as plain substrings of the lower-cased URL, so a new pattern has
    // to be lower case to match at all. The whole URL is searched, not just the host: "pixel."
    // also matches a path ending in "pixel.gif".
    const std::string lowered = core::to_lower(*src);
    for (auto pattern : tracker_patterns) {
      if (lowered.find(pattern) != std::string::npos) tracker = true;
    }
  }
  if (!tiny && !hidden && !tracker) {
    if (src) {
      auto rewritten = rewrite_resource_url(tally, context, *src, false);
      if (!rewritten) {
        // With no usable URL, an empty picture of the declared size takes the place of the source,
        // so the layout keeps its room. A missing or unreadable size becomes 0.
        rewritten = picture_placeholder(dimension_attribute(doc.attribute(id, "width")),
                                        dimension_attribute(doc.attribute(id, "height")));
      }
      doc.set_attribute(id, "src", std::move(*rewritten));
    }
    return false;
  }
  // Counted even when there is no src; a domain is noted only for a remote URL that yields one.
  ++tally.trackers_removed;
  if (src) {
    const UrlKind kind = classify_url(*src);
    if (const auto* remote = kind.remote()) {
      if (auto domain = registrable_domain(remote->url)) tally.tracker_domains.insert(std::move(*domain));
    }
  }
  // src points at an attribute of this node, so the node is detached only after the last use of
  // src.
  doc.detach(id);
  return true;
}

// A style element's text as the page writes it: every "</" as "<\/", so that it can't end the element.
std::string style_text_for_page(std::string_view css) {
  // For example, "a</style>" becomes "a<\/style>"; a '<' not followed by '/' is copied unchanged.
  std::string escaped;
  escaped.reserve(css.size());
  for (std::size_t i = 0; i < css.size(); ++i) {
    if (css[i] == '<' && i + 1 < css.size() && css[i + 1] == '/') {
      escaped += "<\\";
    } else {
      escaped += css[i];
    }
  }
  return escaped;
}

// Notes, on a dark page, a style attribute whose colours went as a light page would write it, so
// that mail is judged designed on the sender's own colours in both modes.
void note_light_style_attribute(Document& doc, NodeId id, RewriteTally& tally, const RewriteContext& context,
                                std::string_view style) {
  // The caller filters the same attribute again for the page itself, so this pass counts into a
  // throwaway tally; otherwise its findings would be recorded twice.
  RewriteTally unused;
  tally.light_styles += doc.is_element(id, "table") ? "<table style=\"" : "<div style=\"";
  append_escaped_attribute(tally.light_styles, filter_css(unused, context, style));
  tally.light_styles += "\">";
}

void rewrite_background(Document& doc, NodeId id, RewriteTally& tally, const RewriteContext& context) {
  const std::string* value = doc.attribute(id, "background");
  if (!value) return;
  if (context.dark_page) {
    // A picture behind the text would stand behind the interface's light text. A light page
    // keeps a table's picture, which makes the mail designed there.
    RewriteTally unused;
    // Called only to learn whether a light page would keep the picture; the result is dropped and
    // the counts go to the throwaway tally.
    if (doc.is_element(id, "table") && rewrite_resource_url(unused, context, *value, false)) {
      tally.light_styles += "<table background>";
    }
    doc.remove_attribute(id, "background");
    return;
  }
  if (auto rewritten = rewrite_resource_url(tally, context, *value, false)) {
    doc.set_attribute(id, "background", std::move(*rewritten));
  } else {
    doc.remove_attribute(id, "background");
  }
}

void rewrite_style_attribute(Document& doc, NodeId id, RewriteTally& tally, const RewriteContext& context) {
  const std::string* value = doc.attribute(id, "style");
  if (!value) return;
  if (!context.dark_page) {
    doc.set_attribute(id, "style", filter_css(tally, context, *value));
    return;
  }
  // On a dark page the colours go first, so a picture behind the text is neither counted nor offered.
  const std::string dark = without_colour_declarations(*value);
  // This has to come before the attribute is replaced, because value points at the stored original
  // text.
  if (dark != *value) note_light_style_attribute(doc, id, tally, context, *value);
  doc.set_attribute(id, "style", filter_css(tally, context, dark));
}

void drop_reserved_id(Document& doc, NodeId id) {
  const std::string* value = doc.attribute(id, "id");
  if (!value) return;
  const std::string v = trimmed_ascii_lower(*value);
  // Compared after trimming and lower-casing, so neither letter case nor surrounding blanks keep
  // an id with this prefix in the document.
  if (v.size() >= 11 && v.starts_with("quillmarch-")) doc.remove_attribute(id, "id");
}

void rewrite_link(Document& doc, NodeId id, RewriteTally& tally) {
  const std::string* value = doc.attribute(id, "href");
  if (!value) return;
  const std::string href(core::trim(*value));
  // A link within the mail keeps only its trimmed href and gets none of the new-window attributes
  // set below.
  if (!href.empty() && href.front() == '#') {
    doc.set_attribute(id, "href", href);
    return;
  }
  const auto scheme = url_scheme(href);
  // The accepted schemes are tel, mailto, and http or https with "://" present. A relative link
  // has no scheme and "http:page" has no "://", so both lose their href.
  const bool accepted = scheme && (*scheme == "tel" || *scheme == "mailto" ||
                                   ((*scheme == "http" || *scheme == "https") && href.find("://") != std::string::npos));
  if (!accepted) {
    // The element and its text stay. rewrite_document still counts it as an open "a", so the text
    // under it isn't searched for links.
    doc.remove_attribute(id, "href");
    return;
  }
  std::string target = href;
  // A result holds the cleaned URL first and the names of the removed parameters second. The names
  // go into the tally, and the link counts as cleaned once however many were removed.
  if (auto split = split_tracking_params(href)) {
    ++tally.links_cleaned;
    for (auto& name : split->second) tally.stripped_params.insert(std::move(name));
    target = std::move(split->first);
  }
  doc.set_attribute(id, "href", std::move(target));
  doc.set_attribute(id, "target", "_blank");
  doc.set_attribute(id, "rel", "noopener noreferrer");
  doc.set_attribute(id, "referrerpolicy", "no-referrer");
}

void filter_style_element(Document& doc, NodeId style, RewriteTally& tally, const RewriteContext& context) {
  for (NodeId child = doc.node(style).first_child; child != no_node; child = doc.node(child).next) {
    Node& n = doc.node(child);
    if (n.kind != NodeKind::Text) continue;
    if (!context.dark_page) {
      n.text = style_text_for_page(filter_css(tally, context, n.text));
      continue;
    }
    // Same order as for style attributes: colours out first, then the filter, with the light form
    // noted only if taking out the colours changed something.
    const std::string dark = without_colour_declarations(n.text);
    if (dark != n.text) {
      // As a light page would write it, for telling designed mail apart (see above).
      RewriteTally unused;
      tally.light_styles += "<style>" + style_text_for_page(filter_css(unused, context, n.text)) + "</style>";
    }
    n.text = style_text_for_page(filter_css(tally, context, dark));
  }
}

// The links of one text node: counted into the tally, kept on the node for the serialiser.
void autolink_text_node(Document& doc, NodeId text, std::vector<FoundLink>& links, RewriteTally& tally) {
  std::vector<TextLink> kept;
  kept.reserve(links.size());
  for (auto& link : links) {
    if (!link.removed.empty()) {
      ++tally.links_cleaned;
      for (auto& name : link.removed) tally.stripped_params.insert(std::move(name));
    }
    kept.push_back({link.start, link.end, std::move(link.href)});
  }
  doc.set_text_links(text, std::move(kept));
}

// Checks one side of a MIME type that is already lower-cased. Characters such as ';', ',' and
// blanks are refused, as they would change how the data URL is read: "svg+xml" passes, "png;
// name=x" doesn't.
bool valid_mime_part(std::string_view part) {
  if (part.empty()) return false;
  for (char c : part) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

void rewrite_document(Document& doc, RewriteTally& tally, const RewriteContext& context) {
  std::vector<NodeId> texts_to_link;
  // Walk in document order, counting the open "a" elements on the way down and up; text
  // under an "a" is already a link.
  std::size_t anchors = 0;
  // `node` and everything under it are done: the next node in document order.
  auto leave = [&](NodeId node) {
    while (node != doc.root()) {
      if (doc.node(node).next != no_node) return doc.node(node).next;
      node = doc.node(node).parent;
      if (node == doc.root()) break;
      if (doc.is_element(node, "a") && anchors > 0) --anchors;
    }
    return no_node;
  };
  NodeId cur = doc.node(doc.root()).first_child;
  while (cur != no_node) {
    const NodeKind kind = doc.node(cur).kind;
    // Parent and next are read before the rewriting, since rewrite_image may detach the node and
    // the walk must still know where it stood.
    const NodeId parent = doc.node(cur).parent;
    const NodeId next = doc.node(cur).next;
    if (kind == NodeKind::Element) {
      if (doc.is_element(cur, "img") && rewrite_image(doc, cur, tally, context)) {
        // The picture is gone (it had no children): go on from where it stood.
        if (next != no_node) {
          cur = next;
        } else {
          // leave(parent) doesn't uncount the parent itself, so it is done here. With an "a"
          // holding just a tracking picture, the count goes to 1 on the way in and back to 0 here.
          if (doc.is_element(parent, "a") && anchors > 0) --anchors;
          cur = parent == doc.root() ? no_node : leave(parent);
        }
        continue;
      }
      rewrite_background(doc, cur, tally, context);
      rewrite_style_attribute(doc, cur, tally, context);
      drop_reserved_id(doc, cur);
      if (doc.is_element(cur, "a")) rewrite_link(doc, cur, tally);
      // The children of a style element are CSS, so the walk doesn't go down into them and their
      // text never reaches the link search.
      if (doc.is_element(cur, "style")) {
        filter_style_element(doc, cur, tally, context);
      } else if (doc.node(cur).first_child != no_node) {
        // Counted only when the walk goes down into it. An "a" without children is never climbed
        // out of, so counting it would leave the total too high and later text unlinked.
        if (doc.is_element(cur, "a")) ++anchors;
        cur = doc.node(cur).first_child;
        continue;
      }
    } else if (kind == NodeKind::Text && anchors == 0) {
      texts_to_link.push_back(cur);
    }
    cur = leave(cur);
  }
  for (NodeId text : texts_to_link) {
    auto links = find_link_list(doc.node(text).text);
    if (!links.empty()) autolink_text_node(doc, text, links, tally);
  }
}

// Stores a picture as a data URL under the key made from its content id. An empty key is ignored,
// and a second picture with the same key replaces the first. A type that isn't two valid parts
// around a slash becomes the generic binary type.
void add_inline_image(InlineImageMap& map, std::string_view content_id, std::string_view mime_type,
                      std::string_view data) {
  std::string key = inline_image_key(content_id);
  if (key.empty()) return;
  std::string type = core::ascii_lower(core::trim(mime_type));
  const std::size_t slash = type.find('/');
  const bool valid = slash != std::string::npos && valid_mime_part(std::string_view(type).substr(0, slash)) &&
                     valid_mime_part(std::string_view(type).substr(slash + 1));
  if (!valid) type = "application/octet-stream";
  map.insert_or_assign(std::move(key), "data:" + type + ";base64," + core::base64_encode(data));
}

// An empty SVG, percent-encoded so that it holds no raw quotes, blanks or angle brackets.
std::string picture_placeholder(std::uint32_t width, std::uint32_t height) {
  return "data:image/svg+xml,%3Csvg%20xmlns%3D%22http%3A%2F%2Fwww.w3.org%2F2000%2Fsvg%22%20width%3D%22" +
         std::to_string(width) + "%22%20height%3D%22" + std::to_string(height) + "%22%2F%3E";
}

// Reads a whole number of pixels: "120px" and "+120" give 120. Null, empty and other forms such as
// "50%" give 0.
std::uint32_t dimension_attribute(const std::string* value) {
  if (!value) return 0;
  std::string_view v = core::trim(*value);
  while (v.ends_with("px")) v.remove_suffix(2);
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty()) return 0;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so n * 10 can't overflow 64 bits however long the input is.
    // 4294967296 gives 0, while smaller numbers from 10000 up are capped at 10000.
    if (n > 0xFFFFFFFFull) return 0;
  }
  return n >= 10000 ? 10000 : static_cast<std::uint32_t>(n);
}

std::optional<std::string> registrable_domain(std::string_view remote_url) {
  const std::size_t slashes = remote_url.find("//");
  if (slashes == std::string_view::npos) return std::nullopt;
  std::string_view authority = remote_url.substr(slashes + 2);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // Drops any user name and password, so that the host is what remains, even if they contain an
  // '@' themselves.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string host;
  if (authority.starts_with('[')) {
    // An IPv6 address contains colons, so it is cut at its bracket and not at the first ':'. The
    // cut leaves out the ']', which is then put back.
    host = std::string(authority.substr(0, authority.find(']'))) + "]";
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  host = core::to_lower(host);
  if (host.empty()) return std::nullopt;
  // The labels are views into host, so host mustn't change while they are in use.
  std::vector<std::string_view> labels;
  std::string_view rest = host;
  while (true) {
    const std::size_t dot = rest.find('.');
    labels.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (labels.size() < 3) return host;
  const std::size_t n = labels.size();
  // A short label before a two-letter ending is taken as part of the suffix. "news.example.co.uk"
  // has "co" before "uk", so three labels stay: "example.co.uk". "news.example.com" ends in three
  // letters and gives "example.com".
  const bool keep_three = core::char_count(labels[n - 2]) < 4 && core::char_count(labels[n - 1]) == 2;
  const std::size_t from = keep_three ? n - 3 : n - 2;
  std::string out;
  for (std::size_t i = from; i < n; ++i) {
    if (!out.empty()) out += '.';
    out += labels[i];
  }
  return out;
}

}  // namespace qm::reader
