// limit_nesting: a model of the HTML tree builder's stack of open elements and of the
// formatting elements it reopens, just precise enough to bound the depth gumbo will build.
// Where the model cannot be exact it errs on the deep side (it keeps an element open that the
// tree builder might close), so the real depth stays within a small factor of the limit: the
// factor comes from elements the tree builder adds on its own (tbody and tr around a cell).

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/tag_scanner.hpp"
#include "reader/html_parser.hpp"

namespace qm::reader {

using core::ScannedTag;
using core::TagScanner;

namespace {

enum Flag : std::uint32_t {
  kVoid = 1u << 0,
  kRawText = 1u << 1,
  kFormatting = 1u << 2,
  kMarker = 1u << 3,      // clears the formatting elements opened inside it when it closes
  kScope = 1u << 4,       // boundary of "in scope"
  kSpecial = 1u << 5,
  kClosesP = 1u << 6,
  kBreakout = 1u << 7,    // leaves SVG or MathML content
  kBlockEnd = 1u << 8,    // end tag closes it when in scope
  kHeading = 1u << 9,
  kTableScope = 1u << 10,
  kIgnored = 1u << 11,    // html, head, body, frameset: never opened again
  kNoReopen = 1u << 12,   // start tags that do not first reopen closed formatting elements
};

const std::unordered_map<std::string_view, std::uint32_t>& tag_flags() {
  static const auto* table = [] {
    auto* t = new std::unordered_map<std::string_view, std::uint32_t>;
    auto add = [&](std::initializer_list<std::string_view> names, std::uint32_t f) {
      for (auto n : names) (*t)[n] |= f;
    };
    add({"area", "base", "basefont", "bgsound", "br", "col", "embed", "hr", "img", "image", "input", "keygen", "link",
         "meta", "param", "source", "track", "wbr", "frame"},
        kVoid);
    add({"style", "script", "xmp", "iframe", "noembed", "noframes", "title", "textarea"}, kRawText);
    add({"a", "b", "big", "code", "em", "font", "i", "nobr", "s", "small", "strike", "strong", "tt", "u"}, kFormatting);
    add({"td", "th", "caption", "applet", "marquee", "object", "template"}, kMarker);
    add({"applet", "caption", "html", "table", "td", "th", "marquee", "object", "template"}, kScope);
    add({"html", "table", "template"}, kTableScope);
    add({"address", "applet", "area", "article", "aside", "base", "basefont", "bgsound", "blockquote", "body", "br",
         "button", "caption", "center", "col", "colgroup", "dd", "details", "dir", "div", "dl", "dt", "embed",
         "fieldset", "figcaption", "figure", "footer", "form", "frame", "frameset", "h1", "h2", "h3", "h4", "h5", "h6",
         "head", "header", "hgroup", "hr", "html", "iframe", "img", "input", "keygen", "li", "link", "listing", "main",
         "marquee", "menu", "meta", "nav", "noembed", "noframes", "noscript", "object", "ol", "p", "param",
         "plaintext", "pre", "script", "search", "section", "select", "source", "style", "summary", "table", "tbody",
         "td", "template", "textarea", "tfoot", "th", "thead", "title", "tr", "track", "ul", "wbr", "xmp"},
        kSpecial);
    add({"address", "article", "aside", "blockquote", "center", "details", "dialog", "dir", "div", "dl", "fieldset",
         "figcaption", "figure", "footer", "header", "hgroup", "main", "menu", "nav", "ol", "p", "search", "section",
         "summary", "ul", "h1", "h2", "h3", "h4", "h5", "h6", "pre", "listing", "form", "table", "hr", "xmp",
         "plaintext", "li", "dd", "dt"},
        kClosesP);
    add({"b", "big", "blockquote", "body", "br", "center", "code", "dd", "div", "dl", "dt", "em", "embed", "h1", "h2",
         "h3", "h4", "h5", "h6", "head", "hr", "i", "img", "li", "listing", "menu", "meta", "nobr", "ol", "p", "pre",
         "ruby", "s", "small", "span", "strong", "strike", "sub", "sup", "table", "tt", "u", "ul", "var"},
        kBreakout);
    add({"address", "article", "aside", "blockquote", "button", "center", "details", "dialog", "dir", "div", "dl",
         "fieldset", "figcaption", "figure", "footer", "header", "hgroup", "listing", "main", "menu", "nav", "ol",
         "pre", "search", "section", "summary", "ul", "applet", "marquee", "object", "select", "template"},
        kBlockEnd);
    add({"h1", "h2", "h3", "h4", "h5", "h6"}, kHeading);
    // A frameset inside a frameset nests like any element; outside one the tree builder
    // mostly ignores it, and the model errs on the deep side.
    add({"html", "head", "body"}, kIgnored);
    add({"html", "body", "frameset", "head", "base", "basefont", "bgsound", "link", "meta", "noframes", "script",
         "style", "template", "title", "address", "article", "aside", "blockquote", "center", "details", "dialog",
         "dir", "div", "dl", "fieldset", "figcaption", "figure", "footer", "header", "hgroup", "main", "menu", "nav",
         "ol", "p", "search", "section", "summary", "ul", "h1", "h2", "h3", "h4", "h5", "h6", "pre", "listing",
         "form", "li", "dd", "dt", "plaintext", "table", "hr", "textarea", "iframe", "noembed", "caption", "col",
         "colgroup", "frame", "tbody", "td", "tfoot", "th", "thead", "tr", "param", "source", "track"},
        kNoReopen);
    return t;
  }();
  return *table;
}

// Whether a tag has a first href attribute with a value.
bool has_target(const ScannedTag& tag, std::string_view text) {
  std::size_t i = 0;
  return tag.find_attribute(text, "href", i) && !tag.attribute_value(text, i).empty();
}

struct Entry {
  std::string name;
  std::uint32_t flags = 0;
  Namespace ns = Namespace::Html;
  std::uint64_t seq = 0;            // order of opening
  std::size_t attributes_hash = 0;  // formatting elements: name and attributes as written
  bool in_list = false;             // a formatting element the tree builder will reopen
};

class NestingModel {
 public:
  NestingModel(const ParseLimits& limits, std::size_t text_size)
      : max_depth_(limits.max_depth),
        max_reopened_at_once_(limits.max_reopened_at_once),
        keep_links_(limits.keep_links),
        element_budget_(limits.elements_base +
                        (limits.bytes_per_element == 0 ? text_size : text_size / limits.bytes_per_element)) {}

  // End tags to write in front of the given offsets, in order (see reopen_formatting).
  std::vector<std::pair<std::size_t, std::string>>& insertions() { return insertions_; }

  // Returns false when the start tag must be removed. Sets `raw_text` for elements whose
  // content is text up to their end tag, and `plaintext` for plaintext. `after_text` says
  // that text came between the previous tag and this one.
  // `text_start` is where the text before the tag began.
  bool start_tag(const ScannedTag& tag, std::string_view text, std::size_t text_start, bool& raw_text,
                 bool& plaintext);
  void text_at_end(std::size_t text_start) { reopen_formatting(text_start); }
  // Returns false when the end tag must be removed.
  bool end_tag(const ScannedTag& tag, std::size_t text_start);
  // SVG or MathML content where CDATA sections are text.
  bool in_foreign() const {
    return !stack_.empty() && stack_.back().ns != Namespace::Html && !integration_point(stack_.back());
  }

 private:
  static std::uint32_t flags_of(std::string_view name) {
    const auto& t = tag_flags();
    auto it = t.find(name);
    return it == t.end() ? 0 : it->second;
  }
  static bool integration_point(const Entry& e) {
    if (e.ns == Namespace::Svg) return e.name == "foreignobject" || e.name == "desc" || e.name == "title";
    if (e.ns == Namespace::MathMl)
      return e.name == "mi" || e.name == "mo" || e.name == "mn" || e.name == "ms" || e.name == "mtext" ||
             e.name == "annotation-xml";
    return false;
  }
  static bool html_is(const Entry& e, std::uint32_t flag) { return e.ns == Namespace::Html && (e.flags & flag); }
  static bool is_boundary(const Entry& e) {
    return e.ns != Namespace::Html ? integration_point(e) : (e.flags & kScope) != 0;
  }
  std::size_t depth() const { return stack_.size() + closed_formatting_.size(); }
  // Index of the nearest open element called `name` before a scope boundary, or -1.
  long find_in_scope(std::string_view name, std::string_view extra_boundary = {}, bool table_scope = false) const;
  long find_top_down(std::string_view name) const;
  void push(const std::string& name, std::uint32_t flags, Namespace ns);
  void pop_to(std::size_t index);
  void reopen_formatting(std::size_t at);
  void close_p();
  bool push_formatting(const ScannedTag& tag, std::string_view text, std::uint32_t flags, bool kept_link);
  bool table_open() const { return find_in_scope("table", {}, true) >= 0; }
  void close_table_parts(const std::string& name);
  bool implied_closes(const ScannedTag& tag, std::uint32_t flags);
  void formatting_end(std::string_view name);
  void other_end(std::string_view name);
  bool html_end_tag(const std::string& name, std::size_t at);
  bool take_element() {
    if (element_budget_ == 0) return false;
    --element_budget_;
    return true;
  }

  std::vector<Entry> stack_;
  // Formatting elements closed by another element's end tag: the tree builder reopens them
  // (as new elements at the current node) before the next text or inline element.
  std::vector<Entry> closed_formatting_;
  std::size_t max_depth_;
  std::size_t max_reopened_at_once_;
  bool keep_links_;
  std::size_t element_budget_;
  std::uint64_t next_seq_ = 0;
  std::vector<std::pair<std::size_t, std::string>> insertions_;
};

long NestingModel::find_in_scope(std::string_view name, std::string_view extra_boundary, bool table_scope) const {
  for (long i = static_cast<long>(stack_.size()) - 1; i >= 0; --i) {
    const Entry& e = stack_[static_cast<std::size_t>(i)];
    if (e.ns == Namespace::Html && e.name == name) return i;
    if (table_scope) {
      if (html_is(e, kTableScope)) return -1;
    } else if (is_boundary(e) || (e.ns == Namespace::Html && !extra_boundary.empty() && e.name == extra_boundary)) {
      return -1;
    }
  }
  return -1;
}

long NestingModel::find_top_down(std::string_view name) const {
  for (long i = static_cast<long>(stack_.size()) - 1; i >= 0; --i) {
    if (stack_[static_cast<std::size_t>(i)].name == name) return i;
  }
  return -1;
}

void NestingModel::push(const std::string& name, std::uint32_t flags, Namespace ns) {
  Entry e;
  e.name = name;
  e.flags = flags;
  e.ns = ns;
  e.seq = next_seq_++;
  e.in_list = ns == Namespace::Html && (flags & kFormatting);
  stack_.push_back(std::move(e));
}

// Pops the element at `index` and everything above it. Formatting elements above it become
// closed-but-remembered, unless a cell, caption or other marker popped with them makes the
// tree builder forget everything opened inside that marker.
void NestingModel::pop_to(std::size_t index) {
  std::size_t marker = stack_.size();
  for (std::size_t i = index; i < stack_.size(); ++i) {
    if (html_is(stack_[i], kMarker)) {
      marker = i;
      break;
    }
  }
  for (std::size_t i = index + 1; i < marker; ++i) {
    if (html_is(stack_[i], kFormatting) && stack_[i].in_list) closed_formatting_.push_back(std::move(stack_[i]));
  }
  if (marker < stack_.size()) {
    const std::uint64_t since = stack_[marker].seq;
    std::erase_if(closed_formatting_, [&](const Entry& e) { return e.seq > since; });
  }
  stack_.resize(index);
  std::sort(closed_formatting_.begin(), closed_formatting_.end(),
            [](const Entry& a, const Entry& b) { return a.seq < b.seq; });
}

// Before text or an inline element the tree builder reopens, as new elements, the formatting
// elements closed since the last open cell or other marker. Each reopening adds elements, so
// a sender could make a few bytes build many: beyond a few at once, or beyond the element
// budget of the whole text, end tags written in front make the tree builder forget them instead.
void NestingModel::reopen_formatting(std::size_t at) {
  if (closed_formatting_.empty()) return;
  std::uint64_t since = 0;
  for (long i = static_cast<long>(stack_.size()) - 1; i >= 0; --i) {
    if (html_is(stack_[static_cast<std::size_t>(i)], kMarker)) {
      since = stack_[static_cast<std::size_t>(i)].seq + 1;
      break;
    }
  }
  // Elements closed before the last open marker are not reopened inside it.
  const auto first = std::find_if(closed_formatting_.begin(), closed_formatting_.end(),
                                  [&](const Entry& e) { return e.seq >= since; });
  const std::size_t count = static_cast<std::size_t>(closed_formatting_.end() - first);
  if (count == 0) return;
  if (count <= max_reopened_at_once_ && count <= element_budget_) {
    element_budget_ -= count;
    for (auto it = first; it != closed_formatting_.end(); ++it) stack_.push_back(std::move(*it));
    closed_formatting_.erase(first, closed_formatting_.end());
    return;
  }
  // "</b>" forgets the most recent b the tree builder remembers, unless an open b is more
  // recent (it would close that one): such an element is reopened after all.
  std::string end_tags;
  std::vector<Entry> kept;
  for (auto it = closed_formatting_.end(); it != first;) {
    --it;
    bool blocked = false;
    for (const auto& k : kept) blocked = blocked || k.name == it->name;
    for (const auto& e : stack_) blocked = blocked || (e.in_list && e.name == it->name && e.seq > it->seq);
    if (blocked) {
      kept.push_back(std::move(*it));
    } else {
      end_tags += "</" + it->name + ">";
    }
  }
  closed_formatting_.erase(first, closed_formatting_.end());
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) stack_.push_back(std::move(*it));
  if (!end_tags.empty()) insertions_.emplace_back(at, std::move(end_tags));
}

// Closes an open p element in button scope (the default boundaries and button).
void NestingModel::close_p() {
  const long i = find_in_scope("p", "button");
  if (i >= 0) pop_to(static_cast<std::size_t>(i));
}

// The tree builder remembers at most three formatting elements with the same name and
// attributes since the last marker; a fourth makes it forget the earliest, which stays open
// where it is but is not reopened again.
bool NestingModel::push_formatting(const ScannedTag& tag, std::string_view text, std::uint32_t flags,
                                   bool kept_link) {
  std::size_t hash = std::hash<std::string_view>{}(tag.name);
  for (std::size_t i = 0; i < tag.attributes.size(); ++i) {
    hash = hash * 31 + std::hash<std::string_view>{}(tag.attribute_name(text, i));
    hash = hash * 31 + std::hash<std::string_view>{}(tag.attribute_value(text, i));
  }
  std::size_t same = 0;
  long earliest = -1;
  for (long i = static_cast<long>(stack_.size()) - 1; i >= 0; --i) {
    const Entry& e = stack_[static_cast<std::size_t>(i)];
    if (html_is(e, kMarker)) break;
    if (e.in_list && e.attributes_hash == hash && e.name == tag.name) {
      ++same;
      earliest = i;
    }
  }
  if (same >= 3) stack_[static_cast<std::size_t>(earliest)].in_list = false;
  if (depth() >= max_depth_ && !kept_link) return false;
  if (!take_element() && !kept_link) return false;
  push(tag.name, flags, Namespace::Html);
  stack_.back().attributes_hash = hash;
  return true;
}

// An end tag of a formatting element closes it only when nothing but formatting elements lie
// above it; otherwise the tree builder's adoption agency moves elements around without
// making the stack shallower, and the model keeps its count.
void NestingModel::formatting_end(std::string_view name) {
  // The most recent element of that name, open or closed-but-remembered, is the one closed.
  long closed = -1;
  for (long i = static_cast<long>(closed_formatting_.size()) - 1; i >= 0; --i) {
    if (closed_formatting_[static_cast<std::size_t>(i)].name == name) {
      closed = i;
      break;
    }
  }
  bool only_formatting_above = true;
  for (long i = static_cast<long>(stack_.size()) - 1; i >= 0; --i) {
    const Entry& e = stack_[static_cast<std::size_t>(i)];
    if (e.ns == Namespace::Html && e.name == name && e.in_list) {
      if (closed >= 0 && closed_formatting_[static_cast<std::size_t>(closed)].seq > e.seq) break;
      if (only_formatting_above) pop_to(static_cast<std::size_t>(i));
      return;
    }
    if (e.ns != Namespace::Html || (e.flags & kMarker)) break;
    if (!(e.flags & kFormatting)) only_formatting_above = false;
  }
  if (closed >= 0) closed_formatting_.erase(closed_formatting_.begin() + closed);
}

void NestingModel::other_end(std::string_view name) {
  for (long i = static_cast<long>(stack_.size()) - 1; i >= 0; --i) {
    const Entry& e = stack_[static_cast<std::size_t>(i)];
    if (e.name == name) {
      pop_to(static_cast<std::size_t>(i));
      return;
    }
    if (html_is(e, kSpecial)) return;
  }
}

// A new cell closes the open cell; a new row also the open row; a new row group or caption
// everything up to the table.
void NestingModel::close_table_parts(const std::string& name) {
  const bool cell_tag = name == "td" || name == "th";
  long lowest = -1;
  for (long i = static_cast<long>(stack_.size()) - 1; i >= 0; --i) {
    const Entry& e = stack_[static_cast<std::size_t>(i)];
    if (e.ns != Namespace::Html || e.name == "table") break;
    const bool cell = e.name == "td" || e.name == "th";
    const bool row = e.name == "tr";
    const bool group =
        e.name == "tbody" || e.name == "thead" || e.name == "tfoot" || e.name == "caption" || e.name == "colgroup";
    if (cell || (row && !cell_tag) || (group && !cell_tag && name != "tr")) lowest = i;
  }
  if (lowest >= 0) pop_to(static_cast<std::size_t>(lowest));
}

// The elements a start tag closes before it opens. False when the tag is ignored.
bool NestingModel::implied_closes(const ScannedTag& tag, std::uint32_t flags) {
  const std::string& name = tag.name;
  if (flags & kClosesP) close_p();
  if (name == "li" || name == "dd" || name == "dt") {
    for (long i = static_cast<long>(stack_.size()) - 1; i >= 0; --i) {
      const Entry& e = stack_[static_cast<std::size_t>(i)];
      const bool same = name == "li" ? e.name == "li" : (e.name == "dd" || e.name == "dt");
      if (e.ns == Namespace::Html && same) {
        pop_to(static_cast<std::size_t>(i));
        break;
      }
      if (e.ns != Namespace::Html || ((e.flags & kSpecial) && e.name != "address" && e.name != "div" && e.name != "p"))
        break;
    }
  } else if (flags & kHeading) {
    if (!stack_.empty() && html_is(stack_.back(), kHeading)) stack_.pop_back();
  } else if (name == "a" || name == "nobr") {
    formatting_end(name);
  } else if (name == "button") {
    const long i = find_in_scope("button");
    if (i >= 0) pop_to(static_cast<std::size_t>(i));
  } else if (name == "form") {
    return find_top_down("form") < 0;  // a second form is ignored
  } else if (name == "option" || name == "optgroup") {
    if (!stack_.empty() && stack_.back().name == "option") stack_.pop_back();
    if (name == "optgroup" && !stack_.empty() && stack_.back().name == "optgroup") stack_.pop_back();
  } else if (name == "select") {
    const long i = find_top_down("select");
    if (i >= 0) {
      pop_to(static_cast<std::size_t>(i));  // a select inside a select ends it
      return false;
    }
  } else if (name == "table") {
    for (long i = static_cast<long>(stack_.size()) - 1; i >= 0; --i) {
      const Entry& e = stack_[static_cast<std::size_t>(i)];
      if (e.ns != Namespace::Html || e.name == "td" || e.name == "th" || e.name == "caption" ||
          e.name == "template")
        break;
      if (e.name == "table") {
        pop_to(static_cast<std::size_t>(i));
        break;
      }
    }
  } else if (name == "td" || name == "th" || name == "tr" || name == "tbody" || name == "thead" ||
             name == "tfoot" || name == "caption" || name == "colgroup") {
    if (!table_open()) return false;  // table parts outside a table are ignored
    close_table_parts(name);
  }
  return true;
}

bool NestingModel::start_tag(const ScannedTag& tag, std::string_view text, std::size_t text_start, bool& raw_text,
                             bool& plaintext) {
  raw_text = plaintext = false;
  const std::string& name = tag.name;
  const std::uint32_t flags = flags_of(name);
  if (tag.start > text_start) reopen_formatting(text_start);

  if (in_foreign()) {
    bool breakout = flags & kBreakout;
    if (name == "font") {
      std::size_t idx = 0;
      breakout = tag.find_attribute(text, "color", idx) || tag.find_attribute(text, "face", idx) ||
                 tag.find_attribute(text, "size", idx);
    }
    if (!breakout) {
      if (!tag.self_closing && depth() >= max_depth_) return false;
      if (!take_element()) return false;
      if (tag.self_closing) return true;
      const Namespace ns = name == "svg" ? Namespace::Svg : name == "math" ? Namespace::MathMl : stack_.back().ns;
      push(name, 0, ns);
      return true;
    }
    while (!stack_.empty() && stack_.back().ns != Namespace::Html && !integration_point(stack_.back()))
      stack_.pop_back();
  }

  if (flags & kIgnored) return true;
  // An HTML anchor with a target, where links are read: an anchor can't hold another, so
  // keeping them adds at most one level to the tree, and at least ten bytes of text make one.
  const bool kept_link = keep_links_ && name == "a" && has_target(tag, text);
  // Elements that hold only text are kept whatever the budget: removing their start tag
  // would show a style sheet or a script as text.
  const bool text_only = (flags & kRawText) || name == "plaintext";
  if (text_only) {
    if (element_budget_ > 0) --element_budget_;
  } else if (element_budget_ == 0 && !kept_link) {
    return false;  // removed before it has any effect on the tree
  }
  if (!implied_closes(tag, flags)) return true;
  if (!(flags & kNoReopen)) reopen_formatting(tag.start);
  if (flags & kVoid) return take_element();
  if (flags & kRawText) {
    raw_text = true;
    return true;
  }
  if (name == "plaintext") {
    plaintext = true;
    return true;
  }
  if (flags & kFormatting) return push_formatting(tag, text, flags, kept_link);
  if (depth() >= max_depth_) return false;
  if (!take_element()) return false;
  const Namespace ns = name == "svg" ? Namespace::Svg : name == "math" ? Namespace::MathMl : Namespace::Html;
  if (ns != Namespace::Html && tag.self_closing) return true;
  push(name, ns == Namespace::Html ? flags : 0, ns);
  return true;
}

bool NestingModel::end_tag(const ScannedTag& tag, std::size_t text_start) {
  const std::string& name = tag.name;
  if (tag.start > text_start) reopen_formatting(text_start);
  // In SVG or MathML an end tag closes the nearest foreign element of its name.
  for (long i = static_cast<long>(stack_.size()) - 1; i >= 0; --i) {
    const Entry& e = stack_[static_cast<std::size_t>(i)];
    if (e.ns == Namespace::Html) break;
    if (e.name == name) {
      pop_to(static_cast<std::size_t>(i));
      return true;
    }
  }
  return html_end_tag(name, tag.start);
}

// Two end tags build an element: "</br>" is read as a br, and "</p>" with no paragraph open
// opens an empty one. Beyond the budget they are removed.
bool NestingModel::html_end_tag(const std::string& name, std::size_t at) {
  const std::uint32_t flags = flags_of(name);
  if (flags & kIgnored) return true;
  if (name == "br") {
    if (element_budget_ == 0) return false;
    reopen_formatting(at);  // read as a br start tag
    return take_element();
  }
  if (flags & kVoid) return true;
  if (name == "p") {
    if (find_in_scope("p", "button") < 0) return take_element();
    close_p();
  } else if (name == "li") {
    const long i = find_in_scope("li", "ol");
    if (i >= 0 && i == find_in_scope("li", "ul")) pop_to(static_cast<std::size_t>(i));
  } else if (flags & kHeading) {
    for (long i = static_cast<long>(stack_.size()) - 1; i >= 0; --i) {
      const Entry& e = stack_[static_cast<std::size_t>(i)];
      if (html_is(e, kHeading)) {
        pop_to(static_cast<std::size_t>(i));
        return true;
      }
      if (is_boundary(e)) return true;
    }
  } else if (name == "form") {
    const long i = find_in_scope("form");
    if (i >= 0) stack_.erase(stack_.begin() + i);  // only the form itself closes
  } else if (flags & kFormatting) {
    formatting_end(name);
  } else if (name == "table" || name == "tbody" || name == "thead" || name == "tfoot" || name == "tr" ||
             name == "td" || name == "th" || name == "caption" || name == "colgroup") {
    const long i = find_in_scope(name, {}, true);
    if (i >= 0) pop_to(static_cast<std::size_t>(i));
  } else if ((flags & kBlockEnd) || name == "dd" || name == "dt") {
    const long i = find_in_scope(name);
    if (i >= 0) pop_to(static_cast<std::size_t>(i));
  } else {
    other_end(name);
  }
  return true;
}

}  // namespace

std::string limit_nesting(std::string_view html, const ParseLimits& limits) {
  std::string out;
  out.reserve(html.size());
  TagScanner scanner(html);
  NestingModel model(limits, html.size());
  ScannedTag tag;
  std::size_t copied = 0;
  std::size_t last_end = 0;  // where text between tags starts
  std::size_t markup_end_missing_from = html.size() + 1;  // no noscript end tag read as markup after this
  auto copy_to = [&](std::size_t offset) {
    for (auto& [at, text] : model.insertions()) {
      out.append(html.substr(copied, at - copied));
      out += text;
      copied = at;
    }
    model.insertions().clear();
    out.append(html.substr(copied, offset - copied));
    copied = offset;
  };
  while (scanner.next(tag)) {
    if (!tag.end_tag && tag.name == "noscript" && !model.in_foreign()) {
      // Removed with everything up to its end tag, wherever it stands: with scripting off
      // the tree builder moves what a noscript in the head holds into the body (a tracking
      // pixel, text meant for readers without scripts), where no rule could tell it apart.
      // The end tag is the first one read as markup (one inside an attribute value doesn't
      // count). When there is none, because the only one stands inside a comment, the
      // element ends where a browser with scripts ends it, at the first "</noscript" of
      // its text: a comment never takes the rest of the message with it.
      copy_to(tag.start);
      TagScanner raw = scanner;
      std::size_t end = html.size();
      bool found = false;
      if (tag.start >= markup_end_missing_from) {
        // An earlier search reached the end of the text without an end tag: another one
        // would only read the same text again.
      } else {
        ScannedTag inner;
        while (scanner.next(inner)) {
          if (inner.end_tag && inner.name == "noscript") {
            end = inner.end;
            found = true;
            break;
          }
        }
        if (!found) markup_end_missing_from = tag.start;
      }
      if (!found) {
        scanner = raw;
        scanner.skip_raw_text("noscript");
        ScannedTag inner;
        if (scanner.position() < html.size() && scanner.next(inner)) end = inner.end;
      }
      copied = end;
      last_end = end;
      continue;
    }
    bool keep = true;
    bool raw_text = false;
    bool plaintext = false;
    if (tag.end_tag) {
      keep = model.end_tag(tag, last_end);
    } else {
      keep = model.start_tag(tag, html, last_end, raw_text, plaintext);
    }
    if (!keep) {
      copy_to(tag.start);
      copied = tag.end;
    } else if (tag.attributes.size() > limits.max_attributes) {
      copy_to(limits.max_attributes == 0 ? tag.name_end : tag.attributes[limits.max_attributes - 1].end);
      // Where links are read, an anchor's target stays wherever it stands among the attributes.
      std::size_t href = 0;
      if (limits.keep_links && !tag.end_tag && tag.name == "a" && tag.find_attribute(html, "href", href) &&
          href >= limits.max_attributes) {
        const core::ScannedAttribute& a = tag.attributes[href];
        out += ' ';
        out.append(html.substr(a.name_start, a.end - a.name_start));
        // An unquoted value ends at the blank written after it, not at "/>".
        if (!a.quote && tag.self_closing) out += ' ';
      }
      out.append(tag.self_closing ? "/>" : ">");
      copied = tag.end;
    } else {
      copy_to(tag.start);
    }
    if (raw_text) scanner.skip_raw_text(tag.name);
    if (plaintext) scanner.skip_to_end();
    // The content of a raw-text element is not text between tags.
    last_end = raw_text ? scanner.position() : tag.end;
    scanner.set_cdata_allowed(model.in_foreign());
  }
  // Text after the last tag is where the tree builder reopens what is still remembered.
  if (last_end < html.size()) model.text_at_end(last_end);
  copy_to(html.size());
  return out;
}

}  // namespace qm::reader
