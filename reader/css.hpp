#pragma once
// CSS as a message may carry it: one left-to-right scan that copies everything unchanged
// except what could make the page fetch something. Every url() and every string directly
// inside image-set() goes through the picture rules (proxied, inline or none); a var() inside
// image-set() is replaced by none (its value could be any address); import rules are removed; inside a font-face rule remote URLs are refused outright. Function names and
// at-keywords are compared with their CSS escapes resolved, as a browser reads them, so an
// escaped "url(" or "@import" is recognised too. Strings end where a browser ends them: at the
// closing quote or at an unescaped line break (LF, CR, CR LF or FF). Never fails; linear in the input.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "reader/rewrite_context.hpp"

namespace qm::reader {

std::string filter_css(RewriteTally& tally, const RewriteContext& context, std::string_view css);

// `css` (a style attribute's declarations or a style sheet) without the declarations that paint
// text or backgrounds: colour, background (shorthand, colour and picture), the text fill and
// stroke, emphasis mark, caret, form control, column rule and SVG fill and stroke colours, whatever
// their "!important"; nor those that paint a box in the sender's colours without taking room
// (shadows, reflections, outlines, border pictures, backdrop filters, a text decoration's colour
// and thickness: the decoration's line stays, as do an emphasis's marks); nor an opacity that
// leaves the element see-through. An "all" loses its "!important". On a dark page the message's
// text takes the interface's colours, which an inline "!important" or a later rule of the message
// would otherwise beat. Everything else (layout, fonts, borders, rule preludes) is copied
// unchanged. Strings, comments, escapes and unquoted urls (one piece up to their first unescaped
// ")", whatever they hold) are read as the filter above reads them. Linear in the input.
std::string without_colour_declarations(std::string_view css);

// Whether a style sheet read as a browser reads it (strings, comments, escapes, names and
// unquoted urls as `filter_css` reads them) closes everything it opens: every string before a line
// break, every comment, and every "{", "(" and "[" by its own closing bracket, in order. Only such
// a sheet can be put inside a block of ours and stay inside it, whichever way a browser pairs
// mismatched brackets. Check the text as it will be written (after "</" became "<\/").
bool css_is_balanced(std::string_view css);

// The sheet without the at-rules whose effect is page-wide wherever they stand (@font-face,
// @keyframes, @counter-style, @property, @page, @import, @namespace, any unknown one): only the
// style rules and the rules that group them (@media, @supports, @container, @layer, @scope,
// @starting-style) stay, so that a sheet put in an @scope reaches nothing outside it (a font
// face named like the page's own font would redraw the page's text). Each removed rule leaves a
// blank. Read as `css_is_balanced` reads; meant for a sheet it accepts.
std::string without_page_wide_at_rules(std::string_view css);

// What a style attribute's declarations say about showing the element: `display: none` hides
// it with everything inside; `visibility` hidden or collapse hides its text, visible shows it
// again (an element inside a hidden one may say visible). Names and values are read with
// their escapes resolved, in any case, with or without "!important"; the last declaration of a
// property wins.
struct InlineVisibility {
  bool display_none = false;
  std::optional<bool> visible;  // set when the style says
};
InlineVisibility inline_visibility(std::string_view style);

// Resolves CSS escapes: hexadecimal (with one following white space, CR LF counting as one), a
// backslash before a line break (both removed), a backslash before any other character (that
// character).
std::string css_unescape(std::string_view text);
// A URL written back as a double-quoted CSS string that can end neither the string nor the
// style element.
std::string css_string(std::string_view url);

}  // namespace qm::reader
