/*
 * Talks to an OpenAI-style model server on this computer. A client is made only after its address
 * passes the host check; each request is then built by local_request and sent through
 * send_local_request, which turns transport failures and bad statuses into errors that can be
 * shown to the user. local_complete ties these together: it settles on a model, posts the chat
 * body and takes the text out of the first choice. The coroutines hold the client by reference, so
 * it must stay alive until they finish, and its transport must be set before anything is sent.
 */
#include "intel/ai/local.hpp"

#include "http/address.hpp"
#include "core/unicode.hpp"
#include "intel/ai/json_value.hpp"

namespace qm::intel::ai {

using core::json::Kind;
using core::json::Value;

namespace {
// Here only an example for the refusal sentence; no request falls back to it.
constexpr std::string_view default_address = "http://127.0.0.1:11434/v1";
// Listing has a short limit because it only reads names, while a chat waits for the whole answer
// to be generated, as streaming is off.
constexpr auto list_timeout = std::chrono::seconds(5);
constexpr auto chat_timeout = std::chrono::seconds(180);

// The one place where requests are built, so the loopback mark is set on the list and chat
// requests alike.
HttpRequest local_request(const LocalServerClient& client, std::string_view path, std::string method,
                          std::optional<std::string> body, runtime::Duration timeout) {
  HttpRequest r;
  r.url = join_url_path(client.address, path);
  r.body = std::move(body);
  r.timeout = timeout;
  r.method = std::move(method);
  r.loopback = true;
  return r;
}

core::json::Result<Value> parse_reply(std::string_view body) { return core::json::parse(body); }
}  // namespace

std::string local_address_refusal() {
  return "Quillmarch only uses a model server on this computer. Use an address like " + std::string(default_address) +
         ".";
}

// The host is compared as text and no name is looked up, so a name that merely resolves to this
// computer is refused. Brackets are stripped first, which makes "[::1]" and "::1" equal.
bool is_local_server_host(std::string_view host) {
  std::string h = core::ascii_lower(host);
  while (!h.empty() && (h.front() == '[' || h.front() == ']')) h.erase(0, 1);
  while (!h.empty() && (h.back() == '[' || h.back() == ']')) h.pop_back();
  if (h == "localhost" || h == "::1") return true;
  std::vector<std::string_view> parts;
  std::string_view rest = h;
  // Splits at each dot and keeps empty parts: "127.1" gives two parts and "127.0.0.1." gives five,
  // the last one empty, so both fail the count of four.
  for (;;) {
    const auto dot = rest.find('.');
    parts.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (parts.size() != 4 || parts[0] != "127") return false;
  for (auto p : parts) {
    // At most three digits keeps n at 999 or below, so the sum can't overflow before the range
    // check.
    if (p.empty() || p.size() > 3) return false;
    unsigned n = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (n > 255) return false;
  }
  return true;
}

// Refuses with the same sentence whether the address can't be read, has another scheme or names
// another host. The address keeps the spelling it was given, apart from the trimming, and an empty
// model is allowed, since one can be picked from the server's list later.
std::expected<LocalServerClient, AiError> make_local_server_client(std::string_view address, std::string_view model,
                                                                   std::shared_ptr<HttpTransport> transport) {
  const std::string_view trimmed = core::trim(address);
  // The host judged is the one the connection will be made to.
  const auto reading = api::http::read_address(trimmed);
  if (!reading || (reading->scheme != "http" && reading->scheme != "https") || !is_local_server_host(reading->host))
    return std::unexpected(AiError::message(local_address_refusal()));
  return LocalServerClient{std::string(trimmed), std::string(core::trim(model)), std::move(transport)};
}

Value local_chat_body(std::string_view system, std::string_view user, const ResponseFormat& format,
                      std::string_view model) {
  std::vector<std::pair<std::string, Value>> members{
      {"model", jv::text(model)},
      {"messages", jv::array({jv::object({{"role", jv::text("system")}, {"content", jv::text(system)}}),
                              jv::object({{"role", jv::text("user")}, {"content", jv::text(user)}})})},
      {"stream", jv::boolean(false)},
      {"temperature", jv::number(0.3)}};
  // The plain text format matches neither branch, so its body has no response_format member at
  // all.
  if (format.kind == ResponseFormat::Kind::json_schema)
    members.emplace_back("response_format",
                         jv::object({{"type", jv::text("json_schema")},
                                     {"json_schema", jv::object({{"name", jv::text(format.name)},
                                                                 {"strict", jv::boolean(true)},
                                                                 {"schema", format.schema}})}}));
  else if (format.kind == ResponseFormat::Kind::json_object)
    members.emplace_back("response_format", jv::object({{"type", jv::text("json_object")}}));
  return jv::object(std::move(members));
}

// Keys come out sorted, not in the order they were added: a chat body starts with "messages", then
// "model".
std::string compact_json(const Value& v) { return jv::sorted_text(v); }

std::expected<std::string, AiError> check_local_reply_status(std::uint16_t status, std::string body) {
  if (status >= 200 && status <= 299) return body;
  // A redirect is an error and its target isn't followed, since it could lead away from the
  // address that was checked.
  if (status >= 300 && status <= 399)
    return std::unexpected(
        AiError::message("The model server tried to send Quillmarch to another address, so it stopped."));
  // The body is made valid UTF-8 before it is cut to 300 characters, so the cut counts whole
  // characters. An empty body would leave the error without words, so the status stands in:
  // "status 404".
  std::string text = first_chars(core::to_valid_utf8(body), 300);
  if (text.empty()) text = "status " + std::to_string(status);
  return std::unexpected(AiError::server_refused(std::move(text), status));
}

AiError local_transport_error(const LocalServerClient& client, const TransportError& e) {
  // The first two kinds get advice of their own; anything else falls through to the general
  // sentence, which carries the transport's own text.
  switch (e.kind) {
    case TransportError::Kind::not_answering:
      return AiError::message("No model server is answering at " + client.address +
                              ". Start Ollama or LM Studio, or check the address in Settings \u203a Intelligence.");
    case TransportError::Kind::timed_out:
      return AiError::message("The model server took too long to answer. A smaller model may help.");
    case TransportError::Kind::other:
      break;
  }
  return AiError::message("The model server couldn't be reached: " + e.text);
}

asio::awaitable<std::expected<std::string, AiError>> send_local_request(const LocalServerClient& client,
                                                                        HttpRequest request) {
  auto got = co_await client.transport->send(std::move(request));
  if (!got) co_return std::unexpected(local_transport_error(client, got.error()));
  co_return check_local_reply_status(got->status, std::move(got->body));
}

// Returns the ids in the server's order, which matters because the first may be chosen as the
// model. An empty "data" array is a success with no ids; the caller decides what that means.
asio::awaitable<std::expected<std::vector<std::string>, AiError>> local_list_models(const LocalServerClient& client) {
  auto body = co_await send_local_request(client, local_request(client, "models", "GET", std::nullopt, list_timeout));
  if (!body) co_return std::unexpected(std::move(body.error()));
  // One error serves three cases: a reply that isn't JSON, one without a "data" array, and an
  // entry without a text "id". A single bad entry fails the whole list.
  const AiError unlisted = AiError::message("The server at " + client.address +
                                            " didn't list its models. Is it OpenAI-compatible, with an address ending in /v1?");
  auto v = parse_reply(*body);
  if (!v) co_return std::unexpected(unlisted);
  const Value* data = jv::get(*v, "data");
  if (!jv::is(data, Kind::array)) co_return std::unexpected(unlisted);
  std::vector<std::string> ids;
  ids.reserve(data->items.size());
  for (const Value& e : data->items) {
    const std::string* id = jv::get_text(e, "id");
    if (!id) co_return std::unexpected(unlisted);
    ids.push_back(*id);
  }
  co_return ids;
}

// Gives one model name rather than a list: the client's own if set, which costs no request,
// otherwise the first one listed.
asio::awaitable<std::expected<std::string, AiError>> local_list_models_or_explain(const LocalServerClient& client) {
  if (!client.model.empty()) co_return client.model;
  auto models = co_await local_list_models(client);
  if (!models) co_return std::unexpected(std::move(models.error()));
  // This must come before front(), which has no meaning on an empty list.
  if (models->empty())
    co_return std::unexpected(AiError::message(
        "The model server has no models yet. Download one (in Ollama: ollama pull llama3.2), then try again."));
  co_return std::move(models->front());
}

// A model passed in wins over the client's. The system and user texts are views that are read only
// after the model is settled, possibly after a list request, so their storage must last that long.
asio::awaitable<std::expected<std::string, AiError>> local_complete(const LocalServerClient& client,
                                                                    std::string_view system, std::string_view user,
                                                                    ResponseFormat format,
                                                                    std::optional<std::string> model) {
  if (!model) {
    auto settled = co_await local_list_models_or_explain(client);
    if (!settled) co_return std::unexpected(std::move(settled.error()));
    model = std::move(*settled);
  }
  const std::string body = compact_json(local_chat_body(system, user, format, *model));
  auto reply = co_await send_local_request(client, local_request(client, "chat/completions", "POST", body, chat_timeout));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  const AiError unreadable = AiError::message("The model server's reply couldn't be read.");
  auto v = parse_reply(*reply);
  if (!v) co_return std::unexpected(unreadable);
  const Value* choices = jv::get(*v, "choices");
  // The lookups accept a missing or wrongly typed member and give null, so each level is checked
  // before the next one is entered. The emptiness check guards front().
  if (!jv::is(choices, Kind::array) || choices->items.empty()) co_return std::unexpected(unreadable);
  const Value* message = jv::get(choices->items.front(), "message");
  if (!jv::is(message, Kind::object)) co_return std::unexpected(unreadable);
  const std::string* content = jv::get_text(*message, "content");
  if (!content) co_return std::unexpected(unreadable);
  // The pointer leads into the parsed tree, which ends with this coroutine, so the text is
  // returned as a copy.
  co_return *content;
}

// Nothing means the line has no text to give: another field, broken JSON or a delta without
// content. An empty string is a valid piece, and it comes from an empty content as well as from
// "[DONE]".
std::optional<std::string> parse_local_stream_chunk(std::string_view line) {
  if (line.size() < 5 || !line.starts_with("data:")) return std::nullopt;
  const std::string_view payload = core::trim(line.substr(5));
  if (payload == "[DONE]") return std::string();
  auto v = core::json::parse(payload);
  if (!v) return std::nullopt;
  const Value* choices = jv::get(*v, "choices");
  if (!jv::is(choices, Kind::array) || choices->items.empty()) return std::nullopt;
  const Value* delta = jv::get(choices->items.front(), "delta");
  if (!jv::is(delta, Kind::object)) return std::nullopt;
  const std::string* content = jv::get_text(*delta, "content");
  if (!content) return std::nullopt;
  return *content;
}

// Only a name that is INBOX as a whole is respelled. Empty parts are skipped, so "Work/" gives
// "Work"; a name made of nothing but slashes has no part to show and comes back unchanged.
std::string folder_display_name(std::string_view name) {
  if (core::iequals_ascii(name, "INBOX")) return "Inbox";
  std::string_view last;
  std::string_view rest = name;
  for (;;) {
    const auto slash = rest.find('/');
    const auto part = rest.substr(0, slash);
    if (!part.empty()) last = part;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return last.empty() ? std::string(name) : std::string(last);
}

}  // namespace qm::intel::ai
