#include "mime/parameters.hpp"

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "core/codec.hpp"
#include "core/strings.hpp"
#include "core/unicode.hpp"
#include "mime/charset.hpp"

namespace qm::mime {
namespace {

bool is_lwsp(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A character of a token as the parser reads one: not a control, not white space, not one of
// the MIME specials. Bytes from 0x80 up count, as they do for the parser.
bool is_ttoken(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte < 0x20 || byte == 0x7F || byte == ' ') return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// Where each comment of a text closes, for comments opened anywhere in it. A comment that
// opens at `q` closes at the first byte after it where the depth (one up for "(", one down for
// ")", a backslash and the byte after it left out) falls below its depth after `q`: reading
// after `q` goes in the same steps whichever byte the reading started at. Found for all
// comments in one pass, so that a run of unclosed ones ("a=(;" repeated) is not read to the end
// once for each.
class CommentEnds {
 public:
  explicit CommentEnds(std::string_view text) : text_(text) {}

  // The byte that closes the comment opening at `open`; nothing when it stays open.
  std::optional<std::size_t> close_of(std::size_t open) {
    if (closes_.empty()) find_all();
    const std::uint32_t close = closes_[open];
    if (close == unclosed) return std::nullopt;
    return close;
  }

 private:
  static constexpr std::uint32_t unclosed = UINT32_MAX;

  void find_all() {
    const std::size_t n = text_.size();
    std::vector<std::int32_t> depth(n);
    std::int32_t level = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (text_[i] == '\\' && i + 1 < n) {
        depth[i] = level;
        depth[++i] = level;
        continue;
      }
      if (text_[i] == '(') ++level;
      else if (text_[i] == ')') --level;
      depth[i] = level;
    }
    // The next byte at a lower depth, right to left over the bytes still waiting for theirs.
    closes_.assign(n, unclosed);
    std::vector<std::uint32_t> waiting;
    for (std::size_t i = n; i-- > 0;) {
      while (!waiting.empty() && depth[waiting.back()] >= depth[i]) waiting.pop_back();
      if (!waiting.empty()) closes_[i] = waiting.back();
      waiting.push_back(static_cast<std::uint32_t>(i));
    }
  }

  std::string_view text_;
  std::vector<std::uint32_t> closes_;
};

// Reads a field value left to right, as the parser does; `at()` is NUL past the end, like the
// parser's C string.
class Cursor {
 public:
  Cursor(std::string_view text, CommentEnds& comments) : text_(text), comments_(&comments) {}
  char at(std::size_t ahead = 0) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }
  std::size_t pos() const { return pos_; }
  void move_to(std::size_t pos) { pos_ = std::min(pos, text_.size()); }
  void advance() { move_to(pos_ + 1); }
  std::string_view between(std::size_t from, std::size_t to) const { return text_.substr(from, to - from); }

  // White space and comments; an unclosed comment is left where it starts.
  void skip_cfws() {
    while (is_lwsp(at())) advance();
    while (at() == '(') {
      const auto close = comments_->close_of(pos_);
      if (!close) return;
      pos_ = *close + 1;
      while (is_lwsp(at())) advance();
    }
  }

 private:
  std::string_view text_;
  CommentEnds* comments_;
  std::size_t pos_ = 0;
};

// Where the parser starts reading the parameters of `raw_value`: after the first ";" that
// follows a content type's subtype (comments and white space around the type and subtype
// skipped, anything else up to that ";" passed over), or after the first ";" of the value
// where the field is a disposition or the type cannot be read. Nothing without a ";".
std::optional<std::size_t> parameters_start(std::string_view raw_value, ParameterField field, CommentEnds& comments) {
  const auto first_semicolon = [&]() -> std::optional<std::size_t> {
    const auto semicolon = raw_value.find(';');
    if (semicolon == std::string_view::npos) return std::nullopt;
    return semicolon + 1;
  };
  if (field == ParameterField::disposition) return first_semicolon();
  Cursor in(raw_value, comments);
  const auto token = [&] {
    const std::size_t start = in.pos();
    while (is_ttoken(in.at())) in.advance();
    return in.pos() > start;
  };
  in.skip_cfws();
  token();
  in.skip_cfws();
  if (in.at() != '/') return first_semicolon();
  in.advance();
  in.skip_cfws();
  if (!token()) return first_semicolon();
  in.skip_cfws();
  const auto semicolon = raw_value.find(';', in.pos());
  if (semicolon == std::string_view::npos) return std::nullopt;
  return semicolon + 1;
}

// A quoted string: its text without the quotes and backslashes. Without a closing quote the
// parser keeps the opening one and everything after it.
std::string quoted_string(Cursor& in) {
  const std::size_t start = in.pos();
  in.advance();
  bool escaped = false;
  while (in.at() != '\0' && in.at() != '"') {
    if (in.at() == '\\') {
      escaped = true;
      in.advance();
    }
    in.advance();
  }
  std::string_view body;
  if (in.at() == '"') {
    body = in.between(start + 1, in.pos());
    in.advance();
  } else {
    body = in.between(start, in.pos());
  }
  if (!escaped) return std::string(body);
  std::string out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\\' && ++i == body.size()) break;
    out.push_back(body[i]);
  }
  return out;
}

// A value: a quoted string, or (read leniently, as the parser does by default) everything up
// to the next ";" with trailing white space dropped. Nothing when that is empty.
std::optional<std::string> value(Cursor& in) {
  in.skip_cfws();
  if (in.at() == '"') return quoted_string(in);
  const std::size_t start = in.pos();
  while (in.at() != '\0' && in.at() != ';') in.advance();
  std::size_t end = in.pos();
  while (end > start && is_lwsp(in.between(end - 1, end)[0])) --end;
  if (end == start) return std::nullopt;
  in.move_to(end);
  return std::string(in.between(start, end));
}

// A continuation number; 0 without digits. The parser stops adding digits where the number
// would overflow an int; the same number comes out here.
int number(Cursor& in) {
  in.skip_cfws();
  long long n = 0;
  bool saturated = false;
  while (in.at() >= '0' && in.at() <= '9') {
    if (!saturated) {
      const int digit = in.at() - '0';
      if (n > 214748364 || (n == 214748364 && digit > 7)) saturated = true;
      else n = n * 10 + digit;
    }
    in.advance();
  }
  return static_cast<int>(n);
}

struct Param {
  std::string name;
  std::string value;
  int piece = -1;  // the continuation number; -1 for a whole parameter
  bool encoded = false;
  bool extended = false;
};

// One "name[*[n][*]]=value"; nothing (and the cursor where it was) when there is no name or
// no value.
std::optional<Param> parameter(Cursor& in) {
  Cursor p = in;
  p.skip_cfws();
  const std::size_t start = p.pos();
  while (is_ttoken(p.at()) && p.at() != '*') p.advance();
  if (p.pos() == start) return std::nullopt;
  Param param;
  param.name = std::string(p.between(start, p.pos()));
  p.skip_cfws();
  if (p.at() == '*') {
    param.extended = true;
    p.advance();
    p.skip_cfws();
    if (p.at() == '=') {
      param.encoded = true;
    } else {
      param.piece = number(p);
      p.skip_cfws();
      if (p.at() == '*') {
        p.advance();
        param.encoded = true;
        p.skip_cfws();
      }
    }
  }
  if (p.at() != '=') return std::nullopt;
  p.advance();
  auto text = value(p);
  if (!text) return std::nullopt;
  param.value = std::move(*text);
  in = p;
  return param;
}

// "charset'language'rest": the charset and where the rest starts. Without an apostrophe there
// is no charset and the whole value is the rest; with only one, the parser finds no language
// end and the rest is empty.
std::optional<std::string> split_charset(std::string_view text, std::size_t& rest) {
  rest = 0;
  const auto first = text.find('\'');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = text.find('\'', first + 1);
  rest = second == std::string_view::npos ? text.size() : second + 1;
  return std::string(text.substr(0, first));
}

// Bytes in the charset `label` as UTF-8. Without a charset, in one the parser cannot decode
// (UTF-8 and ASCII included), or with a byte the charset's decoder rejects, the parser keeps the
// bytes as they came: UTF-8 when they are, else 8-bit text for the caller to read.
std::string decode_value(std::string_view bytes, const std::optional<std::string>& label) {
  if (label) {
    if (auto text = decode_charset_strictly(bytes, *label)) return std::move(*text);
  }
  return std::string(bytes);
}

struct Entry {
  std::string name;
  std::optional<std::string> charset;
  std::vector<std::pair<int, std::string>> pieces;  // continuation number, bytes
  std::optional<std::string> whole;                 // a parameter written in one piece
  bool extended = false;
};

}  // namespace

std::optional<RawParameter> read_parameter(std::string_view raw_value, ParameterField field, std::string_view name) {
  CommentEnds comments(raw_value);
  const auto start = parameters_start(raw_value, field, comments);
  if (!start) return std::nullopt;
  Cursor in(raw_value, comments);
  in.move_to(*start);

  // The entries of parameter `name` in the order the parser lists them: a whole parameter where
  // it stands, a continued one where its first piece stands.
  std::vector<Entry> entries;
  std::unordered_map<std::string, std::size_t> groups;  // lower-case name: its continued entry
  in.skip_cfws();
  do {
    auto param = parameter(in);
    if (!param) {
      in.skip_cfws();
      if (in.at() == ';') {
        in.advance();
        continue;
      }
      break;
    }
    if (!core::iequals_ascii(param->name, name)) {
      // Only parameters of this name are kept; the others are read past.
    } else if (param->piece >= 0) {
      std::string_view text = param->value;
      auto [group, added] = groups.try_emplace(core::ascii_lower(param->name), entries.size());
      if (added) {
        Entry entry{param->name, std::nullopt, {}, std::nullopt, true};
        if (param->encoded) {
          std::size_t rest = 0;
          entry.charset = split_charset(text, rest);
          text.remove_prefix(rest);
        }
        entries.push_back(std::move(entry));
      }
      entries[group->second].pieces.emplace_back(
          param->piece, param->encoded ? core::percent_decode_bytes(text) : std::string(text));
    } else if (param->encoded) {
      Entry entry{param->name, std::nullopt, {}, std::nullopt, true};
      std::size_t rest = 0;
      entry.charset = split_charset(param->value, rest);
      const std::string bytes = core::percent_decode_bytes(std::string_view(param->value).substr(rest));
      entry.whole = decode_value(bytes, entry.charset);
      entries.push_back(std::move(entry));
    } else {
      entries.push_back(Entry{param->name, std::nullopt, {}, std::move(param->value), false});
    }
    in.skip_cfws();
    if (in.at() != ';') break;
    in.advance();
  } while (true);

  for (auto& entry : entries) {
    if (!core::iequals_ascii(entry.name, name)) continue;
    if (entry.whole) return RawParameter{*entry.whole, entry.extended};
    std::stable_sort(entry.pieces.begin(), entry.pieces.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string joined;
    for (const auto& piece : entry.pieces) joined += piece.second;
    return RawParameter{decode_value(joined, entry.charset), true};
  }
  return std::nullopt;
}

}  // namespace qm::mime
