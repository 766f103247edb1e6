#include "reader/folding.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "core/regex.hpp"
#include "core/strings.hpp"
#include "core/tag_scanner.hpp"
#include "core/unicode.hpp"
#include "reader/urls.hpp"

namespace qm::reader {

using core::ScannedAttribute;
using core::ScannedTag;
using core::TagScanner;
using core::is_raw_text_element;

namespace {

enum class FoldKind { Folded, Rest };

constexpr std::string_view sign_off_openings =
    "(Sent from my|Get Outlook for|Sent from Outlook for|Sent from Mail for Windows|Sent from Yahoo Mail|Von meinem)";

core::Regex::Options caseless() {
  core::Regex::Options o;
  o.caseless = true;
  return o;
}

// Patterns tested on the prefix of a quoted class, style or id value (up to the first quote
// character, as a quoted value would be read in the markup).
const core::Regex& gmail_quote_class() {
  static const core::Regex r(R"(\bgmail_quote(_container)?\b)", caseless());
  return r;
}
const core::Regex& other_quote_class() {
  static const core::Regex r(R"(\b(moz-cite-prefix|yahoo_quoted|protonmail_quote)\b)", caseless());
  return r;
}
const core::Regex& signature_class() {
  static const core::Regex r(R"(\b(gmail_signature(_prefix)?|moz-signature|quillmarch-signature)\b)", caseless());
  return r;
}
const core::Regex& cite_type() {
  static const core::Regex r(R"(^cite\b)", caseless());
  return r;
}
const core::Regex& reply_separator_id() {
  static const core::Regex r(R"(^(divRplyFwdMsg|appendonsend)\b)", caseless());
  return r;
}
const core::Regex& signature_id() {
  static const core::Regex r(R"(^(Signature|ms-outlook-mobile-signature)\b)", caseless());
  return r;
}
const core::Regex& top_border_style() {
  static const core::Regex r(R"(border-top\s*:\s*solid)", caseless());
  return r;
}
// What must follow the start tag of the older reply header, from the tag's end.
const core::Regex& reply_header_after_tag() {
  static const core::Regex r(R"(\G\s*<p\b[^>]*>\s*<b>\s*(<span[^>]*>\s*)?(From|Von|De|Da|Van)\s*:)", caseless());
  return r;
}
const core::Regex& sign_off_after_tag(std::string_view name) {
  auto build = [](std::string_view element) {
    return std::string(R"(\G\s*)") + std::string(sign_off_openings) + R"(\b[^<]{0,80}</)" + std::string(element) + ">";
  };
  static const core::Regex div(build("div"), caseless());
  static const core::Regex p(build("p"), caseless());
  static const core::Regex span(build("span"), caseless());
  return name == "div" ? div : name == "p" ? p : span;
}
const core::Regex& forward_subject_pattern() {
  static const core::Regex r(R"(subject\s*:\s*(fw|fwd|wg|tr)\s*:)", caseless());
  return r;
}
const core::Regex& space_entity_pattern() {
  static const core::Regex r(R"(&(nbsp|#160|#xa0|zwnj|#8203);)", caseless());
  return r;
}

struct Tag {
  ScannedTag scanned;
  std::size_t element_end = 0;  // after the matching end tag, or the end of the markup
};

// A quoted attribute value up to its first quote character, or nothing when the attribute
// is absent or unquoted.
std::optional<std::string_view> quoted_prefix(std::string_view markup, const ScannedTag& tag, std::string_view name) {
  std::size_t i = 0;
  if (!tag.find_attribute(markup, name, i)) return std::nullopt;
  const ScannedAttribute& a = tag.attributes[i];
  if (!a.has_value || a.value_start == 0 || (markup[a.value_start - 1] != '"' && markup[a.value_start - 1] != '\''))
    return std::nullopt;
  const std::string_view value = tag.attribute_value(markup, i);
  return value.substr(0, value.find_first_of("\"'"));
}

std::optional<std::string_view> value_of(std::string_view markup, const ScannedTag& tag, std::string_view name) {
  std::size_t i = 0;
  if (!tag.find_attribute(markup, name, i) || !tag.attributes[i].has_value) return std::nullopt;
  return tag.attribute_value(markup, i);
}

bool prefix_matches(std::optional<std::string_view> prefix, const core::Regex& r) { return prefix && r.search(*prefix); }

// The first fold marker (in table order) this start tag carries.
std::optional<FoldKind> marker_at(std::string_view markup, const ScannedTag& tag) {
  const std::string& n = tag.name;
  const bool div = n == "div";
  if ((div || n == "blockquote") && prefix_matches(quoted_prefix(markup, tag, "class"), gmail_quote_class()))
    return FoldKind::Folded;
  if (n == "blockquote" && prefix_matches(value_of(markup, tag, "type"), cite_type())) return FoldKind::Folded;
  if (div && prefix_matches(quoted_prefix(markup, tag, "class"), other_quote_class())) return FoldKind::Folded;
  if ((div || n == "hr") && prefix_matches(value_of(markup, tag, "id"), reply_separator_id())) return FoldKind::Rest;
  if (div && prefix_matches(quoted_prefix(markup, tag, "style"), top_border_style()) &&
      reply_header_after_tag().find(markup, tag.end))
    return FoldKind::Rest;
  if ((div || n == "span") && prefix_matches(quoted_prefix(markup, tag, "class"), signature_class()))
    return FoldKind::Folded;
  if (div && prefix_matches(value_of(markup, tag, "id"), signature_id())) return FoldKind::Folded;
  if ((div || n == "p" || n == "span") && sign_off_after_tag(n).find(markup, tag.end)) return FoldKind::Folded;
  return std::nullopt;
}

// The real tags that folding looks at (the elements markers name, and line breaks), each
// start tag with the end of its element: the matching end tag of the same name, counting
// nested elements of that name. Other tags are stepped over without being kept.
std::vector<Tag> scan_tags(std::string_view markup) {
  static constexpr std::array<std::string_view, 7> kept{"div", "blockquote", "span", "p", "hr", "br", "img"};
  std::vector<Tag> tags;
  std::array<std::vector<std::size_t>, kept.size()> open;
  TagScanner scanner(markup);
  ScannedTag t;
  while (scanner.next(t)) {
    if (!t.end_tag && is_raw_text_element(t.name)) scanner.skip_raw_text(t.name);
    if (!t.end_tag && t.name == "plaintext") scanner.skip_to_end();
    const auto which = std::find(kept.begin(), kept.end(), t.name);
    if (which == kept.end()) continue;
    auto& stack = open[static_cast<std::size_t>(which - kept.begin())];
    if (t.end_tag) {
      if (!stack.empty()) {
        tags[stack.back()].element_end = t.end;
        stack.pop_back();
      }
    } else {
      stack.push_back(tags.size());
    }
    tags.push_back({t, markup.size()});
  }
  return tags;
}

struct FoldRange {
  std::size_t start;
  std::size_t tag_end;
  std::size_t end;
  FoldKind kind;
  std::size_t tag_index;
};

std::string strip_tags(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t lt = text.find('<', pos);
    const std::size_t gt = lt == std::string_view::npos ? lt : text.find('>', lt);
    if (gt == std::string_view::npos) {
      out.append(text.substr(pos));
      return out;
    }
    out.append(text.substr(pos, lt - pos));
    out += ' ';
    pos = gt + 1;
  }
}

// The text without every "<name ...>...</name>" element (the first end tag after each start
// tag ends it), compared without regard to ASCII case.
std::string remove_elements(std::string_view text, std::string_view name) {
  // Built by appending: g++ 12 at -O3 reports a false -Wrestrict for "..." + std::string&&.
  std::string open = "<";
  open += name;
  std::string close = "</";
  close += name;
  close += '>';
  std::string out;
  std::size_t pos = 0;
  std::size_t search = 0;
  while (true) {
    const auto start = core::find_ascii_case_insensitive(text, open, search);
    if (!start) break;
    const std::size_t after = *start + open.size();
    if (after < text.size()) {
      std::size_t p = after;
      const char32_t c = core::decode_utf8(text, p);
      if (c == '_' || core::is_alphanumeric(c)) {
        search = *start + 1;
        continue;
      }
    }
    const auto end = core::find_ascii_case_insensitive(text, close, after);
    if (!end) break;  // no later start can find an end either
    out.append(text.substr(pos, *start - pos));
    pos = search = *end + close.size();
  }
  out.append(text.substr(pos));
  return out;
}

bool holds_forward(std::string_view markup, const FoldRange& r) {
  std::size_t head_end = std::min(r.start + 800, markup.size());
  while (head_end > r.start && head_end < markup.size() &&
         (static_cast<unsigned char>(markup[head_end]) & 0xC0) == 0x80)
    --head_end;
  head_end = std::min(head_end, r.end);
  const std::string head = core::to_lower(strip_tags(markup.substr(r.start, head_end - r.start)));
  return head.find("forwarded message") != std::string::npos || forward_subject_pattern().search(head);
}

// The class goes first into the tag's own quoted class value, or into a new class attribute
// right after the tag name.
void insert_class(std::string_view markup, const ScannedTag& tag, std::string_view cls,
                  std::vector<std::pair<std::size_t, std::string>>& edits) {
  std::size_t i = 0;
  if (tag.find_attribute(markup, "class", i)) {
    const ScannedAttribute& a = tag.attributes[i];
    if (a.has_value && a.value_start > 0 && (markup[a.value_start - 1] == '"' || markup[a.value_start - 1] == '\'')) {
      edits.emplace_back(a.value_start, std::string(cls) + " ");
      return;
    }
  }
  std::size_t name_end = tag.start + 1;
  while (name_end < tag.end && ((markup[name_end] >= 'a' && markup[name_end] <= 'z') ||
                                (markup[name_end] >= 'A' && markup[name_end] <= 'Z') ||
                                (markup[name_end] >= '0' && markup[name_end] <= '9')))
    ++name_end;
  edits.emplace_back(name_end, " class=\"" + std::string(cls) + "\"");
}

}  // namespace

bool has_visible_text(std::string_view fragment) {
  std::string text = remove_elements(fragment, "style");
  text = remove_elements(text, "title");
  text = remove_elements(text, "head");
  text = space_entity_pattern().replace_all(strip_tags(text), "");
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (core::is_alphanumeric(core::decode_utf8(text, pos))) return true;
  }
  return false;
}

std::string fold_button(std::string_view fold_label) {
  const std::string label = encode_html_text(fold_label);
  return "<label for=\"quillmarch-fold\" class=\"quillmarch-fold-button\" title=\"" + label + "\" aria-label=\"" +
         label + "\">\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2</label>";
}

std::string fold_wrapper(std::string_view content) {
  std::string out;
  out.reserve(fold_wrapper_start.size() + content.size() + fold_wrapper_end.size());
  out += fold_wrapper_start;
  out += content;
  out += fold_wrapper_end;
  return out;
}

FoldResult fold_quotes(std::string_view markup, std::string_view fold_label) {
  if (auto folded = folded_markup(markup, fold_label)) return {std::move(*folded), true};
  return {std::string(markup), false};
}

std::optional<std::string> folded_markup(std::string_view markup, std::string_view fold_label) {
  const std::optional<std::string> unchanged;
  const std::vector<Tag> tags = scan_tags(markup);

  // Candidate ranges, in order of their start; a tag with two markers takes the first.
  std::vector<FoldRange> ranges;
  for (std::size_t i = 0; i < tags.size(); ++i) {
    const ScannedTag& t = tags[i].scanned;
    if (t.end_tag) continue;
    const auto kind = marker_at(markup, t);
    if (!kind) continue;
    std::size_t end = markup.size();
    if (*kind == FoldKind::Folded) {
      const bool own_end = t.name == "hr" || t.name == "br" || t.name == "img" ||
                           (t.end - t.start >= 2 && markup.substr(t.end - 2, 2) == "/>");
      end = own_end ? t.end : tags[i].element_end;
    }
    ranges.push_back({t.start, t.end, end, *kind, i});
  }

  // Outermost ranges.
  std::vector<FoldRange> kept;
  for (const auto& r : ranges) {
    if (!kept.empty() && kept.back().start <= r.start && r.start < kept.back().end) continue;
    kept.push_back(r);
  }

  // The tail: ranges followed by nothing visible but other folded ranges.
  std::size_t first_folded = kept.size();
  std::size_t next = markup.size();
  for (std::size_t k = kept.size(); k-- > 0;) {
    const FoldRange& r = kept[k];
    if (r.end < next && has_visible_text(markup.substr(r.end, next - r.end))) break;
    if (holds_forward(markup, r)) break;
    first_folded = k;
    next = r.start;
  }
  if (first_folded == kept.size()) return unchanged;
  if (!has_visible_text(markup.substr(0, kept[first_folded].start))) return unchanged;

  // Class edits on the folded start tags and on the line breaks between folded blocks.
  std::vector<std::pair<std::size_t, std::string>> edits;
  std::size_t tag_cursor = 0;
  for (std::size_t k = first_folded; k < kept.size(); ++k) {
    const FoldRange& r = kept[k];
    insert_class(markup, tags[r.tag_index].scanned,
                 r.kind == FoldKind::Folded ? "quillmarch-folded" : "quillmarch-fold-rest", edits);
    const std::size_t stretch_end = k + 1 < kept.size() ? kept[k + 1].start : markup.size();
    while (tag_cursor < tags.size() && tags[tag_cursor].scanned.start < r.end) ++tag_cursor;
    for (; tag_cursor < tags.size() && tags[tag_cursor].scanned.start < stretch_end; ++tag_cursor) {
      const ScannedTag& t = tags[tag_cursor].scanned;
      if (!t.end_tag && t.name == "br") insert_class(markup, t, "quillmarch-folded", edits);
    }
  }
  std::sort(edits.begin(), edits.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  std::string result;
  result.reserve(markup.size() + 64 * edits.size() + 256);
  // Built front to back: text, the button before the first folded block, the edits.
  std::size_t copied = 0;
  const std::size_t button_at = kept[first_folded].start;
  bool button_done = false;
  for (const auto& [at, text] : edits) {
    if (!button_done && button_at <= at) {
      result.append(markup.substr(copied, button_at - copied));
      result += fold_button(fold_label);
      copied = button_at;
      button_done = true;
    }
    result.append(markup.substr(copied, at - copied));
    result += text;
    copied = at;
  }
  if (!button_done) {
    result.append(markup.substr(copied, button_at - copied));
    result += fold_button(fold_label);
    copied = button_at;
  }
  result.append(markup.substr(copied));
  return result;
}

}  // namespace qm::reader
