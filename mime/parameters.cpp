#include "mime/parameters.hpp"

#include <algorithm>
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

// Reads a field value left to right, as the parser does; `at()` is NUL past the end, like the
// parser's C string.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}
  char at(std::size_t ahead = 0) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }
  std::size_t pos() const { return pos_; }
  void move_to(std::size_t pos) { pos_ = std::min(pos, text_.size()); }
  void advance() { move_to(pos_ + 1); }
  std::string_view between(std::size_t from, std::size_t to) const { return text_.substr(from, to - from); }

  // White space and comments; an unclosed comment is left where it starts.
  void skip_cfws() {
    while (is_lwsp(at())) advance();
    while (at() == '(') {
      std::size_t p = pos_ + 1;
      int depth = 1;
      while (p < text_.size() && depth > 0) {
        if (text_[p] == '\\') p = std::min(p + 1, text_.size() - 1);
        else if (text_[p] == '(') ++depth;
        else if (text_[p] == ')') --depth;
        ++p;
      }
      if (depth > 0) return;
      pos_ = p;
      while (is_lwsp(at())) advance();
    }
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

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

std::optional<RawParameter> read_parameter(std::string_view raw_value, std::string_view name) {
  const auto semicolon = raw_value.find(';');
  if (semicolon == std::string_view::npos) return std::nullopt;
  Cursor in(raw_value.substr(semicolon + 1));

  // Entries in the order the parser lists them: a whole parameter where it stands, a continued
  // one where its first piece stands.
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
    if (param->piece >= 0) {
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
