#pragma once
// The leaf parts of a message, the plan of what the reading view needs from them, and the
// assembly of downloaded part bytes into the record handed to the sync engine. Pure and
// synchronous; nothing here fails.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::mime {

// One leaf part, from the server's body structure or from a local parse.
struct BodyPart {
  std::string section;  // "1", "2", "2.1", ...
  std::string mime_type;  // lower-case "type/subtype"
  std::optional<std::string> charset;
  std::optional<std::string> transfer_encoding;  // absent when the bytes are already decoded
  std::optional<std::string> disposition;        // lower-case disposition type
  std::optional<std::string> filename;
  std::optional<std::string> content_id;
  std::uint64_t size = 0;
  // The size of the part's bytes once decoded, where it was worked out from the part's ends
  // (base64_size_from_ends) without fetching it whole.
  std::optional<std::uint64_t> decoded_octets;
  friend bool operator==(const BodyPart&, const BodyPart&) = default;
};

// Section number to the part's bytes (transfer-encoded as downloaded, or already decoded by
// a local parse).
using PartContents = std::map<std::string, std::string>;

struct PlannedPart {
  std::uint64_t index = 0;
  bool is_inline = false;      // an inline picture with a content id
  bool fetch_content = false;  // its bytes are to be downloaded
  friend bool operator==(const PlannedPart&, const PlannedPart&) = default;
};

struct BodyPlan {
  std::optional<std::uint64_t> calendar;
  std::optional<std::uint64_t> plain;
  std::optional<std::uint64_t> html;
  std::vector<PlannedPart> entries;
  bool has_text_part = false;
};

struct FetchedAttachment {
  std::string filename;
  std::string mime_type;
  std::optional<std::string> content_id;  // without "<", ">" and spaces at the ends
  std::optional<std::string> data;        // decoded bytes, for downloaded parts only
  std::string section;
  std::uint64_t size = 0;
  bool is_inline = false;
  friend bool operator==(const FetchedAttachment&, const FetchedAttachment&) = default;
};

struct FetchedMessage {
  std::vector<FetchedAttachment> attachments;
  std::optional<std::string> text;
  std::optional<std::string> html;
  std::optional<std::string> calendar;
  bool has_text_part = false;
};

// The parsed body as the store's body save takes it: `text_expected` is the plan's
// `has_text_part`.
struct ParsedBody {
  std::optional<std::string> text;
  std::optional<std::string> html;
  bool text_expected = false;
  std::vector<FetchedAttachment> attachments;
  std::optional<std::string> calendar;
};
ParsedBody to_parsed_body(FetchedMessage message);

inline constexpr std::uint64_t max_calendar_bytes = 511'999;
inline constexpr std::uint64_t max_inline_picture_bytes = 2'000'000;

BodyPlan plan_body_parts(const std::vector<BodyPart>& parts);
FetchedMessage assemble_fetched_message(const std::vector<BodyPart>& parts, const PartContents& contents);
std::optional<std::string> decode_text_part(std::optional<std::uint64_t> index, const std::vector<BodyPart>& parts,
                                            const PartContents& contents);
FetchedAttachment attachment_from_plan(const PlannedPart& entry, const std::vector<BodyPart>& parts,
                                       const PartContents& contents);

// Quoted-printable and base64 decoding; any other or no encoding, and input the decoders
// reject, give the bytes unchanged. Base64 that fails is retried once with every byte
// outside its alphabet removed.
std::string decode_transfer_encoding(std::string_view bytes, std::optional<std::string_view> encoding);

// The size a part will have once decoded, from the size of its transfer-encoded bytes (what a
// server's body structure gives before the bytes are fetched): base64 holds three bytes in four
// characters with a line break after every 76; other encodings are taken at their own size
// (quoted-printable text is mostly itself). The size shown for an attachment is its file's.
std::uint64_t decoded_size(std::uint64_t encoded, std::optional<std::string_view> encoding);
// The exact size that base64 text decodes to, from the count of its characters of the base64
// alphabet (padding, line breaks and anything else aside): four give three bytes, a last two or
// three give one or two.
std::uint64_t count_base64_characters(std::string_view text);
std::uint64_t base64_decoded_size(std::uint64_t characters);

// How many bytes of each end of a base64 part are fetched to tell its decoded size
// (base64_size_from_ends); a part no longer than the head is fetched whole instead.
inline constexpr std::uint64_t base64_head_bytes = 100;
inline constexpr std::uint64_t base64_tail_bytes = 8;
// The exact size a base64 part decodes to, from its encoded size (a server's body structure)
// and its first and last bytes (a partial fetch of each end): the first line's length gives
// every full line's, the last bytes give the padding and the line breaks after the last line.
// `head` holding the whole part (its size `encoded`), it is counted. Nothing when the ends
// don't read as base64 written in lines of one length; the size is then foreseen (decoded_size).
std::optional<std::uint64_t> base64_size_from_ends(std::uint64_t encoded, std::string_view head,
                                                   std::string_view tail);

bool part_is_attachment(const BodyPart& part);
std::string clean_attachment_name(const BodyPart& part);
std::optional<std::string> extension_for_mime_type(std::string_view mime_type);

}  // namespace qm::mime
