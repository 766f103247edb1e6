/*
 * Turns a small set of markdown into HTML or plain text. `BlockParser` takes the text line by line
 * and yields blocks; the renderers visit each block and, except for code, send its text on through
 * the inline passes or, for a quote, back through the whole path one level deeper. The inline
 * passes work on text that is already HTML-escaped and run in a fixed order, with finished pieces
 * set aside so that later passes can't alter them. Inline plain text is made from the HTML by
 * removing the tags and undoing the escapes, so both outputs read the inline markup alike.
 */
#include "core/markdown.hpp"

#include <optional>
#include <utility>

#include "core/strings.hpp"
#include "core/unicode.hpp"

namespace qm::core {

namespace {

// Bounds the recursion that nested quotes cause. A quote is parsed again while `depth + 1` is
// below this; one at depth 31 is rendered line by line as inline text, and any further ">" in it
// shows as a character.
constexpr unsigned max_quote_depth = 32;

// Blanks within a line: CR, LF and U+2028 are not among them.
bool is_blank(char32_t c) {
  return c == '\t' || c == ' ' || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// The joiners U+200C and U+200D stand inside words in some scripts, so a "*" or "_" beside one
// counts as lying within a word.
bool is_word_char(char32_t c) {
  return is_alphabetic(c) || is_numeric(c) || c == '_' || c == 0x200C || c == 0x200D;
}

bool is_numeric_char(char32_t c) { return (c >= '0' && c <= '9') || is_numeric(c); }

// The character that ends right before byte `pos`; U+FFFD for a broken sequence.
char32_t char_before(std::string_view text, std::size_t pos) {
  // `pos` must be above 0, or this wraps around. The loop below steps back over continuation
  // bytes, to at most four bytes before `pos`, the longest UTF-8 sequence.
  std::size_t begin = pos - 1;
  while (begin > 0 && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80 && pos - begin < 4) --begin;
  std::size_t end = begin;
  const char32_t c = decode_utf8(text, end);
  // The sequence found has to end exactly at `pos`; a stray continuation byte after a complete
  // character fails this.
  return end == pos ? c : replacement_char;
}

// `pos` is a copy, so the advance made by `decode_utf8` doesn't reach the caller.
char32_t char_at(std::string_view text, std::size_t pos) { return decode_utf8(text, pos); }

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

// Gives at least one line: "" is one empty line, and "a\n" is "a" and "". The lines are views into
// `text`.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const auto end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return lines;
    start = end + 1;
  }
}

// --- block parsing -------------------------------------------------------------------

class BlockParser {
 public:
  // The order of the tests decides: an open fence comes before everything, so markup in code is
  // kept as text. Code lines are stored from `raw` with their indentation, other lines from the
  // trimmed `t`. Whatever follows the three backticks on a fence line is dropped.
  void line(std::string_view raw) {
    const auto t = trim_whitespace(raw);
    const bool fence_marker = t.size() >= 3 && t.starts_with("```");
    if (fence_) {
      if (fence_marker) {
        close_fence();
      } else {
        fence_->emplace_back(raw);
      }
      return;
    }
    if (fence_marker) {
      // What was pending has to be stored first, or it would land after the code block.
      close_all();
      fence_.emplace();
      return;
    }
    if (t.empty()) {
      close_all();
      return;
    }
    if (t.front() == '>') {
      close_paragraph();
      close_list();
      if (!quote_) quote_.emplace();
      // One ">" is removed and the rest is left for the parse of the quote's own text: ">> a" is
      // stored as "> a", a quote within the quote. A bare ">" stores an empty line, which
      // separates paragraphs there.
      quote_->emplace_back(trim_whitespace(t.substr(1)));
      return;
    }
    // From here on the line has no ">", and that alone ends a quote, even in the middle of a
    // sentence.
    close_quote();
    if (const auto level = heading_level(t)) {
      close_paragraph();
      close_list();
      // Skips the signs and one blank: for "## Title" the level is 2 and the text starts at 3.
      blocks_.push_back({MarkdownBlock::Heading{*level, std::string(t.substr(*level + 1))}});
      return;
    }
    if (auto item = list_item(t)) {
      close_paragraph();
      // A list is either numbered or not, so "- a" followed by "1. b" gives two lists.
      if (list_ && list_->numbered != item->first) close_list();
      if (!list_) list_ = MarkdownBlock::List{item->first, {}};
      list_->items.emplace_back(item->second);
      return;
    }
    close_list();
    paragraph_.emplace_back(t);
  }

  std::vector<MarkdownBlock> finish() {
    // A fence left open runs to the end of the text and still becomes a code block.
    if (fence_) close_fence();
    close_all();
    // Moves the blocks out, so this is the last call on a parser.
    return std::move(blocks_);
  }

 private:
  static std::optional<unsigned> heading_level(std::string_view t) {
    unsigned n = 0;
    while (n < t.size() && t[n] == '#') ++n;
    // The blank is required and seven signs are too many: "#tag" and "####### x" are paragraph
    // text. So is a lone "#", whose blank was trimmed off.
    if (n >= 1 && n <= 6 && n < t.size() && t[n] == ' ') return n;
    return std::nullopt;
  }

  // {numbered, the item's text} for a bullet or numbered item.
  static std::optional<std::pair<bool, std::string_view>> list_item(std::string_view t) {
    // The blank belongs to the marker, so a line starting with "**bold**" is not an item.
    for (const std::string_view marker : {"- ", "* ", "+ ", "\u2022 "})
      if (t.starts_with(marker)) return std::pair{false, t.substr(marker.size())};
    // The first "." decides: "12. x" is an item with the text "x", "1.5 x" is not, as "5" follows
    // the dot. The number itself is not kept, and both renderers count from 1.
    const auto dot = t.find('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 >= t.size() || t[dot + 1] != ' ') return std::nullopt;
    const auto number = t.substr(0, dot);
    for (std::size_t pos = 0; pos < number.size();)
      if (!is_numeric_char(decode_utf8(number, pos))) return std::nullopt;
    return std::pair{true, t.substr(dot + 2)};
  }

  void close_paragraph() {
    if (paragraph_.empty()) return;
    blocks_.push_back({MarkdownBlock::Paragraph{std::move(paragraph_)}});
    // A vector that was moved from has no promised contents; clearing it makes the `empty()` test
    // above reliable.
    paragraph_.clear();
  }
  void close_list() {
    if (!list_) return;
    blocks_.push_back({std::move(*list_)});
    list_.reset();
  }
  void close_quote() {
    if (!quote_) return;
    // Line feeds are put back because the quote's text is split into lines again when it is
    // rendered.
    blocks_.push_back({MarkdownBlock::Quote{join(*quote_, "\n")}});
    quote_.reset();
  }
  void close_all() {
    close_quote();
    close_paragraph();
    close_list();
  }
  void close_fence() {
    blocks_.push_back({MarkdownBlock::Code{join(*fence_, "\n")}});
    fence_.reset();
  }

  std::vector<MarkdownBlock> blocks_;
  // Between two calls of `line` at most one of these four is open, since starting one closes the
  // others. `blocks_` therefore keeps the order of the text, and the order of the calls in
  // `close_all` doesn't matter.
  std::vector<std::string> paragraph_;
  std::optional<MarkdownBlock::List> list_;
  std::optional<std::vector<std::string>> quote_;
  std::optional<std::vector<std::string>> fence_;
};

// --- inline rendering ----------------------------------------------------------------

// Text set aside from the later passes: each piece stands in the working text as
// `marker`, its index in decimal and `marker` again.
struct SetAside {
  char marker;
  std::vector<std::string> pieces;

  // With three pieces already held, the next placeholder is the marker, "3" and the marker. An
  // index stays valid because pieces are never removed.
  std::string hold(std::string piece) {
    std::string placeholder(1, marker);
    placeholder += std::to_string(pieces.size());
    placeholder += marker;
    pieces.push_back(std::move(piece));
    return placeholder;
  }

  // Puts every piece back in one pass, so many pieces cost no more than one.
  std::string restore(std::string_view text) const {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
      if (text[i] == marker) {
        std::size_t j = i + 1;
        // At most 12 digits are read, which keeps a 64-bit index from overflowing.
        std::size_t index = 0;
        while (j < text.size() && text[j] >= '0' && text[j] <= '9' && j - i <= 12) index = index * 10 + (text[j++] - '0');
        // Anything that isn't a complete placeholder with a known index is copied as ordinary
        // text. A piece put back is not scanned again, so a marker character inside it stays a
        // character.
        if (j > i + 1 && j < text.size() && text[j] == marker && index < pieces.size()) {
          out += pieces[index];
          i = j + 1;
          continue;
        }
      }
      out.push_back(text[i++]);
    }
    return out;
  }
};

// Held spans are out of reach of the passes for links, strong and emphasis, so "`a*b*`" keeps its
// asterisks.
std::string code_spans(std::string_view s, SetAside& spans) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '`') {
      const auto close = s.find('`', i + 1);
      // An empty pair is no span. In "``a`" the first backtick is copied and the second opens the
      // span, giving "`<code>a</code>".
      if (close != std::string_view::npos && close != i + 1) {
        // Markers typed inside the span were set aside already; the span holds them as typed.
        out += spans.hold("<code>" + spans.restore(s.substr(i + 1, close - i - 1)) + "</code>");
        i = close + 1;
        continue;
      }
    }
    out.push_back(s[i++]);
  }
  return out;
}

// The first ")" or white space at or after `from`, or the end of the text. A scan that
// starts inside the stretch an earlier scan crossed ends where that one did, so scans that
// begin one after another cost one pass over the line together.
class TargetStops {
 public:
  explicit TargetStops(std::string_view s) : s_(s) {}

  std::size_t find(std::size_t from) {
    // `stop_` itself belongs to the known stretch: a scan that begins on the stop ends there at
    // once.
    if (known_ && from >= start_ && from <= stop_) return stop_;
    std::size_t pos = from;
    while (pos < s_.size()) {
      std::size_t next = pos;
      const char32_t c = decode_utf8(s_, next);
      if (c == ')' || is_white_space(c)) break;
      pos = next;
    }
    known_ = true;
    start_ = from;
    stop_ = pos;
    return pos;
  }

 private:
  std::string_view s_;
  bool known_ = false;
  std::size_t start_ = 0, stop_ = 0;
};

// Where the target that starts at `open` + 1 (just after "(") ends: the position of its ")".
std::optional<std::size_t> link_target_end(std::string_view s, std::size_t open, TargetStops& stops) {
  const auto rest = s.substr(open + 1);
  // 0 stands for no known prefix, as a real start lies behind the "(" and the prefix. Targets with
  // other schemes, or none, stay plain text.
  std::size_t first = 0;
  for (const std::string_view prefix : {"https://", "http://", "mailto:"}) {
    if (rest.starts_with(prefix)) {
      first = open + 1 + prefix.size();
      break;
    }
  }
  if (first == 0) return std::nullopt;
  const std::size_t stop = stops.find(first);
  // Needs at least one character after the prefix, and the ")" before any white space.
  if (stop == first || stop >= s.size() || s[stop] != ')') return std::nullopt;
  return stop;
}

std::string links(std::string_view s, SetAside& targets) {
  std::string out;
  out.reserve(s.size());
  // Every "[" before the same "]" shares that "]" and what follows it: remember both, so a
  // line of many "[" stays linear.
  std::size_t close = 0;
  bool close_known = false;
  std::size_t target_for = std::string_view::npos;
  std::optional<std::size_t> target_end;
  TargetStops stops(s);
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '[') {
      // Searches again once the remembered "]" lies behind `i`. A remembered npos means no "]" is
      // left, so later "[" don't search at all.
      if (!close_known || (close != std::string_view::npos && close <= i)) {
        close = s.find(']', i + 1);
        close_known = true;
      }
      if (close != std::string_view::npos && close != i + 1 && close + 1 < s.size() && s[close + 1] == '(') {
        if (target_for != close) {
          target_for = close;
          target_end = link_target_end(s, close + 1, stops);
        }
        if (target_end) {
          const auto target = s.substr(close + 2, *target_end - close - 2);
          // The target is held so that "_" or "*" in an address can't become tags inside the
          // attribute. The label stays in the working text, where the later passes may still
          // format it.
          out += "<a href=\"" + targets.hold(std::string(target)) + "\">";
          out += s.substr(i + 1, close - i - 1);
          out += "</a>";
          i = *target_end + 1;
          continue;
        }
      }
    }
    out.push_back(s[i++]);
  }
  return out;
}

std::string strong(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '*' && i + 2 < s.size() && s[i + 1] == '*') {
      // Looks at the next "*" and no further, so the content never holds one: "**a*b**" stays as
      // typed. In "***a***" the first "*" is copied and the inner pairs match, giving
      // "*<strong>a</strong>*" for `emphasis` to finish.
      const auto close = s.find('*', i + 2);
      if (close != std::string_view::npos && close > i + 2 && close + 1 < s.size() && s[close + 1] == '*') {
        out += "<strong>";
        out += s.substr(i + 2, close - i - 2);
        out += "</strong>";
        i = close + 2;
        continue;
      }
    }
    out.push_back(s[i++]);
  }
  return out;
}

// Whether `c` may stand outside a delimiter. Word characters may not, which leaves
// "snake_case_name" alone. A "*" may not stand beside another "*"; "_" needs no such case, being a
// word character itself.
bool flanking_outside(char32_t c, char d) { return !is_word_char(c) && (d != '*' || c != '*'); }

std::string emphasis(std::string_view s, char d) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == d && (i == 0 || flanking_outside(char_before(s, i), d)) && i + 1 < s.size()) {
      const char32_t next = char_at(s, i + 1);
      // Just the nearest closing delimiter is considered. In "_a_b_" it is followed by "b" and
      // refused, the other two follow a word character, and the text stays unchanged. As the next
      // character isn't the delimiter, the content is never empty.
      const auto close = next != static_cast<char32_t>(d) && !is_white_space(next) ? s.find(d, i + 1)
                                                                                   : std::string_view::npos;
      if (close != std::string_view::npos &&
          (close + 1 == s.size() || flanking_outside(char_at(s, close + 1), d))) {
        out += "<em>";
        out += s.substr(i + 1, close - i - 1);
        out += "</em>";
        i = close + 1;
        continue;
      }
    }
    out.push_back(s[i++]);
  }
  return out;
}

// Expects output of the inline passes, where "<" typed by the writer is already "&lt;", so what is
// removed are the tags added there. A link keeps its label and loses its target.
std::string strip_tags(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  std::size_t i = 0;
  while (i < html.size()) {
    if (html[i] == '<') {
      const auto close = html.find('>', i + 1);
      if (close != std::string_view::npos) {
        i = close + 1;
        continue;
      }
    }
    out.push_back(html[i++]);
  }
  return out;
}

std::string blocks_to_html(const std::vector<MarkdownBlock>& blocks, unsigned depth) {
  std::string out;
  for (const auto& block : blocks) out += render_markdown_blocks(block, depth);
  return out;
}

// Stands in for block parsing once quotes are nested too deeply: `render` is applied to each line,
// with no lists, headings or further quotes recognised.
std::string inline_lines(std::string_view text, std::string_view separator, std::string (*render)(std::string_view)) {
  std::string out;
  bool first = true;
  for (const auto piece : split_lines(text)) {
    if (!first) out += separator;
    first = false;
    out += render(piece);
  }
  return out;
}

std::string block_to_plain_text(const MarkdownBlock& block, unsigned depth) {
  struct Visitor {
    unsigned depth;
    std::string operator()(const MarkdownBlock::Paragraph& p) const {
      std::vector<std::string> lines;
      for (const auto& line : p.lines) lines.push_back(inline_markdown_to_text(line));
      return join(lines, "\n");
    }
    std::string operator()(const MarkdownBlock::Heading& h) const { return inline_markdown_to_text(h.text); }
    std::string operator()(const MarkdownBlock::List& l) const {
      std::vector<std::string> lines;
      // Items are numbered by position, so "3." and "7." come out as "1." and "2.".
      for (std::size_t i = 0; i < l.items.size(); ++i)
        lines.push_back((l.numbered ? std::to_string(i + 1) + ". " : std::string("\u2022 ")) + l.items[i]);
      return join(lines, "\n");
    }
    std::string operator()(const MarkdownBlock::Quote& q) const {
      if (depth + 1 < max_quote_depth) return markdown_to_plain_text(q.text, depth + 1);
      return inline_lines(q.text, "\n", inline_markdown_to_text);
    }
    std::string operator()(const MarkdownBlock::Code& c) const { return c.text; }
  };
  return std::visit(Visitor{depth}, block.value);
}

}  // namespace

std::string_view trim_whitespace(std::string_view text) { return trim_if(text, is_blank); }

std::vector<MarkdownBlock> parse_markdown_blocks(std::string_view text) {
  // Done before the split, because code lines are kept untrimmed and would otherwise carry a CR.
  const auto unified = replace_all(text, "\r\n", "\n");
  BlockParser parser;
  for (const auto line : split_lines(unified)) parser.line(line);
  return parser.finish();
}

std::string render_markdown_inline(std::string_view line) {
  SetAside spans{'\x01', {}};
  SetAside targets{'\x02', {}};
  // The two marker characters typed by the writer are set aside as text of their own first,
  // so that no marker in the working text is the writer's: typed markers could otherwise
  // name a held piece (a code span) and move it into a link target.
  std::string s;
  // Escaping comes first: the passes add real tags, which a later escape would destroy.
  for (const char ch : escape_html(line)) {
    if (ch == spans.marker || ch == targets.marker) {
      s += spans.hold(std::string(1, ch));
    } else {
      s.push_back(ch);
    }
  }
  // Code goes first, as its content is not markup. Strong has to precede emphasis, which refuses a
  // "*" next to another one and so could not open on "***a***" before the inner pairs are
  // replaced.
  s = code_spans(s, spans);
  s = links(s, targets);
  s = strong(s);
  s = emphasis(s, '*');
  s = emphasis(s, '_');
  // A held target may contain placeholders of `spans`, for instance for a typed marker, so targets
  // are put back first; the other way round those placeholders would remain in the result.
  return spans.restore(targets.restore(s));
}

std::string inline_markdown_to_text(std::string_view line) {
  // Tags go before the escapes are undone. A typed "<b>" is "&lt;b&gt;" while the tags are
  // stripped and so survives as "<b>".
  return unescape_html_basic(strip_tags(render_markdown_inline(line)));
}

std::string unescape_html_basic(std::string_view text) {
  auto out = replace_all(text, "&quot;", "\"");
  out = replace_all(out, "&gt;", ">");
  out = replace_all(out, "&lt;", "<");
  // "&amp;" must come last: "&amp;lt;" stands for the typed text "&lt;", and undoing the ampersand
  // earlier would turn it into "<".
  return replace_all(out, "&amp;", "&");
}

std::string render_markdown_blocks(const MarkdownBlock& block, unsigned depth) {
  struct Visitor {
    unsigned depth;
    std::string operator()(const MarkdownBlock::Paragraph& p) const {
      std::vector<std::string> lines;
      for (const auto& line : p.lines) lines.push_back(render_markdown_inline(line));
      return "<p>" + join(lines, "<br>") + "</p>";
    }
    std::string operator()(const MarkdownBlock::Heading& h) const {
      const auto n = std::to_string(h.level);
      return "<h" + n + ">" + render_markdown_inline(h.text) + "</h" + n + ">";
    }
    std::string operator()(const MarkdownBlock::List& l) const {
      std::string out = l.numbered ? "<ol>" : "<ul>";
      for (const auto& item : l.items) out += "<li>" + render_markdown_inline(item) + "</li>";
      return out + (l.numbered ? "</ol>" : "</ul>");
    }
    std::string operator()(const MarkdownBlock::Quote& q) const {
      if (depth + 1 < max_quote_depth) return "<blockquote>" + markdown_to_html(q.text, depth + 1) + "</blockquote>";
      // At the depth limit the quote becomes a single paragraph, its lines parted by breaks.
      return "<blockquote><p>" + inline_lines(q.text, "<br>", render_markdown_inline) + "</p></blockquote>";
    }
    std::string operator()(const MarkdownBlock::Code& c) const {
      // Code is escaped but skips the inline passes, so backticks and asterisks in it appear as
      // typed.
      return "<pre><code>" + escape_html(c.text) + "</code></pre>";
    }
  };
  return std::visit(Visitor{depth}, block.value);
}

std::string markdown_to_html(std::string_view text, unsigned depth) {
  return blocks_to_html(parse_markdown_blocks(text), depth);
}

std::string markdown_to_plain_text(std::string_view text, unsigned depth) {
  std::vector<std::string> parts;
  for (const auto& block : parse_markdown_blocks(text)) parts.push_back(block_to_plain_text(block, depth));
  return join(parts, "\n\n");
}

// Joins lines without touching other spacing: a run of white space holding a line feed becomes one
// blank, any other run stays as it is. "a \n\n b" gives "a b", while the two blanks in "a  b"
// remain.
std::string tidy_text_for_prompt(std::string_view text) {
  const std::string plain = markdown_to_plain_text(text);
  // A regular expression's \s (Unicode, as PCRE2 reads it): White_Space without U+0085.
  const auto is_space = [](char32_t c) { return c != U'\u0085' && is_white_space(c); };
  std::string out;
  out.reserve(plain.size());
  std::size_t pos = 0;
  while (pos < plain.size()) {
    const std::size_t run_start = pos;
    bool has_line_feed = false;
    std::size_t next = pos;
    while (next < plain.size()) {
      std::size_t after = next;
      const char32_t c = decode_utf8(plain, after);
      // `after` has already moved past the character, but `next` has not, so the run ends right
      // before it.
      if (!is_space(c)) break;
      has_line_feed = has_line_feed || c == U'\n';
      next = after;
    }
    if (next > run_start) {
      if (has_line_feed) {
        out += ' ';
      } else {
        out.append(plain, run_start, next - run_start);
      }
      pos = next;
      continue;
    }
    std::size_t after = pos;
    decode_utf8(plain, after);
    // Copies the bytes of one whole character instead of encoding it anew, so they pass through
    // unchanged.
    out.append(plain, pos, after - pos);
    pos = after;
  }
  // Runs at either end were kept or shortened like the others, so they are removed here.
  return std::string(trim(out));
}

}  // namespace qm::core
