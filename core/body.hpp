#pragma once
// Whether a downloaded body arrived without its readable text.

#include <optional>
#include <string>

namespace qm::core {

// True when the message's structure announced a non-empty text/plain or text/html part
// (`text_expected`) but neither decoded part holds anything besides white space. The store
// keeps the answer in the message's bodyIncomplete column.
bool is_body_incomplete(const std::optional<std::string>& text, const std::optional<std::string>& html,
                        bool text_expected);

}  // namespace qm::core
