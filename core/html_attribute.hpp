#pragma once
// The value of an HTML attribute as written in HTML text (found by the tag scanner,
// core/tag_scanner.hpp, the way a browser's tokenizer finds it: in double quotes, in single
// quotes or unquoted), and its character references decoded as a browser decodes them.

#include <cstddef>
#include <string>
#include <string_view>

namespace qm::core {

// Where one attribute value lies in the text.
struct HtmlAttributeValue {
  std::size_t start = 0;  // first byte of the value (after the opening quote when quoted)
  std::size_t end = 0;    // one past its last byte (the closing quote when quoted)
  std::size_t after = 0;  // one past the value as written (past the closing quote when quoted)
  char quote = 0;         // '"' or '\'', or 0 for an unquoted value

  std::string_view raw(std::string_view html) const { return html.substr(start, end - start); }
};

// The value as a browser sees it: numeric references (decimal and hexadecimal, with or without
// ";"; 0, surrogates and values above U+10FFFF as U+FFFD, 0x80-0x9F as windows-1252 reads them)
// and the named references that can stand in a link (the ASCII punctuation ones, "amp", "lt",
// "gt", "quot", "apos", "nbsp", "Tab", "NewLine"; names without ";" only for the legacy few,
// and not before "=" or a letter or digit, as in an attribute). Anything else stays as written.
std::string decode_attribute_value(std::string_view raw);

}  // namespace qm::core
