/*
 * Wraps GMime's C interface so that results leave as std::string copies or owning pointers.
 * parse_message builds the message that top_level_fields reads, and RawField::value() decodes a
 * field later through the header pointer kept in it. Those header pointers, like the one from
 * last_header, are borrowed, so the message must outlive them. Part content and serialised objects
 * are written to memory streams and copied out by take_bytes.
 */
#include "mime/gmime_support.hpp"

#include <algorithm>
#include <memory>
#include <mutex>

#include "mime/encoded_words.hpp"
#include "mime/parts.hpp"

namespace qm::mime::detail {
namespace {

// The stream keeps its array, and the copy goes by length, so NUL bytes in the content survive.
std::string take_bytes(GMimeStreamMem* stream) {
  GByteArray* array = g_mime_stream_mem_get_byte_array(stream);
  if (array == nullptr || array->len == 0) return {};
  return std::string(reinterpret_cast<const char*>(array->data), array->len);
}

void append_fields(GMimeObject* object, std::vector<std::pair<gint64, RawField>>& out) {
  GMimeHeaderList* list = g_mime_object_get_header_list(object);
  if (list == nullptr) return;
  int count = g_mime_header_list_get_count(list);
  for (int i = 0; i < count; ++i) {
    GMimeHeader* header = g_mime_header_list_get_header_at(list, i);
    const char* name = g_mime_header_get_name(header);
    const char* raw = g_mime_header_get_raw_value(header);
    gint64 offset = g_mime_header_get_offset(header);
    // A header without a known offset gets the largest value, which sorts it behind those with a
    // real position.
    out.push_back({offset < 0 ? G_MAXINT64 : offset, RawField{name ? name : "", raw ? raw : "", header}});
  }
}

}  // namespace

std::string RawField::value() const {
  if (header == nullptr) return "";
  // A joined value differs from the text the parser decoded, so the header's stored value cannot
  // serve and the decoding is done again here.
  if (auto joined = join_base64_word_runs(raw_value)) {
    // Decoded as the parser decodes the field's own value: unfolded, then its encoded words.
    std::unique_ptr<char, decltype(&g_free)> unfolded(g_mime_utils_header_unfold(joined->c_str()), &g_free);
    // If unfolding gives null, the joined text is decoded as it stands. Both buffers are freed on
    // return, after the result has been copied.
    std::unique_ptr<char, decltype(&g_free)> decoded(
        g_mime_utils_header_decode_text(nullptr, unfolded ? unfolded.get() : joined->c_str()), &g_free);
    return decoded ? decoded.get() : "";
  }
  const char* decoded = g_mime_header_get_value(header);
  return decoded ? decoded : "";
}

void ensure_gmime() {
  static std::once_flag once;
  // Threads that arrive during the first call wait until g_mime_init has finished.
  std::call_once(once, [] { g_mime_init(); });
}

GObjectPtr<GMimeMessage> parse_message(std::string_view bytes) {
  ensure_gmime();
  if (bytes.empty()) return nullptr;
  GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
  GObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  // Reads the bytes as a single message, not as an mbox. The smart pointers drop only this
  // function's references to stream and parser.
  g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
  return GObjectPtr<GMimeMessage>(g_mime_parser_construct_message(parser.get(), nullptr));
}

std::vector<RawField> top_level_fields(GMimeMessage* message) {
  std::vector<std::pair<gint64, RawField>> all;
  append_fields(GMIME_OBJECT(message), all);
  if (GMimeObject* root = g_mime_message_get_mime_part(message); root != nullptr) append_fields(root, all);
  // With message fields at offsets 0 and 80 and a root field at 40, the order becomes 0, 40, 80. A
  // stable sort keeps fields of equal offset, such as those without one, in list order, message
  // before root.
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<RawField> fields;
  fields.reserve(all.size());
  for (auto& [offset, field] : all) fields.push_back(std::move(field));
  return fields;
}

GMimeHeader* last_header(GMimeObject* object, const char* name) {
  GMimeHeaderList* list = g_mime_object_get_header_list(object);
  if (list == nullptr) return nullptr;
  // Walking from the end makes the first match the last field of that name; an empty list starts
  // at -1 and skips the loop.
  for (int i = g_mime_header_list_get_count(list) - 1; i >= 0; --i) {
    GMimeHeader* header = g_mime_header_list_get_header_at(list, i);
    const char* header_name = g_mime_header_get_name(header);
    if (header_name != nullptr && g_ascii_strcasecmp(header_name, name) == 0) return header;
  }
  return nullptr;
}

std::string decoded_content(GMimePart* part) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (content == nullptr) return {};
  // Base64 and quoted-printable go through the same decoder as a part fetched on its own,
  // so that both read alike; the parser decodes what only it knows (uuencode).
  const GMimeContentEncoding encoding = g_mime_data_wrapper_get_encoding(content);
  if (encoding == GMIME_CONTENT_ENCODING_BASE64 || encoding == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE) {
    GObjectPtr<GMimeStream> raw(g_mime_stream_mem_new());
    if (GMimeStream* source = g_mime_data_wrapper_get_stream(content); source != nullptr) {
      // Writing starts at the stream's current position, so it is rewound first to copy
      // everything, and again afterwards for the next reader.
      g_mime_stream_reset(source);
      g_mime_stream_write_to_stream(source, raw.get());
      g_mime_stream_reset(source);
    }
    return decode_transfer_encoding(take_bytes(GMIME_STREAM_MEM(raw.get())),
                                    encoding == GMIME_CONTENT_ENCODING_BASE64 ? "base64" : "quoted-printable");
  }
  GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new());
  // The wrapper undoes its own transfer encoding as it writes, so these bytes are already decoded.
  g_mime_data_wrapper_write_to_stream(content, stream.get());
  return take_bytes(GMIME_STREAM_MEM(stream.get()));
}

std::string serialized(GMimeObject* object) {
  GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new());
  // Null selects GMime's default format options. Headers are written along with the body, and
  // parts keep their transfer encoding.
  g_mime_object_write_to_stream(object, nullptr, stream.get());
  return take_bytes(GMIME_STREAM_MEM(stream.get()));
}

}  // namespace qm::mime::detail
