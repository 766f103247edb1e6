/*
 * Checks and trims address text by decoded character rather than by byte, so that multi-byte
 * spaces are recognised, and builds the record of a send that failed locally.
 */
#include "core/records.hpp"

#include <utility>

#include "core/unicode.hpp"

namespace qm::core {

bool is_plausible_address(std::string_view text) {
  const auto at = text.find('@');
  if (at == std::string_view::npos || at == 0 || text.find('@', at + 1) != std::string_view::npos) return false;
  const auto domain = text.substr(at + 1);
  // The search for "." comes first because it rejects an empty domain, as in "a@", before front()
  // and back() need a character.
  if (domain.find('.') == std::string_view::npos || domain.front() == '.' || domain.back() == '.') return false;
  for (std::size_t pos = 0; pos < text.size();) {
    // Decoding moves pos past the character read, which is what advances the loop.
    const char32_t c = decode_utf8(text, pos);
    if (c == ',' || c == '<' || c == '>' || is_white_space(c)) return false;
  }
  return true;
}

namespace {

// Tab and the Unicode space separators (general category Zs).
bool is_blank_or_quote(char32_t c) {
  return c == '"' || c == '\t' || c == ' ' || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string_view trim_quotes_and_space(std::string_view text) { return trim_if(text, is_blank_or_quote); }

// The values are matched to the fields by position, so their order must follow the struct; help
// keeps its empty default.
SendFailure SendFailure::make(std::string message, SendFailureKind kind) {
  return SendFailure{std::move(message), std::nullopt, kind};
}

}  // namespace qm::core
