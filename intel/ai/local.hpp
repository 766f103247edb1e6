#pragma once
// The client of a model server on this computer (Ollama, LM Studio: the OpenAI-style "models"
// and "chat/completions"), with the rule that the server must be on this computer.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_reader.hpp"
#include "intel/ai/errors.hpp"
#include "intel/ai/http.hpp"

namespace qm::intel::ai {

// "Quillmarch only uses a model server on this computer. Use an address like
// http://127.0.0.1:11434/v1." (100 characters).
std::string local_address_refusal();

struct LocalServerClient {
  std::string address;  // trimmed, as the user typed it
  std::string model;    // trimmed; empty: the first model the server lists
  std::shared_ptr<HttpTransport> transport;
};

// "localhost", "::1" or a dotted 127.a.b.c with four decimal parts of 0-255 (case and brackets
// ignored); every other spelling is refused.
bool is_local_server_host(std::string_view host);

std::expected<LocalServerClient, AiError> make_local_server_client(std::string_view address, std::string_view model,
                                                                   std::shared_ptr<HttpTransport> transport);

// The chat body: model, the system and user messages, stream false, temperature 0.3 and the
// response format of the two JSON forms.
core::json::Value local_chat_body(std::string_view system, std::string_view user, const ResponseFormat& format,
                                  std::string_view model);

asio::awaitable<std::expected<std::string, AiError>> send_local_request(const LocalServerClient& client,
                                                                        HttpRequest request);
asio::awaitable<std::expected<std::vector<std::string>, AiError>> local_list_models(const LocalServerClient& client);
asio::awaitable<std::expected<std::string, AiError>> local_list_models_or_explain(const LocalServerClient& client);
asio::awaitable<std::expected<std::string, AiError>> local_complete(const LocalServerClient& client,
                                                                    std::string_view system, std::string_view user,
                                                                    ResponseFormat format,
                                                                    std::optional<std::string> model);

// The judgement of a reply's status: the body for 2xx, the redirect sentence for 3xx, a
// server-refused error otherwise.
std::expected<std::string, AiError> check_local_reply_status(std::uint16_t status, std::string body);
AiError local_transport_error(const LocalServerClient& client, const TransportError& e);

// One line of a streamed local reply: nothing, or a piece of text ("" for "[DONE]").
std::optional<std::string> parse_local_stream_chunk(std::string_view line);

// "Inbox" for INBOX in any case, else the last non-empty part between "/".
std::string folder_display_name(std::string_view name);

// Compact JSON text of a value built here (keys in the order they were added).
std::string compact_json(const core::json::Value& v);

}  // namespace qm::intel::ai
