#pragma once
// What the client reads out of FETCH answers without the message parser: the three flags it
// keeps, the internal date, and RFC 2231 parameter values. (Walking body structures into
// message parts, and turning answers into message headers, build on the message parser.)

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/time.hpp"
#include "imap/response.hpp"

namespace qm::imap {

struct FetchFlags {
  bool seen = false;
  bool flagged = false;
  bool answered = false;
  bool operator==(const FetchFlags&) const = default;
};

// \Seen, \Flagged and \Answered among the flags of every FLAGS item, in exactly that letter case.
FetchFlags flags_of_fetch(const FetchAnswer& answer);

// The first INTERNALDATE item ("17-Jul-1996 02:44:25 -0700") as an instant; nothing when it
// cannot be read or lies outside the years -9999 to 9999. A second item is never looked at.
std::optional<core::Instant> internal_date_of_fetch(const FetchAnswer& answer);

// An RFC 2231 extended value ("utf-8''na%C3%AFve.txt"): percent-decoded after the second
// apostrophe (or whole), invalid UTF-8 replaced by U+FFFD.
std::string decode_rfc2231_value(std::string_view value);

}  // namespace qm::imap
