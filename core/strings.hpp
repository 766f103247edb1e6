#pragma once
// Small string routines shared by the core modules. Slices returned as string_view point
// into the argument and live as long as it does.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::core {

// The text without `ch` repeated at both ends.
std::string_view trim_char(std::string_view text, char ch);

// The text without Unicode white space at both ends, except that a line feed or carriage
// return stops the trimming.
std::string_view trim_horizontal(std::string_view text);

// The non-empty pieces between runs of Unicode white space.
std::vector<std::string_view> split_whitespace_vec(std::string_view text);

// At the first "=": the part before it and the part after it with double quotes removed at
// both ends; nothing when there is no "=".
std::optional<std::pair<std::string, std::string>> split_key_value(std::string_view text);

// The non-empty pieces of `text` split at ",", each trimmed of white space, "<" and ">".
std::vector<std::string> comma_items_without_brackets(std::string_view text);

// The non-empty pieces of `text` split at line feeds, each trimmed of spaces and tabs.
std::vector<std::string> lines_without_blanks(std::string_view text);

// The pieces of `text` split at "-" and "/", each read as a signed 64-bit decimal integer
// (an optional sign, then digits); a piece that doesn't read is nothing.
std::vector<std::optional<std::int64_t>> date_numbers(std::string_view text);

// The first piece of `text` split at `separator` that, trimmed of white space, contains "@";
// that trimmed piece.
std::optional<std::string_view> first_piece_with_at(std::string_view text, char separator);

// The first offset at or after `start` where the lower-case ASCII `needle` occurs in `text`
// with the text's ASCII letters lower-cased.
std::optional<std::size_t> find_ascii_case_insensitive(std::string_view text, std::string_view needle,
                                                       std::size_t start = 0);

// The last `n` bytes of `text`, the cut moved forward to the next character boundary.
std::string_view tail_bytes(std::string_view text, std::size_t n);

// Paragraphs of a plain text: CR LF pairs become LF, then the text splits at every "\n\n"
// from the start; empty pieces stay.
std::vector<std::string> split_paragraphs(std::string_view text);
// The same paragraphs one at a time, without collecting them; stops when `fn` returns false.
// The pieces live only during the call.
void for_each_paragraph(std::string_view text, const std::function<bool(std::string_view)>& fn);

// Splits at Unicode white space and joins the pieces with one blank.
std::string collapse_whitespace(std::string_view text);

// Replaces every occurrence of `from` (non-empty) by `to`.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// Text from outside made safe for one line of a header or a calendar file: every run of
// control characters (U+0000 to U+001F, the tab included, U+007F to U+009F) and of the line
// and paragraph separators (U+2028, U+2029) becomes one blank. Everything else, invalid UTF-8
// bytes included, is copied unchanged. The one routine for every single-line value.
std::string single_line_text(std::string_view text);

}  // namespace qm::core
