#include "core/text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/codec.hpp"
#include "core/regex.hpp"
#include "core/strings.hpp"
#include "core/unicode.hpp"

namespace qm::core {

namespace {

// ---------------------------------------------------------------------------------------
// html_to_text

constexpr std::array<std::string_view, 4> dropped_elements = {"head", "style", "script", "title"};
constexpr std::array<std::string_view, 12> paragraph_elements = {
    "p", "div", "tr", "li", "h1", "h2", "h3", "h4", "h5", "h6", "table", "blockquote"};
constexpr std::array<std::string_view, 20> inline_elements = {
    "a",  "abbr", "b", "big", "code", "del", "em", "font", "i",   "ins",
    "mark", "s", "small", "span", "strike", "strong", "sub", "sup", "tt", "u"};

struct NamedReference {
  std::string_view name;
  std::string_view text;
};
constexpr std::array<NamedReference, 15> named_references = {{
    {"lt", "<"},
    {"gt", ">"},
    {"amp", "&"},
    {"quot", "\""},
    {"apos", "'"},
    {"nbsp", " "},
    {"zwj", ""},
    {"zwnj", ""},
    {"lsquo", "\u2018"},
    {"rsquo", "\u2019"},
    {"ldquo", "\u201C"},
    {"rdquo", "\u201D"},
    {"ndash", "\u2013"},
    {"mdash", "\u2014"},
    {"hellip", "\u2026"},
}};

template <std::size_t N>
bool in_table(const std::array<std::string_view, N>& table, std::string_view name) {
  for (auto entry : table)
    if (entry == name) return true;
  return false;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex_digit(char c) { return hex_digit_value(c) >= 0; }
bool is_name_char(char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '_'; }

// The first occurrence of a fixed needle at or after a position, remembered between calls.
// The walk only moves forward, so a search that found nothing (or found an occurrence
// further on) answers every later question up to that point: each byte is searched at most
// once per needle, which keeps a body of thousands of unclosed "<script" or "<" linear.
class ForwardFinder {
 public:
  ForwardFinder(std::string_view text, std::string_view needle, bool ascii_case_insensitive)
      : text_(text), needle_(needle), fold_(ascii_case_insensitive) {}

  std::optional<std::size_t> find(std::size_t from) {
    if (searched_ && from >= searched_from_ && (!found_ || *found_ >= from)) return found_;
    searched_ = true;
    searched_from_ = from;
    if (fold_) {
      found_ = find_ascii_case_insensitive(text_, needle_, from);
    } else {
      const auto at = from <= text_.size() ? text_.find(needle_, from) : std::string_view::npos;
      found_ = at == std::string_view::npos ? std::nullopt : std::optional(at);
    }
    return found_;
  }

 private:
  std::string_view text_;
  std::string needle_;
  bool fold_;
  bool searched_ = false;
  std::size_t searched_from_ = 0;
  std::optional<std::size_t> found_;
};

class HtmlToText {
 public:
  explicit HtmlToText(std::string_view html, bool list_markers = false)
      : html_(html),
        list_markers_(list_markers),
        gt_(html, ">", false),
        comment_end_(html, "-->", false),
        closers_{ForwardFinder(html, "</head>", true), ForwardFinder(html, "</style>", true),
                 ForwardFinder(html, "</script>", true), ForwardFinder(html, "</title>", true)} {
    out_.reserve(html.size() / 2);
  }

  std::string run() {
    std::size_t i = 0;
    while (i < html_.size()) {
      const char c = html_[i];
      if (c == '<') {
        i = tag(i);
      } else if (c == '&') {
        i = reference(i);
      } else {
        std::size_t stop = i + 1;
        while (stop < html_.size() && html_[stop] != '<' && html_[stop] != '&') ++stop;
        const std::size_t from = out_.size();
        out_.append(html_.substr(i, stop - i));
        if (list_markers_) {
          // Inside a list the source's line breaks are blanks, as a browser shows them: the
          // lines are the items'.
          for (auto at = out_.begin() + static_cast<std::ptrdiff_t>(from); at != out_.end(); ++at) {
            if (*at == indent_mark || (lists_open_ > 0 && (*at == '\n' || *at == '\r'))) *at = ' ';
          }
        }
        i = stop;
      }
    }
    if (!is_valid_utf8(out_)) out_ = to_valid_utf8(out_);
    std::string text = tidy_whitespace(out_);
    if (!list_markers_ || text.find(indent_mark) == std::string::npos) return text;
    std::string indented;
    indented.reserve(text.size() + text.size() / 8);
    for (char ch : text) {
      if (ch == indent_mark)
        indented.append("  ");
      else
        indented.push_back(ch);
    }
    return indented;
  }

 private:
  // `i` is at "<"; returns where the walk goes on.
  std::size_t tag(std::size_t i) {
    if (html_.substr(i + 1, 3) == "!--") {
      if (auto end = comment_end_.find(i + 4)) {
        out_.push_back(' ');
        return *end + 3;
      }
    }
    const bool closing = i + 1 < html_.size() && html_[i + 1] == '/';
    const std::size_t name_start = i + 1 + (closing ? 1 : 0);
    std::size_t name_end = name_start;
    while (name_end < html_.size() && is_name_char(html_[name_end])) ++name_end;
    // Longer names are in no table; lower-casing them would only cost time.
    std::string name;
    if (name_end - name_start <= 16) name = ascii_lower(html_.substr(name_start, name_end - name_start));

    // Where the tag ends, read as an HTML parser reads it: a ">" inside a quoted attribute
    // value is the value's, not the tag's end.
    const auto gt = tag_end(name_end);
    if (gt == html_.size()) return html_.size();  // a quote left open takes the rest into the tag

    if (!closing) {
      for (std::size_t k = 0; k < dropped_elements.size(); ++k) {
        if (name != dropped_elements[k]) continue;
        if (gt) {
          if (auto close = closers_[k].find(*gt + 1)) {
            out_.push_back(' ');
            return *close + name.size() + 3;
          }
        }
        break;
      }
    }

    if (!gt || *gt == i + 1) {
      out_.push_back('<');
      return i + 1;
    }
    if (list_markers_ && list_tag(name, closing, name_end, *gt)) return *gt + 1;
    if (!closing && name == "br") {
      out_.push_back('\n');
    } else if (closing && *gt == name_end && in_table(paragraph_elements, name)) {
      if (list_markers_ && lists_open_ > 0) {
        new_line();  // a paragraph inside a list item keeps the items together
        return *gt + 1;
      }
      out_.append("\n\n");
    } else if (!in_table(inline_elements, name)) {
      out_.push_back(' ');
    }
    return *gt + 1;
  }

  // The list tags when list markers are written: whether the tag was one. A list of its own is
  // set apart from the paragraphs around it; a list inside a list keeps to its own lines. An
  // item starts a line with one indent mark a level below the first (up to the kept depth),
  // then its marker.
  bool list_tag(const std::string& name, bool closing, std::size_t name_end, std::size_t gt) {
    if (name == "ul" || name == "ol") {
      if (!closing) {
        if (lists_open_ < list_kinds_.size()) {
          list_kinds_[lists_open_] = {name == "ol", name == "ol" ? list_start(name_end, gt) : 1};
        }
        ++lists_open_;
      } else if (lists_open_ > 0) {
        --lists_open_;
      }
      if (lists_open_ > (closing ? 0 : 1)) {
        new_line();
      } else {
        out_.append("\n\n");
      }
      return true;
    }
    if (name != "li") return false;
    new_line();
    if (closing) return true;
    if (lists_open_ == 0) {
      out_.append("- ");
      return true;
    }
    const std::size_t depth = std::min(lists_open_, list_kinds_.size());
    // Blanks left at the end of the line are the source's; the line starts with the indent.
    out_.resize(out_.find_last_not_of(" \t") + 1);
    out_.append(depth - 1, indent_mark);
    ListKind& list = list_kinds_[depth - 1];
    if (list.ordered)
      out_.append(std::to_string(list.next++)).append(". ");
    else
      out_.append("- ");
    return true;
  }

  // The first number of an ordered list: its "start" attribute read as HTML reads an integer
  // (blanks, a sign, digits; bounded to what an int holds), else 1.
  long long list_start(std::size_t name_end, std::size_t gt) const {
    const std::string_view attributes = html_.substr(name_end, gt - name_end);
    std::size_t p = 0;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
    while (p < attributes.size()) {
      if (blank(attributes[p]) || attributes[p] == '/') {
        ++p;
        continue;
      }
      const std::size_t attribute_start = p++;
      while (p < attributes.size() && !blank(attributes[p]) && attributes[p] != '/' && attributes[p] != '=') ++p;
      const std::string_view attribute = attributes.substr(attribute_start, p - attribute_start);
      std::size_t q = p;
      while (q < attributes.size() && blank(attributes[q])) ++q;
      if (q >= attributes.size() || attributes[q] != '=') {
        p = q;
        continue;
      }
      ++q;
      while (q < attributes.size() && blank(attributes[q])) ++q;
      std::string_view value;
      if (q < attributes.size() && (attributes[q] == '"' || attributes[q] == '\'')) {
        const std::size_t close = attributes.find(attributes[q], q + 1);
        if (close == std::string_view::npos) return 1;
        value = attributes.substr(q + 1, close - q - 1);
        p = close + 1;
      } else {
        const std::size_t value_start = q;
        while (q < attributes.size() && !blank(attributes[q])) ++q;
        value = attributes.substr(value_start, q - value_start);
        p = q;
      }
      if (iequals_ascii(attribute, "start")) return parse_list_number(value);
    }
    return 1;
  }

  static long long parse_list_number(std::string_view value) {
    std::size_t p = 0;
    while (p < value.size() && (value[p] == ' ' || value[p] == '\t' || value[p] == '\n' || value[p] == '\r' ||
                                value[p] == '\f'))
      ++p;
    bool negative = false;
    if (p < value.size() && (value[p] == '-' || value[p] == '+')) negative = value[p++] == '-';
    if (p >= value.size() || !is_ascii_digit(value[p])) return 1;
    constexpr long long bound = 2147483647;
    long long number = 0;
    for (; p < value.size() && is_ascii_digit(value[p]); ++p) number = std::min(bound + 1, number * 10 + (value[p] - '0'));
    return negative ? -number : std::min(number, bound);
  }

  // Ends the line unless it is ended already (blanks after the break don't count), so that list
  // items follow each other without an empty line between them.
  void new_line() {
    const std::size_t last = out_.find_last_not_of(" \t");
    if (last == std::string::npos || out_[last] != '\n') out_.push_back('\n');
  }

  // The offset of the ">" that ends a tag whose name ends at `from`, skipping attribute values
  // in quotes as the HTML tokenizer does (a quote elsewhere, in a name or an unquoted value,
  // is an ordinary character). Nothing when no ">" follows at all; the end of the text when a
  // quoted value is still open there (or its tag never closes after it), so that the text is
  // never searched twice and the walk stays linear.
  std::optional<std::size_t> tag_end(std::size_t from) {
    const auto first = gt_.find(from);
    if (!first) return std::nullopt;
    const std::size_t n = html_.size();
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
    std::size_t p = from;
    while (p < n && !blank(html_[p]) && html_[p] != '/' && html_[p] != '>') ++p;  // the rest of the name
    while (p < n) {
      const char c = html_[p];
      if (c == '>') return p;
      if (blank(c) || c == '/') {
        ++p;
        continue;
      }
      // An attribute name (its first character may be "="), then perhaps "=" and a value.
      ++p;
      while (p < n && !blank(html_[p]) && html_[p] != '/' && html_[p] != '>' && html_[p] != '=') ++p;
      std::size_t q = p;
      while (q < n && blank(html_[q])) ++q;
      if (q >= n || html_[q] != '=') {
        p = q;
        continue;
      }
      ++q;
      while (q < n && blank(html_[q])) ++q;
      if (q < n && (html_[q] == '"' || html_[q] == '\'')) {
        const std::size_t close = html_.find(html_[q], q + 1);
        if (close == std::string_view::npos) return n;
        p = close + 1;
      } else {
        while (q < n && !blank(html_[q]) && html_[q] != '>') ++q;
        p = q;
      }
    }
    return n;
  }

  // `i` is at "&"; returns where the walk goes on.
  std::size_t reference(std::size_t i) {
    if (i + 1 < html_.size() && html_[i + 1] == '#') {
      const bool hex = i + 2 < html_.size() && html_[i + 2] == 'x';
      const std::size_t digits = i + 2 + (hex ? 1 : 0);
      std::size_t end = digits;
      while (end < html_.size() && is_hex_digit(html_[end])) ++end;
      if (end > digits && end < html_.size() && html_[end] == ';') {
        append_numeric(html_.substr(digits, end - digits), hex ? 16 : 10);
        return end + 1;
      }
    }
    // A name of at most seven bytes, then ";".
    const std::string_view window = html_.substr(i + 1, 8);
    const auto semi = window.find(';');
    if (semi != std::string_view::npos) {
      const std::string name = ascii_lower(window.substr(0, semi));
      for (const auto& ref : named_references) {
        if (ref.name == name) {
          out_.append(ref.text);
          return i + 1 + semi + 1;
        }
      }
    }
    out_.push_back('&');
    return i + 1;
  }

  void append_numeric(std::string_view digits, unsigned base) {
    std::uint32_t value = 0;
    bool too_big = false;
    for (char d : digits) {
      unsigned v = 0;
      if (is_ascii_digit(d)) {
        v = static_cast<unsigned>(d - '0');
      } else if (base == 10) {
        return;  // a letter in a decimal reference: unreadable
      } else {
        v = static_cast<unsigned>((d | 0x20) - 'a' + 10);
      }
      if (!too_big) {
        value = value * base + v;
        if (value > 0x10FFFF) too_big = true;
      }
    }
    if (too_big || (value >= 0xD800 && value <= 0xDFFF)) return;
    // HTML reads a reference to U+0000 as U+FFFD; a NUL in stored text would cut it short
    // for every C string consumer downstream.
    if (list_markers_ && value == static_cast<std::uint32_t>(indent_mark)) value = ' ';
    append_utf8(out_, value == 0 ? replacement_char : static_cast<char32_t>(value));
  }

  struct ListKind {
    bool ordered = false;
    long long next = 1;  // the number of the next item of an ordered list
  };

  // Marks one level of an item's indent until the text is tidied (which trims the blanks at the
  // start of every line), then becomes two spaces. Text never holds it: the walk writes a blank
  // for a U+0001 of the message.
  static constexpr char indent_mark = '\x01';

  std::string_view html_;
  bool list_markers_;
  std::array<ListKind, 32> list_kinds_{};
  std::size_t lists_open_ = 0;  // may exceed the kinds kept; the deepest kept one then numbers
  std::string out_;
  ForwardFinder gt_;
  ForwardFinder comment_end_;
  std::array<ForwardFinder, 4> closers_;
};

// ---------------------------------------------------------------------------------------
// Patterns

// Link placeholders are matched by
//   (?i)\[(?:image|cid):[^\]]*\]|[\[<(]?(?:https?://|www\.)[^\s<>\[\]()]*[^\s<>\[\]().,;:!?'"][\]>)]?
// Left to a backtracking engine whole, every "[image:" or "[cid:" with no "]" after it scans
// to the end of the text, which makes a long line of them quadratic (seconds for a few
// hundred KiB). The first alternative is therefore found by hand with remembered look-aheads,
// the second (web addresses, which the engine scans in linear time) by the engine, and the
// two are merged leftmost first, the first alternative winning a tie, exactly as the whole
// pattern would.
const Regex& web_address() {
  static const Regex re(R"re((?i)[\[<(]?(?:https?://|www\.)[^\s<>\[\]()]*[^\s<>\[\]().,;:!?'"][\]>)]?)re");
  return re;
}

// The first invalid UTF-8 sequence at or after a character boundary, remembered like
// ForwardFinder's answers.
class InvalidFinder {
 public:
  explicit InvalidFinder(std::string_view text) : text_(text) {}

  std::optional<std::size_t> find(std::size_t from) {
    if (searched_ && from >= searched_from_ && (!found_ || *found_ >= from)) return found_;
    searched_ = true;
    searched_from_ = from;
    found_.reset();
    for (std::size_t i = from; i < text_.size();) {
      if (static_cast<unsigned char>(text_[i]) < 0x80) {
        ++i;
        continue;
      }
      const std::size_t at = i;
      if (decode_utf8(text_, i) == replacement_char && text_.substr(at, i - at) != "\xEF\xBF\xBD") {
        found_ = at;
        break;
      }
    }
    return found_;
  }

 private:
  std::string_view text_;
  bool searched_ = false;
  std::size_t searched_from_ = 0;
  std::optional<std::size_t> found_;
};

struct Span {
  std::size_t start, end;
};

class PictureFinder {
 public:
  explicit PictureFinder(std::string_view text) : text_(text), close_(text, "]", false), invalid_(text) {}

  // The first "[image:...]" or "[cid:...]" starting at or after `from`; its body can't hold
  // "]" or invalid UTF-8.
  std::optional<Span> find(std::size_t from) {
    for (std::size_t at = text_.find('[', from); at != std::string_view::npos; at = text_.find('[', at + 1)) {
      std::size_t body = 0;
      if (istarts_with_ascii(text_.substr(at + 1), "image:")) {
        body = at + 7;
      } else if (istarts_with_ascii(text_.substr(at + 1), "cid:")) {
        body = at + 5;
      } else {
        continue;
      }
      const auto close = close_.find(body);
      if (!close) return std::nullopt;  // no "]" further on: no later one can close either
      const auto bad = invalid_.find(body);
      if (bad && *bad < *close) continue;
      return Span{at, *close + 1};
    }
    return std::nullopt;
  }

 private:
  std::string_view text_;
  ForwardFinder close_;
  InvalidFinder invalid_;
};

std::string replace_link_placeholders(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  PictureFinder pictures(text);
  std::optional<Span> picture, address;
  bool pictures_done = false, addresses_done = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (!pictures_done && (!picture || picture->start < pos)) {
      picture = pictures.find(pos);
      pictures_done = !picture;
    }
    if (!addresses_done && (!address || address->start < pos)) {
      const auto m = web_address().find(text, pos);
      address = m ? std::optional(Span{m->start(), m->end()}) : std::nullopt;
      addresses_done = !address;
    }
    const std::optional<Span>& next =
        picture && (!address || picture->start <= address->start) ? picture : address;
    if (!next) break;
    out.append(text.substr(pos, next->start - pos));
    out.push_back(' ');
    pos = next->end;
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

const Regex& footer_line() {
  static const Regex re(
      R"re((?i)\bunsubscribe\b|©|\(c\)\s*(?:19|20)\d\d|\ball rights reserved\b|\byou(?:'|’)?re receiving\b|\byou are receiving\b|\b(?:manage|update) (?:your )?(?:email |subscription |notification )?preferences\b|\bprivacy policy\b|\bprivacy\s*[·|•]\s*terms\b|\bthis (?:e-?mail|message) was sent to\b)re");
  return re;
}

const Regex& postal_address_line() {
  static const Regex re(
      R"re(^\d{1,6}\s+(?:[A-Za-z0-9.'\-]+\s+){0,4}(?:St|Street|Ave|Avenue|Rd|Road|Blvd|Boulevard|Dr|Drive|Ln|Lane|Way|Pkwy|Parkway|Ct|Court|Pl|Place|Hwy|Highway|Sq|Square|Marg)\b|\b[A-Z]{2}\s+\d{5}(?:-\d{4})?\b|\b[A-Z]{1,2}\d[A-Z\d]?\s+\d[A-Z]{2}\b|\b\d{6}\b\s*$|(?i:\bp\.?\s?o\.?\s+box\b)|(?i:\b(?:suite|floor|unit)\s+\d+))re");
  return re;
}

bool has_alphanumeric(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();)
    if (is_alphanumeric(decode_utf8(text, pos))) return true;
  return false;
}

}  // namespace

std::string html_to_text(std::string_view html) { return HtmlToText(html).run(); }

std::string html_to_text_with_list_markers(std::string_view html) { return HtmlToText(html, true).run(); }

std::string tidy_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  int newlines_since_text = 0;
  bool first = true;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view raw = text.substr(start, end - start);
    if (!first && newlines_since_text < 2) {
      out.push_back('\n');
      ++newlines_since_text;
    }
    first = false;
    // The line goes straight into the output with its blank runs collapsed, then its
    // trimmed ends are cut back off.
    const std::size_t line_start = out.size();
    for (std::size_t i = 0; i < raw.size();) {
      const bool nbsp = raw[i] == '\xC2' && i + 1 < raw.size() && raw[i + 1] == '\xA0';
      if (raw[i] != ' ' && raw[i] != '\t' && !nbsp) {
        std::size_t stop = i + 1;
        while (stop < raw.size() && raw[stop] != ' ' && raw[stop] != '\t' && raw[stop] != '\xC2') ++stop;
        out.append(raw.substr(i, stop - i));
        i = stop;
        continue;
      }
      out.push_back(' ');
      while (i < raw.size()) {
        if (raw[i] == ' ' || raw[i] == '\t') {
          ++i;
        } else if (raw[i] == '\xC2' && i + 1 < raw.size() && raw[i + 1] == '\xA0') {
          i += 2;
        } else {
          break;
        }
      }
    }
    const std::string_view line(out.data() + line_start, out.size() - line_start);
    const std::string_view trimmed = trim(line);
    if (trimmed.empty()) {
      out.resize(line_start);
    } else {
      const std::size_t offset = static_cast<std::size_t>(trimmed.data() - line.data());
      const std::size_t length = trimmed.size();
      if (offset > 0) out.erase(line_start, offset);
      out.resize(line_start + length);
      newlines_since_text = 0;
    }
    start = end + 1;
  }
  const std::string_view whole = trim(out);
  if (whole.size() == out.size()) return out;
  return std::string(whole);
}

bool mentions_link_placeholder(std::string_view text) {
  // Full lower-casing maps no character but the ASCII capitals onto these ASCII needles, so
  // an ASCII-folding search finds exactly what a search in the lower-cased text would.
  for (std::size_t i = 0; i < text.size(); ++i) {
    switch (text[i]) {
      case 'h':
      case 'H':
        if (istarts_with_ascii(text.substr(i), "http")) return true;
        break;
      case 'w':
      case 'W':
        if (istarts_with_ascii(text.substr(i), "www.")) return true;
        break;
      case '[':
        if (istarts_with_ascii(text.substr(i), "[image:") || istarts_with_ascii(text.substr(i), "[cid:")) return true;
        break;
      default:
        break;
    }
  }
  return false;
}

std::string strip_link_placeholders(std::string_view text) {
  if (!mentions_link_placeholder(text)) return std::string(text);
  return tidy_whitespace(replace_link_placeholders(text));
}

std::string strip_footer(std::string_view text) { return std::string(strip_footer_view(text)); }

std::string_view strip_footer_view(std::string_view text) {
  // Lines are walked as offsets rather than collected: a body of millions of empty lines
  // would otherwise cost a slice per line.
  std::size_t n = 1;
  for (char c : text) n += c == '\n' ? 1 : 0;
  if (n < 4) return text;
  const std::size_t half = n / 2;
  auto line_end = [&](std::size_t start) { return std::min(text.find('\n', start), text.size()); };

  std::size_t start = 0;  // of line `index`
  std::size_t index = 0;
  for (; index < half; ++index) start = line_end(start) + 1;
  std::optional<std::size_t> footer_start;
  std::size_t footer = 0;
  for (; index < n; ++index) {
    const std::size_t end = line_end(start);
    if (end > start && footer_line().search(text.substr(start, end - start))) {
      footer_start = start;
      footer = index;
      break;
    }
    start = end + 1;
  }
  if (!footer_start) return text;

  // Walk upward over an address block (and the name line above it) right over the footer.
  std::size_t cut_start = *footer_start;    // where the first cut line begins
  std::size_t upper_start = *footer_start;  // where the line below the current one begins
  bool took_address = false;
  for (std::size_t i = footer; i > half;) {
    --i;
    const std::size_t end = upper_start - 1;
    const std::size_t newline = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    const std::size_t begin = newline == std::string_view::npos ? 0 : newline + 1;
    upper_start = begin;
    const std::string_view line = trim(text.substr(begin, end - begin));
    if (line.empty() || byte_len_of_chars(line, 60) < line.size()) break;  // blank, or over 60 characters
    if (postal_address_line().search(line)) {
      cut_start = begin;
      took_address = true;
      continue;
    }
    if (took_address) cut_start = begin;
    break;
  }
  // The cut line is at least line n / 2 >= 2, so a line feed precedes it.
  return trim(text.substr(0, cut_start - 1));
}

namespace {

// The preview of one paragraph: its pieces between line breaks (line feed, vertical tab, form
// feed, carriage return, U+0085, U+2028, U+2029), empty ones dropped, joined by one blank;
// cut to 200 characters plus "…". The break characters' bytes can't be the tail of another
// sequence, valid or not, so matching bytes finds exactly what a decoder would. Building
// stops once the cut is certain, so a huge paragraph costs no more than a short one.
std::string paragraph_preview(std::string_view p) {
  std::string joined;
  std::size_t chars = 0;  // characters in `joined`, counted up to 201
  std::size_t piece_start = 0;
  auto flush = [&](std::size_t piece_end) {
    if (piece_end <= piece_start) return;
    if (!joined.empty()) {
      joined.push_back(' ');
      ++chars;
    }
    for (std::size_t pos = piece_start; pos < piece_end && chars <= 200; ++chars) {
      const std::size_t at = pos;
      decode_utf8(p.substr(0, piece_end), pos);
      joined.append(p.substr(at, pos - at));
    }
  };
  for (std::size_t i = 0; i < p.size() && chars <= 200;) {
    std::size_t width = 0;
    const char c = p[i];
    if (c == '\n' || c == '\v' || c == '\f' || c == '\r') {
      width = 1;
    } else if (c == '\xC2' && i + 1 < p.size() && p[i + 1] == '\x85') {
      width = 2;
    } else if (c == '\xE2' && i + 2 < p.size() && p[i + 1] == '\x80' && (p[i + 2] == '\xA8' || p[i + 2] == '\xA9')) {
      width = 3;
    }
    if (width == 0) {
      ++i;
      continue;
    }
    flush(i);
    i += width;
    piece_start = i;
  }
  if (chars <= 200) flush(p.size());
  if (chars > 200) {
    joined.resize(byte_len_of_chars(joined, 200));
    joined.append("\u2026");
  }
  return joined;
}

}  // namespace

std::string make_snippet(std::string_view text) {
  std::optional<std::string> chosen;
  std::optional<std::string> fallback;
  for_each_paragraph(text, [&](std::string_view paragraph) {
    std::string stripped;
    std::string_view p = paragraph;
    if (mentions_link_placeholder(paragraph)) {
      stripped = tidy_whitespace(replace_link_placeholders(paragraph));
      p = stripped;
    }
    p = trim(p);
    if (!has_alphanumeric(p)) return true;
    const bool long_enough = p.back() != ',' && byte_len_of_chars(p, 20) < p.size();  // 21 characters or more
    if (long_enough) {
      chosen = paragraph_preview(p);
      return false;
    }
    if (!fallback) fallback = paragraph_preview(p);
    return true;
  });
  if (chosen) return std::move(*chosen);
  return fallback ? std::move(*fallback) : std::string();
}

std::string normalize_subject(std::string_view subject) {
  static constexpr std::array<std::string_view, 7> prefixes = {"re", "fwd", "fw", "aw", "sv", "wg", "antw"};
  std::string_view s = trim(subject);
  for (bool again = true; again;) {
    again = false;
    s = trim_start(s);
    for (auto prefix : prefixes) {
      if (!istarts_with_ascii(s, prefix)) continue;
      std::string_view rest = s.substr(prefix.size());
      if (rest.size() >= 3 && rest.front() == '[' && is_ascii_digit(rest[1])) {
        std::size_t close = 1;
        while (close < rest.size() && is_ascii_digit(rest[close])) ++close;
        if (close < rest.size() && rest[close] == ']') rest.remove_prefix(close + 1);
      }
      rest = trim_start(rest);
      if (!rest.empty() && rest.front() == ':') {
        s = trim_start(rest.substr(1));
        again = true;
        break;
      }
    }
  }
  return std::string(trim(to_lower(s)));
}

std::string quote_fts_term(std::string_view word) {
  // A NUL or other control character inside a phrase makes FTS5 reject the whole query;
  // the tokenizer treats them as separators anyway, so a blank finds the same rows.
  const std::string valid = to_valid_utf8(word);
  std::string term;
  term.reserve(valid.size() + 3);
  term.push_back('"');
  for (std::size_t pos = 0; pos < valid.size();) {
    const std::size_t at = pos;
    const char32_t c = decode_utf8(valid, pos);
    if (c == '"') {
      term.append("\"\"");
    } else if (is_control(c)) {
      term.push_back(' ');
    } else {
      term.append(valid, at, pos - at);
    }
  }
  term.append("\"*");
  return term;
}

bool contains_phrase(std::string_view text, std::string_view phrase) {
  if (phrase.empty()) return false;
  // A combining mark continues the word of the letter it stands on ("e" and U+0301).
  const auto continues_word = [](char32_t c) {
    return is_alphanumeric(c) || (c >= 0x300 && c <= 0x36F) || (c >= 0x1AB0 && c <= 0x1AFF) ||
           (c >= 0x1DC0 && c <= 0x1DFF) || (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F);
  };
  for (std::size_t at = text.find(phrase); at != std::string_view::npos; at = text.find(phrase, at + 1)) {
    if (at == 0) return true;
    std::size_t before = at - 1;
    while (before > 0 && (static_cast<unsigned char>(text[before]) & 0xC0) == 0x80) --before;
    if (!continues_word(decode_utf8(text, before))) return true;
  }
  return false;
}

}  // namespace qm::core
