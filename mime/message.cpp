#include "mime/message.hpp"

#include <algorithm>
#include <cctype>

#include "core/unicode.hpp"
#include "mime/charset.hpp"
#include "mime/encoded_words.hpp"
#include "mime/file_names.hpp"
#include "mime/gmime_support.hpp"
#include "mime/parameters.hpp"

namespace qm::mime {
namespace {

using detail::last_header;

// A parameter value as text. A value the parser found no encoding for may still be raw
// 8-bit text (a Latin-1 file name); it is read as the parser reads raw header text, with
// its fallback charsets, rather than with replacement characters. A NUL (kept from an
// extended value) is no end of the text: the pieces around it are read one by one.
std::string parameter_text(std::string_view value) {
  if (core::is_valid_utf8(value)) return std::string(value);
  return decode_around_nuls(value, [](std::string_view piece) {
    char* decoded = g_mime_utils_decode_8bit(nullptr, piece.data(), piece.size());
    std::string text = decoded != nullptr ? core::to_valid_utf8(decoded) : core::to_valid_utf8(piece);
    g_free(decoded);
    return text;
  });
}

std::optional<std::string> text_param(const char* value) {
  if (value == nullptr) return std::nullopt;
  return parameter_text(value);
}

// The parameter `name` of a Content-Type or Content-Disposition value. Where the value writes
// it in the extended form, it is read from the raw value here: the parser's value is a C string
// that ends at an encoded NUL ("invoice.pdf%00.exe" would read "invoice.pdf", the body
// structure's "invoice.pdf.exe"). Elsewhere the parser's own value stands.
std::optional<std::string> name_param(const char* parsed, std::string_view raw, ParameterField field,
                                      std::string_view name) {
  if (parsed == nullptr) return std::nullopt;
  if (auto own = read_parameter(raw, field, name); own && own->extended) return parameter_text(own->value);
  return parameter_text(parsed);
}

struct ContentType {
  std::string mime_type = "text/plain";
  std::optional<std::string> name;     // the "name" parameter
  std::optional<std::string> charset;  // the "charset" parameter
};

// The last Content-Type field: its lower-case type and the parameters used here; text/plain
// when there is none or the value is not a content type. A type written without a subtype
// ("application-x-gzip; name=...") is the type alone with its parameters, which the parser
// drops (it reads such a value as application/octet-stream without parameters); "text"
// alone is a text part whose subtype was left out.
ContentType content_type_of(GMimeObject* part) {
  ContentType result;
  GMimeHeader* header = last_header(part, "Content-Type");
  if (header == nullptr) return result;
  const char* raw_value = g_mime_header_get_raw_value(header);
  std::string raw = raw_value ? raw_value : "";
  if (auto joined = join_base64_word_runs(raw)) raw = std::move(*joined);
  detail::GObjectPtr<GMimeContentType> type(g_mime_content_type_parse(nullptr, raw.c_str()));
  const char* media = type ? g_mime_content_type_get_media_type(type.get()) : nullptr;
  const char* sub = type ? g_mime_content_type_get_media_subtype(type.get()) : nullptr;
  if (media == nullptr || *media == '\0') return result;
  std::string mime = core::ascii_lower(media);
  if (sub != nullptr && *sub != '\0') {
    mime += '/';
    mime += core::ascii_lower(sub);
  }
  if (mime == "application/octet-stream" && !core::istarts_with_ascii(core::trim(raw), "application/octet-stream")) {
    // The parser's answer for a value it cannot read.
    const std::size_t semicolon = raw.find(';');
    const std::string token = core::ascii_lower(core::trim(std::string_view(raw).substr(0, semicolon)));
    const bool is_token = !token.empty() && std::all_of(token.begin(), token.end(), [](char ch) {
      return std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '.' || ch == '+' || ch == '_';
    });
    if (!is_token || token == "text") return result;
    result.mime_type = token;
    if (semicolon != std::string::npos) {
      if (GMimeParamList* list = g_mime_param_list_parse(nullptr, raw.c_str() + semicolon + 1); list != nullptr) {
        detail::GObjectPtr<GMimeParamList> owned(list);
        if (GMimeParam* name = g_mime_param_list_get_parameter(list, "name"); name != nullptr) {
          result.name = name_param(g_mime_param_get_value(name), raw, ParameterField::content_type, "name");
        }
      }
    }
    return result;
  }
  result.mime_type = core::to_valid_utf8(mime);
  result.name =
      name_param(g_mime_content_type_get_parameter(type.get(), "name"), raw, ParameterField::content_type, "name");
  result.charset = text_param(g_mime_content_type_get_parameter(type.get(), "charset"));
  return result;
}

// The length of a part's bytes as written in the message, still transfer-encoded.
std::uint64_t written_size(GMimePart* part) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  GMimeStream* stream = content != nullptr ? g_mime_data_wrapper_get_stream(content) : nullptr;
  const gint64 length = stream != nullptr ? g_mime_stream_length(stream) : 0;
  return length > 0 ? static_cast<std::uint64_t>(length) : 0;
}

// `contents` null: the structure alone, nothing decoded (see walk_raw_structure).
void walk_leaf(GMimeObject* part, std::string section, std::vector<BodyPart>& parts, PartContents* contents) {
  BodyPart record;
  record.section = std::move(section);
  ContentType type = content_type_of(part);
  record.mime_type = type.mime_type;

  std::string bytes;
  std::optional<std::uint64_t> size;
  if (GMIME_IS_PART(part) && contents == nullptr) {
    // Nothing is decoded here, but the size is the decoded one, as after a full parse.
    const bool base64 = g_mime_part_get_content_encoding(GMIME_PART(part)) == GMIME_CONTENT_ENCODING_BASE64;
    size = decoded_size(written_size(GMIME_PART(part)), base64 ? std::optional<std::string_view>("base64") : std::nullopt);
    if (record.mime_type.starts_with("text/")) record.charset = type.charset;
  } else if (GMIME_IS_PART(part)) {
    bytes = detail::decoded_content(GMIME_PART(part));
    if (record.mime_type.starts_with("text/")) {
      bytes = decode_charset(bytes, type.charset.value_or(""));
      record.charset = "utf-8";
    }
  } else if (GMIME_IS_MESSAGE_PART(part)) {
    if (GMimeMessage* nested = g_mime_message_part_get_message(GMIME_MESSAGE_PART(part)); nested != nullptr) {
      bytes = detail::serialized(GMIME_OBJECT(nested));
    }
  }

  if (GMimeHeader* header = last_header(part, "Content-Disposition"); header != nullptr) {
    const char* raw_value = g_mime_header_get_raw_value(header);
    const std::string raw = join_base64_word_runs(raw_value ? raw_value : "").value_or(raw_value ? raw_value : "");
    detail::GObjectPtr<GMimeContentDisposition> disposition(g_mime_content_disposition_parse(nullptr, raw.c_str()));
    const char* kind = disposition ? g_mime_content_disposition_get_disposition(disposition.get()) : nullptr;
    if (kind != nullptr && *kind != '\0') {
      record.disposition = core::to_valid_utf8(core::ascii_lower(kind));
      const char* filename = g_mime_content_disposition_get_parameter(disposition.get(), "filename");
      record.filename = name_param(filename, raw, ParameterField::disposition, "filename");
    }
  }
  if (!record.filename) record.filename = std::move(type.name);
  // A control character in a name comes only from its decoding (an encoded CR LF or tab).
  if (record.filename) record.filename = listed_file_name(*record.filename);
  if (GMimeHeader* header = last_header(part, "Content-Id"); header != nullptr) {
    record.content_id = text_param(g_mime_header_get_value(header));
    if (!record.content_id) record.content_id = std::string();
  }
  record.size = size.value_or(bytes.size());
  if (contents != nullptr) contents->insert_or_assign(record.section, std::move(bytes));
  parts.push_back(std::move(record));
}

void walk_unsplit_multipart(GMimeMultipart* multipart, std::string section, std::vector<BodyPart>& parts,
                            PartContents* contents) {
  const char* preamble = g_mime_multipart_get_prologue(multipart);
  std::string bytes = core::to_valid_utf8(preamble ? preamble : "");
  BodyPart record;
  record.section = std::move(section);
  record.mime_type = "text/plain";
  record.charset = "utf-8";
  record.size = bytes.size();
  if (contents != nullptr) contents->insert_or_assign(record.section, std::move(bytes));
  parts.push_back(std::move(record));
}

void walk_message_parts(GMimeObject* part, const std::string& path, unsigned depth, std::vector<BodyPart>& parts,
          PartContents* contents) {
  if (GMIME_IS_MULTIPART(part)) {
    if (depth > max_walk_depth) return;
    GMimeMultipart* multipart = GMIME_MULTIPART(part);
    int count = g_mime_multipart_get_count(multipart);
    if (count == 0) {
      // No boundary was found (missing or never matched): everything after the header is
      // in the preamble. At the top it is kept as a plain-text leaf so the message still
      // shows its text; an empty multipart further down adds nothing, since a text leaf
      // there would be chosen as the message's text before the real one.
      if (path.empty()) walk_unsplit_multipart(multipart, "1", parts, contents);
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

WalkedMessage walk(std::string_view raw, const MimeLimits& limits, bool decode) {
  WalkedMessage result;
  BoundedInput bounded = bound_message(raw, limits);
  result.limit = bounded.reached;
  std::string edited;
  auto message = detail::parse_message(parser_view(raw, bounded, edited));
  if (!message) return result;
  result.parsed = true;
  if (GMimeObject* root = g_mime_message_get_mime_part(message.get()); root != nullptr) {
    walk_message_parts(root, "", 0, result.parts, decode ? &result.contents : nullptr);
  }
  return result;
}

}  // namespace

WalkedMessage walk_raw_message(std::string_view raw, const MimeLimits& limits) { return walk(raw, limits, true); }

WalkedMessage walk_raw_structure(std::string_view raw, const MimeLimits& limits) { return walk(raw, limits, false); }

FetchedMessage assemble_walked_message(const WalkedMessage& walked) {
  FetchedMessage message = assemble_fetched_message(walked.parts, walked.contents);
  if (walked.limit != LimitReached::none) message.has_text_part = true;
  return message;
}

FetchedMessage parse_raw_message(std::string_view raw, const MimeLimits& limits) {
  WalkedMessage walked = walk_raw_message(raw, limits);
  if (!walked.parsed) return FetchedMessage{};
  return assemble_walked_message(walked);
}

}  // namespace qm::mime
