/*
 * Turns the list of a message's body parts, with the bytes fetched for their sections, into text,
 * HTML, calendar and attachments. plan_body_parts decides from the part descriptions alone which
 * part plays which role and whose content is wanted; assemble_fetched_message then decodes what
 * `contents` holds, the transfer encoding first and the charset after it. A plan stores indexes,
 * so it has meaning only beside the same `parts` vector it was made from. Contents are looked up
 * by section, and a missing one leaves its field empty instead of failing the message. The size
 * functions give an attachment's decoded length when its bytes aren't at hand.
 */
#include "mime/parts.hpp"

#include <array>
#include <cstdint>
#include <utility>

#include "core/codec.hpp"
#include "core/unicode.hpp"
#include "mime/charset.hpp"
#include "mime/limits.hpp"

namespace qm::mime {
namespace {

bool is_blank(char ch) { return ch == ' ' || ch == '\t'; }

// RFC 2045: blanks written at the end of a line were added in transport and go; a blank
// written as "=20" is content and stays. `kept` is the length of the output up to its last
// byte that is not a written blank.
std::optional<std::string> decode_quoted_printable(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t kept = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    char ch = in[i];
    // Cuts the output back to `kept`, dropping blanks written before the line end: "a \t\r\n"
    // becomes "a\r\n". The LF after a CR cuts nothing, because the CR has already moved `kept`.
    if (ch == '\r' || ch == '\n') {
      out.resize(kept);
      out.push_back(ch);
      kept = out.size();
      continue;
    }
    if (is_blank(ch)) {
      out.push_back(ch);
      continue;
    }
    if (ch != '=') {
      out.push_back(ch);
      kept = out.size();
      continue;
    }
    // -1 stands both for the end of the input and for a byte that is no hex digit; either way the
    // "=" may still be a soft line break.
    const int high = i + 1 < in.size() ? core::hex_digit_value(in[i + 1]) : -1;
    if (high >= 0) {
      int low = i + 2 < in.size() ? core::hex_digit_value(in[i + 2]) : -1;
      if (low < 0) return std::nullopt;  // one hex digit, then something else
      out.push_back(static_cast<char>(high * 16 + low));
      // Moving `kept` past a decoded byte is what lets "=20" survive at the end of a line.
      kept = out.size();
      i += 2;
      continue;
    }
    // A soft line break: "=", optional blanks, then the line end (or the end of the input).
    // Blanks before the "=" are inside the line and stay.
    std::size_t j = i + 1;
    while (j < in.size() && is_blank(in[j])) ++j;
    if (j == in.size()) {
      kept = out.size();
      break;
    }
    // `i` lands on the LF and the loop steps past it. Raising `kept` protects the blanks before
    // the "=": "ab =  \r\ncd" gives "ab cd".
    if (in[j] == '\r' && j + 1 < in.size() && in[j + 1] == '\n') {
      kept = out.size();
      i = j + 1;
      continue;
    }
    if (in[j] == '\n' || in[j] == '\r') {
      kept = out.size();
      i = j;
      continue;
    }
    // Just the "=" is written; `i` stays, so the following rounds copy the blanks under the usual
    // rule for line ends.
    if (j > i + 1) {  // "=" and blanks inside a line: kept as written
      out.push_back('=');
      kept = out.size();
      continue;
    }
    // "=" before any other character, as in "=zz", makes the whole text undecodable;
    // decode_transfer_encoding then returns the bytes as they came.
    return std::nullopt;
  }
  return out;
}

// Per byte: its base64 value (0 to 63), or one of the marks below.
constexpr std::int8_t base64_invalid = -1;
constexpr std::int8_t base64_blank = -2;  // space, tab, CR, LF: skipped
constexpr std::int8_t base64_pad = -3;    // "="

// Every mark is negative and every digit value is not. decode_base64 relies on that to test four
// bytes at once, so a new mark must be negative too.
constexpr std::array<std::int8_t, 256> base64_table = [] {
  std::array<std::int8_t, 256> table{};
  table.fill(base64_invalid);
  for (int i = 0; i < 26; ++i) {
    table['A' + i] = static_cast<std::int8_t>(i);
    table['a' + i] = static_cast<std::int8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) table['0' + i] = static_cast<std::int8_t>(52 + i);
  table['+'] = 62;
  table['/'] = 63;
  for (unsigned char ch : {' ', '\t', '\r', '\n'}) table[ch] = base64_blank;
  table['='] = base64_pad;
  return table;
}();

// Folds the marks into -1, so blanks and "=" count as no digit here; a caller that wants to keep
// "=" has to ask for it separately.
int base64_value(char ch) {
  const int value = base64_table[static_cast<unsigned char>(ch)];
  return value >= 0 ? value : -1;
}

// RFC 4648 with line breaks and blanks ignored; padding may be left out, but nothing may
// follow it. Every part of every message passes through here (most attachments are base64),
// so whole groups of four digits, the common case between line breaks, are decoded in one
// step; anything else takes the byte-by-byte road.
std::optional<std::string> decode_base64(std::string_view in) {
  // Room for the largest result: three bytes for each four of input and up to two for an
  // unfinished group. The writes through `o` rely on this bound and check nothing; the string is
  // cut to its real length at the end.
  std::string out(in.size() / 4 * 3 + 3, '\0');
  char* o = out.data();
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const auto* const end = p + in.size();
  std::uint32_t quantum = 0;
  std::size_t digits = 0, padding = 0;
  while (p < end) {
    // The quick step is open only on a group boundary, where `quantum` is empty, and before any
    // padding. After a line break the slow road leads back here as soon as `digits` is a multiple
    // of four.
    if (digits % 4 == 0 && padding == 0 && end - p >= 4) {
      const int a = base64_table[p[0]], b = base64_table[p[1]], c = base64_table[p[2]], d = base64_table[p[3]];
      // A negative value has its sign bit set, so the OR is negative when at least one of the four
      // bytes is not a digit.
      if ((a | b | c | d) >= 0) {
        // "TWFu" has the values 19, 22, 5 and 46, which make 0x4D616E: the bytes "Man".
        const auto group = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
        *o++ = static_cast<char>(group >> 16);
        *o++ = static_cast<char>(group >> 8);
        *o++ = static_cast<char>(group);
        digits += 4;
        p += 4;
        continue;
      }
    }
    const int value = base64_table[*p++];
    if (value == base64_blank) continue;
    if (value == base64_pad) {
      ++padding;
      continue;
    }
    // Blanks may still follow padding, but a digit after it fails the decoding, as does a byte
    // outside the alphabet.
    if (value < 0 || padding > 0) return std::nullopt;
    quantum = (quantum << 6) | static_cast<std::uint32_t>(value);
    if (++digits % 4 == 0) {
      *o++ = static_cast<char>(quantum >> 16);
      *o++ = static_cast<char>(quantum >> 8);
      *o++ = static_cast<char>(quantum);
      quantum = 0;
    }
  }
  std::size_t tail = digits % 4;
  // A single leftover digit carries 6 bits, less than a byte. Padding that is present must
  // complete the group: "TQ==" and "TQ" pass, "TQ=" and "TWFu=" don't.
  if (tail == 1 || padding > 2 || (padding > 0 && (tail + padding) % 4 != 0)) return std::nullopt;
  // Two digits hold 12 bits and the low 4 are dropped: "TQ" is 19 and 16, 1232 together, and 1232
  // >> 4 is 77, "M". Three digits hold 18 bits and lose the low 2.
  if (tail == 2) *o++ = static_cast<char>(quantum >> 4);
  if (tail == 3) {
    *o++ = static_cast<char>(quantum >> 10);
    *o++ = static_cast<char>(quantum >> 2);
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
  return out;
}

// False for a missing text. The comparison is case-sensitive, so it matches a disposition or type
// only in the lower case of `prefix`.
bool starts_with(const std::optional<std::string>& text, std::string_view prefix) {
  return text && text->starts_with(prefix);
}

// Keys must be lower case, since extension_for_mime_type lowers what it looks up. The array size
// has to follow the number of rows: too small doesn't compile, too large leaves empty pairs that
// an empty type would match.
const std::array<std::pair<std::string_view, std::string_view>, 55> extension_table = {{
    {"application/pdf", "pdf"},
    {"application/zip", "zip"},
    {"application/x-zip-compressed", "zip"},
    {"application/gzip", "gz"},
    {"application/x-gzip", "gz"},
    {"text/xml", "xml"},
    {"application/xml", "xml"},
    {"application/msword", "doc"},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "docx"},
    {"application/vnd.ms-excel", "xls"},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "xlsx"},
    {"application/vnd.ms-powerpoint", "ppt"},
    {"application/vnd.openxmlformats-officedocument.presentationml.presentation", "pptx"},
    {"application/vnd.oasis.opendocument.text", "odt"},
    {"application/vnd.oasis.opendocument.spreadsheet", "ods"},
    {"text/calendar", "ics"},
    {"application/ics", "ics"},
    {"application/pkcs7-signature", "p7s"},
    {"application/x-pkcs7-signature", "p7s"},
    {"application/pgp-signature", "sig"},
    {"message/rfc822", "eml"},
    {"text/vcard", "vcf"},
    {"text/x-vcard", "vcf"},
    {"audio/mpeg", "mp3"},
    {"audio/mp3", "mp3"},
    {"audio/m4a", "m4a"},
    {"audio/x-m4a", "m4a"},
    {"audio/mp4", "m4a"},
    {"audio/wav", "wav"},
    {"audio/x-wav", "wav"},
    {"audio/aac", "aac"},
    {"audio/ogg", "ogg"},
    {"video/quicktime", "mov"},
    {"video/mpeg", "mpeg"},
    {"video/webm", "webm"},
    {"video/x-msvideo", "avi"},
    {"video/mp4", "mp4"},
    {"text/plain", "txt"},
    {"text/rtf", "rtf"},
    {"application/rtf", "rtf"},
    {"text/html", "html"},
    {"text/csv", "csv"},
    {"text/markdown", "md"},
    {"application/json", "json"},
    {"image/jpeg", "jpeg"},
    {"image/jpg", "jpeg"},
    {"image/pjpeg", "jpeg"},
    {"image/png", "png"},
    {"image/gif", "gif"},
    {"image/bmp", "bmp"},
    {"image/tiff", "tiff"},
    {"image/heic", "heic"},
    {"image/heif", "heif"},
    {"image/webp", "webp"},
    {"image/svg+xml", "svg"},
}};

}  // namespace

// Takes the message by value and moves its strings and attachments on, so a caller that passes a
// temporary pays for no copy of them. The values are positional and must follow the member order
// of ParsedBody.
ParsedBody to_parsed_body(FetchedMessage message) {
  return ParsedBody{std::move(message.text), std::move(message.html), message.has_text_part,
                    std::move(message.attachments), std::move(message.calendar)};
}

// An estimate from the encoded length alone. Anything but base64 is returned unchanged,
// quoted-printable included.
std::uint64_t decoded_size(std::uint64_t encoded, std::optional<std::string_view> encoding) {
  if (!encoding || !core::iequals_ascii(core::trim(*encoding), "base64")) return encoded;
  // Lines of 76 characters and CRLF: 78 bytes hold 57 decoded ones. The characters come in
  // fours, so a last line two over a multiple of four ends in its own CRLF.
  const std::uint64_t rest = encoded % 78;
  // 82 encoded bytes are one full line and 4 more characters: 76 + 4 = 80. With a closing CRLF it
  // is 84, the rest is 6, two over a multiple of four, and the count is again 80.
  const std::uint64_t characters = encoded / 78 * 76 + (rest % 4 == 2 ? rest - 2 : rest);
  // Padding isn't known before the bytes are: one "=" is taken, the middle of none to two.
  const std::uint64_t decoded = characters / 4 * 3 + (characters % 4 > 1 ? characters % 4 - 1 : 0);
  // 80 characters make 60 bytes, reported as 59. The test for zero keeps the unsigned subtraction
  // from wrapping on an empty part.
  return characters % 4 == 0 && decoded > 0 ? decoded - 1 : decoded;
}

// Leaves out "=" as well as line breaks, which is the count base64_decoded_size expects.
std::uint64_t count_base64_characters(std::string_view text) {
  std::uint64_t n = 0;
  for (const char c : text)
    n += (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  return n;
}

// `characters` excludes padding: "TWE=" counts as 3 and gives 2 bytes. A lone leftover character
// gives none.
std::uint64_t base64_decoded_size(std::uint64_t characters) {
  const std::uint64_t rest = characters % 4;
  return characters / 4 * 3 + (rest > 1 ? rest - 1 : 0);
}

// Works out the decoded size from the encoded length and the first and last bytes, taking the
// lines between to be as long as the first. Take 84 bytes: a line of 76, CRLF, "TQ==", CRLF.
// Without the last break 82 remain, one full step of 78 and a last line of 4, so 80 characters, 60
// bytes, less 2 for padding: 58. Nothing is returned when the numbers don't fit such a layout.
std::optional<std::uint64_t> base64_size_from_ends(std::uint64_t encoded, std::string_view head,
                                                   std::string_view tail) {
  // The head is the whole part, so its characters can simply be counted.
  if (head.size() == encoded) return base64_decoded_size(count_base64_characters(head));
  if (head.size() > encoded || tail.empty() || tail.size() > encoded) return std::nullopt;
  // The line breaks after the last line, then its padding.
  std::uint64_t breaks = 0;
  while (breaks < tail.size() && (tail[tail.size() - 1 - breaks] == '\n' || tail[tail.size() - 1 - breaks] == '\r'))
    ++breaks;
  // The tail is nothing but line breaks, so the padding before them can't be seen. Past this point
  // at least one byte is left, and `written` below is at least 1.
  if (breaks == tail.size()) return std::nullopt;
  std::uint64_t padding = 0;
  while (padding < 2 && breaks + padding < tail.size() && tail[tail.size() - 1 - breaks - padding] == '=') ++padding;
  const std::uint64_t written = encoded - breaks;  // the lines with the breaks between them
  std::uint64_t characters = written;
  // Without a line break in the head, the text is taken as one unbroken line.
  if (const auto nl = head.find('\n'); nl != std::string_view::npos) {
    const std::uint64_t line = nl > 0 && head[nl - 1] == '\r' ? nl - 1 : nl;
    const std::uint64_t step = line + (nl - line) + 1;  // a full line with its break
    if (line == 0) return std::nullopt;
    // The "- 1" keeps a complete last line out of `full`: for 76 written bytes it gives 0 full
    // lines and a last one of 76.
    const std::uint64_t full = (written - 1) / step;
    const std::uint64_t last = written - full * step;
    // A remainder longer than a line would end inside a line break, so the lines can't all have
    // the length of the first.
    if (last < 1 || last > line) return std::nullopt;
    characters = full * line + last;
  }
  // `characters` still includes the "=" signs, so properly padded base64 comes to a multiple of
  // four. Being at least 4 here, it also keeps the subtraction of up to 2 from wrapping.
  if (characters % 4 != 0) return std::nullopt;
  return characters / 4 * 3 - padding;
}

// Always gives a string: where the encoding is absent, has another name or can't be decoded, the
// bytes come back as they were.
std::string decode_transfer_encoding(std::string_view bytes, std::optional<std::string_view> encoding) {
  if (!encoding) return std::string(bytes);
  std::string name = core::ascii_lower(core::trim(*encoding));
  if (name == "quoted-printable") return decode_quoted_printable(bytes).value_or(std::string(bytes));
  if (name == "base64") {
    if (auto decoded = decode_base64(bytes)) return std::move(*decoded);
    // Second try with everything but digits and "=" removed: "TW!Fu" decodes as "TWFu". Digits
    // after padding, as in "TQ==TQ==", still fail, and the original bytes are returned.
    std::string filtered;
    filtered.reserve(bytes.size());
    for (char ch : bytes) {
      if (base64_value(ch) >= 0 || ch == '=') filtered.push_back(ch);
    }
    if (auto decoded = decode_base64(filtered)) return std::move(*decoded);
  }
  return std::string(bytes);
}

// A file name alone makes an attachment only without a content id; with one, the part may be a
// picture shown inside the HTML.
bool part_is_attachment(const BodyPart& part) {
  return starts_with(part.disposition, "attachment") || (part.filename && !part.content_id);
}

std::optional<std::string> extension_for_mime_type(std::string_view mime_type) {
  // Parameters, outer blanks and case don't count: "Text/Plain; charset=x" is looked up as
  // "text/plain".
  std::string key = core::ascii_lower(core::trim(mime_type.substr(0, mime_type.find(';'))));
  for (const auto& [type, extension] : extension_table) {
    if (type == key) return std::string(extension);
  }
  return std::nullopt;
}

// A given file name loses its forbidden characters, "a/b:c.pdf" becoming "abc.pdf", and is then
// bounded in length. Without one the name is built from the section and type: section "1.2" of
// type "image/png" is "part_1_2.png", and a type missing from the table gets "dat".
std::string clean_attachment_name(const BodyPart& part) {
  if (part.filename && !part.filename->empty()) {
    constexpr std::string_view forbidden = ":/\\?%*|\"<>";
    std::string name;
    name.reserve(part.filename->size());
    for (char ch : *part.filename) {
      if (forbidden.find(ch) == std::string_view::npos) name.push_back(ch);
    }
    return bounded_file_name(name, max_attachment_name_chars);
  }
  std::string name = "part_";
  for (char ch : part.section) name.push_back(ch == '.' ? '_' : ch);
  name.push_back('.');
  name.append(extension_for_mime_type(part.mime_type).value_or("dat"));
  return name;
}

// Gives each part its role in one pass, in list order, so the first fitting part wins. A later
// text part, or a calendar that is second or too large, isn't lost: it falls through to the
// attachment entries.
BodyPlan plan_body_parts(const std::vector<BodyPart>& parts) {
  BodyPlan plan;
  for (std::uint64_t index = 0; index < parts.size(); ++index) {
    const BodyPart& part = parts[index];
    const std::string& type = part.mime_type;
    if ((type.starts_with("text/calendar") || type.starts_with("application/ics")) && !plan.calendar &&
        part.size <= max_calendar_bytes) {
      plan.calendar = index;
      // A calendar sent as an attachment is used twice, as the message's calendar and as an entry
      // in the list.
      if (!starts_with(part.disposition, "attachment")) continue;
    } else if (!part_is_attachment(part)) {
      if (type.starts_with("text/plain") && !plan.plain) {
        plan.plain = index;
        // An empty part may be chosen as the body, but it doesn't count as text.
        plan.has_text_part = plan.has_text_part || part.size != 0;
        continue;
      }
      if (type.starts_with("text/html") && !plan.html) {
        plan.html = index;
        plan.has_text_part = plan.has_text_part || part.size != 0;
        continue;
      }
    }
    // A multipart is a container whose children are parts of their own, so it gets no entry.
    if (type.starts_with("multipart/")) continue;
    PlannedPart entry{index, false, false};
    if (part.content_id && type.starts_with("image/") && !starts_with(part.disposition, "attachment")) {
      entry.is_inline = true;
      // A picture over the limit is still marked inline; just its content isn't asked for.
      entry.fetch_content = part.size <= max_inline_picture_bytes;
    }
    plan.entries.push_back(entry);
  }
  return plan;
}

// Nothing when no part was planned for the role or its section isn't in `contents`. The transfer
// encoding has to be undone first, since the charset applies to the decoded bytes.
std::optional<std::string> decode_text_part(std::optional<std::uint64_t> index, const std::vector<BodyPart>& parts,
                                            const PartContents& contents) {
  if (!index || *index >= parts.size()) return std::nullopt;
  const BodyPart& part = parts[*index];
  auto bytes = contents.find(part.section);
  if (bytes == contents.end()) return std::nullopt;
  std::string decoded = decode_transfer_encoding(bytes->second, part.transfer_encoding);
  return decode_charset(decoded, part.charset.value_or(""));
}

FetchedAttachment attachment_from_plan(const PlannedPart& entry, const std::vector<BodyPart>& parts,
                                       const PartContents& contents) {
  // An index outside `parts` gives a default attachment, so the result keeps one attachment per
  // entry.
  if (entry.index >= parts.size()) return FetchedAttachment{};
  const BodyPart& part = parts[entry.index];
  FetchedAttachment attachment;
  attachment.filename = clean_attachment_name(part);
  attachment.mime_type = part.mime_type;
  if (part.content_id) {
    std::string_view id = *part.content_id;
    // Strips the angle brackets: "<logo>" becomes "logo". An id of nothing but brackets and blanks
    // becomes an empty string; passing npos to `substr` would throw.
    std::size_t first = id.find_first_not_of("<> ");
    attachment.content_id = first == std::string_view::npos
                                ? std::string()
                                : std::string(id.substr(first, id.find_last_not_of("<> ") - first + 1));
  }
  // `data` stays unset when the plan didn't ask for the content or the bytes didn't arrive, and
  // the size then comes from the part's description.
  if (entry.fetch_content) {
    if (auto bytes = contents.find(part.section); bytes != contents.end()) {
      attachment.data = decode_transfer_encoding(bytes->second, part.transfer_encoding);
    }
  }
  attachment.section = part.section;
  // The decoded bytes when they are here; else their count worked out from the part's ends;
  // else the decoded size foreseen from the encoded one.
  attachment.size = attachment.data      ? attachment.data->size()
                    : part.decoded_octets ? *part.decoded_octets
                                          : decoded_size(part.size, part.transfer_encoding);
  attachment.is_inline = entry.is_inline;
  return attachment;
}

// Runs the plan and decodes from it; attachments keep the order of `parts`.
FetchedMessage assemble_fetched_message(const std::vector<BodyPart>& parts, const PartContents& contents) {
  BodyPlan plan = plan_body_parts(parts);
  FetchedMessage message;
  message.attachments.reserve(plan.entries.size());
  for (const auto& entry : plan.entries) message.attachments.push_back(attachment_from_plan(entry, parts, contents));
  message.text = decode_text_part(plan.plain, parts, contents);
  message.html = decode_text_part(plan.html, parts, contents);
  message.calendar = decode_text_part(plan.calendar, parts, contents);
  // Taken from the plan, because `text` and `html` are also empty when their bytes are missing
  // from `contents`.
  message.has_text_part = plan.has_text_part;
  return message;
}

}  // namespace qm::mime
