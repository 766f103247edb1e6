#pragma once
// Charset decoding of part bytes into UTF-8.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::mime {

// The label as the parts rules compare it: white space trimmed, then double quotes and
// apostrophes at both ends, then ASCII lower-cased.
std::string normalize_charset_label(std::string_view label);

// The bytes of one code unit of the charset `label` (normalised): 2 for UTF-16 and UCS-2, 4 for
// UTF-32 and UCS-4 (each also with "be" or "le"), 1 for every other charset.
std::size_t wide_unit_bytes(std::string_view label);

// Decodes `bytes` written in the charset `label` (any spelling) into valid UTF-8. The empty
// label, "utf8", "utf-8", "ascii" and "us-ascii", every label that is not a plain token
// (letters, digits, "-", "_", ".", ":", "+"; "utf-8//IGNORE" is none) and every label without
// a decoder, read the
// bytes as UTF-8 with U+FFFD for each invalid sequence; so does any byte the decoder rejects.
// Wide text (UTF-16, UCS-2, UTF-32, UCS-4, with or without "be"/"le") is read in the order its
// leading byte-order mark gives, the mark dropped, whatever the label says (a mark in the
// opposite order of a "be" or "le" label shows the label is wrong; read in the label's order the
// text would be garbled); without a mark in the label's order, big-endian when it names none
// (RFC 2781; the system's decoder would read the machine's own order). Linear in the input.
std::string decode_charset(std::string_view bytes, std::string_view label);

// The same for a charset with a decoder of its own when the decoder takes every byte; nothing
// for the UTF-8 and ASCII labels, for every label without a decoder and for bytes the decoder
// rejects, which the caller reads as it sees fit (as the parser does its parameter values).
std::optional<std::string> decode_charset_strictly(std::string_view bytes, std::string_view label);

// Decodes the bytes of a run of adjacent encoded words of one charset `label` into valid UTF-8.
// The bytes are read joined, so that a character split across two words still decodes. In a
// wide charset each word that starts with a byte-order mark (where the words before end on a
// whole code unit) is read in the order of its own mark, the words after it without a mark
// in the same order; a unit the decoder rejects, and a character NUL, is one U+FFFD and the
// text after it is kept; no byte-order mark, and no U+FFFE, is left in the text. Linear in the
// input.
std::string decode_word_run(const std::vector<std::string>& words, std::string_view label);

}  // namespace qm::mime
