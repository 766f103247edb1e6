#include "core/json_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

namespace qm::core::json {

namespace {

// A pointer iterator that counts how many bytes the parser has taken, so that SAX events
// (which carry no position) can be placed in the text.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* p, std::size_t* taken) : p_(p), taken_(taken) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    ++*taken_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  friend bool operator==(const CountingIterator& a, const CountingIterator& b) { return a.p_ == b.p_; }

 private:
  const char* p_;
  std::size_t* taken_;
};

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

  TreeBuilder(std::string_view text, std::size_t max_depth, const std::size_t* taken)
      : text_(text), max_depth_(max_depth), taken_(taken) {}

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
    return scalar(std::move(v));
  }
  bool binary(json::binary_t&) { return false; }  // not produced by JSON text

  bool start_object(std::size_t) { return open(Kind::object); }
  bool key(json::string_t& k) {
    stack_.back().keys.push_back(std::move(k));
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
      error_ = JsonError{ErrorKind::syntax, parser_message(ex.what(), last_token) + position_suffix(text_, position)};
    }
    return false;
  }

  bool done() const { return done_; }
  Value& root() { return root_; }
  std::optional<JsonError>& error() { return error_; }

 private:
  bool open(Kind kind) {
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
    v.end = *taken_;
    return place(std::move(v));
  }
  // The parser reads one byte past a number unless the text ends there; numbers end in a digit.
  bool number(Value v) {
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

Result<Value> parse(std::string_view text, const ParseLimits& limits, std::optional<JsonError>* trailing) {
  // nlohmann skips a byte-order mark; stored texts never start with one, so it is refused
  // the way any other unexpected byte is.
  if (text.starts_with("\xEF\xBB\xBF"))
    return std::unexpected(JsonError{ErrorKind::syntax, "expected value" + position_suffix(text, 1)});
  std::size_t taken = 0;
  TreeBuilder builder(text, limits.max_depth, &taken);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(CountingIterator(text.data(), &taken),
                                   CountingIterator(text.data() + text.size(), &taken), &builder);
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
