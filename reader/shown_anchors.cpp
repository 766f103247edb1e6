#include "reader/shown_anchors.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "core/domains.hpp"
#include "core/html_anchors.hpp"
#include "core/unicode.hpp"
#include "reader/css.hpp"
#include "reader/dom.hpp"
#include "reader/html_parser.hpp"
#include "reader/whatwg_url.hpp"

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
  std::vector<char> pending_break;               // by link: an element inside it started or ended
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
    // An element inside a link may be styled apart from the text around it, or part it
    // ("<br>"); only a word break joins what it stands between.
    if (around.link >= 0 && n.name != "wbr") pending_break[static_cast<std::size_t>(around.link)] = 1;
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
          pending_break.push_back(0);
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
        std::string& text = links[link].text;
        const std::size_t before = text.size();
        append_collapsed(text, shown);
        if (text.size() > before) {
          if (pending_break[link] && before > 0) links[link].breaks.push_back(before);
          pending_break[link] = 0;
        }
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
      if (open.back().node == cur) {
        if (open.back().link >= 0) pending_break[static_cast<std::size_t>(open.back().link)] = 1;
        open.pop_back();
      }
    }
    if (cur == doc.root() || cur == no_node) break;
    cur = doc.node(cur).next;
  }
  for (std::size_t i = 0; i < links.size(); ++i)
    if (pieces[i].size() > 1) links[i].pieces = std::move(pieces[i]);
  return links;
}

namespace {

// A host name is at most 253 bytes; what may stand before it in an address ("https://",
// user information) is allowed some more. Reading no further keeps the cost of each place a
// shown text is read from bounded.
constexpr std::size_t host_reading_bytes = 320;

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A host name as a link's text may show one: letters, digits, "-" and ".", with a top-level
// name of letters (or an international one in ASCII).
bool is_domain_shaped(std::string_view host) {
  const std::size_t dot = host.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  for (const char c : host)
    if (!is_ascii_letter(c) && !(c >= '0' && c <= '9') && c != '.' && c != '-') return false;
  const std::string_view top = host.substr(dot + 1);
  if (top.starts_with("xn--") && top.size() > 4) return true;
  return top.size() >= 2 && std::ranges::all_of(top, is_ascii_letter);
}

// Signs around a word that are no part of a host it names: "(paypal.com)", "paypal.com ›".
bool is_word_edge(char32_t c) {
  if (c < 0x80) return !(is_ascii_letter(static_cast<char>(c)) || (c >= '0' && c <= '9'));
  return (c >= 0x80 && c <= 0xBF) || (c >= 0x2000 && c <= 0x2BFF) || (c >= 0x3000 && c <= 0x303F) ||
         (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF01 && c <= 0xFF0F) || (c >= 0xFF1A && c <= 0xFF20) ||
         core::is_white_space(c);
}

std::string ascii_host(std::string host) {
  if (std::ranges::all_of(host, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return host;
  // As a browser reads the host of a typed address: IDNA maps full-width forms and letters of
  // other scripts to the name it opens.
  if (const auto url = parse_whatwg_url("http://" + host); url && url->host) return *url->host;
  return host;
}

// The domain `text` shows, if it shows one.
std::optional<std::string> domain_of(std::string_view text) {
  text = core::trim_if(text, [](char32_t c) { return core::is_white_space(c); });
  text = text.substr(0, host_reading_bytes);
  std::string shown = core::to_lower(core::fold_dot_lookalikes(text));
  if (shown.find("://") != std::string::npos) {
    auto host = core::href_host(shown);
    if (!host) return std::nullopt;
    shown = std::move(*host);
  } else {
    const std::size_t end = shown.find_first_of("/?#");
    // No end of the host within the bytes read: too long to be one.
    if (end == std::string::npos && text.size() == host_reading_bytes) return std::nullopt;
    shown.resize(std::min(end, shown.size()));
  }
  // A host may end in a dot ("paypal.com." is paypal.com); a dot before it starts no name.
  if (shown.ends_with('.')) shown.pop_back();
  shown.erase(0, std::min(shown.find_first_not_of('.'), shown.size()));
  if (shown.empty() || std::ranges::any_of(shown, [](char c) { return c == ' '; })) return std::nullopt;
  shown = ascii_host(std::move(shown));
  if (!is_domain_shaped(shown)) return std::nullopt;
  if (shown.starts_with("www.")) shown.erase(0, 4);
  if (shown.find('.') == std::string::npos) return std::nullopt;  // "www.pay" of "www.pay<b>pal</b>.com"
  return shown;
}

// The first and last words of a text of at most three words, without the signs around them.
// Words end at white space and at the breaks (an element's end may start a new line or block).
void add_end_words(std::string_view text, const std::vector<std::size_t>& breaks, std::vector<std::string>& out) {
  std::vector<std::string_view> words;
  auto next_break = breaks.begin();
  for (std::size_t pos = 0; pos < text.size();) {
    while (pos < text.size()) {
      std::size_t next = pos;
      if (!core::is_white_space(core::decode_utf8(text, next))) break;
      pos = next;
    }
    const std::size_t start = pos;
    while (next_break != breaks.end() && *next_break <= start) ++next_break;
    const std::size_t stop = next_break == breaks.end() ? text.size() : std::min(*next_break, text.size());
    while (pos < stop) {
      std::size_t next = pos;
      if (core::is_white_space(core::decode_utf8(text, next))) break;
      pos = next;
    }
    // A word of signs alone ("›", "|") counts as none.
    const std::string_view word = core::trim_if(text.substr(start, pos - start), is_word_edge);
    if (!word.empty()) {
      if (words.size() == 3) return;
      words.push_back(word);
    }
  }
  if (words.empty()) return;
  for (const std::string_view word : {words.front(), words.back()})
    if (auto d = domain_of(word)) out.push_back(std::move(*d));
}

}  // namespace

std::optional<std::string> link_target_host(std::string_view href) {
  auto host = core::href_host(href);
  if (!host) return std::nullopt;
  return ascii_host(std::move(*host));
}

std::vector<std::string> shown_domains(std::string_view text, const std::vector<std::string>& pieces,
                                       const std::vector<std::size_t>& breaks) {
  std::vector<std::string> out;
  const auto add = [&](std::string_view t) {
    if (auto d = domain_of(t)) out.push_back(std::move(*d));
  };
  // Each domain once, in the order first read.
  const auto unique = [&] {
    std::vector<std::string> kept;
    for (auto& d : out)
      if (std::ranges::find(kept, d) == kept.end()) kept.push_back(std::move(d));
    return kept;
  };
  add(text);
  add_end_words(text, breaks, out);
  for (const auto& piece : pieces) {
    add(piece);
    add_end_words(piece, {}, out);
  }
  for (const std::size_t at : breaks) {
    if (at >= text.size()) continue;
    // What shows may end here (a host is read from the start of the text, so only the first
    // bytes matter) or begin here.
    if (at <= host_reading_bytes) add(text.substr(0, at));
    const std::string_view after = text.substr(at, host_reading_bytes);
    if (after.find('.') != std::string_view::npos) add(text.substr(at));
  }
  return unique();
}

std::optional<MisleadingLink> misleading_link(std::string_view text, const std::vector<std::string>& pieces,
                                              const std::vector<std::size_t>& breaks, std::string_view href) {
  const std::vector<std::string> shown = shown_domains(text, pieces, breaks);
  if (shown.empty()) return std::nullopt;
  const auto target = link_target_host(href);
  if (!target) return std::nullopt;
  const std::string organisation = core::registrable_domain(*target);
  for (const auto& s : shown)
    if (core::registrable_domain(s) != organisation) return MisleadingLink{s, *target};
  return std::nullopt;
}

}  // namespace qm::reader
