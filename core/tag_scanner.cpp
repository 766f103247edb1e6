/*
 * Walks an HTML text from one "<" to the next and reports complete tags as byte offsets. next()
 * decides by the character after "<" whether read_tag, skip_markup_declaration or a plain skip
 * applies, and they all share pos_, the place where the following call resumes. After the start
 * tag of a raw text element the caller has to call skip_raw_text before next(), which would
 * otherwise report markup inside a script or style. The offsets in a ScannedTag mean something
 * only together with the text that was scanned.
 */
#include "core/tag_scanner.hpp"

#include <array>

#include "core/unicode.hpp"

namespace qm::core {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Whether `text` at `pos` starts with `word` (lower-case ASCII), ignoring ASCII case.
bool starts_with_ci(std::string_view text, std::size_t pos, std::string_view word) {
  // `pos` must not exceed the text's size, or this subtraction wraps; skip_raw_text passes the
  // offset just after a found "</".
  if (text.size() - pos < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (lower(text[pos + i]) != word[i]) return false;
  }
  return true;
}

}  // namespace

// `text` must be the scanned text, as names are cut out of it by offset. `index` keeps its old
// value when nothing matches.
bool ScannedTag::find_attribute(std::string_view text, std::string_view name, std::size_t& index) const {
  for (std::size_t i = 0; i < attributes.size(); ++i) {
    if (core::iequals_ascii(attribute_name(text, i), name)) {
      index = i;
      return true;
    }
  }
  return false;
}

bool is_raw_text_element(std::string_view name) {
  // Not noscript: our parser runs with scripting off, so its content is markup.
  static constexpr std::array<std::string_view, 8> names{"style",    "script", "xmp",     "iframe",
                                                         "noembed", "noframes", "title", "textarea"};
  // The comparison is exact, so the name must be in lower case already, as read_tag leaves it.
  for (auto n : names) {
    if (n == name) return true;
  }
  return false;
}

bool TagScanner::next(ScannedTag& tag) {
  const std::size_t n = text_.size();
  while (pos_ < n) {
    const std::size_t lt = text_.find('<', pos_);
    // A "<" as the last character can't open anything; leaving here also keeps the read of the
    // following character in range.
    if (lt == std::string_view::npos || lt + 1 >= n) {
      pos_ = n;
      return false;
    }
    const char c = text_[lt + 1];
    if (is_alpha(c)) {
      // read_tag moves pos_ only when it succeeds. After a failure `tag` may hold parts of the
      // unfinished tag, so callers must not use it once next() answers false.
      if (read_tag(lt, false, tag)) return true;
      pos_ = n;  // a tag cut off by the end of the text swallows the rest
      return false;
    }
    if (c == '/') {
      if (lt + 2 >= n) {
        pos_ = n;
        return false;
      }
      const char d = text_[lt + 2];
      if (is_alpha(d)) {
        if (read_tag(lt, true, tag)) return true;
        pos_ = n;
        return false;
      }
      if (d == '>') {
        pos_ = lt + 3;
        continue;
      }
      // An end tag opener followed by something other than a letter or ">" is a bogus comment up
      // to the next ">".
      const std::size_t gt = text_.find('>', lt + 2);
      pos_ = gt == std::string_view::npos ? n : gt + 1;
      continue;
    }
    if (c == '!') {
      skip_markup_declaration(lt);
      continue;
    }
    if (c == '?') {
      const std::size_t gt = text_.find('>', lt + 2);
      pos_ = gt == std::string_view::npos ? n : gt + 1;
      continue;
    }
    // This "<" is text. Stepping over it alone lets "<<b>" still yield the tag b.
    pos_ = lt + 1;
  }
  return false;
}

void TagScanner::skip_markup_declaration(std::size_t lt) {
  const std::size_t n = text_.size();
  auto after = [&](std::size_t found, std::size_t len) { return found == std::string_view::npos ? n : found + len; };
  if (text_.substr(lt, 4) == "<!--") {
    const std::size_t body = lt + 4;
    // "<!-->" and "<!--->" are complete comments. Without these two checks the search below would
    // run on and swallow the tags after them.
    if (body < n && text_[body] == '>') {
      pos_ = body + 1;
      return;
    }
    if (body + 1 < n && text_[body] == '-' && text_[body + 1] == '>') {
      pos_ = body + 2;
      return;
    }
    // The comment ends at the first "-->" or "--!>", whichever comes first.
    std::size_t p = body;
    while (true) {
      const std::size_t dashes = text_.find("--", p);
      if (dashes == std::string_view::npos) {
        pos_ = n;
        return;
      }
      if (dashes + 2 < n && text_[dashes + 2] == '>') {
        pos_ = dashes + 3;
        return;
      }
      if (dashes + 3 < n && text_[dashes + 2] == '!' && text_[dashes + 3] == '>') {
        pos_ = dashes + 4;
        return;
      }
      // One step, not two, because dashes can overlap: in "--->" the first pair is followed by
      // "-", and the pair one byte later by ">".
      p = dashes + 1;
    }
  }
  if (cdata_allowed_ && text_.substr(lt, 9) == "<![CDATA[") {
    pos_ = after(text_.find("]]>", lt + 9), 3);
    return;
  }
  // Doctypes and bogus comments end at the next ">".
  pos_ = after(text_.find('>', lt + 2), 1);
}

bool TagScanner::read_tag(std::size_t lt, bool end_tag, ScannedTag& tag) {
  const std::size_t n = text_.size();
  tag.end_tag = end_tag;
  tag.self_closing = false;
  tag.start = lt;
  tag.attributes.clear();
  tag.name.clear();
  std::size_t p = lt + (end_tag ? 2 : 1);
  // Any other character belongs to the name, "<" included, so "<a<b>" is one tag named "a<b".
  while (p < n && !is_space(text_[p]) && text_[p] != '/' && text_[p] != '>') {
    tag.name.push_back(lower(text_[p]));
    ++p;
  }
  tag.name_end = p;
  auto finish = [&](std::size_t gt) {
    tag.end = gt + 1;
    pos_ = gt + 1;
    return true;
  };
  // Each round takes one "/", the closing ">" or one attribute. A "/" makes the tag self-closing
  // only directly before ">": "<br/>" is, while "<a/b>" is the tag a with an attribute b.
  while (true) {
    while (p < n && is_space(text_[p])) ++p;
    if (p >= n) return false;
    if (text_[p] == '/') {
      ++p;
      if (p >= n) return false;
      if (text_[p] == '>') {
        tag.self_closing = true;
        return finish(p);
      }
      continue;
    }
    if (text_[p] == '>') return finish(p);

    ScannedAttribute attr;
    attr.name_start = p;
    ++p;  // the first character belongs to the name even when it is "="
    while (p < n && !is_space(text_[p]) && text_[p] != '/' && text_[p] != '>' && text_[p] != '=') ++p;
    attr.name_end = p;
    // An attribute without a value gets an empty range here, so attribute_value yields an empty
    // text for it.
    attr.value_start = attr.value_end = attr.end = p;
    while (p < n && is_space(text_[p])) ++p;
    if (p >= n) return false;
    if (text_[p] != '=') {
      tag.attributes.push_back(attr);
      continue;  // "/", ">" or the next attribute's name
    }
    ++p;
    while (p < n && is_space(text_[p])) ++p;
    if (p >= n) return false;
    attr.has_value = true;
    const char q = text_[p];
    if (q == '"' || q == '\'') {
      // A ">" between the quotes is part of the value. When the closing quote is absent, the tag
      // counts as cut off and next() gives up the rest of the text.
      const std::size_t close = text_.find(q, p + 1);
      if (close == std::string_view::npos) return false;
      attr.quote = q;
      attr.value_start = p + 1;
      attr.value_end = close;
      attr.end = close + 1;
      p = close + 1;
    } else if (q == '>') {
      attr.value_start = attr.value_end = attr.end = p;
    } else {
      // A "/" doesn't end an unquoted value: "<a href=x/>" has the value "x/" and isn't
      // self-closing.
      attr.value_start = p;
      while (p < n && !is_space(text_[p]) && text_[p] != '>') ++p;
      if (p >= n) return false;
      attr.value_end = attr.end = p;
    }
    tag.attributes.push_back(attr);
  }
}

void TagScanner::skip_raw_text(std::string_view name) {
  const std::size_t n = text_.size();
  std::size_t p = pos_;
  while (true) {
    const std::size_t lt = text_.find("</", p);
    if (lt == std::string_view::npos) {
      pos_ = n;
      return;
    }
    // The name must end here, so "</styles>" doesn't close style.
    const std::size_t after = lt + 2 + name.size();
    if (starts_with_ci(text_, lt + 2, name) && (after >= n || is_space(text_[after]) || text_[after] == '/' ||
                                                text_[after] == '>')) {
      // pos_ stays on the "<", so the following next() reports the end tag itself.
      pos_ = lt;
      return;
    }
    p = lt + 2;
  }
}

}  // namespace qm::core
