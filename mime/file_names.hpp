#pragma once
// File-name steps shared by attachment names, attachment safety and the commands that save
// attachments. All take and give UTF-8; invalid bytes read as U+FFFD.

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

// The same, then every dot and space at the end.
std::string strip_controls_and_trailing_dots(std::string_view text);

// Splits `text` at `separator`, cleans each piece with both steps above, keeps the
// non-empty ones in order.
std::vector<std::string> clean_path_components(std::string_view text, char separator);

}  // namespace qm::mime
