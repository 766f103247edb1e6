#include "mime/limits.hpp"

#include <algorithm>
#include <cctype>
#include <string>

#include "core/unicode.hpp"

namespace qm::mime {
namespace {

bool is_blank_line(std::string_view line) { return line == "\n" || line == "\r\n" || line == "\r"; }

bool starts_with_wsp(std::string_view line) { return !line.empty() && (line[0] == ' ' || line[0] == '\t'); }

// The value of a Content-Type field line (without continuations), lower-cased, comments
// and white space removed: enough to tell message/* and multipart/digest apart.
std::string squeezed_value(std::string_view line) {
  std::string out;
  int depth = 0;
  for (char ch : line) {
    if (ch == '(') {
      ++depth;
    } else if (ch == ')' && depth > 0) {
      --depth;
    } else if (depth == 0 && !std::isspace(static_cast<unsigned char>(ch))) {
      out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
    }
  }
  return out;
}

bool is_content_type_line(std::string_view line) {
  constexpr std::string_view name = "content-type";
  if (line.size() < name.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
  }
  std::size_t i = name.size();
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  return i < line.size() && line[i] == ':';
}

constexpr std::string_view address_fields[] = {"from",        "sender",        "reply-to",   "to",
                                               "cc",          "bcc",           "resent-from", "resent-sender",
                                               "resent-to",   "resent-cc",     "resent-bcc", "resent-reply-to"};

std::size_t line_content_length(std::string_view line) {
  std::size_t n = line.size();
  if (n > 0 && line[n - 1] == '\n') --n;
  if (n > 0 && line[n - 1] == '\r') --n;
  return n;
}

class Scanner {
 public:
  Scanner(const MimeLimits& limits, bool whole_message)
      : limits_(limits), whole_message_(whole_message), block_address_entries_left_(limits.max_block_address_entries) {}

  BoundedInput run(std::string_view bytes) {
    bytes_ = bytes;
    BoundedInput result = scan(bytes);
    finish_field();
    result.edits = std::move(edits_);
    return result;
  }

 private:
  BoundedInput scan(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
      std::size_t end = bytes.find('\n', pos);
      end = end == std::string_view::npos ? bytes.size() : end + 1;
      std::string_view line = bytes.substr(pos, end - pos);
      if (in_header_) {
        if (is_blank_line(line)) {
          finish_field();
          if (!whole_message_) return {end, LimitReached::none};
          end_header_block();
        } else if (line.starts_with("--") && whole_message_) {
          if (auto hit = open_part(); hit != LimitReached::none) return {pos, hit};
        } else if (block_after_boundary_ && !starts_with_wsp(line) && line.find(':') == std::string_view::npos) {
          // Not a field: the part's header ends here and this line is its first content.
          finish_field();
          edits_.push_back({pos, pos, line.ends_with("\r\n") ? std::string_view("\r\n") : std::string_view("\n")});
          end_header_block();
          if (in_header_) continue;  // a nested message's header starts with this line
        } else if (auto hit = header_line(line, pos); hit != LimitReached::none) {
          return {pos, hit};
        }
      } else if (line.starts_with("--")) {
        if (auto hit = open_part(); hit != LimitReached::none) return {pos, hit};
      }
      pos = end;
    }
    return {bytes.size(), LimitReached::none};
  }

  LimitReached open_part() {
    finish_field();
    block_after_boundary_ = true;
    if (++parts_ > limits_.max_parts) return LimitReached::parts;
    start_header_block();
    return LimitReached::none;
  }

  void start_header_block() {
    in_header_ = true;
    block_bytes_ = 0;
    block_fields_ = 0;
    block_address_entries_left_ = limits_.max_block_address_entries;
    block_has_content_type_ = false;
    block_is_message_ = false;
    in_content_type_ = false;
    content_type_value_.clear();
  }

  void end_header_block() {
    finish_content_type();
    block_after_boundary_ = false;
    bool nested = block_is_message_ || (digest_seen_ && !block_has_content_type_);
    if (nested) {
      start_header_block();
    } else {
      in_header_ = false;
    }
  }

  void finish_content_type() {
    if (!in_content_type_) return;
    in_content_type_ = false;
    std::string value = squeezed_value(content_type_value_);
    if (value.starts_with("message/")) block_is_message_ = true;
    if (value.starts_with("multipart/digest")) digest_seen_ = true;
    content_type_value_.clear();
  }

  // The value of an address field runs from after its colon to the end of its last line; it
  // is bounded once the field is complete.
  void finish_field() {
    if (!address_field_) return;
    address_field_ = false;
    if (field_end_ <= value_start_) return;
    std::size_t keep = address_value_bound(bytes_.substr(value_start_, field_end_ - value_start_), limits_,
                                           block_address_entries_left_);
    if (value_start_ + keep < field_end_) edits_.push_back({value_start_ + keep, field_end_, {}});
  }

  LimitReached header_line(std::string_view line, std::size_t pos) {
    block_bytes_ += line.size();
    if (block_bytes_ > limits_.max_header_block_bytes) return LimitReached::header_block_bytes;
    if (starts_with_wsp(line)) {
      if (address_field_) field_end_ = pos + line_content_length(line);
      // A continuation; the value of a folded Content-Type is collected in bounded form.
      if (in_content_type_ && content_type_value_.size() < 256) content_type_value_.append(line.substr(0, 256));
      return LimitReached::none;
    }
    finish_content_type();
    finish_field();
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return LimitReached::none;  // the parser skips it
    if (++block_fields_ > limits_.max_header_fields) return LimitReached::header_fields;
    if (++total_fields_ > limits_.max_total_header_fields) return LimitReached::total_header_fields;
    if (is_address_field(core::trim(line.substr(0, colon)))) {
      address_field_ = true;
      value_start_ = pos + colon + 1;
      field_end_ = std::max(value_start_, pos + line_content_length(line));
    }
    if (is_content_type_line(line)) {
      block_has_content_type_ = true;
      in_content_type_ = true;
      content_type_value_.assign(line.substr(line.find(':') + 1, 256));
    }
    return LimitReached::none;
  }

  const MimeLimits& limits_;
  bool whole_message_;
  std::string_view bytes_;
  std::vector<InputEdit> edits_;
  bool block_after_boundary_ = false;
  bool address_field_ = false;
  std::size_t value_start_ = 0;
  std::size_t field_end_ = 0;
  std::size_t block_address_entries_left_ = 0;
  bool in_header_ = true;
  bool digest_seen_ = false;
  bool block_has_content_type_ = false;
  bool block_is_message_ = false;
  bool in_content_type_ = false;
  std::string content_type_value_;
  std::size_t block_bytes_ = 0;
  std::size_t block_fields_ = 0;
  std::size_t total_fields_ = 0;
  std::size_t parts_ = 0;
};

}  // namespace

bool is_address_field(std::string_view name) {
  for (std::string_view field : address_fields) {
    if (core::iequals_ascii(name, field)) return true;
  }
  return false;
}

// A single pass over the value with the address syntax's nesting (quoted strings, comments,
// angle brackets, domain literals, groups); a comma or group end outside all of them ends an
// entry.
std::size_t address_value_bound(std::string_view value, const MimeLimits& limits, std::size_t& entries_left) {
  std::size_t entry_start = 0;
  std::size_t entries = 0;
  std::size_t groups = 0;
  std::size_t comment = 0;
  bool quoted = false, angle = false, literal = false, escaped = false, content = false;
  auto entry_fits = [&] {
    if (!content) return true;  // an empty entry costs nothing
    if (entries >= limits.max_address_entries || entries >= entries_left) return false;
    ++entries;
    return true;
  };
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (i >= limits.max_address_field_bytes) {
      entries_left -= entries;
      return entry_start;
    }
    const char ch = value[i];
    if (escaped) {
      escaped = false;
      continue;
    }
    if (quoted || comment > 0) {
      if (ch == '\\') {
        escaped = true;
      } else if (quoted && ch == '"') {
        quoted = false;
      } else if (!quoted && ch == '(') {
        ++comment;
      } else if (!quoted && ch == ')') {
        --comment;
      }
      continue;
    }
    if (literal) {
      if (ch == ']') literal = false;
      continue;
    }
    switch (ch) {
      case '"': quoted = true; break;
      case '(': comment = 1; break;
      case '[': literal = true; break;
      case '<': angle = true; break;
      case '>': angle = false; break;
      case ':':
        if (!angle && ++groups > limits.max_address_group_depth) {
          entries_left -= entries;
          return entry_start;
        }
        break;
      case ';':
      case ',':
        if (angle) break;
        if (ch == ';' && groups > 0) --groups;
        if (!entry_fits()) {
          entries_left -= entries;
          return entry_start;
        }
        entry_start = i;
        content = false;
        continue;
      default: break;
    }
    if (ch != ' ' && ch != '\t' && ch != '\r' && ch != '\n') content = true;
  }
  if (!entry_fits()) {
    entries_left -= entries;
    return entry_start;
  }
  entries_left -= entries;
  return value.size();
}

std::string parser_input(std::string_view bytes, const BoundedInput& bounded) {
  std::string_view kept = bytes.substr(0, bounded.length);
  std::string out;
  out.reserve(kept.size());
  std::size_t from = 0;
  for (const InputEdit& edit : bounded.edits) {
    if (edit.begin < from || edit.end > kept.size() || edit.end < edit.begin) continue;
    out.append(kept.substr(from, edit.begin - from));
    out.append(edit.insert);
    from = edit.end;
  }
  out.append(kept.substr(from));
  return out;
}

BoundedInput bound_message(std::string_view bytes, const MimeLimits& limits) {
  return Scanner(limits, true).run(bytes);
}

BoundedInput bound_header_block(std::string_view bytes, const MimeLimits& limits) {
  return Scanner(limits, false).run(bytes);
}

}  // namespace qm::mime
