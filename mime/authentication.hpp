#pragma once
// Sender verification from Authentication-Results, and the recognition of automatic
// replies. Pure text rules over unfolded raw header values.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "mime/records.hpp"

namespace qm::mime {

// One top-level header field: its name as parsed and its unfolded, trimmed UTF-8 value.
using RawHeaderField = std::pair<std::string, std::string>;
// Lower-cased (ASCII) field name to the value of its last occurrence.
using HeaderMap = std::unordered_map<std::string, std::string>;

struct AuthenticationReading {
  std::optional<AuthenticationResult> authentication;  // absent without the header
  std::string checked_by;                               // "-" without the header
  // The domain a passing DMARC result was evaluated for (its header.from), when it names one.
  std::optional<std::string> dmarc_domain;
};

// Reads the first (topmost) Authentication-Results field. `signedBy` comes only from a
// passing DKIM result: the first header.d= or header.i= of the first such result that has
// one; a failing signature's domain is never reported as the signer.
AuthenticationReading read_authentication(const std::vector<RawHeaderField>& fields);

// The text without its parenthesised comments (nested; a backslash inside a comment escapes
// the next character; unbalanced parentheses leave the rest inside the comment).
std::string strip_comments(std::string_view text);

// The characters after the first occurrence of `key`, up to white space or ";"; nothing
// when the key is missing or nothing follows it.
std::optional<std::string> auth_property_value(std::string_view text, std::string_view key);

// The text after the last "@", without quotes, apostrophes, parentheses, ";", ",", "." and
// spaces at both ends; nothing when what remains has no ".".
std::optional<std::string> auth_domain(std::string_view value);

// An automatic reply: Auto-Submitted other than "no...", any X-Autoreply / X-Autorespond /
// X-Autoresponse, Precedence auto_reply, or an automatic-reply subject.
bool detect_auto_reply(const HeaderMap& headers, std::string_view precedence, std::string_view subject);

// Whether the subject begins with an out-of-office or automatic-reply phrase (several
// languages), after leading white space, ignoring case.
bool is_auto_reply_subject(std::string_view subject);

}  // namespace qm::mime
