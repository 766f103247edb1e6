#include "mime/message.hpp"

#include "core/unicode.hpp"
#include "mime/charset.hpp"
#include "mime/gmime_support.hpp"

namespace qm::mime {
namespace {

using detail::last_header;

// The lower-case type of the last Content-Type field; text/plain when there is none or the
// parser cannot read it as a content type.
std::string mime_type_of(GMimeObject* part) {
  GMimeHeader* header = last_header(part, "Content-Type");
  if (header == nullptr) return "text/plain";
  const char* raw = g_mime_header_get_raw_value(header);
  detail::GObjectPtr<GMimeContentType> type(g_mime_content_type_parse(nullptr, raw ? raw : ""));
  const char* media = type ? g_mime_content_type_get_media_type(type.get()) : nullptr;
  const char* sub = type ? g_mime_content_type_get_media_subtype(type.get()) : nullptr;
  if (media == nullptr || *media == '\0') return "text/plain";
  std::string result = core::ascii_lower(media);
  if (sub != nullptr && *sub != '\0') {
    result += '/';
    result += core::ascii_lower(sub);
  }
  // The parser answers application/octet-stream for a value it cannot read.
  if (result == "application/octet-stream" &&
      !core::istarts_with_ascii(core::trim(raw ? raw : ""), "application/octet-stream")) {
    return "text/plain";
  }
  return core::to_valid_utf8(result);
}

std::optional<std::string> text_param(const char* value) {
  if (value == nullptr) return std::nullopt;
  return core::to_valid_utf8(value);
}

void walk_leaf(GMimeObject* part, std::string section, std::vector<BodyPart>& parts, PartContents& contents) {
  BodyPart record;
  record.section = std::move(section);
  record.mime_type = mime_type_of(part);

  std::string bytes;
  if (GMIME_IS_TEXT_PART(part)) {
    const char* charset = g_mime_object_get_content_type_parameter(part, "charset");
    bytes = decode_charset(detail::decoded_content(GMIME_PART(part)), charset ? charset : "");
    record.charset = "utf-8";
  } else if (GMIME_IS_PART(part)) {
    bytes = detail::decoded_content(GMIME_PART(part));
  } else if (GMIME_IS_MESSAGE_PART(part)) {
    if (GMimeMessage* nested = g_mime_message_part_get_message(GMIME_MESSAGE_PART(part)); nested != nullptr) {
      bytes = detail::serialized(GMIME_OBJECT(nested));
    }
  }

  if (GMimeHeader* header = last_header(part, "Content-Disposition"); header != nullptr) {
    const char* raw = g_mime_header_get_raw_value(header);
    detail::GObjectPtr<GMimeContentDisposition> disposition(g_mime_content_disposition_parse(nullptr, raw ? raw : ""));
    const char* type = disposition ? g_mime_content_disposition_get_disposition(disposition.get()) : nullptr;
    if (type != nullptr && *type != '\0') {
      record.disposition = core::to_valid_utf8(core::ascii_lower(type));
      record.filename = text_param(g_mime_content_disposition_get_parameter(disposition.get(), "filename"));
    }
  }
  if (!record.filename) {
    if (GMimeHeader* header = last_header(part, "Content-Type"); header != nullptr) {
      const char* raw = g_mime_header_get_raw_value(header);
      detail::GObjectPtr<GMimeContentType> type(g_mime_content_type_parse(nullptr, raw ? raw : ""));
      if (type) record.filename = text_param(g_mime_content_type_get_parameter(type.get(), "name"));
    }
  }
  if (GMimeHeader* header = last_header(part, "Content-Id"); header != nullptr) {
    record.content_id = text_param(g_mime_header_get_value(header));
    if (!record.content_id) record.content_id = std::string();
  }
  record.size = bytes.size();
  contents.insert_or_assign(record.section, std::move(bytes));
  parts.push_back(std::move(record));
}

void walk_unsplit_multipart(GMimeMultipart* multipart, std::string section, std::vector<BodyPart>& parts,
                            PartContents& contents) {
  const char* preamble = g_mime_multipart_get_prologue(multipart);
  std::string bytes = core::to_valid_utf8(preamble ? preamble : "");
  BodyPart record;
  record.section = std::move(section);
  record.mime_type = "text/plain";
  record.charset = "utf-8";
  record.size = bytes.size();
  contents.insert_or_assign(record.section, std::move(bytes));
  parts.push_back(std::move(record));
}

void walk_message_parts(GMimeObject* part, const std::string& path, unsigned depth, std::vector<BodyPart>& parts,
          PartContents& contents) {
  if (GMIME_IS_MULTIPART(part)) {
    if (depth > max_walk_depth) return;
    GMimeMultipart* multipart = GMIME_MULTIPART(part);
    int count = g_mime_multipart_get_count(multipart);
    if (count == 0) {
      // No boundary was found (missing or never matched): everything after the header is
      // in the preamble. It is kept as a plain-text leaf so the message still shows its text.
      walk_unsplit_multipart(multipart, path.empty() ? std::string("1") : path, parts, contents);
      return;
    }
    for (int i = 0; i < count; ++i) {
      std::string child = path;
      if (!child.empty()) child += '.';
      child += std::to_string(i + 1);
      walk_message_parts(g_mime_multipart_get_part(multipart, i), child, depth + 1, parts, contents);
    }
    return;
  }
  walk_leaf(part, path.empty() ? std::string("1") : path, parts, contents);
}

}  // namespace

WalkedMessage walk_raw_message(std::string_view raw, const MimeLimits& limits) {
  WalkedMessage result;
  BoundedInput bounded = bound_message(raw, limits);
  result.limit = bounded.reached;
  auto message = detail::parse_message(raw.substr(0, bounded.length));
  if (!message) return result;
  result.parsed = true;
  if (GMimeObject* root = g_mime_message_get_mime_part(message.get()); root != nullptr) {
    walk_message_parts(root, "", 0, result.parts, result.contents);
  }
  return result;
}

FetchedMessage parse_raw_message(std::string_view raw, const MimeLimits& limits) {
  WalkedMessage walked = walk_raw_message(raw, limits);
  if (!walked.parsed) return FetchedMessage{};
  return assemble_fetched_message(walked.parts, walked.contents);
}

}  // namespace qm::mime
