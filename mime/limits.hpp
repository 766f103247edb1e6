#pragma once
// Bounds on what a sender controls before the MIME parser sees it.
//
// The parser builds one object per header field and per part (about half a kilobyte and
// over a kilobyte each), so a small message made of nothing but "X:y" lines or boundary
// lines would cost hundreds of times its size in memory. The scan below finds the longest
// prefix of a message that stays within every limit; the parser is handed only that
// prefix, and whatever lies beyond the first limit reached is not parsed at all.

#include <cstddef>
#include <string_view>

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
};

enum class LimitReached { none, header_block_bytes, header_fields, total_header_fields, parts };

struct BoundedInput {
  std::size_t length = 0;  // bytes of the input the parser may see
  LimitReached reached = LimitReached::none;
};

// A whole message. Header blocks are tracked where the parser could find one: at the start,
// after every line that starts with "--", and after a header block whose Content-Type is
// message/* (or has none inside a digest). The cut always falls at the start of a line.
BoundedInput bound_message(std::string_view bytes, const MimeLimits& limits = {});

// A header block alone (as an IMAP header fetch delivers it): stops after the first empty
// line; cuts at the start of the first field that would exceed a limit.
BoundedInput bound_header_block(std::string_view bytes, const MimeLimits& limits = {});

}  // namespace qm::mime
