#pragma once
// The header and body encodings of the outgoing message writer, each producing exact bytes:
// the clean-ups that keep outside text from breaking a header line, mailboxes and address
// lists, the folded subject and references, RFC 2047 encoded words, the Date value,
// quoted-printable text and RFC 2231 parameters. Line ends are CR LF; a fold is CR LF and one
// blank.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/address.hpp"
#include "core/time.hpp"

namespace date {
class time_zone;
}

namespace qm::smtp {

// The characters no header text we write carries, even inside an encoded word or an RFC 2231
// value, where a reader decodes them back: the control characters (U+0000 to U+001F, U+007F
// to U+009F), the line and paragraph separators (U+2028, U+2029), and the bidirectional
// embeddings, overrides and isolates (U+202A to U+202E, U+2066 to U+2069), which turn the
// text around them ("invoice<U+202E>fdp.exe" shows as "invoiceexe.pdf").
bool unwritable_in_header(char32_t c);

// A subject, a name or a file name as it is written: every run of tabs and line breaks (LF,
// VT, FF, CR, NEL, U+2028, U+2029) becomes one blank, every other character that
// `unwritable_in_header` names is left out. Everything else, invalid UTF-8 bytes included,
// is copied unchanged.
std::string header_text_clean(std::string_view text);
// Removes every character that `unwritable_in_header` names except the tab.
std::string header_clean(std::string_view text);
// Removes every character up to U+0020 inclusive, "<", ">", and every character that
// `unwritable_in_header` names.
std::string id_clean(std::string_view text);
// `header_text_clean`, trimmed; "application/octet-stream" when nothing is left.
std::string type_clean(std::string_view text);

// "=?UTF-8?B?...?=" pieces of at most 45 bytes of text each, joined by folds; the first piece
// of at most `first_bytes`, for a field whose name leaves less room on its first line. A piece
// never divides a character, and ends after a blank when one stands in its second half.
std::string encoded_words(std::string_view text, std::size_t first_bytes = 45);
// The most bytes of text the first encoded word may hold when it starts at `column`, so that
// its line stays within `kEncodedLineLength`: 45 at column 4 ("To: "), 42 beside
// "From: ", 39 beside "Subject: ".
std::size_t first_encoded_word_bytes(std::size_t column);

// Lines of a folded header value stay within this many characters where the text allows a
// fold (RFC 5322 2.1.1); no line may pass 998.
inline constexpr std::size_t kFoldedLineLength = 78;
// The longest address the writer can place: "From: " and the address fill a line of 998
// characters (an address has no blank to fold at). A longer one can't be sent.
inline constexpr std::size_t kLongestAddress = 998 - 6;
// The longest message id the writer places: "In-Reply-To: " and the id fill a line of 998
// characters, and an id has no blank to fold at. Any sender picks its own Message-ID; a
// longer one is left out of In-Reply-To and References, since servers refuse such a line or
// cut it inside the id, and a cut id threads nothing.
inline constexpr std::size_t kLongestMessageId = 998 - 13;
// An id as In-Reply-To and References carry it: header-cleaned, and nothing when nothing is
// left then or it is longer than `kLongestMessageId`.
std::optional<std::string> written_message_id(std::string_view id);

// A line that holds an encoded word stays within this many characters (RFC 2047 2).
inline constexpr std::size_t kEncodedLineLength = 76;

// `text` folded before runs of blanks and tabs (CR LF put in front of them) so that its lines
// stay within `limit` where a run allows it: the text starts at `column` of its line and
// `trailing` characters follow its last line. Folds already in the text (CR LF and a blank)
// are kept. A run of blanks that ends a line is never moved to a line of its own. Unfolding
// (taking out each CR LF) gives `text` back; text that fits is returned unchanged.
std::string fold_at_blanks(std::string_view text, std::size_t column, std::size_t trailing,
                           std::size_t limit = kFoldedLineLength);

// "Name <address>", "\"Name, Jr.\" <address>", encoded words for a name that needs them, or the
// bare address when the name is empty or equal to it. The name is taken as
// `header_text_clean` of it, the address header-cleaned. A plain name with a word (and the
// blanks before it) of 901 bytes or more is written as encoded words too. The mailbox starts
// at `column` of its line with `trailing` characters after it, and is folded at its blanks
// (inside the quotes too, and before "<") when it would pass `kFoldedLineLength`, or
// `kEncodedLineLength` for a name written as encoded words, whose first word is cut to fit
// beside `column`.
std::string mailbox(std::string_view name, std::string_view address, std::size_t column = 0,
                    std::size_t trailing = 0);
// The mailboxes separated by ", ", folded before a mailbox that would pass 76 characters; the
// list starts at `column` of its line ("To: " is 4), and a mailbox too long for a line of its
// own is folded within.
std::string address_list(const std::vector<core::Contact>& contacts, std::size_t column);
// The Subject value, of `header_text_clean` of the subject: folded at blanks, or encoded words
// when it holds anything but printable ASCII, or "=?", or a word of 901 bytes or more.
std::string subject_value(std::string_view subject);
// The References value: the cleaned references, empty ones and those over `kLongestMessageId`
// skipped, folded at blanks.
std::string references_value(const std::vector<std::string>& references);

// "Sat, 5 Dec 2026 09:04:07 +0100" in `zone` (null: +0000); UTC when the local year has more
// than four digits, empty when that fails too.
std::string date_value(core::Instant at, const date::time_zone* zone);

// The text as quoted-printable lines: CR LF and lone CR become line breaks, lines are joined
// with CR LF, soft breaks keep every line within 76 characters.
void append_quoted_printable(std::string& out, std::string_view text);
// The number of bytes append_quoted_printable adds for `text`.
std::size_t quoted_printable_size(std::string_view text);

// "base;" + fold + the parameter of `header_text_clean` of the value: name="value",
// name*=UTF-8''percent-encoded (for anything but printable ASCII, a quote, a backslash, or
// "=?", which readers would decode as an encoded word), or, when the parameter's line would
// pass 78 characters, numbered RFC 2231 continuations of the percent-encoded value, one to a
// line within 78 characters, no character divided between two of them.
std::string parameter_form(std::string_view base, std::string_view name, std::string_view value);

}  // namespace qm::smtp
