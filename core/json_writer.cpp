#include "core/json_writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "core/json_reader.hpp"
#include "core/unicode.hpp"

namespace qm::core::json {

namespace {

// The bytes written with a backslash: the quotation mark, the backslash and every byte below
// 0x20. All others are copied as they are.
constexpr std::array<bool, 256> escaped_bytes = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[static_cast<std::size_t>(c)] = true;
  table['"'] = true;
  table['\\'] = true;
  return table;
}();

constexpr std::uint64_t ones = 0x0101010101010101ull;
constexpr std::uint64_t highs = 0x8080808080808080ull;

std::uint64_t word_at(const char* p) {
  std::uint64_t w = 0;
  std::memcpy(&w, p, 8);
  return w;
}

// High bits set where a byte of `w` that is below 0x80 may need escaping (below 0x20, the
// quotation mark, the backslash): a byte's high bit ends up set where it is below 0x20 or zero
// after the exclusive or. Bytes of 0x80 and above may set theirs too; callers mask them.
std::uint64_t escape_bits(std::uint64_t w) {
  const std::uint64_t quotes = w ^ (ones * '"');
  const std::uint64_t backslashes = w ^ (ones * '\\');
  const std::uint64_t low = w - ones * 0x20;
  return low | (quotes - ones) | (backslashes - ones);
}

// Whether none of eight bytes is escaped; bytes of 0x80 and above never are.
bool plain_word(const char* p) {
  const std::uint64_t w = word_at(p);
  return (escape_bits(w) & ~w & highs) == 0;
}

// Copies runs of bytes that need no escape in one piece; text is mostly such runs. Returns
// whether nothing was escaped.
bool append_escaped(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  const char* p = text.data();
  const char* const end = p + text.size();
  bool unchanged = true;
  while (p < end) {
    const char* run = p;
    while (p + 8 <= end && plain_word(p)) p += 8;
    while (p < end && !escaped_bytes[static_cast<unsigned char>(*p)]) ++p;
    out.append(run, static_cast<std::size_t>(p - run));
    if (p == end) break;
    unchanged = false;
    const auto c = static_cast<unsigned char>(*p++);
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
      default: {
        const char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
        out.append(u, sizeof u);
      }
    }
  }
  return unchanged;
}

// The length of the text's leading ASCII bytes, eight at a time where it can.
std::size_t ascii_prefix(std::string_view text) {
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + i, 8);
    if (word & 0x8080808080808080ull) break;
  }
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  return i;
}

bool is_valid_text(std::string_view text) {
  const std::size_t ascii = ascii_prefix(text);
  // ASCII bytes are whole characters, so the rest starts on a character's first byte.
  return ascii == text.size() || is_valid_utf8(text.substr(ascii));
}

template <class Int>
void append_integer(std::string& out, Int value) {
  char buffer[24];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, static_cast<std::size_t>(end - buffer));
}

// Whether eight bytes are all ASCII and none is escaped. May answer no for a word that is, never
// yes for one that isn't.
bool plain_ascii_word(const char* p) {
  const std::uint64_t w = word_at(p);
  return ((escape_bits(w) | w) & highs) == 0;
}

// Whether the whole text is ASCII needing no escape: then it is valid as it stands and is
// copied in one piece, in one pass over it rather than one to check it and one to escape it.
bool is_plain_ascii(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p + 8 <= end && plain_ascii_word(p)) p += 8;
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x80 || escaped_bytes[c]) return false;
  }
  return true;
}

// As append_string; returns whether the text was written as it is (valid, nothing escaped).
bool append_string_as_is(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  if (is_plain_ascii(text)) {
    out.append(text);
    out += '"';
    return true;
  }
  bool unchanged = false;
  if (is_valid_text(text))
    unchanged = append_escaped(out, text);
  else
    append_escaped(out, to_valid_utf8(text));
  out += '"';
  return unchanged;
}

}  // namespace

void append_string(std::string& out, std::string_view text) { append_string_as_is(out, text); }

void Writer::before_value() {
  if (need_comma_) out_ += ',';
  need_comma_ = true;
}

void Writer::begin_object() {
  before_value();
  out_ += '{';
  need_comma_ = false;
  if (order_ == KeyOrder::sorted) objects_.push_back(OpenObject{members_.size(), key_copies_.size(), false});
}

void Writer::begin_object_in_key_order() {
  before_value();
  out_ += '{';
  need_comma_ = false;
  if (order_ == KeyOrder::sorted) objects_.push_back(OpenObject{members_.size(), key_copies_.size(), true});
}

void Writer::end_object() {
  if (order_ == KeyOrder::sorted) {
    const OpenObject open = objects_.back();
    objects_.pop_back();
    if (!open.in_key_order) sort_members(open.members);
    members_.resize(open.members);
    key_copies_.resize(open.copies);
  }
  out_ += '}';
  need_comma_ = true;
}

void Writer::begin_array() {
  before_value();
  out_ += '[';
  need_comma_ = false;
}

void Writer::end_array() {
  out_ += ']';
  need_comma_ = true;
}

void Writer::key(std::string_view name) {
  before_value();
  const std::size_t start = out_.size();
  bool unchanged = true;
  if (is_plain_ascii(name)) {  // every record field name: no escaping pass
    out_ += '"';
    out_.append(name);
    out_ += "\":";
  } else {
    unchanged = append_string_as_is(out_, name);
    out_ += ':';
  }
  if (order_ == KeyOrder::sorted && !objects_.empty() && !objects_.back().in_key_order) {
    Member m{start, name.size(), 0};
    // A key that escaping changed is compared as given, not as written.
    if (!unchanged) {
      key_copies_.emplace_back(name);
      m.copy = key_copies_.size();
    }
    members_.push_back(m);
  }
  need_comma_ = false;
}

std::string_view Writer::member_key(const Member& m) const {
  if (m.copy != 0) return key_copies_[m.copy - 1];
  return std::string_view(out_).substr(m.start + 1, m.key_length);
}

// The members are already complete texts (nested objects were sorted when they closed), so
// sorting moves whole member texts; an object in key order is left as it is.
void Writer::sort_members(std::size_t first) {
  const std::size_t n = members_.size() - first;
  if (n < 2) return;
  const Member* members = members_.data() + first;
  bool in_order = true;
  for (std::size_t i = 1; i < n && in_order; ++i) in_order = !(member_key(members[i]) < member_key(members[i - 1]));
  if (in_order) return;
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return member_key(members[a]) < member_key(members[b]);
  });
  // Member i spans from its start to the comma before the next one, the last to the end.
  auto span_of = [&](std::size_t i) {
    const std::size_t begin = members[i].start;
    const std::size_t end = i + 1 < n ? members[i + 1].start - 1 : out_.size();
    return std::string_view(out_).substr(begin, end - begin);
  };
  std::string sorted;
  sorted.reserve(out_.size() - members[0].start);
  for (std::size_t k = 0; k < n; ++k) {
    if (k > 0) sorted += ',';
    sorted += span_of(order[k]);
  }
  out_.replace(members[0].start, std::string::npos, sorted);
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
  append_integer(out_, value);
}

void Writer::signed_integer(std::int64_t value) {
  before_value();
  append_integer(out_, value);
}

void Writer::floating(double value) {
  before_value();
  out_ += format_float(value);
}

void Writer::key_text(std::string_view comma_key_colon) {
  const std::string_view written = need_comma_ ? comma_key_colon : comma_key_colon.substr(1);
  const std::size_t start = out_.size() + (need_comma_ ? 1 : 0);
  out_.append(written);
  if (order_ == KeyOrder::sorted && !objects_.empty() && !objects_.back().in_key_order)
    members_.push_back(Member{start, comma_key_colon.size() - 4, 0});
  need_comma_ = false;
}

void Writer::string(std::string_view value) {
  if (is_plain_ascii(value)) {
    // The usual case: the comma, the quotes and the text in one write.
    const bool comma = need_comma_;
    const std::size_t at = out_.size();
    const std::size_t size = at + comma + value.size() + 2;
    // Returns the size asked for, not the one passed in: when the text grows, libstdc++ 12
    // passes the new capacity there.
    out_.resize_and_overwrite(size, [&](char* p, std::size_t) {
      p += at;
      if (comma) *p++ = ',';
      *p++ = '"';
      std::memcpy(p, value.data(), value.size());
      p[value.size()] = '"';
      return size;
    });
    need_comma_ = true;
    return;
  }
  before_value();
  append_string(out_, value);
}

}  // namespace qm::core::json
