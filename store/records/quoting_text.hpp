#pragma once
// Small text routines over values callers already hold: paragraphs of plain text, the HTML
// of a message for quoting, the signature block of a new reply, and a stored sign-in code.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_reader.hpp"
#include "core/signin.hpp"
#include "store/records/message.hpp"

namespace qm::store {

// The paragraphs of plain text: CR LF as LF, split at every "\n\n" from the start, each
// piece trimmed of Unicode white space, empty pieces left out.
std::vector<std::string> split_paragraphs(std::string_view text);
// The stored HTML as it is, or the plain text's paragraphs as HTML.
std::string message_body_html(const Message& message);
// "<p><br></p>" followed by the trimmed signature (not escaped) in its own block, or alone
// when the signature is blank.
std::string signature_html(std::string_view signature);
// The stored code, or nothing when the value is absent or not a code. An expiry that is
// missing, null or outside the time range reads as none; a fraction of a millisecond is cut.
std::optional<core::SignInCode> sign_in_code_from_value(const std::optional<core::json::Value>& value);

}  // namespace qm::store
