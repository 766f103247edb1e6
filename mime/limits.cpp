#include "mime/limits.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>

#include "core/unicode.hpp"
#include "mime/gmime_support.hpp"

namespace qm::mime {
namespace {

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

bool is_blank_line(std::string_view line) { return line == "\n" || line == "\r\n" || line == "\r"; }

bool starts_with_wsp(std::string_view line) { return !line.empty() && (line[0] == ' ' || line[0] == '\t'); }

// True when `line` starts with `name` (ASCII case ignored) followed by optional blanks and a
// colon.
bool is_field_line(std::string_view line, std::string_view name) {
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

// The rest of a boundary line may only be blanks (the parser's own rule).
bool only_blanks(std::string_view rest) {
  return std::all_of(rest.begin(), rest.end(), [](char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; });
}

// What the parser builds for a header block, decided the way the parser decides it: the
// block's last Content-Type, read by the parser's own content-type reader, and the parser's
// own type table; a nested message that is transfer-encoded is a plain part.
struct BlockKind {
  enum { leaf, multipart, message } kind = leaf;
  std::string boundary;  // multipart only; a multipart without one is read as a leaf
  bool digest = false;   // its parts without a type hold messages
};

bool is_encoded_transfer(std::string_view value) {
  const std::string token = core::ascii_lower(core::trim(value));
  const GMimeContentEncoding encoding = g_mime_content_encoding_from_string(token.c_str());
  return encoding == GMIME_CONTENT_ENCODING_BASE64 || encoding == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE ||
         encoding == GMIME_CONTENT_ENCODING_UUENCODE;
}

// The value without its comments (nested, with backslash escapes) and white space, in ASCII
// lower case.
std::string squeezed(std::string_view value) {
  std::string out;
  std::size_t depth = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char ch = value[i];
    if (depth > 0 && ch == '\\') {
      ++i;
    } else if (ch == '(') {
      ++depth;
    } else if (ch == ')' && depth > 0) {
      --depth;
    } else if (depth == 0 && !std::isspace(static_cast<unsigned char>(ch))) {
      out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
    }
  }
  return out;
}

BlockKind block_kind(std::optional<std::string_view> content_type, std::optional<std::string_view> transfer,
                     bool digest_part) {
  detail::ensure_gmime();
  BlockKind result;
  detail::GObjectPtr<GMimeContentType> type;
  if (content_type) {
    const std::string value(*content_type);
    type.reset(g_mime_content_type_parse(nullptr, value.c_str()));
    // A value the reader cannot make out comes back as application/octet-stream; the parser
    // then goes by the default type, which in a digest is a message.
    const char* media = type ? g_mime_content_type_get_media_type(type.get()) : nullptr;
    const char* sub = type ? g_mime_content_type_get_media_subtype(type.get()) : nullptr;
    const bool unreadable = !type || (media != nullptr && sub != nullptr && g_ascii_strcasecmp(media, "application") == 0 &&
                                      g_ascii_strcasecmp(sub, "octet-stream") == 0 &&
                                      !squeezed(value).starts_with("application/octet-stream"));
    if (unreadable && digest_part) type.reset(g_mime_content_type_new("message", "rfc822"));
  } else {
    type.reset(digest_part ? g_mime_content_type_new("message", "rfc822") : g_mime_content_type_new("text", "plain"));
  }
  if (!type) return result;
  const char* media = g_mime_content_type_get_media_type(type.get());
  const char* sub = g_mime_content_type_get_media_subtype(type.get());
  detail::GObjectPtr<GMimeObject> object(g_mime_object_new_type(nullptr, media ? media : "", sub ? sub : ""));
  if (object && GMIME_IS_MULTIPART(object.get())) {
    if (const char* boundary = g_mime_content_type_get_parameter(type.get(), "boundary"); boundary != nullptr) {
      result.kind = BlockKind::multipart;
      result.boundary = boundary;
      result.digest = sub != nullptr && g_ascii_strcasecmp(sub, "digest") == 0;
    }
  } else if (object && GMIME_IS_MESSAGE_PART(object.get()) && !(transfer && is_encoded_transfer(*transfer))) {
    result.kind = BlockKind::message;
  }
  return result;
}

// Follows the message's structure as the parser will: the header blocks of the message, of
// every part opened by a boundary of an enclosing multipart, and of every nested message.
// Everything else is content, which no header bound touches.
class Scanner {
 public:
  Scanner(const MimeLimits& limits, bool whole_message)
      : limits_(limits),
        whole_message_(whole_message),
        block_address_entries_left_(limits.max_block_address_entries),
        message_address_entries_left_(limits.max_message_address_entries) {}

  BoundedInput run(std::string_view bytes) {
    bytes_ = bytes;
    BoundedInput result = scan(bytes);
    finish_field();
    // An address tail is recorded once its field ends, after the replacements inside it.
    std::stable_sort(edits_.begin(), edits_.end(),
                     [](const InputEdit& a, const InputEdit& b) { return a.begin < b.begin; });
    std::erase_if(edits_, [&](const InputEdit& e) { return e.begin >= result.length; });
    result.edits = std::move(edits_);
    return result;
  }

 private:
  struct Multipart {
    std::string boundary;
    bool digest = false;
  };
  enum class Boundary { none, part, last };

  BoundedInput scan(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
      std::size_t end = bytes.find('\n', pos);
      end = end == std::string_view::npos ? bytes.size() : end + 1;
      std::string_view line = bytes.substr(pos, end - pos);
      if (auto hit = boundary_line(line); hit) {
        if (*hit != LimitReached::none) return {pos, *hit};
      } else if (in_header_) {
        if (is_blank_line(line)) {
          finish_field();
          if (!whole_message_) return {end, LimitReached::none};
          end_header_block();
          // A multipart one level too deep keeps its header; its content is not parsed.
          if (open_.size() > limits_.max_multipart_depth) return {end, LimitReached::multipart_depth};
        } else if (block_after_boundary_ && !starts_with_wsp(line) && line.find(':') == std::string_view::npos) {
          // Not a field: the part's header ends here and this line is its first content.
          finish_field();
          edits_.push_back({pos, pos, line.ends_with("\r\n") ? std::string_view("\r\n") : std::string_view("\n")});
          end_header_block();
          if (open_.size() > limits_.max_multipart_depth) return {pos, LimitReached::multipart_depth};
          if (in_header_) continue;  // a nested message's header starts with this line
        } else if (auto limit = header_line(line, pos); limit != LimitReached::none) {
          return {pos, limit};
        }
      }
      pos = end;
    }
    return {bytes.size(), LimitReached::none};
  }

  // A line that is a boundary of an enclosing multipart (the innermost first, as the parser
  // looks): it ends whatever was open inside that multipart. Nothing when the line is no
  // boundary; else the limit it reached, if any.
  std::optional<LimitReached> boundary_line(std::string_view line) {
    if (!whole_message_ || open_.empty() || !line.starts_with("--")) return std::nullopt;
    for (std::size_t level = open_.size(); level-- > 0;) {
      const std::string& boundary = open_[level].boundary;
      std::string_view rest = line.substr(2);
      if (!rest.starts_with(boundary)) continue;
      rest.remove_prefix(boundary.size());
      Boundary kind = Boundary::none;
      if (only_blanks(rest)) {
        kind = Boundary::part;
      } else if (rest.starts_with("--") && only_blanks(rest.substr(2))) {
        kind = Boundary::last;
      }
      if (kind == Boundary::none) continue;
      finish_field();
      if (in_header_) finish_block_fields();
      if (kind == Boundary::last) {
        open_.resize(level);  // the multipart ends; what follows is its parent's content
        in_header_ = false;
        block_after_boundary_ = false;
        return LimitReached::none;
      }
      open_.resize(level + 1);
      if (++parts_ > limits_.max_parts) return LimitReached::parts;
      start_header_block();
      block_after_boundary_ = true;
      digest_part_ = open_[level].digest;
      return LimitReached::none;
    }
    return std::nullopt;
  }

  void start_header_block() {
    in_header_ = true;
    block_after_boundary_ = false;
    digest_part_ = false;
    block_bytes_ = 0;
    block_fields_ = 0;
    block_address_entries_left_ = limits_.max_block_address_entries;
    content_type_.reset();
    transfer_.reset();
    current_ = Field::other;
  }

  void end_header_block() {
    finish_block_fields();
    const bool digest_part = block_after_boundary_ && digest_part_;
    std::optional<std::string_view> type, transfer;
    if (content_type_) type = bytes_.substr(content_type_->first, content_type_->second - content_type_->first);
    if (transfer_) transfer = bytes_.substr(transfer_->first, transfer_->second - transfer_->first);
    BlockKind kind = block_kind(type, transfer, digest_part);
    in_header_ = false;
    block_after_boundary_ = false;
    if (kind.kind == BlockKind::multipart) {
      open_.push_back({std::move(kind.boundary), kind.digest});
    } else if (kind.kind == BlockKind::message) {
      start_header_block();  // the nested message's header starts on the next line
    }
  }

  void finish_block_fields() { current_ = Field::other; }

  // The value of an address field, a Content-Type or a Content-Disposition runs from after its
  // colon to the end of its last line; it is bounded once the field is complete.
  void finish_field() {
    if (parameter_field_) {
      parameter_field_ = false;
      if (field_end_ <= value_start_) return;
      const std::string_view value = bytes_.substr(value_start_, field_end_ - value_start_);
      const std::size_t cut = value_start_ + parameter_value_bound(value, limits_);
      if (cut < field_end_) {
        edits_.push_back({cut, field_end_, {}});
        // The block's type is read from what the parser will see.
        if (content_type_ && content_type_->first == value_start_) content_type_->second = cut;
      }
      return;
    }
    if (!address_field_) return;
    address_field_ = false;
    if (field_end_ <= value_start_) return;
    const std::size_t allowed = std::min(block_address_entries_left_, message_address_entries_left_);
    std::size_t left = allowed;
    std::size_t keep = address_value_bound(bytes_.substr(value_start_, field_end_ - value_start_), limits_, left);
    block_address_entries_left_ -= allowed - left;
    message_address_entries_left_ -= allowed - left;
    if (value_start_ + keep < field_end_) edits_.push_back({value_start_ + keep, field_end_, {}});
  }

  LimitReached header_line(std::string_view line, std::size_t pos) {
    block_bytes_ += line.size();
    if (block_bytes_ > limits_.max_header_block_bytes) return LimitReached::header_block_bytes;
    const std::size_t content_end = pos + line_content_length(line);
    // The parser keeps header values as C strings, so a NUL would end a value early and
    // hide what follows it ("boss@bank.example\0 <attacker@evil.example>"); it is
    // replaced, like any byte that is no text.
    for (std::size_t nul = line.find('\0'); nul != std::string_view::npos; nul = line.find('\0', nul + 1)) {
      edits_.push_back({pos + nul, pos + nul + 1, replacement_character});
    }
    if (starts_with_wsp(line)) {
      // A continuation: the whole field counts, however it is folded.
      if (address_field_ || parameter_field_) field_end_ = content_end;
      if (current_ == Field::content_type) content_type_->second = content_end;
      if (current_ == Field::transfer) transfer_->second = content_end;
      return LimitReached::none;
    }
    finish_field();
    current_ = Field::other;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return LimitReached::none;  // the parser skips it
    if (++block_fields_ > limits_.max_header_fields) return LimitReached::header_fields;
    if (++total_fields_ > limits_.max_total_header_fields) return LimitReached::total_header_fields;
    const std::size_t value_start = pos + colon + 1;
    if (is_address_field(core::trim(line.substr(0, colon)))) {
      address_field_ = true;
      value_start_ = value_start;
      field_end_ = std::max(value_start_, content_end);
    }
    if (is_field_line(line, "content-type") || is_field_line(line, "content-disposition")) {
      parameter_field_ = true;
      value_start_ = value_start;
      field_end_ = std::max(value_start_, content_end);
    }
    // The last field of each name is the one the parser goes by.
    if (is_field_line(line, "content-type")) {
      current_ = Field::content_type;
      content_type_.emplace(value_start, std::max(value_start, content_end));
    } else if (is_field_line(line, "content-transfer-encoding")) {
      current_ = Field::transfer;
      transfer_.emplace(value_start, std::max(value_start, content_end));
    }
    return LimitReached::none;
  }

  enum class Field { other, content_type, transfer };

  const MimeLimits& limits_;
  bool whole_message_;
  std::string_view bytes_;
  std::vector<InputEdit> edits_;
  std::vector<Multipart> open_;  // the enclosing multiparts, outermost first
  bool in_header_ = true;
  bool block_after_boundary_ = false;
  bool digest_part_ = false;
  bool address_field_ = false;
  bool parameter_field_ = false;  // a Content-Type or Content-Disposition
  std::size_t value_start_ = 0;
  std::size_t field_end_ = 0;
  std::size_t block_address_entries_left_ = 0;
  std::size_t message_address_entries_left_ = 0;
  Field current_ = Field::other;
  std::optional<std::pair<std::size_t, std::size_t>> content_type_;  // byte range of the value
  std::optional<std::pair<std::size_t, std::size_t>> transfer_;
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

std::size_t parameter_value_bound(std::string_view value, const MimeLimits& limits) {
  std::size_t semicolons = 0;
  for (std::size_t at = value.find(';'); at != std::string_view::npos; at = value.find(';', at + 1)) {
    if (++semicolons > limits.max_parameters) return at;
  }
  return value.size();
}

std::string bounded_text(std::string_view text, std::size_t max_chars) {
  constexpr std::string_view ellipsis = "\xE2\x80\xA6";
  if (max_chars == 0) return {};
  const std::size_t keep = core::byte_len_of_chars(text, max_chars);
  if (keep >= text.size()) return std::string(text);
  std::string out(text.substr(0, core::byte_len_of_chars(text, max_chars - 1)));
  out += ellipsis;
  return out;
}

std::string bounded_file_name(std::string_view name, std::size_t max_chars) {
  if (core::byte_len_of_chars(name, max_chars) >= name.size()) return std::string(name);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return bounded_text(name, max_chars);
  const std::string_view extension = name.substr(dot);  // with its dot
  const std::size_t extension_chars = core::char_count(extension);
  if (extension_chars - 1 > max_kept_extension_chars || extension_chars + 2 > max_chars) {
    return bounded_text(name, max_chars);
  }
  std::string out = bounded_text(name.substr(0, dot), max_chars - extension_chars);
  out += extension;
  return out;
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

std::string_view parser_view(std::string_view bytes, const BoundedInput& bounded, std::string& storage) {
  if (bounded.edits.empty()) return bytes.substr(0, bounded.length);
  storage = parser_input(bytes, bounded);
  return storage;
}

BoundedInput bound_message(std::string_view bytes, const MimeLimits& limits) {
  return Scanner(limits, true).run(bytes);
}

BoundedInput bound_header_block(std::string_view bytes, const MimeLimits& limits) {
  return Scanner(limits, false).run(bytes);
}

}  // namespace qm::mime
