#pragma once
// Quoted history, signatures and mobile sign-offs at the tail of an HTML message, hidden
// behind a fold button. Works on the markup as text and changes nothing but class attributes
// and one inserted button; the page's style sheet does the hiding with a checkbox, so it
// works with scripts off.
//
// Markers are recognised only on real start tags, and only by real attributes of those tags:
// a marker's text inside an attribute value, a style element or a comment marks nothing, and
// the fold classes always go into the tag's own class attribute.

#include <optional>
#include <string>
#include <string_view>

namespace qm::reader {

struct FoldResult {
  std::string markup;
  bool folded = false;
};

// Folds the tail of `markup`; unchanged (folded off) when there is nothing to fold, when the
// fold would hide everything visible, or in a forwarded message.
FoldResult fold_quotes(std::string_view markup, std::string_view fold_label);
// The same, without a copy of markup left unchanged: the folded markup, or nothing.
std::optional<std::string> folded_markup(std::string_view markup, std::string_view fold_label);

// Whether an HTML fragment shows any letter or digit once style, title and head elements,
// tags and blank character references are taken out.
bool has_visible_text(std::string_view fragment);

// The label that toggles the fold.
std::string fold_button(std::string_view fold_label);
// The hidden checkbox followed by the content element around `content`.
std::string fold_wrapper(std::string_view content);
// What fold_wrapper writes before and after the content.
inline constexpr std::string_view fold_wrapper_start =
    "<input type=\"checkbox\" id=\"quillmarch-fold\" class=\"quillmarch-fold-toggle\"><div class=\"quillmarch-content\">";
inline constexpr std::string_view fold_wrapper_end = "</div>";

}  // namespace qm::reader
