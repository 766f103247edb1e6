#pragma once
// Charset decoding of part bytes into UTF-8.

#include <string>
#include <string_view>

namespace qm::mime {

// The label as the parts rules compare it: white space trimmed, then double quotes and
// apostrophes at both ends, then ASCII lower-cased.
std::string normalize_charset_label(std::string_view label);

// The charset to read `bytes` labelled `label` (normalised) with when the label is UTF-16,
// UCS-2 or UTF-32: without a byte-order mark "UTF-16BE" or "UTF-32BE" (RFC 2781; the system's
// decoder would read the machine's own order), UCS-2 with a mark "UTF-16" (which follows it).
// Null for every other label, and for UTF-16 and UTF-32 with a mark.
const char* unmarked_byte_order(std::string_view label, std::string_view bytes);

// Decodes `bytes` written in the charset `label` (any spelling) into valid UTF-8. The empty
// label, "utf8", "utf-8", "ascii" and "us-ascii", every label that is not a plain token
// (letters, digits, "-", "_", ".", ":", "+"; "utf-8//IGNORE" is none) and every label without
// a decoder, read the
// bytes as UTF-8 with U+FFFD for each invalid sequence; so does any byte the decoder rejects.
// Linear in the input.
std::string decode_charset(std::string_view bytes, std::string_view label);

}  // namespace qm::mime
