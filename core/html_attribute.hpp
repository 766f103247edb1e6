#pragma once
// The value of an HTML attribute read out of HTML text, the way a browser's tokenizer reads it:
// white space may stand around "=", and the value may be in double quotes, in single quotes or
// unquoted; character references in it are decoded. Every place that takes a link target out of
// mail HTML as text (the phishing verdict, the screening for assistants, the guard of what
// leaves this computer, the sign-in link) reads it here, so a quoting that one of them missed
// can't hide a link from another.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::core {

// Where one attribute value lies in the text.
struct HtmlAttributeValue {
  std::size_t start = 0;  // first byte of the value (after the opening quote when quoted)
  std::size_t end = 0;    // one past its last byte (the closing quote when quoted)
  std::size_t after = 0;  // one past the value as written (past the closing quote when quoted)
  char quote = 0;         // '"' or '\'', or 0 for an unquoted value

  std::string_view raw(std::string_view html) const { return html.substr(start, end - start); }
};

// The marks that end attribute values in one text, each kind indexed on first use, so that a
// caller reading many values in one text (every "href" of a body) pays a bisection per value
// instead of rescanning: a run of crafted "href=href=..." would otherwise cost time quadratic in
// its length. Keeps a view of the text, which must outlive it; for one thread.
class HtmlMarks {
 public:
  explicit HtmlMarks(std::string_view html) : html_(html) {}
  // The first `mark` ('"', '\'' or '>') at or after `from`.
  std::optional<std::size_t> next(char mark, std::size_t from) const;
  // The last `mark` before `before`.
  std::optional<std::size_t> previous(char mark, std::size_t before) const;
  // Where an unquoted value that starts at `from` ends: the first ASCII white space or ">" at
  // or after it, else the end of the text.
  std::size_t unquoted_end(std::size_t from) const;

 private:
  const std::vector<std::size_t>& index(int which) const;
  std::string_view html_;
  mutable std::vector<std::size_t> marks_[4];  // '"', '\'', '>', unquoted ends
  mutable bool built_[4] = {};
};

// Reads "= value" after an attribute name that ends at `name_end`: white space (Unicode
// White_Space and U+180E, as a pattern's \s), "=", white space again, then a value in double
// quotes, in single quotes, or unquoted, which ends at ASCII white space or ">". None when no
// "=" follows, or when a quoted value is never closed. A value may be empty. It reads nothing
// before `name_end`; with `marks` (of the same text) the value's end is found by bisection.
std::optional<HtmlAttributeValue> read_attribute_value(std::string_view html, std::size_t name_end,
                                                       const HtmlMarks* marks = nullptr);

// The value as a browser sees it: numeric references (decimal and hexadecimal, with or without
// ";"; 0, surrogates and values above U+10FFFF as U+FFFD, 0x80-0x9F as windows-1252 reads them)
// and the named references that can stand in a link (the ASCII punctuation ones, "amp", "lt",
// "gt", "quot", "apos", "nbsp", "Tab", "NewLine"; names without ";" only for the legacy few,
// and not before "=" or a letter or digit, as in an attribute). Anything else stays as written.
std::string decode_attribute_value(std::string_view raw);

}  // namespace qm::core
