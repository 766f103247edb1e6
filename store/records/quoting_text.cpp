/*
 * Prepares values already in memory for quoting and sign-in, without touching the database. Plain
 * text goes through split_paragraphs and then paragraphs_to_html, which escapes it, while stored
 * HTML and signatures pass through as markup. The sign-in reader stands apart: it takes parsed
 * JSON and reports a misfit only as an empty optional.
 */
#include "store/records/quoting_text.hpp"

#include <cmath>

#include "core/strings.hpp"
#include "core/unicode.hpp"
#include "store/records/record_text.hpp"

namespace qm::store {

std::vector<std::string> split_paragraphs(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& piece : core::split_paragraphs(text)) {
    const auto trimmed = core::trim(piece);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

std::string message_body_html(const Message& message) {
  // Presence decides, not content: an empty bodyHTML still wins over bodyText.
  if (message.bodyHTML) return *message.bodyHTML;
  return paragraphs_to_html(split_paragraphs(message.bodyText.value_or("")));
}

std::string signature_html(std::string_view signature) {
  const auto trimmed = core::trim(signature);
  if (trimmed.empty()) return "<p><br></p>";
  return "<p><br></p><div class=\"quillmarch-signature\">" + std::string(trimmed) + "</div>";
}

std::optional<core::SignInCode> sign_in_code_from_value(const std::optional<core::json::Value>& value) {
  using core::json::Kind;
  if (!value || value->kind != Kind::object) return std::nullopt;
  const core::json::Value* code = nullptr;
  const core::json::Value* expires = nullptr;
  // The scan runs to the end, so of a repeated key the last value counts.
  for (std::size_t i = 0; i < value->keys.size(); ++i) {
    if (value->keys[i] == "code") code = &value->items[i];
    if (value->keys[i] == "expiresAt") expires = &value->items[i];
  }
  if (!code || code->kind != Kind::string) return std::nullopt;
  core::SignInCode out{code->string, std::nullopt};
  if (!expires || expires->kind == Kind::null) return out;
  std::optional<double> ms;
  switch (expires->kind) {
    case Kind::unsigned_integer:
      ms = static_cast<double>(expires->unsigned_integer);
      break;
    case Kind::negative_integer:
      ms = static_cast<double>(expires->negative_integer);
      break;
    case Kind::floating:
      ms = std::trunc(expires->floating);
      break;
    default:
      // An expiry of another kind, such as a string, rejects the whole code, whereas a number out
      // of range only drops the expiry.
      return std::nullopt;
  }
  // Checked before the cast, because converting a double that int64 can't hold is undefined; NaN
  // fails both comparisons.
  if (*ms >= static_cast<double>(core::Instant::min_ms) && *ms <= static_cast<double>(core::Instant::max_ms)) {
    if (auto at = core::instant_from_ms(static_cast<std::int64_t>(*ms))) out.expiresAt = *at;
  }
  return out;
}

}  // namespace qm::store
