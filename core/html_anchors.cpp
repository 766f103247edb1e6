#include "core/html_anchors.hpp"

#include <algorithm>
#include <array>

#include <unicode/uchar.h>

#include "core/text.hpp"
#include "core/unicode.hpp"

namespace qm::core {

namespace {

// Elements that never have content or an end tag.
bool is_void_element(std::string_view name) {
  static constexpr std::array<std::string_view, 14> names{"area", "base",  "br",   "col",  "embed",  "hr",    "img",
                                                         "input", "link", "meta", "param", "source", "track", "wbr"};
  return std::ranges::find(names, name) != names.end();
}

// Start tags that close an open paragraph (and so an anchor inside it).
bool closes_paragraph(std::string_view name) {
  static constexpr std::array<std::string_view, 37> names{
      "address", "article", "aside",  "blockquote", "center", "details", "dialog", "dir",     "div",  "dl",
      "fieldset", "figcaption", "figure", "footer", "header", "hgroup", "main",   "menu",    "nav",  "ol",
      "p",       "search",  "section", "summary",   "ul",     "h1",      "h2",     "h3",      "h4",   "h5",
      "h6",      "pre",     "listing", "form",      "hr",     "xmp",     "plaintext"};
  return std::ranges::find(names, name) != names.end();
}

// Start tags that end the table cell they stand in.
bool closes_cell(std::string_view name) {
  return name == "td" || name == "th" || name == "tr" || name == "tbody" || name == "thead" || name == "tfoot" ||
         name == "caption";
}

std::size_t count_of(const std::unordered_map<std::string, std::size_t>& counts, const std::string& name) {
  const auto it = counts.find(name);
  return it == counts.end() ? 0 : it->second;
}

}  // namespace

bool AnchorScanner::next_tag(ScannedTag& tag) {
  if (!scanner_.next(tag)) return false;
  if (!tag.end_tag) {
    if (tag.name == "plaintext") {
      scanner_.skip_to_end();
    } else if (is_raw_text_element(tag.name)) {
      scanner_.skip_raw_text(tag.name);
    }
  }
  return true;
}

bool AnchorScanner::counted(const ScannedTag& tag) {
  // Anchors are followed by the reading of anchors itself; raw text elements end at their own
  // end tag and void elements at once, so neither is ever open afterwards.
  return tag.name != "a" && !is_raw_text_element(tag.name) && !is_void_element(tag.name);
}

void AnchorScanner::count(const ScannedTag& tag) {
  if (!counted(tag)) return;
  if (!tag.end_tag) {
    ++open_[tag.name];
  } else if (const auto it = open_.find(tag.name); it != open_.end() && it->second > 0) {
    --it->second;
  }
}

std::optional<AnchorTag> AnchorScanner::next() {
  const std::string_view html = scanner_.text();
  while (pending_ || next_tag(tag_)) {
    pending_ = false;
    count(tag_);
    if (tag_.end_tag || tag_.name != "a") continue;
    AnchorTag anchor{tag_.start, tag_.end, std::nullopt};
    if (std::size_t i = 0; tag_.find_attribute(html, "href", i)) {
      const ScannedAttribute& a = tag_.attributes[i];
      anchor.href = HtmlAttributeValue{a.value_start, a.value_end, a.end, a.quote};
    }
    return anchor;
  }
  return std::nullopt;
}

AnchorEnd AnchorScanner::close() {
  // The elements opened inside the anchor and still open; `open_` counts them too, so those
  // open around the anchor number open_ minus inside.
  std::unordered_map<std::string, std::size_t> inside;
  const auto in_container = [&](const std::string& name) { return count_of(open_, name) > count_of(inside, name); };
  while (next_tag(tag_)) {
    const std::string& name = tag_.name;
    if (name == "a") {
      if (tag_.end_tag) return AnchorEnd{tag_.start, tag_.end, true};
      pending_ = true;
      return AnchorEnd{tag_.start, tag_.start, false};
    }
    if (!counted(tag_)) continue;
    if (tag_.end_tag) {
      const auto it = inside.find(name);
      const bool opened_inside = it != inside.end() && it->second > 0;
      const bool closes_container = !opened_inside && count_of(open_, name) > 0;
      count(tag_);
      if (closes_container) return AnchorEnd{tag_.start, tag_.start, false};
      if (opened_inside) --it->second;
      continue;
    }
    const bool ends_container = (closes_paragraph(name) && in_container("p")) ||
                                (closes_cell(name) && (in_container("td") || in_container("th"))) ||
                                (name == "li" && in_container("li")) ||
                                ((name == "dd" || name == "dt") && (in_container("dd") || in_container("dt")));
    count(tag_);
    if (ends_container) return AnchorEnd{tag_.start, tag_.start, false};
    ++inside[name];
  }
  const std::size_t size = scanner_.text().size();
  return AnchorEnd{size, size, false};
}

namespace {

// Named references to characters that show nothing, which the plain-text reading leaves as
// written.
constexpr std::array<std::pair<std::string_view, char32_t>, 12> invisible_references{{
    {"shy", 0x00AD}, {"ZeroWidthSpace", 0x200B}, {"zwnj", 0x200C}, {"zwj", 0x200D}, {"lrm", 0x200E},
    {"rlm", 0x200F}, {"NoBreak", 0x2060}, {"af", 0x2061}, {"ApplyFunction", 0x2061}, {"it", 0x2062},
    {"InvisibleTimes", 0x2062}, {"ic", 0x2063},
}};

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }
bool is_hex(char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

// The content prepared for the plain-text reading: comments dropped without the blank that
// reading leaves for them, and the character references of the text between tags that write a
// letter, a digit, a "." or a character outside ASCII read as a browser reads them (with or
// without ";" for numbers); others stay as written for the plain-text reading, so that no
// reference can make markup.
std::string read_letter_references(std::string_view content) {
  std::string out;
  out.reserve(content.size());
  const auto read_text = [&](std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
      const std::size_t amp = text.find_first_of("&<", i);
      out.append(text.substr(i, amp == std::string_view::npos ? std::string_view::npos : amp - i));
      if (amp == std::string_view::npos) return;
      if (text[amp] == '<') {
        // A comment shows nothing, not even a blank: "<!-->", "<!--->", or up to "-->" or
        // "--!>" (else to the end).
        if (text.substr(amp, 4) != "<!--") {
          out += '<';
          i = amp + 1;
          continue;
        }
        const std::size_t body = amp + 4;
        if (text.substr(body, 1) == ">") {
          i = body + 1;
        } else if (text.substr(body, 2) == "->") {
          i = body + 2;
        } else {
          const std::size_t end = std::min(text.find("-->", body), text.find("--!>", body));
          i = end == std::string_view::npos ? text.size() : end + (text[end + 2] == '!' ? 4 : 3);
        }
        continue;
      }
      std::size_t end = amp + 1;
      std::string decoded;
      if (end < text.size() && text[end] == '#') {
        ++end;
        const bool hex = end < text.size() && (text[end] == 'x' || text[end] == 'X');
        if (hex) ++end;
        const std::size_t digits = end;
        while (end < text.size() && (hex ? is_hex(text[end]) : text[end] >= '0' && text[end] <= '9')) ++end;
        if (end > digits) {
          if (end < text.size() && text[end] == ';') ++end;
          decoded = decode_attribute_value(text.substr(amp, end - amp));
        }
      } else {
        while (end < text.size() && is_ascii_alnum(text[end])) ++end;
        if (end > amp + 1 && end < text.size() && text[end] == ';') {
          const std::string_view name = text.substr(amp + 1, end - amp - 1);
          ++end;
          for (const auto& [n, c] : invisible_references)
            if (n == name) append_utf8(decoded, c);
          if (decoded.empty()) decoded = decode_attribute_value(text.substr(amp, end - amp));
        }
      }
      const bool plain = decoded.size() == 1 && (is_ascii_alnum(decoded[0]) || decoded[0] == '.');
      const bool wide = !decoded.empty() && static_cast<unsigned char>(decoded[0]) >= 0x80;
      if (plain || wide) {
        out += decoded;
        i = end;
      } else {
        out += '&';
        i = amp + 1;
      }
    }
  };
  TagScanner tags(content);
  ScannedTag tag;
  std::size_t pos = 0;
  while (tags.next(tag)) {
    read_text(content.substr(pos, tag.start - pos));
    out.append(content.substr(tag.start, tag.end - tag.start));
    pos = tag.end;
  }
  read_text(content.substr(pos));
  return out;
}

}  // namespace

std::string anchor_shown_text(std::string_view content) {
  return without_invisible_characters(html_to_text(read_letter_references(content)));
}

std::string without_invisible_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t at = pos;
    const char32_t c = decode_utf8(text, pos);
    if (c >= 0x80 && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) continue;
    out.append(text, at, pos - at);
  }
  return out;
}

}  // namespace qm::core
