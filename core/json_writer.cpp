#include "core/json_writer.hpp"

#include <algorithm>

#include "core/json_reader.hpp"
#include "core/unicode.hpp"

namespace qm::core::json {

namespace {

void append_escaped(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case 0x08:
        out += "\\b";
        break;
      case 0x09:
        out += "\\t";
        break;
      case 0x0A:
        out += "\\n";
        break;
      case 0x0C:
        out += "\\f";
        break;
      case 0x0D:
        out += "\\r";
        break;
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

}  // namespace

void append_string(std::string& out, std::string_view text) {
  out += '"';
  if (is_valid_utf8(text))
    append_escaped(out, text);
  else
    append_escaped(out, to_valid_utf8(text));
  out += '"';
}

void Writer::before_value() {
  if (need_comma_) out_ += ',';
  need_comma_ = true;
}

void Writer::begin_object() {
  before_value();
  out_ += '{';
  need_comma_ = false;
  if (order_ == KeyOrder::sorted) open_.push_back(Open{true, {}, {}});
}

void Writer::end_object() {
  if (order_ == KeyOrder::sorted) {
    sort_members(open_.back());
    open_.pop_back();
  }
  out_ += '}';
  need_comma_ = true;
}

void Writer::begin_array() {
  before_value();
  out_ += '[';
  need_comma_ = false;
  if (order_ == KeyOrder::sorted) open_.push_back(Open{});
}

void Writer::end_array() {
  if (order_ == KeyOrder::sorted) open_.pop_back();
  out_ += ']';
  need_comma_ = true;
}

void Writer::key(std::string_view name) {
  before_value();
  if (order_ == KeyOrder::sorted && !open_.empty()) {
    open_.back().starts.push_back(out_.size());
    open_.back().keys.emplace_back(name);
  }
  append_string(out_, name);
  out_ += ':';
  need_comma_ = false;
}

// The members are already complete texts (nested objects were sorted when they closed), so
// sorting moves whole member texts; an object in key order is left as it is.
void Writer::sort_members(Open& open) {
  const std::size_t n = open.keys.size();
  if (n < 2 || std::is_sorted(open.keys.begin(), open.keys.end())) return;
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return open.keys[a] < open.keys[b]; });
  // Member i spans from its start to the comma before the next one, the last to the end.
  auto span_of = [&](std::size_t i) {
    const std::size_t begin = open.starts[i];
    const std::size_t end = i + 1 < n ? open.starts[i + 1] - 1 : out_.size();
    return std::string_view(out_).substr(begin, end - begin);
  };
  std::string sorted;
  sorted.reserve(out_.size() - open.starts[0]);
  for (std::size_t k = 0; k < n; ++k) {
    if (k > 0) sorted += ',';
    sorted += span_of(order[k]);
  }
  out_.replace(open.starts[0], std::string::npos, sorted);
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void Writer::unsigned_integer(std::uint64_t value) {
  before_value();
  out_ += std::to_string(value);
}

void Writer::signed_integer(std::int64_t value) {
  before_value();
  out_ += std::to_string(value);
}

void Writer::floating(double value) {
  before_value();
  out_ += format_float(value);
}

void Writer::string(std::string_view value) {
  before_value();
  append_string(out_, value);
}

}  // namespace qm::core::json
