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

// Removes every character below U+0020 except the tab, and U+007F.
std::string header_clean(std::string_view text);
// Removes every character up to U+0020 inclusive, "<", ">" and U+007F.
std::string id_clean(std::string_view text);
// `core::single_line_text`, trimmed; "application/octet-stream" when nothing is left.
std::string type_clean(std::string_view text);

// "=?UTF-8?B?...?=" pieces of at most 45 bytes of text each (never dividing a character),
// joined by folds.
std::string encoded_words(std::string_view text);

// "Name <address>", "\"Name, Jr.\" <address>", encoded words for a name that needs them, or the
// bare address when the name is empty or equal to it. The name is taken as
// `core::single_line_text` of it, the address header-cleaned.
std::string mailbox(std::string_view name, std::string_view address);
// The mailboxes separated by ", ", folded before a mailbox that would pass 76 characters.
std::string address_list(const std::vector<core::Contact>& contacts);
// The Subject value: folded at blanks, or encoded words when it holds anything but printable
// ASCII and tabs or a word of 901 bytes or more.
std::string subject_value(std::string_view subject);
// The References value: the cleaned references, empty ones skipped, folded at blanks.
std::string references_value(const std::vector<std::string>& references);

// "Sat, 5 Dec 2026 09:04:07 +0100" in `zone` (null: +0000); UTC when the local year has more
// than four digits, empty when that fails too.
std::string date_value(core::Instant at, const date::time_zone* zone);

// The text as quoted-printable lines: CR LF and lone CR become line breaks, lines are joined
// with CR LF, soft breaks keep every line within 76 characters.
void append_quoted_printable(std::string& out, std::string_view text);
// The number of bytes append_quoted_printable adds for `text`.
std::size_t quoted_printable_size(std::string_view text);

// "base;" + fold + the parameter: name="value", name*=UTF-8''percent-encoded, or, when the
// header line would pass 998 characters, numbered continuations of at most 900 characters.
// `header_name_length` is the length of the header's name ("Content-Type" is 12).
std::string parameter_form(std::string_view base, std::string_view name, std::string_view value,
                           std::size_t header_name_length);

}  // namespace qm::smtp
