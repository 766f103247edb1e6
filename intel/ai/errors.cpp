/*
 * Turns error values into the sentences users read, and holds small text helpers.
 * `AiError::user_message` passes provider errors to `provider_error_message`, which names the
 * company through `provider_company_name`; messages about a reply use the product name instead.
 * For the custom provider both names come from the current settings, so a sentence can change
 * after the error was made.
 */
#include "intel/ai/errors.hpp"

#include "core/unicode.hpp"
#include "intel/ai/settings.hpp"

namespace qm::intel::ai {

// An empty result means there is nothing to show, as for a cancelled job.
std::string AiError::user_message() const {
  switch (kind) {
    case Kind::message:
    case Kind::unreadable:
      return text;
    case Kind::server_refused:
      return "The model server refused the request: " + text;
    case Kind::provider:
      return provider_error_message(provider);
    case Kind::cancelled:
      return {};
  }
  // Reached only if `kind` holds a value outside the enumeration.
  return text;
}

std::string provider_error_message(const ProviderError& e) {
  const std::string company = provider_company_name(e.provider);
  switch (e.kind) {
    case ProviderErrorKind::key_rejected:
      return company + " didn't accept your key. Check it in Settings \u203a Intelligence.";
    case ProviderErrorKind::rate_limited:
      return company + " is limiting requests on your key. Try again in a minute.";
    case ProviderErrorKind::not_answering:
      return company + " isn't answering right now. Try again soon.";
    case ProviderErrorKind::unreachable:
      return "Quillmarch couldn't reach " + company + ". Check your connection, then try again.";
    case ProviderErrorKind::no_such_model:
      return company + " has no model " + e.detail + " for your key. Choose another in Settings \u203a Intelligence.";
    case ProviderErrorKind::refused:
      return company + " refused the request: " + e.detail;
    case ProviderErrorKind::other:
      // The detail is already a whole sentence, so no company name is added.
      return e.detail;
  }
  return e.detail;
}

std::string provider_company_name(CloudProvider provider) {
  switch (provider) {
    case CloudProvider::anthropic: return "Anthropic";
    case CloudProvider::openAI: return "OpenAI";
    case CloudProvider::gemini: return "Google";
    case CloudProvider::mistral: return "Mistral AI";
    case CloudProvider::deepSeek: return "DeepSeek";
    // Leaves the switch for the name set by the user.
    case CloudProvider::custom: break;
  }
  return custom_provider_name();
}

std::string provider_product_name(CloudProvider provider) {
  switch (provider) {
    case CloudProvider::anthropic: return "Claude";
    case CloudProvider::openAI: return "OpenAI";
    case CloudProvider::gemini: return "Gemini";
    case CloudProvider::mistral: return "Mistral";
    case CloudProvider::deepSeek: return "DeepSeek";
    case CloudProvider::custom: break;
  }
  return custom_provider_name();
}

std::string reply_unreadable_message(CloudProvider provider) {
  return provider_product_name(provider) + "'s reply couldn't be read. Try again, or choose another model.";
}

std::string reply_declined_message(CloudProvider provider) {
  return provider_product_name(provider) + " declined to answer this one.";
}

// Exactly one slash joins the parts: "v1//" and "/models" give "v1/models".
std::string join_url_path(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string out(base);
  out += '/';
  out += path;
  return out;
}

// `substr` counts bytes, so the length of the first `n` characters is worked out in bytes first;
// otherwise a cut could split a multi-byte character.
std::string first_chars(std::string_view text, std::size_t n) {
  return std::string(text.substr(0, core::byte_len_of_chars(text, n)));
}

}  // namespace qm::intel::ai
