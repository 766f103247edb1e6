#pragma once
// File-name steps shared by attachment names, attachment safety and the commands that save
// attachments. All take and give UTF-8; invalid bytes read as U+FFFD.

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::mime {

// The text after the last "." of `name`; nothing when there is no ".", or the only dot
// considered (the last one) is the first or the last character.
std::optional<std::string> extension_of(std::string_view name);

// Removes the sixteen invisible characters (bidirectional embeddings, overrides, isolates
// and their terminators, direction marks, zero-width space/joiners, byte-order mark), then
// collapses runs of white space to one space and trims both ends.
std::string strip_invisible_and_collapse(std::string_view text);

// Removes characters below U+0020 and from U+007F to U+009F.
std::string strip_controls(std::string_view text);

// A sender's file name as it is listed and stored: control characters left out (a line feed
// would make one name two where names are kept one a line), and the bidirectional embeddings,
// overrides, isolates and their terminators too (an override turns "invoice<U+202E>fdp.exe"
// into what shows as "invoiceexe.pdf"; the saved copy, which drops it, would be named for
// another extension than the one shown). Direction marks and zero-width joiners, which names
// in some scripts need, stay. The empty text when what is left shows nothing (white space,
// direction marks, zero-width characters), so that the part is listed under its made-up name.
std::string listed_file_name(std::string_view name);

// `decode` applied to the text on each side of every NUL, the NULs kept between the results.
// A name decoded by code that reads C strings would otherwise end at an encoded NUL
// ("invoice.pdf%00.exe" read as "invoice.pdf"); listed_file_name then leaves the NULs out.
template <class Decode>
std::string decode_around_nuls(std::string_view text, Decode&& decode) {
  std::string out;
  for (std::size_t start = 0;;) {
    const std::size_t nul = std::min(text.find('\0', start), text.size());
    out += decode(text.substr(start, nul - start));
    if (nul == text.size()) return out;
    out.push_back('\0');
    start = nul + 1;
  }
}

// strip_controls, then every dot and space at the end.
std::string strip_controls_and_trailing_dots(std::string_view text);

// Splits `text` at `separator`, cleans each piece with both steps above, keeps the
// non-empty ones in order.
std::vector<std::string> clean_path_components(std::string_view text, char separator);

}  // namespace qm::mime
