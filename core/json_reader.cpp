#include "core/json_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <cstdio>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

namespace qm::core::json {

namespace {

// A long string literal (see parse) and its content as the reader would have decoded it.
struct LongString {
  std::size_t open = 0;   // offset of the opening quote
  std::size_t close = 0;  // offset of the closing quote
  std::string decoded;
};

// Where the parser is in the text, and the long strings it is led past.
struct ReadState {
  std::size_t taken = 0;    // bytes of the text the parser has taken
  std::size_t skipped = 0;  // bytes of long strings the parser never saw
  std::vector<LongString> long_strings;
  std::size_t next_long = 0;   // the first long string not yet reached
  bool at_long = false;        // the parser has just taken long_strings[next_long - 1]'s opening quote
  std::size_t picked_up = 0;   // long strings whose content the tree has taken
};

// A pointer iterator that counts how many bytes the parser has taken, so that SAX events
// (which carry no position) can be placed in the text. Once the parser has taken the opening
// quote of a long string and asks for the next byte, it is handed the closing quote: it sees
// an empty string, and the tree takes the content decoded beforehand. The parser asks for
// that byte only when it reads the string, never when it stops at the quote with an error.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* base, const char* p, ReadState* state) : base_(base), p_(p), state_(state) {}
  reference operator*() const {
    if (state_->at_long) return base_[state_->long_strings[state_->next_long - 1].close];
    return *p_;
  }
  CountingIterator& operator++() {
    ReadState& s = *state_;
    if (s.at_long) {
      const LongString& l = s.long_strings[s.next_long - 1];
      p_ = base_ + l.close + 1;
      s.taken += l.close - l.open;
      s.skipped += l.close - l.open - 1;
      s.at_long = false;
      return *this;
    }
    ++p_;
    ++s.taken;
    if (s.next_long < s.long_strings.size() && s.taken == s.long_strings[s.next_long].open + 1) {
      s.at_long = true;
      ++s.next_long;
    }
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  friend bool operator==(const CountingIterator& a, const CountingIterator& b) { return a.p_ == b.p_; }

 private:
  const char* base_;
  const char* p_;
  ReadState* state_;
};

// String literals whose content is at least this long are decoded ahead of the parser, so
// that the parser's own token buffers (two, each growing to the string's length) never hold
// them: a large argument (a file's Base64 text) then exists once beside the text.
constexpr std::size_t long_string_bytes = 4096;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

unsigned hex_value(std::string_view four) {
  unsigned v = 0;
  for (char c : four) v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  return v;
}

void append_code_point(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The length of one well-formed UTF-8 character at the start of `s`, or 0.
std::size_t utf8_length(std::string_view s) {
  auto at = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  auto tail = [&](std::size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) { return at(i) >= lo && at(i) <= hi; };
  const unsigned b = at(0);
  if (b >= 0xC2 && b <= 0xDF) return tail(1) ? 2 : 0;
  if (b == 0xE0) return tail(1, 0xA0) && tail(2) ? 3 : 0;
  if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return tail(1) && tail(2) ? 3 : 0;
  if (b == 0xED) return tail(1, 0x80, 0x9F) && tail(2) ? 3 : 0;
  if (b == 0xF0) return tail(1, 0x90) && tail(2) && tail(3) ? 4 : 0;
  if (b >= 0xF1 && b <= 0xF3) return tail(1) && tail(2) && tail(3) ? 4 : 0;
  if (b == 0xF4) return tail(1, 0x80, 0x8F) && tail(2) && tail(3) ? 4 : 0;
  return 0;
}

// Whether none of eight bytes is below 0x20, above 0x7F or a backslash.
bool plain_ascii_word(const char* p) {
  std::uint64_t w = 0;
  std::memcpy(&w, p, 8);
  constexpr std::uint64_t ones = 0x0101010101010101ull;
  constexpr std::uint64_t highs = 0x8080808080808080ull;
  const std::uint64_t backslashes = w ^ (ones * '\\');  // a zero byte where a backslash was
  return ((w | (w - ones * 0x20) | ((backslashes - ones) & ~backslashes)) & highs) == 0;
}

// A string literal's content decoded as the parser decodes it (escapes, surrogate pairs,
// UTF-8 checked), or nothing for any content the parser would refuse: the parser then reads
// that string itself and reports the fault in its own words and place.
std::optional<std::string> decode_string_content(std::string_view content) {
  std::string out;
  out.reserve(content.size());
  std::size_t i = 0;
  const std::size_t n = content.size();
  while (i < n) {
    const std::size_t run = i;
    while (true) {
      while (i + 8 <= n && plain_ascii_word(content.data() + i)) i += 8;
      if (i >= n) break;
      const auto c = static_cast<unsigned char>(content[i]);
      if (c == '\\' || c < 0x20) break;
      if (c < 0x80) {
        ++i;
        continue;
      }
      const std::size_t len = utf8_length(content.substr(i));
      if (len == 0) return std::nullopt;
      i += len;
    }
    out.append(content.data() + run, i - run);
    if (i >= n) break;
    if (content[i] != '\\' || i + 1 >= n) return std::nullopt;  // a control character
    const char e = content[i + 1];
    i += 2;
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto four = [&](std::size_t at) -> std::optional<unsigned> {
          if (at + 4 > n) return std::nullopt;
          for (std::size_t k = at; k < at + 4; ++k)
            if (!is_hex(content[k])) return std::nullopt;
          return hex_value(content.substr(at, 4));
        };
        const auto high = four(i);
        if (!high) return std::nullopt;
        i += 4;
        char32_t cp = *high;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return std::nullopt;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (i + 2 > n || content[i] != '\\' || content[i + 1] != 'u') return std::nullopt;
          const auto low = four(i + 2);
          if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
          i += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
        }
        append_code_point(out, cp);
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

// Every string literal of at least long_string_bytes whose content the parser would accept,
// decoded. A quotation mark outside a string starts one and an unescaped one ends it, as for
// the parser; text the parser refuses earlier is never reached, so a different reading of it
// here does no harm.
std::vector<LongString> find_long_strings(std::string_view text) {
  std::vector<LongString> found;
  const char* const base = text.data();
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const auto* quote = static_cast<const char*>(std::memchr(base + i, '"', n - i));
    if (!quote) break;
    const std::size_t open = static_cast<std::size_t>(quote - base);
    // Both searches only move forward: the next quotation mark is looked for again only once an
    // escape has taken it, so a string of many escapes is read once (looking for the quotation
    // mark after each escape made it quadratic).
    std::size_t j = open + 1;
    std::size_t close = n;
    std::size_t at = n;  // the next quotation mark at or after j
    auto next_quote = [&] {
      const auto* end = j < n ? static_cast<const char*>(std::memchr(base + j, '"', n - j)) : nullptr;
      at = end ? static_cast<std::size_t>(end - base) : n;
    };
    next_quote();
    while (at < n) {
      const auto* backslash = static_cast<const char*>(std::memchr(base + j, '\\', at - j));
      if (!backslash) {
        close = at;
        break;
      }
      j = static_cast<std::size_t>(backslash - base) + 2;  // past the escaped byte
      if (j > at) next_quote();
    }
    if (close == n) break;  // unterminated: the parser reports it
    if (close - open - 1 >= long_string_bytes) {
      if (auto decoded = decode_string_content(text.substr(open + 1, close - open - 1)))
        found.push_back(LongString{open, close, std::move(*decoded)});
    }
    i = close + 1;
  }
  return found;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// nlohmann's message without its "[json.exception...]" tag, its own position and the echo
// of the offending token (which could be a whole long string).
std::string parser_message(const std::string& what, const std::string& last_token) {
  std::string text = what;
  if (auto tag_end = text.find("] "); text.rfind("[json.exception.", 0) == 0 && tag_end != std::string::npos)
    text.erase(0, tag_end + 2);
  if (text.rfind("parse error", 0) == 0) {
    if (auto colon = text.find(": "); colon != std::string::npos) text.erase(0, colon + 2);
  }
  const std::string echo = "; last read: '" + last_token + "'";
  if (auto at = text.find(echo); at != std::string::npos) text.erase(at, echo.size());
  // "number overflow parsing '<token>'" quotes the whole number, which can be any length.
  constexpr std::size_t longest_echo = 40;
  if (text.rfind("number overflow parsing '", 0) == 0 && text.size() > 25 + longest_echo)
    text = "number overflow parsing '" + text.substr(25, longest_echo) + "...'";
  return text;
}

class TreeBuilder {
 public:
  using json = nlohmann::json;

  TreeBuilder(std::string_view text, const ParseLimits& limits, ReadState* state)
      : text_(text), max_depth_(limits.max_depth), max_values_(limits.max_values), state_(state),
        taken_(&state->taken) {}

  std::size_t values_built() const { return built_; }

  bool null() { return scalar(Value{}); }
  bool boolean(bool b) {
    Value v;
    v.kind = Kind::boolean;
    v.boolean = b;
    return scalar(std::move(v));
  }
  bool number_integer(json::number_integer_t n) {
    Value v;
    if (n >= 0) {
      v.kind = Kind::unsigned_integer;
      v.unsigned_integer = static_cast<std::uint64_t>(n);
    } else {
      v.kind = Kind::negative_integer;
      v.negative_integer = n;
    }
    return number(std::move(v));
  }
  bool number_unsigned(json::number_unsigned_t n) {
    Value v;
    v.kind = Kind::unsigned_integer;
    v.unsigned_integer = n;
    return number(std::move(v));
  }
  bool number_float(json::number_float_t f, const json::string_t&) {
    Value v;
    v.kind = Kind::floating;
    v.floating = f;
    return number(std::move(v));
  }
  bool string(json::string_t& s) {
    Value v;
    v.kind = Kind::string;
    v.string = std::move(s);
    take_long_string(v.string);
    return scalar(std::move(v));
  }
  bool binary(json::binary_t&) { return false; }  // not produced by JSON text

  bool start_object(std::size_t) { return open(Kind::object); }
  bool key(json::string_t& k) {
    stack_.back().keys.push_back(std::move(k));
    take_long_string(stack_.back().keys.back());
    stack_.back().key_ends.push_back(*taken_);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Kind::array); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t position, const std::string& last_token, const nlohmann::detail::exception& ex) {
    if (done_) {
      // The value was complete: whatever made the parser stop lies after it.
      std::size_t at = root_.end;
      while (at < text_.size() && is_blank(text_[at])) ++at;
      error_ = JsonError{ErrorKind::trailing, "trailing characters" + position_suffix(text_, at + 1)};
    } else {
      // The parser counts only the bytes it was handed; long strings it was led past count too.
      error_ = JsonError{ErrorKind::syntax,
                         parser_message(ex.what(), last_token) + position_suffix(text_, position + state_->skipped)};
    }
    return false;
  }

  bool done() const { return done_; }
  Value& root() { return root_; }
  std::optional<JsonError>& error() { return error_; }

 private:
  // A string that just ended where a long string ends was that long string, handed to the
  // parser as empty: its decoded content takes its place.
  void take_long_string(std::string& into) {
    ReadState& s = *state_;
    if (s.picked_up < s.next_long && s.long_strings[s.picked_up].close + 1 == *taken_) {
      into = std::move(s.long_strings[s.picked_up].decoded);
      ++s.picked_up;
    }
  }

  // Counts one more value, before it is built; false past the limit.
  bool count_value() {
    if (built_ >= max_values_) {
      error_ = JsonError{ErrorKind::too_large, "too many values" + position_suffix(text_, *taken_)};
      return false;
    }
    ++built_;
    return true;
  }

  bool open(Kind kind) {
    if (!count_value()) return false;
    if (stack_.size() >= max_depth_) {
      error_ = JsonError{ErrorKind::syntax, "recursion limit exceeded" + position_suffix(text_, *taken_)};
      return false;
    }
    Value v;
    v.kind = kind;
    v.start = *taken_ - 1;
    stack_.push_back(std::move(v));
    return true;
  }
  bool close() {
    Value v = std::move(stack_.back());
    stack_.pop_back();
    v.end = *taken_;
    return place(std::move(v));
  }
  bool scalar(Value v) {
    if (!count_value()) return false;
    v.end = *taken_;
    return place(std::move(v));
  }
  // The parser reads one byte past a number unless the text ends there; numbers end in a digit.
  bool number(Value v) {
    if (!count_value()) return false;
    const std::size_t taken = *taken_;
    const bool read_past = taken > 0 && (text_[taken - 1] < '0' || text_[taken - 1] > '9');
    v.end = read_past ? taken - 1 : taken;
    return place(std::move(v));
  }
  bool place(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      done_ = true;
    } else {
      stack_.back().items.push_back(std::move(v));
    }
    return true;
  }

  std::string_view text_;
  std::size_t max_depth_;
  std::size_t max_values_;
  std::size_t built_ = 0;
  ReadState* state_;
  const std::size_t* taken_;
  std::vector<Value> stack_;
  Value root_;
  bool done_ = false;
  std::optional<JsonError> error_;
};

std::string kind_expected(std::string_view what, std::string_view description, std::string_view expecting) {
  std::string text(what);
  text += description;
  text += ", expected ";
  text += expecting;
  return text;
}

}  // namespace

Result<Value> parse(std::string_view text, const ParseLimits& limits, std::optional<JsonError>* trailing,
                    ParseStats* stats) {
  // nlohmann skips a byte-order mark; stored texts never start with one, so it is refused
  // the way any other unexpected byte is.
  if (text.starts_with("\xEF\xBB\xBF"))
    return std::unexpected(JsonError{ErrorKind::syntax, "expected value" + position_suffix(text, 1)});
  ReadState state;
  if (text.size() > long_string_bytes) state.long_strings = find_long_strings(text);
  const std::size_t& taken = state.taken;
  TreeBuilder builder(text, limits, &state);
  struct Report {
    const TreeBuilder& builder;
    ParseStats* stats;
    ~Report() {
      if (stats) stats->values_built = builder.values_built();
    }
  } report{builder, stats};
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(CountingIterator(text.data(), text.data(), &state),
                                   CountingIterator(text.data(), text.data() + text.size(), &state), &builder);
  } catch (const std::exception& e) {
    return std::unexpected(JsonError{ErrorKind::syntax, std::string(e.what()) + position_suffix(text, taken)});
  }
  if (ok && builder.done()) {
    // nlohmann takes a NUL byte for the end of the input, so "[1]\0junk" parses; whatever
    // follows the value must still be blanks only.
    std::size_t at = builder.root().end;
    while (at < text.size() && is_blank(text[at])) ++at;
    if (at == text.size()) return std::move(builder.root());
    JsonError error{ErrorKind::trailing, "trailing characters" + position_suffix(text, at + 1)};
    if (!trailing) return std::unexpected(std::move(error));
    *trailing = std::move(error);
    return std::move(builder.root());
  }
  if (trailing && builder.done() && builder.error() && builder.error()->kind == ErrorKind::trailing) {
    *trailing = std::move(builder.error());
    return std::move(builder.root());
  }
  if (builder.error()) return std::unexpected(std::move(*builder.error()));
  return std::unexpected(JsonError{ErrorKind::syntax, "invalid JSON" + position_suffix(text, taken)});
}

std::string position_suffix(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < offset; ++i)
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start);
}

JsonError ReadContext::error(ErrorKind kind, std::string text, std::size_t offset) const {
  if (positioned_) text += position_suffix(source_, offset);
  return JsonError{kind, std::move(text)};
}

std::size_t ReadContext::stop_offset(const Value& v) {
  return v.kind == Kind::array || v.kind == Kind::object ? v.start : v.end;
}

JsonError ReadContext::missing_field(std::string_view key, const Value& object) const {
  return error(ErrorKind::missing_field, "missing field `" + std::string(key) + "`", object.end);
}

JsonError ReadContext::duplicate_field(std::string_view key, std::size_t key_end) const {
  return error(ErrorKind::duplicate_field, "duplicate field `" + std::string(key) + "`", key_end);
}

JsonError ReadContext::invalid_type(const Value& found, std::string_view expecting) const {
  return error(ErrorKind::invalid_type, kind_expected("invalid type: ", describe(found), expecting),
               stop_offset(found));
}

JsonError ReadContext::invalid_value(const Value& found, std::string_view expecting) const {
  return error(ErrorKind::invalid_value, kind_expected("invalid value: ", describe(found), expecting),
               stop_offset(found));
}

JsonError ReadContext::invalid_length(std::size_t count, std::string_view expecting, const Value& array) const {
  return error(ErrorKind::invalid_length, kind_expected("invalid length ", std::to_string(count), expecting),
               array.end);
}

JsonError ReadContext::unknown_variant(std::string_view name, std::span<const std::string_view> names,
                                       std::size_t offset) const {
  return error(ErrorKind::unknown_variant,
               "unknown variant `" + std::string(name) + "`, expected " + expected_names(names), offset);
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Kind::null:
      return true;
    case Kind::boolean:
      return a.boolean == b.boolean;
    case Kind::unsigned_integer:
      return a.unsigned_integer == b.unsigned_integer;
    case Kind::negative_integer:
      return a.negative_integer == b.negative_integer;
    case Kind::floating:
      return a.floating == b.floating;
    case Kind::string:
      return a.string == b.string;
    case Kind::array:
    case Kind::object:
      return a.items == b.items && a.keys == b.keys;
  }
  return false;
}

std::string format_float(double value) {
  char buffer[64];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (ec != std::errc{}) return "NaN";
  std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));  // "-d.ddde+XX"
  std::string out;
  if (sci.starts_with('-')) {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e_at = sci.find('e');
  if (e_at == std::string_view::npos) return std::string(sci);  // inf, nan: never parsed from JSON
  std::string digits;
  for (char c : sci.substr(0, e_at))
    if (c != '.') digits += c;
  int exponent = 0;
  const std::string_view exp_text = sci.substr(e_at + 1);
  std::from_chars(exp_text.data() + (exp_text.starts_with('+') ? 1 : 0), exp_text.data() + exp_text.size(), exponent);
  const int length = static_cast<int>(digits.size());
  const int kk = exponent + 1;  // the value lies in [10^(kk-1), 10^kk)
  if (kk >= length && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

std::string describe(const Value& value) {
  switch (value.kind) {
    case Kind::null:
      return "null";
    case Kind::boolean:
      return value.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::unsigned_integer:
      return "integer `" + std::to_string(value.unsigned_integer) + "`";
    case Kind::negative_integer:
      return "integer `" + std::to_string(value.negative_integer) + "`";
    case Kind::floating:
      return "floating point `" + format_float(value.floating) + "`";
    case Kind::array:
      return "sequence";
    case Kind::object:
      return "map";
    case Kind::string:
      break;
  }
  std::string out = "string \"";
  for (unsigned char c : value.string) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char hex[16];
          std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(c));
          out += hex;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string expected_names(std::span<const std::string_view> names) {
  auto quoted = [](std::string_view n) {
    std::string out;
    out.reserve(n.size() + 2);
    out += '`';
    out += n;
    out += '`';
    return out;
  };
  if (names.empty()) return "no variants";
  if (names.size() == 1) return quoted(names[0]);
  if (names.size() == 2) return quoted(names[0]) + " or " + quoted(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted(names[i]);
  }
  return out;
}

Status read_string(std::string& out, const Value& v, const ReadContext& ctx) {
  if (v.kind != Kind::string) return std::unexpected(ctx.invalid_type(v, "a string"));
  if (ctx.takes_strings() && v.string.size() >= taken_string_bytes)
    out = std::move(const_cast<Value&>(v).string);
  else
    out = v.string;
  return {};
}

Status read_bool(bool& out, const Value& v, const ReadContext& ctx) {
  if (v.kind != Kind::boolean) return std::unexpected(ctx.invalid_type(v, "a boolean"));
  out = v.boolean;
  return {};
}

Status read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view width, const Value& v,
                     const ReadContext& ctx) {
  if (v.kind == Kind::unsigned_integer && v.unsigned_integer <= max) {
    out = v.unsigned_integer;
    return {};
  }
  if (v.kind == Kind::unsigned_integer || v.kind == Kind::negative_integer)
    return std::unexpected(ctx.invalid_value(v, width));
  return std::unexpected(ctx.invalid_type(v, width));
}

Status read_signed(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view width, const Value& v,
                   const ReadContext& ctx) {
  if (v.kind == Kind::unsigned_integer) {
    if (v.unsigned_integer > static_cast<std::uint64_t>(max)) return std::unexpected(ctx.invalid_value(v, width));
    out = static_cast<std::int64_t>(v.unsigned_integer);
    return {};
  }
  if (v.kind == Kind::negative_integer) {
    if (v.negative_integer < min) return std::unexpected(ctx.invalid_value(v, width));
    out = v.negative_integer;
    return {};
  }
  return std::unexpected(ctx.invalid_type(v, width));
}

Status read_enum_index(std::size_t& out, std::span<const std::string_view> names, const Value& v,
                       const ReadContext& ctx) {
  const std::string* name = nullptr;
  std::size_t name_end = v.end;
  if (v.kind == Kind::string) {
    name = &v.string;
  } else if (v.kind == Kind::object) {
    if (v.items.size() != 1) {
      return std::unexpected(
          ctx.error(ErrorKind::invalid_value, "invalid value: map, expected map with a single key", v.end));
    }
    name = &v.keys[0];
    name_end = v.key_ends[0];
  } else {
    return std::unexpected(ctx.invalid_type(v, "string or map"));
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == *name) {
      if (v.kind == Kind::object && v.items[0].kind != Kind::null)
        return std::unexpected(ctx.invalid_type(v.items[0], "unit"));
      out = i;
      return {};
    }
  }
  return std::unexpected(ctx.unknown_variant(*name, names, name_end));
}

}  // namespace qm::core::json
