#pragma once
// Text derived from message bodies and subjects: HTML to plain text, white-space tidying,
// removal of link placeholders and sender footers, previews, subject normalising and
// full-text term quoting.
//
// All of these are pure functions: they take borrowed text (any bytes; invalid UTF-8 is
// tolerated) and return a newly owned text. None fails, and each runs in time linear in
// its input, whatever the input holds.

#include <string>
#include <string_view>

namespace qm::core {

// Plain text of an HTML body in one forward pass, without building a tree: the content of
// head, style, script and title is dropped when its closing tag exists, closing paragraph
// tags become a blank line, "<br>" a line break, inline elements nothing and other tags a
// blank; a handful of named references and every numeric one are decoded (a reference to
// U+0000 gives U+FFFD, never a NUL). Invalid UTF-8 becomes U+FFFD; the result is tidied.
std::string html_to_text(std::string_view html);

// html_to_text for the plain-text part of a message the user wrote: each list item starts a line
// with its marker ("- " in a bulleted list and for an item outside any list; "1. ", "2. ", ... in
// a numbered one), the items of a list follow each other without an empty line, and a list is
// set apart from the paragraphs around it. Nested lists are followed to 32 levels (deeper ones
// number as the 32nd). Everything else as html_to_text.
std::string html_to_text_with_list_markers(std::string_view html);

// Collapses runs of tabs, spaces and no-break spaces inside each line to one space, trims
// every line, keeps at most one blank line between lines of text and trims the whole.
std::string tidy_whitespace(std::string_view text);

// Replaces web addresses and "[image: ...]" / "[cid: ...]" placeholders by a blank and
// tidies the result. A text that holds none of "http", "www.", "[image:" and "[cid:" (in any
// ASCII case) is returned byte for byte, untidied.
std::string strip_link_placeholders(std::string_view text);

// True when `text` holds "http", "www.", "[image:" or "[cid:" in any ASCII case: only then
// does strip_link_placeholders change it.
bool mentions_link_placeholder(std::string_view text);

// Cuts a sender's footer: from the first footer line ("unsubscribe", "©", "all rights
// reserved", ...) in the second half of the lines, together with a postal address block
// right above it. Texts of fewer than four lines, or without a footer line, come back
// unchanged; otherwise the kept lines are returned trimmed.
std::string strip_footer(std::string_view text);
// The same without a copy: what strip_footer keeps is always a slice of `text`.
std::string_view strip_footer_view(std::string_view text);

// The preview of a plain text: its first paragraph of at least 21 characters that doesn't
// end in "," (else the first paragraph with a letter or digit), with link placeholders
// removed and line breaks turned into blanks; at most 200 characters, then "…".
std::string make_snippet(std::string_view text);

// The form subjects are matched by: reply and forward prefixes ("Re:", "Fwd[2]:", "AW:",
// ...) removed however often they repeat, then lower-cased and trimmed.
std::string normalize_subject(std::string_view subject);

// True when `phrase` stands in `text` at the start of a word: the character just before it is
// no letter, digit or combining mark ("log in" is in "Log in now" and "logins", not in "blog in").
// What follows may continue the word, so plurals and compounds ("logins", "Anmeldungslink") count.
bool contains_phrase(std::string_view text, std::string_view phrase);

// An FTS5 prefix phrase for `word`: the word in double quotes (quotes inside it doubled),
// followed by "*".
std::string quote_fts_term(std::string_view word);

}  // namespace qm::core
