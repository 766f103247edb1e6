#include "reader/css.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <span>
#include <vector>

#include "core/unicode.hpp"
#include "reader/urls.hpp"

namespace qm::reader {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_css_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool is_newline(char c) { return c == '\n' || c == '\r' || c == '\f'; }
bool is_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Length of the line break at `p` (CR LF counts as one, as a browser's preprocessing reads
// it), or 0 when there is none.
std::size_t newline_length(std::string_view css, std::size_t p) {
  if (p >= css.size()) return 0;
  if (css[p] == '\r') return p + 1 < css.size() && css[p + 1] == '\n' ? 2 : 1;
  return css[p] == '\n' || css[p] == '\f' ? 1 : 0;
}

// A backslash that starts an escape (not one before a line break or at the end).
bool starts_escape(std::string_view css, std::size_t i) {
  return i + 1 < css.size() && css[i] == '\\' && !is_newline(css[i + 1]);
}

// Position after the escape that starts at the backslash `i`.
std::size_t escape_end(std::string_view css, std::size_t i) {
  std::size_t p = i + 1;
  if (is_hex(css[p])) {
    const std::size_t limit = p + 6;
    while (p < css.size() && p < limit && is_hex(css[p])) ++p;
    if (const std::size_t line = newline_length(css, p)) return p + line;
    if (p < css.size() && is_css_space(css[p])) ++p;
    return p;
  }
  return core::next_char_boundary(css, p + 1);
}

// End of a name: letters, digits, "-", "_", non-ASCII bytes and escapes (a browser reads
// "\75 rl" as the name "url").
std::size_t css_ident_end(std::string_view css, std::size_t start) {
  std::size_t p = start;
  while (p < css.size()) {
    if (is_name_byte(css[p])) {
      ++p;
    } else if (starts_escape(css, p)) {
      p = escape_end(css, p);
    } else {
      break;
    }
  }
  return p;
}

// End of a quoted string starting at its opening quote, as a browser ends it: after the closing
// quote, at an unescaped line break (LF, CR or FF: the string is cut there and the break is read
// as white space after it), or at the end of the text. A backslash before a line break continues
// the string onto the next line. `closed`, when given, tells whether its quote closed it.
std::size_t skip_css_string(std::string_view css, std::size_t start, bool* closed = nullptr) {
  const char quote = css[start];
  std::size_t p = start + 1;
  if (closed != nullptr) *closed = false;
  while (p < css.size()) {
    const char c = css[p];
    if (c == quote) {
      if (closed != nullptr) *closed = true;
      return p + 1;
    }
    if (is_newline(c)) return p;
    if (c == '\\') {
      if (p + 1 >= css.size()) return css.size();
      const std::size_t line = newline_length(css, p + 1);
      p = line != 0 ? p + 1 + line : escape_end(css, p);
    } else {
      ++p;
    }
  }
  return css.size();
}

// End of the comment starting at "/*" at `start`: after its "*/", or the end of the text.
std::size_t comment_end(std::string_view css, std::size_t start) {
  const std::size_t close = css.find("*/", start + 2);
  return close == std::string_view::npos ? css.size() : close + 2;
}

bool starts_comment(std::string_view css, std::size_t p) {
  return p + 1 < css.size() && css[p] == '/' && css[p + 1] == '*';
}

std::string name_for_comparison(std::string_view name) { return core::ascii_lower(css_unescape(name)); }

// Whether the name css[start, end) is "url" in any case, escapes resolved.
bool is_url_name(std::string_view css, std::size_t start, std::size_t end) {
  const std::string_view name = css.substr(start, end - start);
  if (name.find('\\') != std::string_view::npos) return name_for_comparison(name) == "url";
  return core::iequals_ascii(name, "url");
}

// Where the text of an unquoted url starts, for the "(" at `open_paren` after the name "url":
// past the white space, or nullopt when a quote comes first (then it is a call holding a string).
std::optional<std::size_t> unquoted_url_start(std::string_view css, std::size_t open_paren) {
  std::size_t p = open_paren + 1;
  while (p < css.size() && is_css_space(css[p])) ++p;
  if (p < css.size() && (css[p] == '"' || css[p] == '\'')) return std::nullopt;
  return p;
}

// Position of the ")" that ends an unquoted url whose text starts at `p`, or the end of the text.
// A browser reads the url as one piece up to its first unescaped ")": a quote, "(", white space
// inside or a control character only make it a bad url, which still ends there, so nothing in it
// starts a string, a comment or a call.
std::size_t unquoted_url_close(std::string_view css, std::size_t p) {
  while (p < css.size() && css[p] != ')') p = starts_escape(css, p) ? escape_end(css, p) : p + 1;
  return p;
}

// Whether a walk steps over what starts at `p` with css_step (a string, a comment, an escape or a
// name) rather than reading the byte itself.
bool starts_css_step(std::string_view css, std::size_t p) {
  const char c = css[p];
  return c == '"' || c == '\'' || c == '\\' || is_name_byte(c) || starts_comment(css, p);
}

// One step of a walk that looks for plain characters ("(", ")", ";", "{", "}", "!") outside
// strings, comments, escapes and unquoted urls: past the string, comment or name that starts at
// `p` (a name "url" with its "(" and unquoted url up to and with its ")"), else past the byte.
std::size_t css_step(std::string_view css, std::size_t p) {
  const char c = css[p];
  if (c == '"' || c == '\'') return skip_css_string(css, p);
  if (starts_comment(css, p)) return comment_end(css, p);
  if (!is_name_byte(c) && !starts_escape(css, p)) return p + 1;
  const std::size_t end = css_ident_end(css, p);
  if (end < css.size() && css[end] == '(' && is_url_name(css, p, end)) {
    if (const auto text = unquoted_url_start(css, end)) {
      const std::size_t close = unquoted_url_close(css, *text);
      return close < css.size() ? close + 1 : close;
    }
  }
  return end;
}

std::string_view unquote_css_string(std::string_view token) {
  if (token.empty()) return token;
  const char quote = token.front();
  token.remove_prefix(1);
  if (!token.empty() && token.back() == quote) token.remove_suffix(1);
  return token;
}

class CssFilter {
 public:
  CssFilter(RewriteTally& tally, const RewriteContext& context, std::string_view css)
      : tally_(tally), context_(context), css_(css) {
    out_.reserve(css.size());
  }

  std::string run();

 private:
  void at_rule();
  void quoted_string();
  void name();
  void url_function(std::size_t open_paren);
  // Inside a function whose strings are picture addresses, at any depth.
  bool in_picture_function() const { return picture_functions_open_ > 0; }
  static bool is_picture_function(std::string_view f) { return f == "image-set" || f == "-webkit-image-set"; }
  // The open calls, counted as they open and close, so that asking costs nothing however deep.
  void open_function(std::string name) {
    if (is_picture_function(name)) ++picture_functions_open_;
    functions_.push_back(std::move(name));
  }
  void close_function() {
    if (functions_.empty()) return;
    if (is_picture_function(functions_.back())) --picture_functions_open_;
    functions_.pop_back();
  }
  void close_all_functions() {
    functions_.clear();
    picture_functions_open_ = 0;
  }
  // The position after the ")" that closes the call opened at `open_paren` (strings,
  // escapes and nested calls stepped over), or the end of the text.
  std::size_t skip_call(std::size_t open_paren) const;
  void write_url(std::string_view raw);

  RewriteTally& tally_;
  const RewriteContext& context_;
  std::string_view css_;
  std::string out_;
  std::size_t i_ = 0;
  std::vector<std::string> functions_;
  std::size_t picture_functions_open_ = 0;
  std::size_t depth_ = 0;
  bool font_face_pending_ = false;
  bool in_font_face_ = false;
  std::size_t font_face_depth_ = 0;
};

std::string CssFilter::run() {
  const std::size_t n = css_.size();
  while (i_ < n) {
    const char c = css_[i_];
    if (c == '\\') {
      if (starts_escape(css_, i_)) {
        name();
      } else {
        const std::size_t end = i_ + 1 < n ? core::next_char_boundary(css_, i_ + 2) : n;
        out_.append(css_.substr(i_, end - i_));
        i_ = end;
      }
    } else if (c == '{') {
      ++depth_;
      if (font_face_pending_) {
        in_font_face_ = true;
        font_face_depth_ = depth_;
      }
      close_all_functions();
      font_face_pending_ = false;
      out_ += '{';
      ++i_;
    } else if (c == '}') {
      if (depth_ == font_face_depth_) in_font_face_ = false;
      if (depth_ > 0) --depth_;
      close_all_functions();
      out_ += '}';
      ++i_;
    } else if (c == ';') {
      out_ += ';';
      font_face_pending_ = false;
      ++i_;
    } else if (c == '@') {
      at_rule();
    } else if (c == '(') {
      open_function({});
      out_ += '(';
      ++i_;
    } else if (c == ')') {
      close_function();
      out_ += ')';
      ++i_;
    } else if (starts_comment(css_, i_)) {
      const std::size_t end = comment_end(css_, i_);
      out_.append(css_.substr(i_, end - i_));
      i_ = end;
    } else if (c == '"' || c == '\'') {
      quoted_string();
    } else if (c >= '0' && c <= '9') {
      out_ += c;
      ++i_;
    } else if (is_name_byte(c)) {
      name();
    } else {
      out_ += c;
      ++i_;
    }
  }
  return std::move(out_);
}

void CssFilter::at_rule() {
  const std::size_t end = css_ident_end(css_, i_ + 1);
  const std::string keyword = name_for_comparison(css_.substr(i_ + 1, end - i_ - 1));
  if (keyword == "import") {
    std::size_t p = end;
    int parens = 0;
    while (p < css_.size()) {
      const char c = css_[p];
      if (starts_css_step(css_, p)) {
        p = css_step(css_, p);
        continue;
      }
      if (c == '(') ++parens;
      if (c == ')' && parens > 0) --parens;
      if (c == ';' && parens == 0) {
        ++p;
        break;
      }
      if (c == '}' && parens == 0) break;
      ++p;
    }
    i_ = p < css_.size() ? p : css_.size();
    out_ += ' ';
    return;
  }
  if (keyword == "font-face") font_face_pending_ = true;
  out_.append(css_.substr(i_, end - i_));
  i_ = end;
}

void CssFilter::quoted_string() {
  const std::size_t end = skip_css_string(css_, i_);
  const std::string_view token = css_.substr(i_, end - i_);
  i_ = end;
  if (!functions_.empty() && is_picture_function(functions_.back())) {
    auto rewritten = rewrite_resource_url(tally_, context_, core::trim(css_unescape(unquote_css_string(token))),
                                          in_font_face_);
    out_ += rewritten ? css_string(*rewritten) : std::string("none");
    return;
  }
  out_.append(token);
}

void CssFilter::name() {
  const std::size_t end = css_ident_end(css_, i_);
  const std::string_view written = css_.substr(i_, end - i_);
  if (end >= css_.size() || css_[end] != '(') {
    out_.append(written);
    i_ = end;
    return;
  }
  const std::string lowered = name_for_comparison(written);
  if (lowered == "url") {
    url_function(end);
    return;
  }
  if (lowered == "var" && in_picture_function()) {
    // A custom property brings its value in here unfiltered (an address in a string, set
    // anywhere on the page): the whole call goes, which leaves the declaration invalid.
    i_ = skip_call(end);
    out_ += "none";
    return;
  }
  open_function(lowered);
  out_.append(written);
  out_ += '(';
  i_ = end + 1;
}

std::size_t CssFilter::skip_call(std::size_t open_paren) const {
  std::size_t depth = 0;
  std::size_t p = open_paren;
  while (p < css_.size()) {
    const char c = css_[p];
    if (starts_css_step(css_, p)) {
      p = css_step(css_, p);
      continue;
    }
    ++p;
    if (c == '(') ++depth;
    if (c == ')' && --depth == 0) return p;
  }
  return css_.size();
}

void CssFilter::url_function(std::size_t open_paren) {
  std::string_view raw;
  if (const auto text = unquoted_url_start(css_, open_paren)) {
    const std::size_t close = unquoted_url_close(css_, *text);
    raw = css_.substr(*text, close - *text);
    i_ = close < css_.size() ? close + 1 : close;
  } else {
    const std::size_t quote = css_.find_first_of("\"'", open_paren);
    const std::size_t end = skip_css_string(css_, quote);
    raw = unquote_css_string(css_.substr(quote, end - quote));
    // The call ends at its own ")", past whatever else (strings, comments, brackets) it holds.
    i_ = skip_call(open_paren);
  }
  write_url(raw);
}

void CssFilter::write_url(std::string_view raw) {
  auto rewritten = rewrite_resource_url(tally_, context_, core::trim(css_unescape(raw)), in_font_face_);
  if (rewritten) {
    out_ += "url(";
    out_ += css_string(*rewritten);
    out_ += ')';
  } else {
    out_ += "none";
  }
}

// What a dark page does with a property that paints in the sender's colours.
enum class DarkRule {
  drop,        // the whole declaration goes
  decoration,  // a text-decoration shorthand keeps its line and style
  emphasis,    // a text-emphasis shorthand keeps its marks
  opacity,     // stays only when fully opaque
};

struct ColourProperty {
  std::string_view name;
  DarkRule rule;
};

// The properties a dark page takes out: the colours themselves; what repaints text in colours of
// its own (a filter turning it black, a blend, a light shadow, a stroke, emphasis marks, a
// reflection); the colours of carets, form controls, column rules and SVG paint; what paints a box
// in the sender's colours without changing the layout (a shadow, an outline, a border picture that
// fills the box, a filter on what is behind the box); and what hides the page's text while taking
// no colour of its own (a decoration line thicker than the text, drawn in the text's colour; a
// see-through element). Borders, which take room, stay.
constexpr ColourProperty colour_properties[] = {
    {"color", DarkRule::drop},
    {"background", DarkRule::drop},
    {"background-color", DarkRule::drop},
    {"background-image", DarkRule::drop},
    {"-webkit-text-fill-color", DarkRule::drop},
    {"-webkit-text-stroke", DarkRule::drop},
    {"-webkit-text-stroke-color", DarkRule::drop},
    {"-webkit-text-stroke-width", DarkRule::drop},
    {"filter", DarkRule::drop},
    {"-webkit-filter", DarkRule::drop},
    {"mix-blend-mode", DarkRule::drop},
    {"text-shadow", DarkRule::drop},
    {"box-shadow", DarkRule::drop},
    {"-webkit-box-shadow", DarkRule::drop},
    {"-webkit-box-reflect", DarkRule::drop},
    {"border-image", DarkRule::drop},
    {"-webkit-border-image", DarkRule::drop},
    {"border-image-source", DarkRule::drop},
    {"backdrop-filter", DarkRule::drop},
    {"-webkit-backdrop-filter", DarkRule::drop},
    {"outline", DarkRule::drop},
    {"outline-color", DarkRule::drop},
    {"outline-style", DarkRule::drop},
    {"outline-width", DarkRule::drop},
    {"outline-offset", DarkRule::drop},
    {"text-decoration", DarkRule::decoration},
    {"-webkit-text-decoration", DarkRule::decoration},
    {"text-decoration-color", DarkRule::drop},
    {"-webkit-text-decoration-color", DarkRule::drop},
    {"text-decoration-thickness", DarkRule::drop},
    {"text-emphasis", DarkRule::emphasis},
    {"-webkit-text-emphasis", DarkRule::emphasis},
    {"text-emphasis-color", DarkRule::drop},
    {"-webkit-text-emphasis-color", DarkRule::drop},
    {"column-rule", DarkRule::drop},
    {"-webkit-column-rule", DarkRule::drop},
    {"column-rule-color", DarkRule::drop},
    {"-webkit-column-rule-color", DarkRule::drop},
    {"caret-color", DarkRule::drop},
    {"accent-color", DarkRule::drop},
    {"fill", DarkRule::drop},
    {"stroke", DarkRule::drop},
    {"opacity", DarkRule::opacity},
    {"-webkit-opacity", DarkRule::opacity},
};

std::optional<DarkRule> dark_rule(std::string_view name) {
  for (const ColourProperty& property : colour_properties) {
    if (property.name == name) return property.rule;
  }
  return std::nullopt;
}

// Past white space and comments from `p`.
std::size_t skip_blanks_and_comments(std::string_view css, std::size_t p) {
  while (p < css.size()) {
    if (is_css_space(css[p])) {
      ++p;
    } else if (starts_comment(css, p)) {
      p = comment_end(css, p);
    } else {
      break;
    }
  }
  return p;
}

// Where the "!important" that ends a declaration's value starts (its "!"), or npos when the value
// is not important. The word may be in any case, escaped, and have white space or comments around it.
std::size_t important_start(std::string_view value) {
  std::size_t bang = std::string_view::npos;
  for (std::size_t p = 0; p < value.size();) {
    if (value[p] == '!') bang = p;
    p = css_step(value, p);
  }
  if (bang == std::string_view::npos) return bang;
  const std::size_t word = skip_blanks_and_comments(value, bang + 1);
  const std::size_t word_end = css_ident_end(value, word);
  if (name_for_comparison(value.substr(word, word_end - word)) != "important") return std::string_view::npos;
  return skip_blanks_and_comments(value, word_end) == value.size() ? bang : std::string_view::npos;
}

bool is_word_of(std::string_view word, std::span<const std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// The words every property takes.
constexpr std::string_view global_words[] = {"inherit", "initial", "unset", "revert", "revert-layer"};

// The words of a shorthand that a dark page keeps: a text decoration's line kinds, styles and the
// font's own thickness, a text emphasis's mark shapes.
constexpr std::string_view decoration_words[] = {
    "none",   "underline", "overline", "line-through", "blink", "spelling-error", "grammar-error",
    "solid",  "double",    "dotted",   "dashed",       "wavy",  "auto",           "from-font"};
constexpr std::string_view emphasis_words[] = {"none",   "filled",   "open",          "dot",
                                               "circle", "triangle", "double-circle", "sesame"};

// The value of a text-decoration or text-emphasis shorthand without its colour, or nullopt when
// it can't be told apart safely (a custom property could stand for anything) or nothing else is
// left. A decoration also loses a thickness given as a length or a calculation (a line through
// thicker than the text hides it) and is drawn at the font's own; the line itself stays, as
// struck-through or underlined words mean something. An emphasis keeps its mark written as a
// string.
std::optional<std::string> shorthand_without_colour(std::string_view value, DarkRule rule) {
  const std::size_t important = important_start(value);
  const std::string_view components = value.substr(0, important);
  std::string kept;
  bool dropped = false;
  for (std::size_t p = skip_blanks_and_comments(components, 0); p < components.size();
       p = skip_blanks_and_comments(components, p)) {
    // One component: up to white space, a comment or the end, with brackets and strings whole.
    const std::size_t start = p;
    std::size_t depth = 0;
    while (p < components.size() &&
           (depth > 0 || (!is_css_space(components[p]) && !starts_comment(components, p)))) {
      const char c = components[p];
      if (c == '(') ++depth;
      if (c == ')' && depth > 0) --depth;
      p = css_step(components, p);
    }
    const std::string_view component = components.substr(start, p - start);
    const std::size_t name_end = css_ident_end(component, 0);
    const std::string name = name_for_comparison(component.substr(0, name_end));
    const bool call = name_end < component.size() && component[name_end] == '(';
    if (call && (name == "var" || name == "env" || name == "attr")) return std::nullopt;
    const bool word = !call && name_end == component.size();
    bool keep = word && is_word_of(name, global_words);
    const bool quoted = component.front() == '"' || component.front() == '\'';
    if (quoted) {
      // A string cut by a line break makes the declaration invalid to a browser, which reads the
      // text after the break as more declarations. Rewritten, the break would be gone and the
      // next quote would close the string, turning what the browser read as a string into
      // declarations: the whole declaration goes instead.
      bool closed = false;
      skip_css_string(component, 0, &closed);
      if (!closed) return std::nullopt;
    }
    if (rule == DarkRule::decoration) {
      keep = keep || (word && is_word_of(name, decoration_words));
    } else {
      keep = keep || quoted || (word && is_word_of(name, emphasis_words));
    }
    if (keep) {
      if (!kept.empty()) kept += ' ';
      kept.append(component);
    } else {
      dropped = true;
    }
  }
  if (!dropped) return std::string(value);
  if (kept.empty()) return std::nullopt;
  if (important != std::string_view::npos) {
    kept += ' ';
    kept.append(value.substr(important));
  }
  return kept;
}

// Whether an opacity value (with any "!important") is a plain number of at least 1 or a percentage
// of at least 100, which leaves the element fully opaque. Anything else (a fraction, a custom
// property, a calculation, a value that doesn't read as a number) is not.
//
// A dark page keeps no see-through element rather than those above some visible floor: opacity
// multiplies down nested elements, and one rule reaches every element it matches however deeply
// they nest, so no floor on a single declaration bounds how faint the text ends up. The sender's
// faint colours already give way to the page's text colour, as does a filter's opacity(); a faded
// element gives way the same. Dropping it never hides anything.
bool is_fully_opaque(std::string_view value) {
  const std::size_t important = important_start(value);
  std::string_view number = value.substr(0, important);
  const std::size_t start = skip_blanks_and_comments(number, 0);
  std::size_t end = start;
  while (end < number.size() && !is_css_space(number[end]) && !starts_comment(number, end)) ++end;
  if (skip_blanks_and_comments(number, end) != number.size()) return false;
  number = number.substr(start, end - start);
  const bool percentage = number.ends_with('%');
  if (percentage) number.remove_suffix(1);
  if (number.starts_with('+')) number.remove_prefix(1);
  // from_chars reads every CSS number at its value; what else it reads ("inf", "1.") a browser
  // ignores, which leaves the element as opaque as no declaration would.
  double parsed = 0;
  const auto [stop, error] = std::from_chars(number.data(), number.data() + number.size(), parsed);
  if (number.empty() || error != std::errc{} || stop != number.data() + number.size()) return false;
  return parsed >= (percentage ? 100.0 : 1.0);
}

enum class DarkVerdict { keep, drop, changed };

// What a dark page does with a declaration (the text from its start to its ";" or the end of its
// block): keeps it as it is, drops it, or keeps the form written into `changed`.
DarkVerdict dark_declaration(std::string_view declaration, std::string& changed) {
  const std::size_t start = skip_blanks_and_comments(declaration, 0);
  const std::size_t end = css_ident_end(declaration, start);
  if (end == start) return DarkVerdict::keep;
  const std::size_t colon = skip_blanks_and_comments(declaration, end);
  if (colon >= declaration.size() || declaration[colon] != ':') return DarkVerdict::keep;
  const std::string name = name_for_comparison(declaration.substr(start, end - start));
  const auto rule = dark_rule(name);
  if (rule == DarkRule::drop) return DarkVerdict::drop;
  if (rule == DarkRule::opacity) {
    return is_fully_opaque(declaration.substr(colon + 1)) ? DarkVerdict::keep : DarkVerdict::drop;
  }
  const std::string_view head = declaration.substr(0, colon + 1);
  const std::string_view value = declaration.substr(colon + 1);
  if (rule) {
    auto kept = shorthand_without_colour(value, *rule);
    if (!kept) return DarkVerdict::drop;
    if (*kept == value) return DarkVerdict::keep;
    changed.assign(head);
    changed.append(*kept);
    return DarkVerdict::changed;
  }
  if (name == "all") {
    // "all" resets the colours with everything else; the page's colours outweigh it once it is no
    // longer important, while the rest of what it sets (the layout) still holds.
    const std::size_t important = important_start(value);
    if (important == std::string_view::npos) return DarkVerdict::keep;
    changed.assign(head);
    changed.append(value.substr(0, important));
    return DarkVerdict::changed;
  }
  return DarkVerdict::keep;
}

}  // namespace

std::string without_colour_declarations(std::string_view css) {
  std::string out;
  out.reserve(css.size());
  std::size_t start = 0;  // where the declaration (or rule prelude) being read began
  std::size_t nesting = 0;  // open "(" and "["
  std::size_t p = 0;
  std::string changed;  // a declaration kept in another form
  // A piece ends at ";", "{" or "}" outside brackets; one that leads into a block is a prelude.
  auto end_piece = [&](std::size_t at, bool prelude) {
    const std::string_view piece = css.substr(start, at - start);
    const DarkVerdict verdict = prelude ? DarkVerdict::keep : dark_declaration(piece, changed);
    if (verdict == DarkVerdict::keep) out.append(piece);
    if (verdict == DarkVerdict::changed) out.append(changed);
    const bool dropped = verdict == DarkVerdict::drop;
    if (at < css.size() && !(dropped && css[at] == ';')) out.push_back(css[at]);
    start = at + 1;
  };
  while (p < css.size()) {
    const char c = css[p];
    if (starts_css_step(css, p)) {
      p = css_step(css, p);
    } else if (c == '(' || c == '[') {
      ++nesting;
      ++p;
    } else if (c == ')' || c == ']') {
      if (nesting > 0) --nesting;
      ++p;
    } else if (c == ';' && nesting == 0) {
      end_piece(p++, false);
    } else if (c == '{' || c == '}') {
      // A block ends whatever brackets were left open in it.
      nesting = 0;
      end_piece(p++, c == '{');
    } else {
      ++p;
    }
  }
  if (start < css.size()) end_piece(css.size(), false);
  return out;
}

std::string css_unescape(std::string_view text) {
  if (text.find('\\') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 >= text.size()) break;  // a backslash at the end is removed
    const char next = text[i + 1];
    if (is_hex(next)) {
      std::size_t p = i + 1;
      char32_t cp = 0;
      while (p < text.size() && p < i + 7 && is_hex(text[p])) {
        const char h = text[p];
        const unsigned d = h <= '9' ? unsigned(h - '0') : (h | 0x20) >= 'a' ? unsigned((h | 0x20) - 'a' + 10) : 0;
        cp = cp * 16 + d;
        ++p;
      }
      if (const std::size_t line = newline_length(text, p)) {
        p += line;
      } else if (p < text.size() && is_css_space(text[p])) {
        ++p;
      }
      if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = core::replacement_char;
      core::append_utf8(out, cp);
      i = p;
    } else if (const std::size_t line = newline_length(text, i + 1)) {
      i += 1 + line;
    } else {
      const std::size_t end = core::next_char_boundary(text, i + 2);
      out.append(text.substr(i + 1, end - i - 1));
      i = end;
    }
  }
  return out;
}

std::string css_string(std::string_view url) {
  std::string out = "\"";
  for (char c : url) {
    switch (c) {
      case '\n':
      case '\f':
      case '\r': out += "\\a "; break;
      case '"': out += "\\22 "; break;
      case '<': out += "\\3c "; break;
      case '>': out += "\\3e "; break;
      case '\\': out += "\\5c "; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

bool css_is_balanced(std::string_view css) {
  std::string open;  // the brackets still open, innermost last
  for (std::size_t p = 0; p < css.size();) {
    const char c = css[p];
    if (c == '"' || c == '\'') {
      bool closed = false;
      p = skip_css_string(css, p, &closed);
      if (!closed) return false;
    } else if (starts_comment(css, p)) {
      if (css.find("*/", p + 2) == std::string_view::npos) return false;
      p = comment_end(css, p);
    } else if ((c == '@' || c == '#') && p + 1 < css.size() &&
               (is_name_byte(css[p + 1]) || starts_escape(css, p + 1))) {
      // An at-keyword or a hash is one token with its name: "@url(" opens a block, not a url.
      p = css_ident_end(css, p + 1);
    } else if (starts_css_step(css, p)) {
      p = css_step(css, p);
    } else {
      if (c == '{' || c == '(' || c == '[') {
        open += c;
      } else if (c == '}' || c == ')' || c == ']') {
        const char opener = c == '}' ? '{' : c == ')' ? '(' : '[';
        if (open.empty() || open.back() != opener) return false;
        open.pop_back();
      }
      ++p;
    }
  }
  return open.empty();
}

std::string without_page_wide_at_rules(std::string_view css) {
  std::string out;
  out.reserve(css.size());
  for (std::size_t p = 0; p < css.size();) {
    const char c = css[p];
    const bool named = p + 1 < css.size() && (is_name_byte(css[p + 1]) || starts_escape(css, p + 1));
    if (c == '#' && named) {
      // A hash is one token with its name: "#url(" opens no url.
      const std::size_t end = css_ident_end(css, p + 1);
      out.append(css.substr(p, end - p));
      p = end;
      continue;
    }
    if (c == '@' && named) {
      const std::size_t end = css_ident_end(css, p + 1);
      const std::string keyword = name_for_comparison(css.substr(p + 1, end - p - 1));
      if (keyword == "media" || keyword == "supports" || keyword == "container" || keyword == "layer" ||
          keyword == "scope" || keyword == "starting-style") {
        out.append(css.substr(p, end - p));
        p = end;
        continue;
      }
      // Any other at-rule goes up to its ";" or to the end of its block (or to a "}" that closes
      // what holds it, which stays).
      std::size_t q = end;
      std::size_t depth = 0;
      while (q < css.size()) {
        if (starts_css_step(css, q)) {
          q = css_step(css, q);
          continue;
        }
        const char d = css[q];
        if (d == '{' || d == '(' || d == '[') {
          ++depth;
        } else if (d == '}' || d == ')' || d == ']') {
          if (depth == 0) break;
          if (--depth == 0 && d == '}') {
            ++q;
            break;
          }
        } else if (d == ';' && depth == 0) {
          ++q;
          break;
        }
        ++q;
      }
      out += ' ';
      p = q;
      continue;
    }
    const std::size_t next = starts_css_step(css, p) ? css_step(css, p) : p + 1;
    out.append(css.substr(p, next - p));
    p = next;
  }
  return out;
}

std::string filter_css(RewriteTally& tally, const RewriteContext& context, std::string_view css) {
  return CssFilter(tally, context, css).run();
}

}  // namespace qm::reader

namespace qm::reader {

InlineVisibility inline_visibility(std::string_view style) {
  // Read as a browser reads a style attribute: comments are nothing between tokens; a ";" or
  // ":" inside a string, inside brackets or escaped ("\:") separates nothing; a declaration
  // that isn't a name, ":" and a value, or whose value has a "!" other than "!important", is
  // dropped and changes nothing. Only the declarations a browser keeps say whether it shows.
  std::vector<std::string> declarations(1);
  std::vector<std::vector<std::size_t>> colons(1);   // unescaped top-level ":" in each
  std::vector<std::vector<std::size_t>> bangs(1);    // unescaped top-level "!" in each
  char quote = 0;
  int depth = 0;
  for (std::size_t i = 0; i < style.size(); ++i) {
    const char c = style[i];
    std::string& d = declarations.back();
    if (c == '\\' && i + 1 < style.size()) {
      d += c;
      d += style[++i];
      continue;
    }
    if (quote) {
      if (c == quote) quote = 0;
      d += c;
      continue;
    }
    if (c == '/' && style.substr(i, 2) == "/*") {
      const std::size_t end = style.find("*/", i + 2);
      i = end == std::string_view::npos ? style.size() : end + 1;
      d += ' ';
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if ((c == ')' || c == ']' || c == '}') && depth > 0) {
      --depth;
    } else if (depth == 0 && c == ';') {
      declarations.emplace_back();
      colons.emplace_back();
      bangs.emplace_back();
      continue;
    } else if (depth == 0 && c == ':') {
      colons.back().push_back(d.size());
    } else if (depth == 0 && c == '!') {
      bangs.back().push_back(d.size());
    }
    d += c;
  }
  InlineVisibility look;
  // A declaration marked "!important" wins over a later one that isn't.
  bool display_important = false;
  bool visibility_important = false;
  for (std::size_t k = 0; k < declarations.size(); ++k) {
    const std::string_view d = declarations[k];
    if (colons[k].empty()) continue;
    const std::size_t colon = colons[k].front();
    const std::string name = core::ascii_lower(css_unescape(core::trim(d.substr(0, colon))));
    if (name.empty() || std::ranges::any_of(name, [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }))
      continue;
    std::string_view raw = d.substr(colon + 1);
    const auto bang = std::ranges::find_if(bangs[k], [&](std::size_t at) { return at > colon; });
    const bool important = bang != bangs[k].end();
    if (important) {
      if (bangs[k].end() - bang > 1) continue;
      if (core::ascii_lower(css_unescape(core::trim(d.substr(*bang + 1)))) != "important") continue;
      raw = d.substr(colon + 1, *bang - colon - 1);
    }
    const std::string value = core::ascii_lower(std::string(core::trim(css_unescape(raw))));
    if (name == "display") {
      if (display_important && !important) continue;
      display_important = important;
      look.display_none = value == "none";
    } else if (name == "visibility") {
      if (visibility_important && !important) continue;
      visibility_important = important;
      look.visible = std::nullopt;
      if (value == "hidden" || value == "collapse") look.visible = false;
      if (value == "visible") look.visible = true;
    }
  }
  return look;
}

}  // namespace qm::reader
