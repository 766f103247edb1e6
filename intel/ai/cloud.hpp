#pragma once
// The cloud provider client: Anthropic's messages interface and the OpenAI-style chat
// completions of OpenAI, Gemini, Mistral AI, DeepSeek and a custom provider: paths, headers
// with the key, bodies, the mapping of statuses and error bodies to `ProviderError`, the reply
// readers, the model lists and the locale's date style.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_reader.hpp"
#include "intel/ai/errors.hpp"
#include "intel/ai/http.hpp"
#include "intel/ai/settings.hpp"

namespace qm::intel::ai {

struct CloudClient {
  std::string base_address;
  std::string key;  // empty when none is stored
  bool test_only = false;
  bool emulator_host = false;
  std::shared_ptr<HttpTransport> transport;
  CloudProvider provider = CloudProvider::anthropic;
};

inline constexpr std::uint32_t cloud_max_tokens = 16000;
// A provider address that can't be used (not an https address with a host, or one whose host
// the readers of addresses don't agree on).
inline constexpr std::string_view unusable_provider_address_text =
    "Use the provider's HTTPS address, such as https://api.example.com/v1.";

std::string openai_base_path(CloudProvider provider, std::string_view path);
// The headers with "$KEY" where the key goes.
std::vector<Header> provider_headers(CloudProvider provider, bool fallback);

std::expected<HttpRequest, AiError> build_provider_request(const CloudClient& client, std::string_view path,
                                                          std::string method, std::string_view query,
                                                          const std::vector<Header>& headers,
                                                          const std::optional<core::json::Value>& body);
asio::awaitable<std::expected<std::string, AiError>> provider_exchange(const CloudClient& client, HttpRequest request,
                                                                       std::optional<std::string> model);
// Success for 2xx, else the provider error of the status (and of the body for a 4xx).
std::expected<void, ProviderError> provider_error_from_response(CloudProvider provider, const HttpResponse& response,
                                                                const std::optional<std::string>& model);
// A "retry-after" value as a strict decimal number of seconds; nothing for anything else.
std::optional<double> parse_retry_after(std::string_view value);

core::json::Value openai_chat_body(CloudProvider provider, std::string_view system, std::string_view user,
                                   const ResponseFormat& format, std::string_view model, bool stream);
core::json::Value anthropic_messages_body(std::string_view system, std::string_view user, const ResponseFormat& format,
                                          std::string_view model, bool stream, bool fallback);

asio::awaitable<std::expected<std::string, AiError>> cloud_complete(const CloudClient& client, std::string_view system,
                                                                    std::string_view user, ResponseFormat format,
                                                                    std::string model);

std::expected<std::string, AiError> parse_openai_reply(std::string_view body, CloudProvider provider);
std::expected<std::string, AiError> parse_anthropic_reply(std::string_view body, CloudProvider provider);
std::optional<std::string> message_content_text(const core::json::Value& content);
bool refusal_mentions_fallback(const AiError& error);

asio::awaitable<std::expected<std::vector<CloudModel>, AiError>> cloud_list_models(const CloudClient& client);
std::optional<std::vector<std::string>> filter_chat_models(CloudProvider provider,
                                                           const std::vector<core::json::Value>& elements);

DateStyle locale_date_style(std::string_view tag);

}  // namespace qm::intel::ai
