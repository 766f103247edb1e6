#pragma once
// Folder names between the user and the server.
//
// Servers name folders in modified UTF-7 (RFC 3501 5.1.3: "&ZeVnLIqe-" for 日本語, "&-" for
// "&"), or in UTF-8 once UTF8=ACCEPT is enabled (RFC 6855). The server's own name is a folder's
// identity: it is kept as listed and sent back byte for byte. What the user sees is its decoded
// form; what the user types is encoded before it is sent.

#include <optional>
#include <string>
#include <string_view>

namespace qm::imap {

// The UTF-8 text of a modified UTF-7 name; nothing when `name` is not one (8-bit bytes, a "&"
// without its "-", bad base64, unpaired surrogates).
std::optional<std::string> decode_modified_utf7(std::string_view name);
// `text` (UTF-8; invalid bytes become U+FFFD) in modified UTF-7.
std::string encode_modified_utf7(std::string_view text);

// The name to show for a folder the server listed as `name`: decoded from modified UTF-7, or as
// it stands when the connection speaks UTF-8 (`utf8`) or it is no modified UTF-7 (a server that
// sends raw UTF-8 anyway); never invalid UTF-8.
std::string folder_display_name(std::string_view name, bool utf8);

// The name to show for a folder the server listed as `name` with the hierarchy `delimiter`,
// shown as it is on every server: without the personal namespace's `prefix` (Courier and many
// hosted servers keep every folder under "INBOX.": "INBOX.Work" is shown "Work"), the levels
// separated by "/" whatever the server separates them with ("INBOX.Caf&AOk-.CV" is
// "Café/CV"), decoded as folder_display_name does. The inbox itself, and a name that is the
// prefix alone, are shown as they stand.
std::string folder_shown_path(std::string_view name, std::optional<char> delimiter, std::string_view prefix, bool utf8);

// The name to send for an existing folder, given by its identity: unchanged, except that a name
// with 8-bit bytes on a connection without UTF-8 (an identity learnt in UTF-8, or typed) goes
// out in modified UTF-7.
std::string folder_wire_name(std::string_view identity, bool utf8);
// The name to send for a folder the user names (creating, renaming to): the text in modified
// UTF-7, or as it stands on a connection with UTF-8.
std::string new_folder_wire_name(std::string_view typed, bool utf8);

}  // namespace qm::imap
