#pragma once
// Bounds on what a sender controls before the MIME parser sees it.
//
// The parser builds one object per header field and per part (about half a kilobyte and
// over a kilobyte each), so a small message made of nothing but "X:y" lines or boundary
// lines would cost hundreds of times its size in memory. The scan below finds the longest
// prefix of a message that stays within every limit; the parser is handed only that
// prefix, and whatever lies beyond the first limit reached is not parsed at all.
//
// Address fields get bounds of their own: the parser reads them as soon as it meets them,
// with a recursive group reader (a field of "g:" repeated exhausts the stack) and a cost
// that grows with the square of the entries of a field. A field beyond its bounds is cut at
// the start of the first entry that does not fit; the rest of the message stays. So are
// Content-Type and Content-Disposition fields with too many parameters, which the parser can
// take time for that grows with the square of their ";"s.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qm::mime {

struct MimeLimits {
  // Bytes of one header block (the message's own or a part's), continuation lines included.
  std::size_t max_header_block_bytes = 1024 * 1024;
  // Fields of one header block.
  std::size_t max_header_fields = 1000;
  // Fields of all header blocks of one message together.
  std::size_t max_total_header_fields = 20000;
  // Lines that may open a part (every line starting with "--" counts).
  std::size_t max_parts = 5000;
  // Bytes of one address field's value (From, To, Cc, Bcc, Reply-To, Sender and the Resent-
  // forms), folding included.
  std::size_t max_address_field_bytes = 64 * 1024;
  // Entries of one address field (every top-level comma starts one).
  std::size_t max_address_entries = 1000;
  // Entries of all address fields of one header block together.
  std::size_t max_block_address_entries = 2000;
  // Entries of all address fields of one message together, nested messages included. Every
  // nested message's header block has bounds of its own, so without this a message of many
  // nested messages, each with fields at the bounds, costs the parser the square of a field's
  // entries once per block: seconds for a few megabytes.
  std::size_t max_message_address_entries = 10000;
  // Parameters of one Content-Type or Content-Disposition field (every ";" of its value counts,
  // in a comment or a quoted string too). On some shapes ("a=(;" repeated) the parser reads the
  // rest of the value again at every ";", a cost that grows with the square of a field's ";"s;
  // real fields hold a handful, a long name continued in 78-character pieces a few dozen.
  std::size_t max_parameters = 100;
  // Groups open at once in an address field ("name:" ... ";"); the standard has no nesting.
  std::size_t max_address_group_depth = 1;
  // Multiparts open inside one another. Every line that starts with "--" is compared with the
  // boundary of each (by the parser too), and the parser descends once per level.
  std::size_t max_multipart_depth = 100;
};

// Texts read out of a header that are stored and shown whole: longer ones keep their start
// and end with "…" (U+2026). A subject of 850 KB or an attachment name of 20,000 characters
// is no text anyone reads, yet would be stored in every row and list that shows it.
inline constexpr std::size_t max_subject_chars = 1000;
inline constexpr std::size_t max_attachment_name_chars = 200;
// An attachment name keeps its extension when it is cut (what the name says of the file's
// kind is what the safety rules judge), when that extension has at most this many characters.
inline constexpr std::size_t max_kept_extension_chars = 16;

// `text` when it has at most `max_chars` characters; else its first characters and "…", in
// all `max_chars` characters. A character is never split.
std::string bounded_text(std::string_view text, std::size_t max_chars);

// The same for a file name, whose extension (the text after its last ".") stays when it is
// short: "aaaa…a.exe".
std::string bounded_file_name(std::string_view name, std::size_t max_chars);

enum class LimitReached { none, header_block_bytes, header_fields, total_header_fields, parts, multipart_depth };

// Bytes [begin, end) of the input replaced by `insert` before the parser sees them.
struct InputEdit {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string_view insert;  // a static text
  friend bool operator==(const InputEdit&, const InputEdit&) = default;
};

struct BoundedInput {
  std::size_t length = 0;  // bytes of the input the parser may see
  LimitReached reached = LimitReached::none;
  // In input order, inside the first `length` bytes: tails of address and parameter fields
  // beyond their bounds (removed), and the blank line that ends a part's header block at its
  // first line that is no field (the parser would take that line and what follows for header
  // text and lose the part's content, or the part itself when the line is long).
  std::vector<InputEdit> edits;
};

// The bytes the parser is given: the first `length` bytes with the edits applied.
std::string parser_input(std::string_view bytes, const BoundedInput& bounded);
// The same bytes without a copy when the bounds edited nothing: a view into `bytes`; otherwise
// parser_input's bytes, kept in `storage`. Valid while both are.
std::string_view parser_view(std::string_view bytes, const BoundedInput& bounded, std::string& storage);

// How many bytes at the start of an address field's value (after the colon, folding kept)
// stay within the address bounds, `entries_left` being the entries the header block still
// allows (it is lowered by the entries kept). The cut falls where an entry starts, so a kept
// value ends with whole entries; a first entry that breaks a bound leaves nothing.
std::size_t address_value_bound(std::string_view value, const MimeLimits& limits, std::size_t& entries_left);

// How much of a Content-Type or Content-Disposition value (after the colon, folding included)
// stays within `limits.max_parameters`: all of it, or up to the ";" that would start one
// parameter too many.
std::size_t parameter_value_bound(std::string_view value, const MimeLimits& limits);

// True for the names of the fields that hold address lists (ASCII case ignored).
bool is_address_field(std::string_view name);

// A whole message. Its structure is followed as the parser will follow it: the message's
// header, the header of every part opened by a boundary of an enclosing multipart, and the
// header of every nested message (a part whose type the parser reads as a message, digest
// parts without a type included). Each block's type is read from its whole last
// Content-Type field, however it is folded or commented, with the parser's own reader.
// Bounds apply to header blocks only: the text of a body is never cut or changed by them,
// and only boundary lines count as parts. The cut always falls at the start of a line.
BoundedInput bound_message(std::string_view bytes, const MimeLimits& limits = {});

// A header block alone (as an IMAP header fetch delivers it): stops after the first empty
// line; cuts at the start of the first field that would exceed a limit.
BoundedInput bound_header_block(std::string_view bytes, const MimeLimits& limits = {});

}  // namespace qm::mime
