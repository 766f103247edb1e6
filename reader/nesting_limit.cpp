// limit_nesting: a model of the HTML tree builder's stack of open elements, just precise
// enough to bound the depth gumbo will build. Where the model cannot be exact it errs on the
// deep side (it keeps an element open that the tree builder might close), so the real depth
// stays within a small factor of the limit: the factor comes from elements the tree builder
// adds on its own (tbody and tr around a table cell).

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "reader/html_parser.hpp"
#include "reader/tag_scanner.hpp"

namespace qm::reader {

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
    add({"html", "head", "body", "frameset"}, kIgnored);
    return t;
  }();
  return *table;
}

struct Entry {
  std::string name;
  std::uint32_t flags = 0;
  Namespace ns = Namespace::Html;
};

class NestingModel {
 public:
  explicit NestingModel(std::size_t max_depth) : max_depth_(max_depth) {}

  // Returns false when the start tag must be removed. Sets `raw_text` for elements whose
  // content is text up to their end tag, and `plaintext` for plaintext.
  bool start_tag(const ScannedTag& tag, std::string_view text, bool& raw_text, bool& plaintext);
  void end_tag(const std::string& name);
  // SVG or MathML content where CDATA sections are text.
  bool in_foreign() const { return !stack_.empty() && stack_.back().ns != Namespace::Html && !integration_point(stack_.back()); }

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
  bool is_boundary(const Entry& e, std::uint32_t extra_html) const {
    if (e.ns != Namespace::Html) return integration_point(e);
    return (e.flags & kScope) || (e.flags & extra_html);
  }
  // Index of the nearest open element called `name` before a scope boundary, or -1.
  long find_in_scope(std::string_view name, std::uint32_t extra_boundary = 0, bool table_scope = false) const;
  long find_top_down(std::string_view name) const;
  void pop_to(std::size_t index);
  void push(std::string name, std::uint32_t flags, Namespace ns) { stack_.push_back({std::move(name), flags, ns}); }
  void close_p();
  bool table_open() const { return find_in_scope("table", 0, true) >= 0; }
  void formatting_end(std::string_view name);
  void other_end(std::string_view name);

  std::vector<Entry> stack_;
  std::size_t max_depth_;
};

long NestingModel::find_in_scope(std::string_view name, std::uint32_t extra_boundary, bool table_scope) const {
  for (long i = static_cast<long>(stack_.size()) - 1; i >= 0; --i) {
    const Entry& e = stack_[static_cast<std::size_t>(i)];
    if (e.ns == Namespace::Html && e.name == name) return i;
    if (table_scope) {
      if (e.ns == Namespace::Html && (e.flags & kTableScope)) return -1;
    } else if (is_boundary(e, extra_boundary)) {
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

// Pops the element at `index` and everything above it. Formatting elements above it stay
// counted: the tree builder reopens them at the next content, unless a cell, caption or
// other marker between them closed too, which forgets them.
void NestingModel::pop_to(std::size_t index) {
  std::vector<Entry> reopened;
  if (!(stack_[index].flags & kMarker)) {
    for (std::size_t i = index + 1; i < stack_.size(); ++i) {
      if (stack_[i].ns == Namespace::Html && (stack_[i].flags & kMarker)) break;
      if (stack_[i].ns == Namespace::Html && (stack_[i].flags & kFormatting)) reopened.push_back(std::move(stack_[i]));
    }
  }
  stack_.resize(index);
  for (auto& e : reopened) stack_.push_back(std::move(e));
}

// Closes an open p element in button scope (the default boundaries and button).
void NestingModel::close_p() {
  for (long j = static_cast<long>(stack_.size()) - 1; j >= 0; --j) {
    const Entry& e = stack_[static_cast<std::size_t>(j)];
    if (e.ns == Namespace::Html && e.name == "p") {
      pop_to(static_cast<std::size_t>(j));
      return;
    }
    if (is_boundary(e, 0) || (e.ns == Namespace::Html && e.name == "button")) return;
  }
}

// An end tag of a formatting element closes it only when nothing but formatting elements lie
// above it; otherwise the tree builder's adoption agency moves elements around without
// making the stack shallower, and the model keeps its count.
void NestingModel::formatting_end(std::string_view name) {
  bool only_formatting_above = true;
  for (long i = static_cast<long>(stack_.size()) - 1; i >= 0; --i) {
    const Entry& e = stack_[static_cast<std::size_t>(i)];
    if (e.ns == Namespace::Html && e.name == name) {
      if (only_formatting_above) pop_to(static_cast<std::size_t>(i));
      return;
    }
    if (e.ns != Namespace::Html || (e.flags & kMarker)) return;
    if (!(e.flags & kFormatting)) only_formatting_above = false;
  }
}

void NestingModel::other_end(std::string_view name) {
  for (long i = static_cast<long>(stack_.size()) - 1; i >= 0; --i) {
    const Entry& e = stack_[static_cast<std::size_t>(i)];
    if (e.name == name) {
      pop_to(static_cast<std::size_t>(i));
      return;
    }
    if (e.ns == Namespace::Html && (e.flags & kSpecial)) return;
  }
}

bool NestingModel::start_tag(const ScannedTag& tag, std::string_view text, bool& raw_text, bool& plaintext) {
  raw_text = plaintext = false;
  const std::string& name = tag.name;
  std::uint32_t flags = flags_of(name);

  if (in_foreign()) {
    bool breakout = flags & kBreakout;
    if (name == "font") {
      std::size_t idx = 0;
      breakout = tag.find_attribute(text, "color", idx) || tag.find_attribute(text, "face", idx) ||
                 tag.find_attribute(text, "size", idx);
    }
    if (!breakout) {
      if (tag.self_closing) return true;
      if (stack_.size() >= max_depth_) return false;
      const Namespace ns = name == "svg" ? Namespace::Svg : name == "math" ? Namespace::MathMl : stack_.back().ns;
      push(name, 0, ns);
      return true;
    }
    while (!stack_.empty() && stack_.back().ns != Namespace::Html && !integration_point(stack_.back())) stack_.pop_back();
  }

  if (flags & kIgnored) return true;
  if (name == "svg" || name == "math") {
    if (tag.self_closing) return true;
    if (stack_.size() >= max_depth_) return false;
    push(name, 0, name == "svg" ? Namespace::Svg : Namespace::MathMl);
    return true;
  }
  if (flags & kClosesP) close_p();
  if (flags & kVoid) return true;
  if (flags & kRawText) {
    raw_text = true;
    return true;
  }
  if (name == "plaintext") {
    plaintext = true;
    return true;
  }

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
    if (!stack_.empty() && (stack_.back().flags & kHeading)) stack_.pop_back();
  } else if (name == "a" || name == "nobr") {
    formatting_end(name);
  } else if (name == "button") {
    const long i = find_in_scope("button");
    if (i >= 0) pop_to(static_cast<std::size_t>(i));
  } else if (name == "form") {
    if (find_top_down("form") >= 0) return true;  // a second form is ignored
  } else if (name == "option" || name == "optgroup") {
    if (!stack_.empty() && stack_.back().name == "option") stack_.pop_back();
    if (name == "optgroup" && !stack_.empty() && stack_.back().name == "optgroup") stack_.pop_back();
  } else if (name == "select") {
    const long i = find_top_down("select");
    if (i >= 0) {
      pop_to(static_cast<std::size_t>(i));
      return true;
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
    if (!table_open()) return true;  // table parts outside a table are ignored
    // A new cell closes the open cell; a new row also the open row; a new row group or
    // caption everything up to the table.
    const bool cell_tag = name == "td" || name == "th";
    long lowest = -1;
    for (long i = static_cast<long>(stack_.size()) - 1; i >= 0; --i) {
      const Entry& e = stack_[static_cast<std::size_t>(i)];
      if (e.ns != Namespace::Html || e.name == "table") break;
      const bool cell = e.name == "td" || e.name == "th";
      const bool row = e.name == "tr";
      const bool group = e.name == "tbody" || e.name == "thead" || e.name == "tfoot" || e.name == "caption" ||
                         e.name == "colgroup";
      if (cell || (row && !cell_tag) || (group && !cell_tag && name != "tr")) lowest = i;
    }
    if (lowest >= 0) pop_to(static_cast<std::size_t>(lowest));
  }

  if (stack_.size() >= max_depth_) return false;
  push(name, flags, Namespace::Html);
  return true;
}

void NestingModel::end_tag(const std::string& name) {
  // In SVG or MathML an end tag closes the nearest foreign element of its name.
  for (long i = static_cast<long>(stack_.size()) - 1; i >= 0; --i) {
    const Entry& e = stack_[static_cast<std::size_t>(i)];
    if (e.ns == Namespace::Html) break;
    if (e.name == name) {
      pop_to(static_cast<std::size_t>(i));
      return;
    }
  }
  const std::uint32_t flags = flags_of(name);
  if (flags & kIgnored || flags & kVoid) return;
  if (name == "p") {
    close_p();
  } else if (name == "li") {
    for (long i = static_cast<long>(stack_.size()) - 1; i >= 0; --i) {
      const Entry& e = stack_[static_cast<std::size_t>(i)];
      if (e.ns == Namespace::Html && e.name == "li") {
        pop_to(static_cast<std::size_t>(i));
        return;
      }
      if (is_boundary(e, 0) || e.name == "ol" || e.name == "ul") return;
    }
  } else if (flags & kHeading) {
    for (long i = static_cast<long>(stack_.size()) - 1; i >= 0; --i) {
      const Entry& e = stack_[static_cast<std::size_t>(i)];
      if (e.ns == Namespace::Html && (e.flags & kHeading)) {
        pop_to(static_cast<std::size_t>(i));
        return;
      }
      if (is_boundary(e, 0)) return;
    }
  } else if (name == "form") {
    const long i = find_in_scope("form");
    if (i >= 0) stack_.erase(stack_.begin() + i);  // only the form itself closes
  } else if (flags & kFormatting) {
    formatting_end(name);
  } else if (name == "table" || name == "tbody" || name == "thead" || name == "tfoot" || name == "tr" ||
             name == "td" || name == "th" || name == "caption" || name == "colgroup") {
    const long i = find_in_scope(name, 0, true);
    if (i >= 0) pop_to(static_cast<std::size_t>(i));
  } else if ((flags & kBlockEnd) || name == "dd" || name == "dt") {
    const long i = find_in_scope(name);
    if (i >= 0) pop_to(static_cast<std::size_t>(i));
  } else {
    other_end(name);
  }
}

}  // namespace

std::string limit_nesting(std::string_view html, const ParseLimits& limits) {
  std::string out;
  out.reserve(html.size());
  TagScanner scanner(html);
  NestingModel model(limits.max_depth);
  ScannedTag tag;
  std::size_t copied = 0;
  while (scanner.next(tag)) {
    bool keep = true;
    bool raw_text = false;
    bool plaintext = false;
    if (tag.end_tag) {
      model.end_tag(tag.name);
    } else {
      keep = model.start_tag(tag, html, raw_text, plaintext);
    }
    if (!keep) {
      out.append(html.substr(copied, tag.start - copied));
      copied = tag.end;
    } else if (tag.attributes.size() > limits.max_attributes) {
      const std::size_t cut = limits.max_attributes == 0 ? tag.name_end : tag.attributes[limits.max_attributes - 1].end;
      out.append(html.substr(copied, cut - copied));
      out.append(tag.self_closing ? "/>" : ">");
      copied = tag.end;
    }
    if (raw_text) scanner.skip_raw_text(tag.name);
    if (plaintext) scanner.skip_to_end();
    scanner.set_cdata_allowed(model.in_foreign());
  }
  out.append(html.substr(copied));
  return out;
}

}  // namespace qm::reader
