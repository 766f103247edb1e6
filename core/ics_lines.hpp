#pragma once
// iCalendar (RFC 5545) content lines: reading them out of calendar text, and writing them.
//
// Reading is lenient and never fails: unfolding, splitting a line into name, parameters and
// value, and decoding TEXT values. Writing escapes TEXT values, folds long lines at 75 octets
// without cutting a character, and ends every line with CR LF. Everything here is linear in
// its input and keeps no state.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.hpp"

namespace qm::core {

// --- Reading ---------------------------------------------------------------------------

// The content lines of calendar text: CR LF becomes LF; every LF followed by a space is
// removed with that space, then every LF followed by a tab with that tab (one blank per
// fold); the result splits at LF, each line loses spaces and tabs at both ends, and empty
// lines are dropped. A lone CR is an ordinary character here.
std::vector<std::string> unfold_ics_lines(std::string_view text);

// The same lines, handed to `visit` one at a time in order without keeping them all; stops
// early when `visit` returns false. The views live only during the call.
void visit_ics_lines(std::string_view text, const std::function<bool(std::string_view)>& visit);

// Decodes a TEXT value in one pass from the left: "\n" and "\N" become LF; "\,", "\;" and
// "\\" become the second character; any other backslash stays together with what follows it.
std::string unescape_ics_text(std::string_view value);

struct IcsParam {
  std::string name;  // ASCII upper case
  std::string value;
  friend bool operator==(const IcsParam&, const IcsParam&) = default;
};

struct IcsProperty {
  std::string name;  // ASCII upper case; empty when the line starts with ":"
  std::vector<IcsParam> params;
  std::string value;  // everything after the line's first colon, unchanged
};

// At most this many parameters of one line are kept; later ones are dropped.
inline constexpr std::size_t max_ics_params = 64;

// Splits one content line at its first colon outside a quoted parameter value. The head
// splits at the ";" outside quotes (empty pieces dropped): the first piece is the name, each
// later piece holding "=" a parameter whose value loses its double quotes at both ends;
// pieces without "=" are ignored. Nothing when the line has no such colon.
std::optional<IcsProperty> parse_ics_content_line(std::string_view line);

// The value of the first parameter called `upper_name`, or nothing.
std::optional<std::string_view> find_ics_param(const std::vector<IcsParam>& params, std::string_view upper_name);

// The line's name as the reply and export writers compare it: the text before the first
// ":" or ";" (the whole line when it has neither) in ASCII upper case.
std::string ics_line_name(std::string_view line);

// --- Writing ---------------------------------------------------------------------------

// A TEXT value escaped: "\" -> "\\", ";" -> "\;", "," -> "\,", CR LF -> "\n", and any
// other CR or LF -> "\n".
std::string ics_escape_text(std::string_view text);

// Physical lines hold at most this many octets, the continuation's leading space included.
inline constexpr std::size_t ics_fold_octets = 75;

// `line` folded: before a character whose UTF-8 bytes would take the physical line past 75
// octets, CR LF and one space are inserted. A character is never split (an invalid byte
// counts as a character of its own). No CR LF is added at the end.
std::string fold_ics_line(std::string_view line);

// Appends `line` and CR LF to `out`; the folded form folds it first.
void append_ics_line(std::string& out, std::string_view line);
void append_folded_ics_line(std::string& out, std::string_view line);

// The instant in UTC as "%Y%m%dT%H%M%SZ" (20250307T093000Z).
std::string ics_utc_stamp(Instant at);

}  // namespace qm::core
