#include "mime/limits.hpp"

#include <algorithm>
#include <cctype>
#include <string>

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

class Scanner {
 public:
  Scanner(const MimeLimits& limits, bool whole_message) : limits_(limits), whole_message_(whole_message) {}

  BoundedInput run(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
      std::size_t end = bytes.find('\n', pos);
      end = end == std::string_view::npos ? bytes.size() : end + 1;
      std::string_view line = bytes.substr(pos, end - pos);
      if (in_header_) {
        if (is_blank_line(line)) {
          if (!whole_message_) return {end, LimitReached::none};
          end_header_block();
        } else if (line.starts_with("--") && whole_message_) {
          if (auto hit = open_part(); hit != LimitReached::none) return {pos, hit};
        } else if (auto hit = header_line(line); hit != LimitReached::none) {
          return {pos, hit};
        }
      } else if (line.starts_with("--")) {
        if (auto hit = open_part(); hit != LimitReached::none) return {pos, hit};
      }
      pos = end;
    }
    return {bytes.size(), LimitReached::none};
  }

 private:
  LimitReached open_part() {
    if (++parts_ > limits_.max_parts) return LimitReached::parts;
    start_header_block();
    return LimitReached::none;
  }

  void start_header_block() {
    in_header_ = true;
    block_bytes_ = 0;
    block_fields_ = 0;
    block_has_content_type_ = false;
    block_is_message_ = false;
    in_content_type_ = false;
    content_type_value_.clear();
  }

  void end_header_block() {
    finish_content_type();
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

  LimitReached header_line(std::string_view line) {
    block_bytes_ += line.size();
    if (block_bytes_ > limits_.max_header_block_bytes) return LimitReached::header_block_bytes;
    if (starts_with_wsp(line)) {
      // A continuation; the value of a folded Content-Type is collected in bounded form.
      if (in_content_type_ && content_type_value_.size() < 256) content_type_value_.append(line.substr(0, 256));
      return LimitReached::none;
    }
    finish_content_type();
    if (line.find(':') == std::string_view::npos) return LimitReached::none;  // the parser skips it
    if (++block_fields_ > limits_.max_header_fields) return LimitReached::header_fields;
    if (++total_fields_ > limits_.max_total_header_fields) return LimitReached::total_header_fields;
    if (is_content_type_line(line)) {
      block_has_content_type_ = true;
      in_content_type_ = true;
      content_type_value_.assign(line.substr(line.find(':') + 1, 256));
    }
    return LimitReached::none;
  }

  const MimeLimits& limits_;
  bool whole_message_;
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

BoundedInput bound_message(std::string_view bytes, const MimeLimits& limits) {
  return Scanner(limits, true).run(bytes);
}

BoundedInput bound_header_block(std::string_view bytes, const MimeLimits& limits) {
  return Scanner(limits, false).run(bytes);
}

}  // namespace qm::mime
