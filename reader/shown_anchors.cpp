#include "reader/shown_anchors.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>

#include "core/domains.hpp"
#include "core/html_anchors.hpp"
#include "core/unicode.hpp"
#include "reader/css.hpp"
#include "reader/dom.hpp"
#include "reader/html_parser.hpp"
#include "reader/whatwg_url.hpp"

#include <libpsl.h>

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
  bool reversed;      // whether it is drawn right to left, character by character (<bdo dir=rtl>)
  bool parts;         // whether its start and end may part what shows of the link's text
  std::string style;  // the style, class and id attributes of the elements inside the link around it
  bool may_hide = false;  // whether a style (its own or an element's around it) may hide the content
};

// Whether the page holds a style sheet ("<style" in any case): its rules may hide any element.
bool has_style_sheet(std::string_view html) {
  for (std::size_t at = html.find('<'); at != std::string_view::npos; at = html.find('<', at + 1))
    if (core::istarts_with_ascii(html.substr(at + 1), "style")) return true;
  return false;
}

// Whether an element may show apart from the text around it: with a style sheet in the page any
// element may (a rule can name it by its tag); otherwise one whose own attributes can style or
// hide it, or whose tag lays its text out apart (a line break, a block, a table cell, a ruby
// annotation, a details' summary, a dialog, text drawn right to left, a font of its own size).
bool may_stand_apart(const Document& doc, NodeId id, const Node& n, bool sheets) {
  if (sheets) return true;
  static constexpr std::array<std::string_view, 33> names{
      "br",  "rt",    "rp",      "ruby",    "summary",    "details", "dialog", "bdo",     "font",
      "bdi", "div",   "p",       "li",      "ul",         "ol",      "dl",     "dt",      "dd",
      "td",  "th",    "tr",      "table",   "blockquote", "pre",     "h1",     "h2",      "h3",
      "h4",  "h5",    "h6",      "section", "center",     "header"};
  if (std::ranges::find(names, n.name) != names.end()) return true;
  for (const std::string_view a : {"style", "class", "id", "hidden"})
    if (doc.attribute(id, a)) return true;
  return false;
}

// Generated text longer than this names no host a reader takes in at a glance; it is not read.
constexpr std::size_t generated_text_bytes = 100;

// What an element must have for a rule to show its generated text beside it: the tag, id and
// classes of the last compound of one of the rule's selectors. What it leaves out (attributes,
// pseudo-classes, the elements around) is taken as met, so a rule reads as applying to more
// elements than it may, never fewer. Every name lower case.
struct Subject {
  std::string tag;  // empty: any
  std::string id;   // empty: any
  std::vector<std::string> classes;
};

// A text a style sheet's `content` declaration gives (what a ::before or ::after rule shows
// beside an element), with the elements it may show beside; none listed: any element.
struct GeneratedText {
  // The value's parts, shown one after the other: a string, or (`attribute` set) the value of
  // the element's attribute of that name (`attr(title)`).
  struct Part {
    std::string text;
    bool attribute = false;
  };
  std::vector<Part> parts;
  std::vector<Subject> subjects;
};

// The names an element answers to, as a selector's compound names them.
struct ElementNames {
  std::string tag;
  std::string id;
  std::vector<std::string> classes;
};

// At most this many selectors of one rule are read (a rule of more reads as applying to every
// element), and classes of one compound or element compared.
constexpr std::size_t names_read = 16;
constexpr std::size_t classes_read = 64;

bool is_name_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// The subject of one selector: its last compound ("ul.menu > li a.s::after" gives a.s).
// Nothing when the compound names no tag, id or class, or refers to the rule around it ("&").
// Where the CSS escape that starts at `at` (its backslash) ends: up to six hexadecimal digits and
// one blank after them, or the character after the backslash.
std::size_t escape_end(std::string_view text, std::size_t at) {
  std::size_t p = at + 1;
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  if (p < text.size() && hex(text[p])) {
    while (p < text.size() && p < at + 7 && hex(text[p])) ++p;
    if (p < text.size() && is_blank(text[p])) ++p;
    return p;
  }
  return std::min(p + 1, text.size());
}

std::optional<Subject> subject_of(std::string_view selector) {
  selector = core::trim(selector);
  // The last compound starts after the last combinator outside brackets and parentheses.
  int depth = 0;
  std::size_t begin = 0;
  for (std::size_t i = 0; i < selector.size(); ++i) {
    const char c = selector[i];
    if (c == '\\') {
      i = escape_end(selector, i) - 1;
      continue;
    }
    if (c == '(' || c == '[') ++depth;
    if ((c == ')' || c == ']') && depth > 0) --depth;
    if (depth == 0 && (is_blank(c) || c == '>' || c == '+' || c == '~')) begin = i + 1;
  }
  const std::string_view compound = selector.substr(begin);
  if (compound.find('&') != std::string_view::npos) return std::nullopt;
  Subject subject;
  for (std::size_t i = 0; i < compound.size();) {
    const char c = compound[i];
    // A name as written (escapes such as "\\." included) and as it reads.
    const auto name_at = [&](std::size_t from) {
      std::size_t to = from;
      while (to < compound.size() && (is_name_character(compound[to]) || compound[to] == '\\'))
        to = compound[to] == '\\' ? escape_end(compound, to) : to + 1;
      return compound.substr(from, to - from);
    };
    if (c == '#' || c == '.') {
      const std::string_view written = name_at(i + 1);
      const std::string name = core::ascii_lower(css_unescape(written));
      if (c == '#') subject.id = name;
      else if (!name.empty() && subject.classes.size() < classes_read) subject.classes.push_back(name);
      i += 1 + written.size();
    } else if (c == '[') {
      const std::size_t end = compound.find(']', i);  // an attribute: taken as met
      i = end == std::string_view::npos ? compound.size() : end + 1;
    } else if (c == ':') {
      // A pseudo-class or pseudo-element, with its arguments: taken as met.
      while (i < compound.size() && compound[i] == ':') ++i;
      while (i < compound.size() && is_name_character(compound[i])) ++i;
      if (i < compound.size() && compound[i] == '(') {
        for (int inner = 0; i < compound.size(); ++i) {
          if (compound[i] == '(') ++inner;
          if (compound[i] == ')' && --inner == 0) {
            ++i;
            break;
          }
        }
      }
    } else if (is_name_character(c) && i == 0) {
      const std::string_view written = name_at(0);
      subject.tag = core::ascii_lower(css_unescape(written));
      i += written.size();
    } else {
      ++i;  // "*", "|" and the like
    }
  }
  if (subject.tag.empty() && subject.id.empty() && subject.classes.empty()) return std::nullopt;
  return subject;
}

// The subjects of a rule's selector list; none (any element) for a list of more than
// `names_read` selectors or one whose subject `subject_of` can't name.
std::vector<Subject> subjects_of(std::string_view prelude) {
  std::vector<Subject> subjects;
  int depth = 0;
  std::size_t from = 0;
  for (std::size_t i = 0; i <= prelude.size(); ++i) {
    const char c = i < prelude.size() ? prelude[i] : ',';
    if (c == '(' || c == '[') ++depth;
    if ((c == ')' || c == ']') && depth > 0) --depth;
    if (c != ',' || depth > 0) continue;
    auto subject = subject_of(prelude.substr(from, i - from));
    if (!subject || subjects.size() == names_read) return {};
    subjects.push_back(std::move(*subject));
    from = i + 1;
  }
  return subjects;
}

bool applies_to(const Subject& subject, const ElementNames& element) {
  if (!subject.tag.empty() && subject.tag != element.tag) return false;
  if (!subject.id.empty() && subject.id != element.id) return false;
  return std::ranges::all_of(subject.classes, [&](const std::string& c) {
    return std::ranges::find(element.classes, c) != element.classes.end();
  });
}

// The end of the CSS string that opens at `open` (its quote), a backslash escaping the character
// after it; npos when it is never closed.
std::size_t string_end(std::string_view sheet, std::size_t open) {
  const char quote = sheet[open];
  for (std::size_t p = open + 1; p < sheet.size(); ++p) {
    if (sheet[p] == '\\') {
      ++p;
    } else if (sheet[p] == quote) {
      return p;
    }
  }
  return std::string_view::npos;
}

// Whether a generated text of these parts may show something beside a link: a string with more
// than blanks, or an attribute's value.
bool shows_something(const std::vector<GeneratedText::Part>& parts) {
  return std::ranges::any_of(parts, [](const GeneratedText::Part& part) {
    return part.attribute || !core::trim(part.text).empty();
  });
}

// Whether a declaration's name, as written, is one whose strings a page may show: `content`, or
// `quotes` (the marks `open-quote` and `close-quote` show).
bool names_generated_text(const std::string& written) {
  const std::string name = written.find('\\') == std::string::npos ? written : core::ascii_lower(css_unescape(written));
  return name == "content" || name == "quotes";
}

// The texts a style sheet's `content` declarations give (what a ::before or ::after rule shows
// beside an element; the strings and attribute values of one value shown as one; the strings of
// `quotes`, which `open-quote` shows, alike), escapes resolved, each with the subjects of its rule
// (a declaration outside a rule, or in an at-rule's block, applies to any element; a nested rule
// reads by its own selectors), added to `out`, at most `limit` in all. Each byte is looked at
// once: strings, comments and unquoted addresses (`url(...)`) are passed over whole, and one left
// open holds the rest of the sheet.
void add_generated_texts(std::string_view css, std::vector<GeneratedText>& out, std::size_t limit) {
  const std::string sheet = core::ascii_lower(css);
  // The subjects of each block the reading is in (an at-rule's block: any element); blocks
  // nested deeper than `depth_kept` apply to any element.
  constexpr std::size_t depth_kept = 64;
  std::vector<std::vector<Subject>> blocks;
  std::size_t deeper = 0;
  std::size_t statement = 0;  // where the current selector, at-rule or declaration starts
  // The current declaration's name as written, as far as read (comments and the blanks around
  // it left out; "?" once it can be no name looked for).
  std::string name;
  bool blank_after_name = false;
  const auto spoil = [&] { name = "?"; };
  for (std::size_t p = 0; p < sheet.size() && out.size() < limit;) {
    const char c = sheet[p];
    if (c == '/' && p + 1 < sheet.size() && sheet[p + 1] == '*') {
      const std::size_t end = sheet.find("*/", p + 2);
      if (end == std::string::npos) return;
      blank_after_name = !name.empty();
      p = end + 2;
      continue;
    }
    if (c == '"' || c == '\'') {
      const std::size_t end = string_end(sheet, p);
      if (end == std::string::npos) return;
      spoil();
      p = end + 1;
      continue;
    }
    if (c == '\\') {  // an escaped character is part of a name, never a sign
      if (blank_after_name || name.size() >= 32) spoil();
      else name.append(sheet, p, 2);
      p += 2;
      continue;
    }
    if (c == '(' && name.ends_with("url")) {
      // An unquoted address may hold "/*", quotes and braces that are no part of the sheet.
      std::size_t q = p + 1;
      while (q < sheet.size() && is_blank(sheet[q])) ++q;
      if (q < sheet.size() && sheet[q] != '"' && sheet[q] != '\'') {
        const std::size_t end = sheet.find(')', q);
        if (end == std::string::npos) return;
        spoil();
        p = end + 1;
        continue;
      }
    }
    if (c == '{' || c == '}' || c == ';') {
      if (c == '{') {
        const std::string_view prelude = core::trim(std::string_view(sheet).substr(statement, p - statement));
        if (blocks.size() < depth_kept) {
          blocks.push_back(prelude.starts_with('@') ? std::vector<Subject>{} : subjects_of(prelude));
        } else {
          ++deeper;
        }
      } else if (c == '}') {
        if (deeper > 0) {
          --deeper;
        } else if (!blocks.empty()) {
          blocks.pop_back();
        }
      }
      statement = ++p;
      name.clear();
      blank_after_name = false;
      continue;
    }
    if (is_blank(c)) {
      blank_after_name = !name.empty();
      ++p;
      continue;
    }
    const bool declaration = c == ':' && !blocks.empty() && names_generated_text(name);
    if (!declaration) {
      if (blank_after_name || name.size() >= 32) spoil();
      else name += c;
      ++p;
      continue;
    }
    spoil();
    // The value: its strings and attribute values, up to the declaration's end.
    std::vector<GeneratedText::Part> parts;
    std::string word;  // the name before a "(", for attr(...)
    for (++p; p < sheet.size() && sheet[p] != ';' && sheet[p] != '}' && sheet[p] != '{';) {
      const char q = sheet[p];
      if (q == '/' && p + 1 < sheet.size() && sheet[p + 1] == '*') {
        const std::size_t end = sheet.find("*/", p + 2);
        if (end == std::string::npos) return;
        p = end + 2;
        continue;
      }
      if (q == '"' || q == '\'') {
        const std::size_t end = string_end(sheet, p);
        if (end == std::string::npos) return;
        std::string text = css_unescape(std::string_view(sheet).substr(p + 1, end - p - 1));
        if (!parts.empty() && !parts.back().attribute) parts.back().text += text;
        else parts.push_back({std::move(text), false});
        p = end + 1;
        word.clear();
        continue;
      }
      if (q == '(' && word == "attr") {
        const std::size_t end = sheet.find_first_of(");}{", p + 1);
        if (end == std::string::npos || sheet[end] != ')') {
          p = end == std::string::npos ? sheet.size() : end;
          continue;
        }
        // attr(name), attr(name type, fallback): the attribute's name.
        std::string_view inside = core::trim(std::string_view(sheet).substr(p + 1, end - p - 1));
        inside = inside.substr(0, std::min(inside.find_first_of(" \t\n\r\f,"), inside.size()));
        if (!inside.empty()) parts.push_back({css_unescape(inside), true});
        p = end + 1;
        word.clear();
        continue;
      }
      if (is_name_character(q)) word += q;
      else word.clear();
      if (word.size() > 8) word.clear();
      ++p;
    }
    if (parts.size() > 8) parts.resize(8);
    if (shows_something(parts)) out.push_back({std::move(parts), deeper > 0 ? std::vector<Subject>{} : blocks.back()});
  }
}

// What a generated text shows beside `element`: its strings, with the element's attributes it
// names; nothing when that is only blanks, too long to take in at a glance, or holds nothing a
// host's name is made of.
std::optional<std::string> generated_for(const Document& doc, NodeId element, const GeneratedText& generated) {
  std::string text;
  for (const auto& part : generated.parts) {
    if (!part.attribute) {
      text += part.text;
    } else if (const std::string* value = doc.attribute(element, part.text)) {
      text += *value;
    }
    if (text.size() > 4 * generated_text_bytes) return std::nullopt;
  }
  // Characters that show nothing, and blanks around it, are no part of a name a reader reads.
  text = core::without_invisible_characters(text);
  const std::string_view shown = core::trim(text);
  if (shown.empty() || shown.size() > generated_text_bytes) return std::nullopt;
  if (!std::ranges::any_of(shown, [](char ch) {
        return ch == '.' || is_name_character(ch) || (ch >= 'A' && ch <= 'Z');
      }))
    return std::nullopt;
  return std::string(shown);
}

// The generated texts by what their subjects name first (an id, else a class, else a tag; "*"
// for any element), so that the texts that may show beside an element are found without
// looking at the others.
class GeneratedIndex {
 public:
  explicit GeneratedIndex(const std::vector<GeneratedText>& texts) : texts_(texts) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (texts[i].subjects.empty()) by_key_["*"].push_back(i);
      for (const Subject& s : texts[i].subjects) {
        std::string key = !s.id.empty() ? "#" + s.id : !s.classes.empty() ? "." + s.classes.front() : s.tag;
        auto& list = by_key_[key];
        if (list.empty() || list.back() != i) list.push_back(i);
      }
    }
  }
  bool empty() const { return texts_.empty(); }

  // Calls `found(i)` for each text whose rule may apply to `element`, comparing no more once
  // `tried` (counted across calls) reaches `tried_limit` or `found` answers false.
  template <typename Found>
  void find(const ElementNames& element, std::size_t& tried, Found&& found) const {
    bool more = true;
    const auto look = [&](const std::string& key) {
      const auto it = by_key_.find(key);
      if (it == by_key_.end()) return;
      for (const std::size_t i : it->second) {
        if (!more || tried >= tried_limit) return;
        ++tried;
        const auto& subjects = texts_[i].subjects;
        if (subjects.empty() || std::ranges::any_of(subjects, [&](const Subject& s) { return applies_to(s, element); }))
          more = found(i);
      }
    };
    look("*");
    if (!element.id.empty()) look("#" + element.id);
    for (const auto& c : element.classes) look("." + c);
    look(element.tag);
  }

  static constexpr std::size_t found_limit = 8;    // texts read beside one link
  static constexpr std::size_t tried_limit = 256;  // texts compared with one link's elements

 private:
  const std::vector<GeneratedText>& texts_;
  std::unordered_map<std::string, std::vector<std::size_t>> by_key_;
};

// The names of element `id` as a selector sees them (lower case; at most `classes_read` classes).
ElementNames names_of(const Document& doc, NodeId id) {
  ElementNames names;
  names.tag = doc.node(id).name;
  if (const std::string* v = doc.attribute(id, "id")) names.id = core::ascii_lower(*v);
  if (const std::string* v = doc.attribute(id, "class")) {
    const std::string classes = core::ascii_lower(*v);
    for (std::size_t p = 0; p < classes.size() && names.classes.size() < classes_read;) {
      while (p < classes.size() && is_blank(classes[p])) ++p;
      std::size_t e = p;
      while (e < classes.size() && !is_blank(classes[e])) ++e;
      if (e > p) names.classes.push_back(classes.substr(p, e - p));
      p = e;
    }
  }
  return names;
}

bool is_familiar_top_level(std::string_view top);

bool is_middle_dot(char32_t c);
bool shows_a_host(std::string_view text);
bool is_narrow_space(char32_t c);
bool is_mark_below(char32_t c);
std::string latin_look_alike(std::string_view top);

std::string without_narrow_spaces(std::string text) {
  if (text.find("\xE2\x80") == std::string::npos && text.find("\xE2\x81") == std::string::npos) return text;
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t at = pos;
    if (!is_narrow_space(core::decode_utf8(text, pos))) out.append(text, at, pos - at);
  }
  return out;
}

// `text` as the plain letters it is drawn with, lower case: full-width forms, look-alikes of the
// full stop and Latin look-alikes of other scripts read as ASCII, marks below letters dropped.
std::string plain_letters(std::string_view text) {
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t at = pos;
    const char32_t c = core::decode_utf8(text, pos);
    if (is_mark_below(c)) continue;
    if (c >= 0xFF01 && c <= 0xFF5E) {
      out += static_cast<char>(c - 0xFEE0);
    } else if (const std::string latin = latin_look_alike(text.substr(at, pos - at)); !latin.empty()) {
      out += latin;
    } else {
      out.append(text, at, pos - at);
    }
  }
  return core::ascii_lower(core::fold_dot_lookalikes(out));
}

// Whether the text shown between two anchors is a full stop alone, or a character drawn as one
// (a look-alike of it, a middle dot).
bool is_lone_full_stop(std::string_view between) {
  if (core::fold_dot_lookalikes(between) == ".") return true;
  std::size_t pos = 0;
  if (between.empty() || !is_middle_dot(core::decode_utf8(between, pos))) return false;
  return pos == between.size();
}

// `text` with its characters in reverse order.
std::string reversed_characters(std::string_view text) {
  std::vector<std::string_view> chars;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t at = pos;
    core::decode_utf8(text, pos);
    chars.push_back(text.substr(at, pos - at));
  }
  std::string out;
  out.reserve(text.size());
  for (auto c = chars.rbegin(); c != chars.rend(); ++c) out += *c;
  return out;
}

// `text` as it is drawn where a right-to-left override (U+202E) stands in it: the characters
// from the override to its end (U+202C) or the end of the text, reversed ("paypal\u202Emoc."
// shows "paypal.com").
std::string with_overrides_drawn(std::string_view text) {
  static constexpr std::string_view override_rtl = "\u202E";
  static constexpr std::string_view pop = "\u202C";
  if (text.find(override_rtl) == std::string_view::npos) return std::string(text);
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = text.find(override_rtl, pos);
    if (start == std::string_view::npos) {
      out += text.substr(pos);
      break;
    }
    out += text.substr(pos, start - pos);
    const std::size_t from = start + override_rtl.size();
    const std::size_t end = std::min(text.find(pop, from), text.size());
    out += reversed_characters(text.substr(from, end - from));
    pos = end == text.size() ? end : end + pop.size();
  }
  return out;
}

}  // namespace

std::vector<ShownAnchor> shown_anchors(std::string_view html, std::size_t limit) {
  std::vector<ShownAnchor> links;
  if (limit == 0) return links;
  ParseLimits limits;
  limits.keep_links = true;
  const Document doc = parse_html_document(html, limits);
  const bool sheets = has_style_sheet(html);
  // Links by where their tag starts, so that an anchor made again continues its own.
  std::unordered_map<std::size_t, std::size_t> by_source;
  std::vector<std::vector<std::string>> pieces;  // by link
  std::vector<char> pending_break;               // by link: an element inside it started or ended
  // Whether text outside links showed since the last link's text: an anchor right after another
  // to the same organisation, with nothing shown between, reads as one link with it.
  bool shown_since_link = true;
  std::vector<long> joined;  // by link: the link before it whose text it continues, or -1
  // What showed outside links since the last link's text (its first bytes); the pairs of anchors
  // with a full stop alone between them ("www.paypal</a>.<a>com"), and of anchors to different
  // organisations with nothing between them, each with whether their organisations differ.
  std::string between;
  // Whether text outside links showed since the last link's text where no style may hide it.
  bool plainly_shown_since_link = true;
  struct Pair {
    std::size_t first, second;
    bool stop;       // a full stop between them
    bool different;  // their targets' organisations differ
  };
  std::vector<Pair> pairs;
  // By link: its text under each styling, in the order the stylings first hold text, and where
  // each styling's group is (by a hash of the styling: a crafted link of thousands of
  // stylings keeps no copy of each).
  std::vector<std::vector<std::string>> styled;
  std::vector<std::unordered_map<std::size_t, std::size_t>> styled_at;
  std::vector<Open> open;
  // The texts the page's style sheets show before or after elements (in the head or anywhere).
  std::vector<GeneratedText> contents;
  constexpr std::size_t generated_texts_kept = 65536;
  if (sheets)
    for (NodeId id = doc.root(); id != no_node; id = doc.next_in_order(id, doc.root()))
      if (const Node& n = doc.node(id); n.kind == NodeKind::Element && n.name == "style")
        for (NodeId c = n.first_child; c != no_node; c = doc.node(c).next)
          if (doc.node(c).kind == NodeKind::Text) add_generated_texts(doc.node(c).text, contents, generated_texts_kept);
  const GeneratedIndex generated(contents);
  // By link: the generated texts that may show beside it (beside the anchor, an element inside
  // it, the elements around it or the anchor's neighbours), each once, and how many were compared.
  std::vector<std::vector<std::string>> generated_found;
  std::vector<std::size_t> generated_tried;
  const auto find_generated = [&](long link, NodeId id) {
    if (generated.empty() || link < 0 || id == no_node || doc.node(id).kind != NodeKind::Element) return;
    const auto at = static_cast<std::size_t>(link);
    auto& found = generated_found[at];
    generated.find(names_of(doc, id), generated_tried[at], [&](std::size_t i) {
      if (auto text = generated_for(doc, id, contents[i]); text && std::ranges::find(found, *text) == found.end())
        found.push_back(std::move(*text));
      return found.size() < GeneratedIndex::found_limit;
    });
  };
  // The anchor's own elements around and beside it: its ancestors (a ::before of one may stand
  // right before the link's text), up to `ancestors_read`, and its element neighbours.
  constexpr int ancestors_read = 8;
  const auto find_generated_around = [&](long link, NodeId anchor) {
    NodeId up = doc.node(anchor).parent;
    for (int i = 0; i < ancestors_read && up != no_node && up != doc.root(); ++i, up = doc.node(up).parent)
      find_generated(link, up);
    for (NodeId before = doc.node(anchor).prev; before != no_node; before = doc.node(before).prev)
      if (doc.node(before).kind == NodeKind::Element) {
        find_generated(link, before);
        break;
      }
    for (NodeId after = doc.node(anchor).next; after != no_node; after = doc.node(after).next)
      if (doc.node(after).kind == NodeKind::Element) {
        find_generated(link, after);
        break;
      }
  };
  // Appends text shown in link `to`, recording a break where an element started or ended
  // since its last text.
  const auto append_shown = [&](std::size_t to, std::string_view shown) {
    std::string& text = links[to].text;
    const std::size_t before = text.size();
    append_collapsed(text, shown);
    if (text.size() > before) {
      if (pending_break[to] && before > 0) links[to].breaks.push_back(before);
      pending_break[to] = 0;
    }
  };
  // Reads text shown inside a link.
  const auto show = [&](const Open& around, std::string_view raw) {
    std::string shown = core::without_invisible_characters(with_overrides_drawn(raw));
    if (around.reversed) shown = reversed_characters(shown);
    const auto link = static_cast<std::size_t>(around.link);
    shown_since_link = false;
    plainly_shown_since_link = false;
    between.clear();
    append_shown(link, shown);
    if (joined[link] >= 0) append_shown(static_cast<std::size_t>(joined[link]), shown);
    auto& groups = styled[link];
    const auto [group, added] = styled_at[link].try_emplace(std::hash<std::string>{}(around.style), groups.size());
    if (added) groups.emplace_back();
    append_collapsed(groups[group->second], shown);
    append_collapsed(pieces[link][around.piece], shown);
  };
  // Takes an element's link, if it is one; true when its content is to be read.
  const auto enter = [&](NodeId id) {
    const Node& n = doc.node(id);
    const Open& around = open.back();
    Open inner{id, around.link, around.piece, around.visible, around.reversed, false, around.style, around.may_hide};
    if (n.kind != NodeKind::Element || shows_no_text(n)) return false;
    if (!inner.may_hide)
      for (const std::string_view a : {"style", "class", "id", "hidden"})
        if (doc.attribute(id, a)) inner.may_hide = true;
    find_generated(around.link, id);
    if (n.name == "bdo") {
      const std::string* dir = doc.attribute(id, "dir");
      if (dir) inner.reversed = core::ascii_lower(*dir) == "rtl";
    }
    // A style sheet's rule may show what an element's own style hides ("display:inline
    // !important"): under one, what the element holds is read as a part that may show.
    if (const std::string* style = doc.attribute(id, "style"); style && !sheets) {
      const InlineVisibility look = inline_visibility(*style);
      if (look.display_none) return false;
      if (look.visible) inner.visible = *look.visible;
    }
    // An element inside a link may be styled apart from the text around it, or part it ("<br>").
    if (around.link >= 0 && may_stand_apart(doc, id, n, sheets)) {
      pending_break[static_cast<std::size_t>(around.link)] = 1;
      inner.parts = true;
      // Text under the same styling reads as one group, whatever stands between. The key keeps
      // the first 128 bytes of each value and 1 KiB in all, so deep crafted nesting costs no more.
      inner.style += '\x1F';
      inner.style += n.name;
      for (const std::string_view a : {"style", "class", "id"})
        if (const std::string* v = doc.attribute(id, a))
          inner.style.append(1, '\x1E').append(std::string_view(*v).substr(0, 128));
      if (inner.style.size() > 1024) inner.style.resize(1024);
    }
    if (n.name == "a") {
      const std::string* href = doc.attribute(id, "href");
      inner.link = -1;
      if (href && !href->empty()) {
        if (const auto found = by_source.find(n.source); found != by_source.end()) {
          inner.link = static_cast<long>(found->second);
          pieces[found->second].emplace_back();
        } else if (links.size() < limit) {
          // Right after a link to the same organisation, with nothing shown between, it reads
          // as the end of that link: its text continues that link's text too. A chain of such
          // anchors continues its first link.
          const auto same_organisation = [&] {
            const auto host = link_target_host(*href);
            const auto before = link_target_host(links.back().href);
            return host && before && core::registrable_domain(*host) == core::registrable_domain(*before);
          };
          const bool same = !links.empty() && (links.back().href == *href || same_organisation());
          const bool joins = !links.empty() && !shown_since_link && same;
          // Text a style may hide between them is read both ways: as shown (no join) and as not.
          if (!links.empty()) {
            const std::size_t before = joined.back() >= 0 ? static_cast<std::size_t>(joined.back()) : links.size() - 1;
            if (plainly_shown_since_link && is_lone_full_stop(between)) {
              pairs.push_back({before, links.size(), true, !same});
            } else if (!shown_since_link ? !same : !plainly_shown_since_link) {
              pairs.push_back({before, links.size(), false, true});
            }
          }
          between.clear();
          long first = -1;
          if (joins) {
            first = joined.back() >= 0 ? joined.back() : static_cast<long>(links.size() - 1);
            pending_break[static_cast<std::size_t>(first)] = 1;
          }
          joined.push_back(first);
          by_source.emplace(n.source, links.size());
          inner.link = static_cast<long>(links.size());
          links.push_back({"", *href, {}});
          pieces.emplace_back(1);
          pending_break.push_back(0);
          styled.emplace_back();
          styled_at.emplace_back();
          generated_found.emplace_back();
          generated_tried.push_back(0);
          find_generated(inner.link, id);
          find_generated_around(inner.link, id);
        }
        if (inner.link >= 0) {
          inner.piece = pieces[static_cast<std::size_t>(inner.link)].size() - 1;
          inner.parts = true;  // where it ends, a reopened copy may follow elsewhere
          inner.style.clear();
        }
      }
    }
    if (n.first_child == no_node) return false;
    open.push_back(inner);
    return true;
  };
  open.push_back({doc.root(), -1, 0, true, false, false, {}});
  NodeId cur = doc.node(doc.root()).first_child;
  while (cur != no_node) {
    const Node& n = doc.node(cur);
    if (n.kind == NodeKind::Text) {
      const Open& around = open.back();
      if (around.link < 0 && around.visible) {
        // Spaces too narrow to part a name show nothing between two links either.
        const std::string shown = without_narrow_spaces(core::without_invisible_characters(n.text));
        const bool any = std::ranges::any_of(shown, [](char c) { return !is_blank(c); });
        shown_since_link = shown_since_link || any;
        plainly_shown_since_link = plainly_shown_since_link || (any && !around.may_hide);
        // Text a style may hide is left out of what stands between two links.
        if (!around.may_hide && between.size() < 8) between.append(shown, 0, 8);
      }
      if (around.link >= 0 && around.visible) show(around, n.text);
    } else if (enter(cur)) {
      cur = n.first_child;
      continue;
    }
    // The next node: a sibling, or the sibling of the nearest ancestor that has one.
    while (doc.node(cur).next == no_node) {
      cur = doc.node(cur).parent;
      if (cur == doc.root() || cur == no_node) break;
      if (open.back().node == cur) {
        if (open.back().link >= 0 && open.back().parts)
          pending_break[static_cast<std::size_t>(open.back().link)] = 1;
        open.pop_back();
      }
    }
    if (cur == doc.root() || cur == no_node) break;
    cur = doc.node(cur).next;
  }
  for (std::size_t i = 0; i < links.size(); ++i) {
    if (pieces[i].size() > 1) links[i].pieces = std::move(pieces[i]);
    if (styled[i].size() > 1) links[i].styled = std::move(styled[i]);
    // What a style sheet shows before or after an element may stand before or after the link's
    // text, or alone.
    const std::string_view text = links[i].text;
    constexpr std::size_t edge = 64;  // of the link's text beside a generated text
    for (const std::string& c : generated_found[i]) {
      links[i].styled.push_back(c);
      links[i].styled.push_back(c + std::string(text.substr(0, edge)));
      links[i].styled.push_back(std::string(text.substr(text.size() > edge ? text.size() - edge : 0)) + c);
    }
  }
  // Two anchors parted by a full stop alone, or to different organisations with nothing (or only
  // text a style may hide) between them, read as one name where neither text shows a host alone
  // and the name they make reads as one: the first's text starts with "www." or the name ends in
  // com, net or org. So "www.paypal</a>.<a>com"
  // and "www.paypal.</a><a>com" read as www.paypal.com, while a menu ("Home.Shop",
  // "English.DE.FR", "St.Petersburg·RU", "Shop</a><a>.Help") or a row of sites each naming its
  // own stays apart.
  for (const auto& pair : pairs) {
    const std::string& before = links[pair.first].text;
    const std::string& after = links[pair.second].text;
    if (shows_a_host(before) || (pair.different && shows_a_host(after))) continue;
    std::string joined = pair.stop ? before + "." + after : before + after;
    const std::string start = plain_letters(core::trim(before).substr(0, 16));
    // The name as the letters it is drawn with read ("paypal.сом" ends in com).
    const bool reads_as_name = std::ranges::any_of(shown_domains(plain_letters(joined), {}, {}), [&](const std::string& d) {
      const std::string_view top = std::string_view(d).substr(d.rfind('.') + 1);
      return start.starts_with("www.") || top == "com" || top == "net" || top == "org";
    });
    if (reads_as_name) links[pair.first].styled.push_back(std::move(joined));
  }
  return links;
}

namespace {

// A host name is at most 253 bytes; what may stand before it in an address ("https://",
// user information) is allowed some more. Reading no further keeps the cost of each place a
// shown text is read from bounded.
constexpr std::size_t host_reading_bytes = 320;

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Top-level names a reader takes for the end of a host without a second look: a country's two
// letters and the common generic ones. A text read from part of a link's text, or with a
// middle dot taken for a full stop, shows a domain only with one of these: "acme.exam" of
// "acme<span>.exam</span>ple" or "World·Politics" shows none.
bool is_familiar_top_level(std::string_view top) {
  static constexpr std::array<std::string_view, 40> generic{
      "com",      "net",     "org",     "info",     "biz",      "gov",     "edu",     "mil",
      "int",      "io",      "app",     "dev",      "xyz",      "online",  "site",    "shop",
      "store",    "tech",    "cloud",   "top",      "club",     "live",    "pro",     "email",
      "help",     "support", "bank",    "link",     "page",     "services", "security", "business",
      "company",  "global",  "world",   "news",     "today",    "network", "digital", "website"};
  // The countries' codes in use ("uu" of "EE.UU.", "js" of "Vue.js" are none).
  static constexpr std::string_view countries =
      "ac ad ae af ag ai al am ao aq ar as at au aw ax az ba bb bd be bf bg bh bi bj bm bn bo br bs bt bw by bz "
      "ca cc cd cf cg ch ci ck cl cm cn co cr cu cv cw cx cy cz de dj dk dm do dz ec ee eg er es et eu fi fj fk "
      "fm fo fr ga gb gd ge gf gg gh gi gl gm gn gp gq gr gs gt gu gw gy hk hm hn hr ht hu id ie il im in io iq "
      "ir is it je jm jo jp ke kg kh ki km kn kp kr kw ky kz la lb lc li lk lr ls lt lu lv ly ma mc md me mg mh "
      "mk ml mm mn mo mp mq mr ms mt mu mv mw mx my mz na nc ne nf ng ni nl no np nr nu nz om pa pe pf pg ph pk "
      "pl pm pn pr ps pt pw py qa re ro rs ru rw sa sb sc sd se sg sh si sk sl sm sn so sr ss st su sv sx sy sz "
      "tc td tf tg th tj tk tl tm tn to tr tt tv tw tz ua ug uk us uy uz va vc ve vg vi vn vu wf ws ye yt za zm "
      "zw";
  if (top.size() == 2) {
    for (std::size_t i = 0; i + 2 <= countries.size(); i += 3)
      if (countries.substr(i, 2) == top) return true;
    return false;
  }
  return std::ranges::find(generic, top) != generic.end();
}

// Extensions of file names that no registry gives out as a top-level name: a link's text
// "invoice.pdf" or "Q3-report.docx" names the file it fetches, not a host. (zip, mov, docs and
// the countries' codes, md and py among them, are top-level names and stay read as hosts.)
bool is_file_extension(std::string_view top) {
  static constexpr std::array<std::string_view, 59> extensions{
      "pdf",  "doc",  "docx", "xls",  "xlsx", "ppt",  "pptx", "odt",  "ods",  "odp", "rtf",  "txt",
      "csv",  "tsv",  "htm",  "html", "xml",  "json", "yaml", "sql",  "log",  "jpg", "jpeg", "png",
      "gif",  "bmp",  "tif",  "tiff", "webp", "heic", "heif", "avif", "jfif", "ico", "svg",  "psd",
      "wav",  "flac", "ogg",  "avi",  "mkv",  "webm", "eml",  "msg",  "ics",  "vcf", "epub", "pages",
      "numbers", "key", "exe", "msi", "dmg",  "apk",  "iso",  "tar",  "tgz",  "gz",  "rar"};
  return std::ranges::find(extensions, top) != extensions.end();
}

// Whether `top` is a top-level name the root zone delegates (the public suffix list's ICANN
// section, as built into libpsl), or one reserved for examples, tests and this computer: a
// dotted word under any other ("Node.js", "St.Gallen", "paypal.xn--zzzzz") names no host a
// browser could open.
bool is_delegated_top_level(std::string_view top) {
  static constexpr std::array<std::string_view, 4> reserved{"example", "test", "invalid", "localhost"};
  if (std::ranges::find(reserved, top) != reserved.end()) return true;
  static const psl_ctx_t* const list = psl_builtin();
  if (list == nullptr) return true;
  const std::string name(top);
  return psl_is_public_suffix2(list, name.c_str(), PSL_TYPE_ICANN | PSL_TYPE_NO_STAR_RULE) != 0;
}

// Countries' codes that are also the extensions of common files ("README.md", "setup.py",
// "install.sh", "main.rs"): a name of two words under one, written without "www." or an
// address's "://", names the file.
bool is_file_like_top_level(std::string_view top) {
  static constexpr std::array<std::string_view, 4> tops{"md", "py", "sh", "rs"};
  return std::ranges::find(tops, top) != tops.end();
}

// A host name as a link's text may show one: letters, digits, "-" and ".", with a top-level
// name the root zone delegates that is no file name's extension.
// `looks_like`: the Latin name an international top-level name is drawn as, if any.
bool is_domain_shaped(std::string_view host, bool familiar_only, std::string_view looks_like) {
  const std::size_t dot = host.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  for (const char c : host)
    if (!is_ascii_letter(c) && !(c >= '0' && c <= '9') && c != '.' && c != '-') return false;
  const std::string_view top = host.substr(dot + 1);
  if (top.starts_with("xn--") && !looks_like.empty() &&
      (familiar_only ? is_familiar_top_level(looks_like) : is_delegated_top_level(looks_like)))
    return true;
  if (familiar_only) return is_familiar_top_level(top);
  if (top.starts_with("xn--") && top.size() > 4) return is_delegated_top_level(top);
  return top.size() >= 2 && std::ranges::all_of(top, is_ascii_letter) && !is_file_extension(top) &&
         is_delegated_top_level(top);
}

// Combining marks drawn below a letter, where a link's underline hides them ("paypal.com" with a
// low line, U+0332, after its last letter).
bool is_mark_below(char32_t c) {
  // The combining blocks' extensions and half marks are dropped whole.
  if ((c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) || (c >= 0xFE20 && c <= 0xFE2F) || c == 0x0345 ||
      (c >= 0x20D0 && c <= 0x20FF))
    return true;
  // Hebrew points and Tibetan marks drawn below a letter.
  if ((c >= 0x0591 && c <= 0x05BD) || c == 0x05BF || c == 0x05C1 || c == 0x05C2 || c == 0x05C4 || c == 0x05C5 ||
      c == 0x05C7 || c == 0x0F18 || c == 0x0F19 || c == 0x0F35 || c == 0x0F37 || c == 0x0F39 || c == 0x0FC6)
    return true;
  return (c >= 0x0316 && c <= 0x0333) || (c >= 0x0339 && c <= 0x033C) || (c >= 0x0347 && c <= 0x0349) ||
         (c >= 0x034D && c <= 0x034E) || (c >= 0x0353 && c <= 0x0356) || (c >= 0x0359 && c <= 0x035A) ||
         c == 0x035C || c == 0x035F || c == 0x0362;
}

// The Latin name `top` is drawn as, where it mixes in or is written in letters of other scripts
// that look like Latin ones (Cyrillic, Greek, full-width forms, small capitals); empty when it
// holds none, or a letter that looks like no Latin one.
std::string latin_look_alike(std::string_view top) {
  static constexpr std::array<std::pair<char32_t, char>, 44> letters{{
      {0x0430, 'a'}, {0x0441, 'c'}, {0x0435, 'e'}, {0x043E, 'o'}, {0x0440, 'p'}, {0x0445, 'x'}, {0x0443, 'y'},
      {0x043A, 'k'}, {0x043C, 'm'}, {0x0442, 't'}, {0x0456, 'i'}, {0x0458, 'j'}, {0x0455, 's'}, {0x0501, 'd'},
      {0x04BB, 'h'}, {0x051B, 'q'}, {0x051D, 'w'}, {0x04CF, 'l'}, {0x0410, 'a'}, {0x0421, 'c'}, {0x0415, 'e'},
      {0x041E, 'o'}, {0x0420, 'p'}, {0x0425, 'x'}, {0x041C, 'm'}, {0x0422, 't'}, {0x03B1, 'a'}, {0x03BF, 'o'},
      {0x03C1, 'p'}, {0x03B5, 'e'}, {0x03B9, 'i'}, {0x03BA, 'k'}, {0x03BD, 'v'}, {0x03C4, 't'}, {0x03C5, 'u'},
      {0x03C7, 'x'}, {0x03B3, 'y'}, {0x039F, 'o'}, {0x1D04, 'c'}, {0x1D0F, 'o'}, {0x1D0D, 'm'}, {0x1D1B, 't'},
      {0x0261, 'g'}, {0x0251, 'a'}}};
  std::string out;
  bool other = false;
  for (std::size_t pos = 0; pos < top.size();) {
    const char32_t c = core::decode_utf8(top, pos);
    if (c < 0x80) {
      if (!is_ascii_letter(static_cast<char>(c))) return {};
      out += static_cast<char>(c | 0x20);
      continue;
    }
    other = true;
    if (c >= 0xFF41 && c <= 0xFF5A) {
      out += static_cast<char>('a' + (c - 0xFF41));
      continue;
    }
    if (c >= 0xFF21 && c <= 0xFF3A) {
      out += static_cast<char>('a' + (c - 0xFF21));
      continue;
    }
    const auto* found = std::ranges::find(letters, c, &std::pair<char32_t, char>::first);
    if (found == letters.end()) return {};
    out += found->second;
  }
  return other ? out : std::string{};
}

// Signs around a word that are no part of a host it names: "(paypal.com)", "paypal.com ›".
bool is_word_edge(char32_t c) {
  if (c < 0x80) return !(is_ascii_letter(static_cast<char>(c)) || (c >= '0' && c <= '9'));
  return (c >= 0x80 && c <= 0xBF) || (c >= 0x2000 && c <= 0x2BFF) || (c >= 0x3000 && c <= 0x303F) ||
         (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF01 && c <= 0xFF0F) || (c >= 0xFF1A && c <= 0xFF20) ||
         core::is_white_space(c);
}

// Spaces too narrow to part what a reader reads as one name (six-per-em to hair, the narrow
// no-break space, the medium mathematical space).
bool is_narrow_space(char32_t c) { return (c >= 0x2005 && c <= 0x200A) || c == 0x202F || c == 0x205F; }

// Characters drawn as a dot, which a reader may take for a full stop between the names of a
// host: the middle dot, hyphenation point, katakana middle dots, bullet and dot operators, the
// bullet, word separator and raised dots, the Greek ano teleia, a syllabics dot, the Arabic-Indic
// zero, the Arabic and Syriac full stops, the Lisu and Vai full stops, the Latin sinological dot.
bool is_middle_dot(char32_t c) {
  return c == 0x00B7 || c == 0x2027 || c == 0x30FB || c == 0xFF65 || c == 0x2219 || c == 0x22C5 || c == 0x0387 ||
         c == 0x1427 || c == 0x0660 || c == 0x2022 || c == 0x2E31 || c == 0x2E33 || c == 0x06D4 || c == 0x0702 ||
         c == 0xA4F8 || c == 0xA60E || c == 0xA78F;
}

std::string ascii_host(std::string host) {
  if (std::ranges::all_of(host, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return host;
  // As a browser reads the host of a typed address: IDNA maps full-width forms and letters of
  // other scripts to the name it opens.
  if (const auto url = parse_whatwg_url("http://" + host); url && url->host) return *url->host;
  return host;
}

// The host `text` names, read as a browser reads a typed address: through "://" as an address,
// else up to the path, query or fragment, and before an "@" where that part names a host
// ("www.paypal.com@x.example" shows www.paypal.com; a mail address "ann@paypal.com" none).
std::optional<std::string> host_in(std::string shown) {
  if (shown.find("://") != std::string::npos) return core::href_host(shown);
  shown.resize(std::min(shown.find_first_of("/?#"), shown.size()));
  const std::size_t at = shown.find('@');
  if (at != std::string::npos) {
    if (shown.find('.') >= at) return std::nullopt;
    shown.resize(at);
  }
  return shown;
}

enum class Part { whole, part };

// The domain `text` shows, if it shows one. A part of a link's text (what a break may leave
// on the screen) shows one only with a familiar top-level name.
std::optional<std::string> domain_of(std::string_view text, Part part, bool middle_dots) {
  text = core::trim_if(text, [](char32_t c) { return core::is_white_space(c); });
  const bool cut = text.size() > host_reading_bytes;
  text = text.substr(0, host_reading_bytes);
  // Cheap answers first, as most texts a link's breaks leave show no host: a blank before the
  // end of a host in a text that is no address ("www.x.example more words"), or no middle dot
  // where the reading is the one that takes them for full stops.
  const bool address = text.find("://") != std::string_view::npos;
  if (!address) {
    const std::size_t blank = text.find_first_of(" \t\n\r\f");
    if (blank != std::string_view::npos && blank < text.find_first_of("/?#")) return std::nullopt;
  }
  if (middle_dots) {
    bool any = false;
    for (std::size_t pos = 0; pos < text.size() && !any;) {
      const auto lead = static_cast<unsigned char>(text[pos]);
      if (lead < 0x80) {
        ++pos;
        continue;
      }
      any = is_middle_dot(core::decode_utf8(text, pos));
    }
    if (!any) return std::nullopt;
  }
  std::string folded;
  folded.reserve(text.size());
  bool had_middle_dot = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t at = pos;
    const char32_t c = core::decode_utf8(text, pos);
    if (is_narrow_space(c) || is_mark_below(c)) continue;
    if (middle_dots && is_middle_dot(c)) {
      folded += '.';
      had_middle_dot = true;
      continue;
    }
    folded.append(text.substr(at, pos - at));
  }
  if (middle_dots && !had_middle_dot) return std::nullopt;
  // An ideographic full stop among Chinese, Japanese or Korean letters ends a sentence ("ご注文あ
  // りがとうございました。注文履歴を見る"); between names of other letters it parts a host as "." does.
  if (folded.find("\u3002") != std::string::npos || folded.find("\uFF61") != std::string::npos) {
    const auto east_asian = [](char32_t c) {
      return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
             (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xFF66 && c <= 0xFF9F);
    };
    for (std::size_t pos = 0; pos < folded.size();)
      if (east_asian(core::decode_utf8(folded, pos))) return std::nullopt;
  }
  std::string lowered = core::to_lower(core::fold_dot_lookalikes(folded));
  // No end of the host within the bytes read: too long to be one.
  if (cut && lowered.find_first_of("/?#") == std::string::npos && lowered.find("://") == std::string::npos)
    return std::nullopt;
  auto host = host_in(std::move(lowered));
  if (!host) return std::nullopt;
  std::string shown = std::move(*host);
  shown.resize(std::min(shown.find(':'), shown.size()));  // a port
  // A host may end in a dot ("paypal.com." is paypal.com); a dot before it starts no name.
  if (shown.ends_with('.')) shown.pop_back();
  shown.erase(0, std::min(shown.find_first_not_of('.'), shown.size()));
  if (shown.empty() || std::ranges::any_of(shown, [](char c) { return c == ' '; })) return std::nullopt;
  if (shown.find("..") != std::string::npos) return std::nullopt;  // an empty name ("www..com")
  // A top-level name of ASCII letters with other letters glued on ("shop.example・公式") is a
  // name followed by words, not an international top-level name.
  // One written in letters of other scripts drawn as Latin ones ("сом", "cоm") reads as the
  // name it looks like.
  const std::string_view top = std::string_view(shown).substr(shown.rfind('.') + 1);
  std::string looks_like = latin_look_alike(top);
  if (!looks_like.empty()) {
    // Only under a name drawn in Latin letters: a name with letters of another script that look
    // like no Latin one ("лента.ру") is written in that script, not drawn to look like Latin.
    const std::string_view rest = std::string_view(shown).substr(0, shown.rfind('.'));
    const std::string_view label = rest.substr(rest.rfind('.') == std::string_view::npos ? 0 : rest.rfind('.') + 1);
    const std::string drawn = plain_letters(label);
    if (label.empty() || std::ranges::any_of(drawn, [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
      looks_like.clear();
  }
  if (looks_like.empty() && std::ranges::any_of(top, is_ascii_letter) &&
      std::ranges::any_of(top, [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
    return std::nullopt;
  shown = ascii_host(std::move(shown));
  if (!is_domain_shaped(shown, part == Part::part || middle_dots, looks_like)) return std::nullopt;
  if (!address && !shown.starts_with("www.") && std::ranges::count(shown, '.') == 1 &&
      is_file_like_top_level(std::string_view(shown).substr(shown.rfind('.') + 1)))
    return std::nullopt;
  if (shown.starts_with("www.")) shown.erase(0, 4);
  if (shown.find('.') == std::string::npos) return std::nullopt;  // "www.pay" of "www.pay<b>pal</b>.com"
  return shown;
}

// The domains shown_domains reads, each once, in the order first read.
class Readings {
 public:
  void add(std::string_view text, Part part) {
    keep(domain_of(text, part, false));
    keep(domain_of(text, part, true));
  }
  std::vector<std::string> take() { return std::move(order_); }

 private:
  void keep(std::optional<std::string> d) {
    if (d && seen_.insert(*d).second) order_.push_back(std::move(*d));
  }
  std::unordered_set<std::string> seen_;
  std::vector<std::string> order_;
};

// The first word of a text of at most three words, without the signs around it ("www.paypal.com
// ›", "(paypal.com)", "paypal.com login"), with a familiar top-level name ("Dr.med. Müller"
// shows none); a domain later among words ("Shop at shop.example") names where the sender's
// shop is, not where the link goes. Words end at white space and at the breaks (an element's end may
// start a new line or block); a word of signs alone counts as none.
void add_first_word(std::string_view text, const std::vector<std::size_t>& breaks, Readings& out) {
  std::string_view first;
  std::size_t words = 0;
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
    const std::string_view word = core::trim_if(text.substr(start, pos - start), is_word_edge);
    if (word.empty()) continue;
    if (++words > 3) return;
    if (words == 1) first = word;
  }
  if (words > 0) out.add(first, Part::part);
}

// Whether a link's text, read alone, shows a host.
bool shows_a_host(std::string_view text) { return !shown_domains(text, {}, {}).empty(); }

}  // namespace

std::optional<std::string> link_target_host(std::string_view href) {
  auto host = core::href_host(href);
  if (!host) {
    // "https:x.example/", "https:/x.example/", "https:\\x.example/": a browser opens these too.
    if (const auto url = parse_whatwg_url(href); url && url->host && !url->host->empty()) {
      host = *url->host;
    } else {
      return std::nullopt;
    }
  } else if (host->find('%') != std::string::npos) {
    // A host written with escapes ("b%C3%BCcher.de") or letters outside ASCII opens the name
    // IDNA gives it.
    if (const auto url = parse_whatwg_url("http://" + *host); url && url->host) host = *url->host;
  }
  std::string name = ascii_host(std::move(*host));
  // "acct-verify.example." is the host acct-verify.example, written as an absolute name.
  if (name.size() > 1 && name.ends_with('.')) name.pop_back();
  return name;
}

std::vector<std::string> shown_domains(std::string_view text, const std::vector<std::string>& pieces,
                                       const std::vector<std::size_t>& breaks, const std::vector<std::string>& styled) {
  Readings out;
  for (const auto& group : styled) out.add(group, Part::part);
  out.add(text, Part::whole);
  add_first_word(text, breaks, out);
  for (const auto& piece : pieces) {
    out.add(piece, Part::whole);
    add_first_word(piece, {}, out);
  }
  // What shows may begin or end at each break, or be one stretch between two breaks, or two
  // stretches with what lies between them hidden ("www.paypal<span hidden> </span>.com"). Each
  // reading looks at no more than host_reading_bytes of its start.
  std::vector<std::size_t> bounds{0};
  for (const std::size_t at : breaks)
    if (at > bounds.back() && at < text.size()) bounds.push_back(at);
  bounds.push_back(text.size());
  const auto stretch = [&](std::size_t i) { return text.substr(bounds[i], bounds[i + 1] - bounds[i]); };
  const std::size_t stretches = bounds.size() - 1;
  for (std::size_t i = 1; i < stretches; ++i) {
    if (bounds[i] <= host_reading_bytes) out.add(text.substr(0, bounds[i]), Part::part);
    if (text.substr(bounds[i], host_reading_bytes).find_first_of(".\xC2\xCE\xD9\xE1\xE2\xE3\xEF") != std::string_view::npos)
      out.add(text.substr(bounds[i]), Part::part);
  }
  if (stretches > 1) {
    for (std::size_t i = 0; i < stretches; ++i) {
      out.add(stretch(i), Part::part);
      if (i + 2 < stretches) {
        std::string joined(stretch(i).substr(0, host_reading_bytes));
        joined.append(stretch(i + 2).substr(0, host_reading_bytes));
        out.add(joined, Part::part);
      }
    }
  }
  return out.take();
}

std::optional<MisleadingLink> misleading_link(std::string_view text, const std::vector<std::string>& pieces,
                                              const std::vector<std::size_t>& breaks,
                                              const std::vector<std::string>& styled, std::string_view href) {
  const std::vector<std::string> shown = shown_domains(text, pieces, breaks, styled);
  if (shown.empty()) return std::nullopt;
  const auto target = link_target_host(href);
  if (!target) return std::nullopt;
  const std::string organisation = core::registrable_domain(*target);
  for (const auto& s : shown)
    if (core::registrable_domain(s) != organisation) return MisleadingLink{s, *target};
  return std::nullopt;
}

}  // namespace qm::reader
