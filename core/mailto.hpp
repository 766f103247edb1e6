#pragma once
// mailto links (RFC 6068) and their percent-decoding. The readers are lenient: a piece that
// can't be used is dropped, never reported. Everything a link carries comes from outside,
// so what they return is safe to put into a draft's header fields: no recipient that fails
// `is_plausible_address` or holds a control character, no control character in the
// subject, and a replied-to message id only in its one "<...>" form. All texts returned
// are valid UTF-8.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/address.hpp"

namespace qm::core {

struct MailtoLink {
  std::vector<Contact> to;               // the part before "?", then every "to" value
  std::vector<Contact> cc;
  std::vector<Contact> bcc;
  std::string subject;                   // the last "subject" value; empty when none
  std::string body;                      // the last "body" value; empty when none
  std::optional<std::string> inReplyTo;  // the last "in-reply-to" value
};

// Decodes every "%XX" into its byte; "+" stays "+". Nothing when a "%" isn't followed by
// two hexadecimal digits or when the decoded bytes aren't valid UTF-8. A text without "%"
// is returned unchanged.
std::optional<std::string> percent_decode(std::string_view text);

// `percent_decode` of `text`, or `text` unchanged when that gives nothing.
std::string decode_or_keep(std::string_view text);

// One contact {piece, piece} for every piece that, trimmed of white space, holds an "@",
// passes `is_plausible_address` and holds no control character; other pieces are dropped.
std::vector<Contact> mailto_contacts(std::span<const std::string_view> pieces);

// Splits `text` at "," and hands the pieces to `mailto_contacts`.
std::vector<Contact> mailto_contacts_of(std::string_view text);

// The parts of a "mailto:" link (leading and trailing white space ignored, the scheme in any
// ASCII case); nothing when the text isn't one.
std::optional<MailtoLink> parse_mailto_link(std::string_view text);

// `text` as valid UTF-8, then `single_line_text` of it: fit for a one-line header value.
std::string header_safe_text(std::string_view text);

// True when `text` is one message id: "<", at least one character that is neither white
// space, a control character, "<" nor ">", and ">".
bool is_single_message_id(std::string_view text);

}  // namespace qm::core
