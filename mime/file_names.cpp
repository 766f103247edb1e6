/*
 * Filters UTF-8 text by code point and builds the stricter cleaning steps from the simpler ones.
 * In the loops core::decode_utf8 moves pos past the character it reads, and a kept character is
 * encoded again into a new string. clean_path_components chains two steps on each piece, while
 * listed_file_name uses the invisible-character step only as a test.
 */
#include "mime/file_names.hpp"

#include "core/strings.hpp"
#include "core/unicode.hpp"

namespace qm::mime {
namespace {

// Bidirectional embeddings, overrides and isolates (U+202A-U+202E, U+2066-U+2069), their
// terminators included.
bool is_bidi_control(char32_t c) { return (c >= U'\u202A' && c <= U'\u202E') || (c >= U'\u2066' && c <= U'\u2069'); }

bool is_invisible(char32_t c) {
  if (is_bidi_control(c)) return true;
  switch (c) {
    case U'\u200E': case U'\u200F': case U'\u061C':
    case U'\u200B': case U'\u200C': case U'\u200D':
    case U'\uFEFF':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<std::string> extension_of(std::string_view name) {
  std::size_t dot = name.rfind('.');
  // ".profile" and "report." give nothing; "a.tar.gz" gives "gz", in the case it was written.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  return std::string(name.substr(dot + 1));
}

std::string strip_invisible_and_collapse(std::string_view text) {
  std::string visible;
  visible.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t c = core::decode_utf8(text, pos);
    if (!is_invisible(c)) core::append_utf8(visible, c);
  }
  // Collapsing comes last because removing a zero-width space from between two blanks leaves the
  // blanks side by side.
  return core::collapse_whitespace(visible);
}

std::string strip_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t c = core::decode_utf8(text, pos);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) continue;
    core::append_utf8(out, c);
  }
  return out;
}

std::string listed_file_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t pos = 0; pos < name.size();) {
    const char32_t c = core::decode_utf8(name, pos);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || is_bidi_control(c)) continue;
    core::append_utf8(out, c);
  }
  // The test works on a copy, so a name that passes keeps its own blanks and joiners.
  if (strip_invisible_and_collapse(out).empty()) out.clear();
  return out;
}

std::string strip_controls_and_trailing_dots(std::string_view text) {
  // Controls go first, so a dot followed by one is at the end when the loop looks; ".." ends up
  // empty.
  std::string out = strip_controls(text);
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  return out;
}

std::vector<std::string> clean_path_components(std::string_view text, char separator) {
  std::vector<std::string> components;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    // Invisible characters go first, or one after a final dot would shield that dot. With '/' as
    // separator, "a/../b" gives "a" and "b": the ".." is dropped, not resolved.
    std::string piece = strip_controls_and_trailing_dots(strip_invisible_and_collapse(text.substr(start, end - start)));
    if (!piece.empty()) components.push_back(std::move(piece));
    start = end + 1;
  }
  return components;
}

}  // namespace qm::mime
