/*
 * Judges a decoded body: a part that is absent and one that trims to nothing count alike as blank.
 */
#include "core/body.hpp"

#include "core/unicode.hpp"

namespace qm::core {

bool is_body_incomplete(const std::optional<std::string>& text, const std::optional<std::string>& html,
                        bool text_expected) {
  auto blank = [](const std::optional<std::string>& part) { return !part || trim(*part).empty(); };
  return text_expected && blank(text) && blank(html);
}

}  // namespace qm::core
