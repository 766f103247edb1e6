#pragma once
// The one error of every model call (`AiError`), the failures of a cloud provider
// (`ProviderError`) with the sentences the user sees, and the reply forms a request can ask for.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "records/intelligence_args.hpp"
#include "core/json_reader.hpp"

namespace qm::intel::ai {

using CloudProvider = api::records::CloudProvider;
using AiFeature = api::records::AiFeature;

enum class ProviderErrorKind : std::uint8_t {
  key_rejected,   // detail empty
  rate_limited,   // detail empty
  not_answering,  // detail empty
  unreachable,    // detail empty
  no_such_model,  // detail: the model name, or "?"
  refused,        // detail: the provider's words (300 characters at most) or "status N"
  other,          // detail: a whole sentence
};

struct ProviderError {
  std::optional<double> retry_after;  // seconds, from a "retry-after" header
  ProviderErrorKind kind = ProviderErrorKind::other;
  std::string detail;
  CloudProvider provider = CloudProvider::anthropic;
  friend bool operator==(const ProviderError&, const ProviderError&) = default;
};

struct AiError {
  enum class Kind : std::uint8_t { message, server_refused, provider, unreadable, cancelled };
  Kind kind = Kind::message;
  std::string text;          // message and unreadable: the sentence; server_refused: the server's words
  std::uint16_t status = 0;  // server_refused only
  ProviderError provider;    // provider only

  static AiError message(std::string sentence) { return {Kind::message, std::move(sentence), 0, {}}; }
  static AiError server_refused(std::string text, std::uint16_t status) {
    return {Kind::server_refused, std::move(text), status, {}};
  }
  static AiError from_provider(ProviderError e) { return {Kind::provider, {}, 0, std::move(e)}; }
  static AiError unreadable(std::string sentence) { return {Kind::unreadable, std::move(sentence), 0, {}}; }
  static AiError cancelled() { return {Kind::cancelled, {}, 0, {}}; }

  // The sentence the interface shows; empty for a cancelled job.
  std::string user_message() const;
  friend bool operator==(const AiError&, const AiError&) = default;
};

std::string provider_error_message(const ProviderError& e);
// "Anthropic", "OpenAI", "Google", "Mistral AI", "DeepSeek"; custom: custom_provider_name().
std::string provider_company_name(CloudProvider provider);
// "Claude", "OpenAI", "Gemini", "Mistral", "DeepSeek"; custom: custom_provider_name().
std::string provider_product_name(CloudProvider provider);
std::string reply_unreadable_message(CloudProvider provider);
std::string reply_declined_message(CloudProvider provider);

// What a request asks of the reply's form.
struct ResponseFormat {
  enum class Kind : std::uint8_t { json_schema, json_object, text };
  Kind kind = Kind::text;
  std::string name;           // json_schema only
  core::json::Value schema;   // json_schema only

  static ResponseFormat of_schema(std::string name, core::json::Value schema) {
    return {Kind::json_schema, std::move(name), std::move(schema)};
  }
  static ResponseFormat json_object() { return {Kind::json_object, {}, {}}; }
  static ResponseFormat text() { return {Kind::text, {}, {}}; }
};

// How dates and times are written in prompts: 0 month first, 12-hour "AM"/"PM"; 1 day first,
// 24-hour; 2 day first, 12-hour "AM"/"PM"; 3 day first, 12-hour "am"/"pm".
enum class DateStyle : std::uint8_t { month_first_12h = 0, day_first_24h = 1, day_first_12h = 2, day_first_12h_lower = 3 };

// The base with its trailing "/" removed, one "/", the path with its leading "/" removed.
std::string join_url_path(std::string_view base, std::string_view path);

// The first `n` characters (Unicode scalar values) of `text`.
std::string first_chars(std::string_view text, std::size_t n);

}  // namespace qm::intel::ai
