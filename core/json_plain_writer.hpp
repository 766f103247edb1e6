/*
 * Builds JSON text in one growing string, driven by begin, key, value and end calls in document
 * order. A single comma flag, shared by these calls, decides whether the next key or value needs a
 * separator. In sorted mode a stack of open containers also records where each member's text
 * starts, so that closing an object can cut its tail of the output into members and put them back
 * in key order. A recursive function at the end feeds a parsed tree through the same calls.
 */
#pragma once
// For tests: the straightforward form of the compact JSON writer (json_writer.hpp), which the
// writer must match byte for byte. Strings are checked for UTF-8 and then escaped one byte at
// a time; in sorted mode every object keeps its keys and, when it closes, its member texts
// are put in key order. Nothing here is fast, so that nothing here is clever.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "core/unicode.hpp"

namespace qm::core::json::testing {

inline void plain_append_escaped(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
}

inline void plain_append_string(std::string& out, std::string_view text) {
  out += '"';
  if (is_valid_utf8(text))
    plain_append_escaped(out, text);
  else
    plain_append_escaped(out, to_valid_utf8(text));
  out += '"';
}

class PlainWriter {
 public:
  explicit PlainWriter(Writer::KeyOrder order = Writer::KeyOrder::as_written) : order_(order) {}

  void begin_object() {
    before_value();
    out_ += '{';
    need_comma_ = false;
    if (sorted()) open_.push_back(Open{});
  }
  void end_object() {
    if (sorted()) {
      // This must run before the brace is appended, because the last member is taken to reach to
      // the end of the output.
      sort_members(open_.back());
      open_.pop_back();
    }
    out_ += '}';
    need_comma_ = true;
  }
  void begin_array() {
    before_value();
    out_ += '[';
    need_comma_ = false;
    if (sorted()) open_.push_back(Open{});
  }
  void end_array() {
    if (sorted()) open_.pop_back();
    out_ += ']';
    need_comma_ = true;
  }
  void key(std::string_view name) {
    before_value();
    if (sorted() && !open_.empty()) {
      // The separating comma is already written, so the recorded start is the key's opening quote
      // and the comma sits one byte before it.
      open_.back().starts.push_back(out_.size());
      open_.back().keys.emplace_back(name);
    }
    plain_append_string(out_, name);
    out_ += ':';
    // The value after the colon must not get a comma; writing it sets the flag again for the next
    // member.
    need_comma_ = false;
  }
  void null() { value("null"); }
  void boolean(bool v) { value(v ? "true" : "false"); }
  void unsigned_integer(std::uint64_t v) { value(std::to_string(v)); }
  void signed_integer(std::int64_t v) { value(std::to_string(v)); }
  void floating(double v) { value(format_float(v)); }
  void string(std::string_view v) {
    before_value();
    plain_append_string(out_, v);
  }

  const std::string& text() const { return out_; }

 private:
  struct Open {
    std::vector<std::size_t> starts;
    std::vector<std::string> keys;
  };

  bool sorted() const { return order_ == Writer::KeyOrder::sorted; }
  void before_value() {
    if (need_comma_) out_ += ',';
    need_comma_ = true;
  }
  void value(const std::string& text) {
    before_value();
    out_ += text;
  }
  void sort_members(Open& open) {
    const std::size_t n = open.keys.size();
    if (n < 2) return;
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    // Keys compare as the raw bytes passed in, before escaping or UTF-8 repair. The stable sort
    // leaves repeated keys in written order.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return open.keys[a] < open.keys[b]; });
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < n; ++i) {
      // Stops before the comma: in {"b":1,"a":2 the starts are 1 and 7, so the first text covers
      // bytes 1 to 5.
      const std::size_t end = i + 1 < n ? open.starts[i + 1] - 1 : out_.size();
      texts.push_back(out_.substr(open.starts[i], end - open.starts[i]));
    }
    std::string sorted;
    for (std::size_t k = 0; k < n; ++k) {
      if (k > 0) sorted += ',';
      sorted += texts[order[k]];
    }
    // The length stays the same, so starts recorded for enclosing objects remain valid. Inner
    // objects closed earlier and are already sorted.
    out_.replace(open.starts[0], std::string::npos, sorted);
  }

  std::string out_;
  bool need_comma_ = false;
  Writer::KeyOrder order_;
  // Innermost container last; stays empty when keys are written as given.
  std::vector<Open> open_;
};

// A parsed tree written by the plain writer, members in their order (repeats included).
inline void plain_write_tree(PlainWriter& w, const Value& v) {
  switch (v.kind) {
    case Kind::null: w.null(); return;
    case Kind::boolean: w.boolean(v.boolean); return;
    case Kind::unsigned_integer: w.unsigned_integer(v.unsigned_integer); return;
    case Kind::negative_integer: w.signed_integer(v.negative_integer); return;
    case Kind::floating: w.floating(v.floating); return;
    case Kind::string: w.string(v.string); return;
    case Kind::array:
      w.begin_array();
      for (const Value& item : v.items) plain_write_tree(w, item);
      w.end_array();
      return;
    case Kind::object:
      w.begin_object();
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        // Keys and items are parallel: keys[i] names items[i].
        w.key(v.keys[i]);
        plain_write_tree(w, v.items[i]);
      }
      w.end_object();
      return;
  }
}

}  // namespace qm::core::json::testing
