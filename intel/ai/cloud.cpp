/*
 * Sends prompts and model-list queries to hosted AI providers and turns the replies into answer
 * text, model lists or errors. cloud_complete and cloud_list_models drive the rest:
 * build_provider_request checks the address and key and fills the headers, provider_exchange sends
 * the request and judges the status, and a parser reads the body. Anthropic has its own headers,
 * body and reply shape, while the other providers share the OpenAI form with small differences in
 * path and fields. Header lists carry a placeholder, and the key replaces it after the address
 * checks have passed. Nothing is kept between calls; locale_date_style stands apart and uses none
 * of this.
 */
#include "intel/ai/cloud.hpp"

#include <algorithm>
#include <charconv>

#include "http/address.hpp"
#include "http/http_client.hpp"
#include "core/strings.hpp"
#include "core/test_mode.hpp"
#include "core/unicode.hpp"
#include "intel/ai/json_value.hpp"

namespace qm::intel::ai {

using core::json::Kind;
using core::json::Value;

namespace {

// Set on each request built here. Completions are asked for without streaming, so the whole answer
// has to be generated within this time.
constexpr auto cloud_timeout = std::chrono::seconds(300);
// Lets provider_headers describe the headers without holding the key; build_provider_request puts
// the real one in.
constexpr std::string_view key_placeholder = "$KEY";

// The parameter order differs from the field order of ProviderError, where retry comes first and
// the provider last.
ProviderError provider_error(CloudProvider p, ProviderErrorKind kind, std::string detail = {},
                             std::optional<double> retry = std::nullopt) {
  return ProviderError{retry, kind, std::move(detail), p};
}

// The key never reaches a text the user sees, keeps or a test prints: a provider that echoes
// it back in an error message gets it blanked out.
std::string without_key(std::string text, std::string_view key) {
  // Replacing a very short key would garble ordinary words: with the key "ab", "unable" would
  // become "un[key]le". An empty key also returns here, so replace_all doesn't get an empty
  // pattern.
  if (key.size() < 4) return text;
  return core::replace_all(text, key, "[key]");
}

// The text of a 4xx error body, or nothing.
std::optional<std::string> error_body_text(std::string_view body) {
  auto parsed = core::json::parse(body);
  if (!parsed) return std::nullopt;
  const Value* v = &*parsed;
  // Some error bodies come wrapped in an array; the first element is then read as if it were the
  // body.
  if (v->kind == Kind::array) {
    if (v->items.empty()) return std::nullopt;
    v = &v->items.front();
  }
  if (v->kind != Kind::object) return std::nullopt;
  std::string text;
  // Three shapes are tried in order: error.message, a top-level message, then a detail array. The
  // first one found decides.
  const Value* error = jv::get(*v, "error");
  if (const std::string* m = error && error->kind == Kind::object ? jv::get_text(*error, "message") : nullptr) {
    text = *m;
  } else if (const std::string* own = jv::get_text(*v, "message")) {
    text = *own;
  } else if (const Value* detail = jv::get(*v, "detail"); jv::is(detail, Kind::array)) {
    // Entries without a msg are skipped and the others joined, so the messages "a" and "b" give
    // "a; b".
    for (const Value& e : detail->items) {
      const std::string* msg = jv::get_text(e, "msg");
      if (!msg) continue;
      if (!text.empty()) text += "; ";
      text += *msg;
    }
  }
  // The text ends up in an error detail, so a long body is cut to 300 characters. With nothing
  // left, the caller falls back to the status number.
  text = first_chars(text, 300);
  if (text.empty()) return std::nullopt;
  return text;
}

// Both helpers build the same kind of AiError and differ in the message alone, so code that looks
// at the kind can't tell a declined answer from an unreadable one.
AiError unreadable(CloudProvider p) { return AiError::unreadable(reply_unreadable_message(p)); }
AiError declined(CloudProvider p) { return AiError::unreadable(reply_declined_message(p)); }

core::json::Result<Value> parse_body(std::string_view body) { return core::json::parse(body); }

}  // namespace

// For Gemini, "chat/completions" becomes "v1beta/openai/chat/completions". DeepSeek and custom
// servers get no prefix, so a version segment they need has to be part of the base address. The
// Anthropic calls below pass a full "v1/..." path and don't come through here.
std::string openai_base_path(CloudProvider provider, std::string_view path) {
  std::string prefix;
  switch (provider) {
    case CloudProvider::openAI:
    case CloudProvider::mistral:
    case CloudProvider::anthropic:
      prefix = "v1/";
      break;
    case CloudProvider::gemini:
      prefix = "v1beta/openai/";
      break;
    case CloudProvider::deepSeek:
    case CloudProvider::custom:
      break;
  }
  return prefix + std::string(path);
}

// The beta header belongs with the "fallbacks" field of anthropic_messages_body. Both have to be
// switched by the same flag, as cloud_complete does.
std::vector<Header> provider_headers(CloudProvider provider, bool fallback) {
  if (provider != CloudProvider::anthropic) return {{"Authorization", "Bearer $KEY"}};
  std::vector<Header> out{{"x-api-key", "$KEY"}, {"anthropic-version", "2026-10-21"}};
  if (fallback) out.emplace_back("anthropic-beta", "server-side-fallback-2026-07-01");
  return out;
}

// Builds the request without sending it. The checks run in a fixed order: test host, missing key,
// unreadable address, then plain HTTP. The key is put into a header only after all of them have
// passed.
std::expected<HttpRequest, AiError> build_provider_request(const CloudClient& client, std::string_view path,
                                                          std::string method, std::string_view query,
                                                          const std::vector<Header>& headers,
                                                          const std::optional<Value>& body) {
  const CloudProvider p = client.provider;
  std::string url = join_url_path(client.base_address, path);
  if (!query.empty()) url += "?" + std::string(query);
  // Every decision on where the request goes reads the address as the connection will.
  const auto reading = api::http::read_address(url);
  // An address that can't be read leaves the scheme empty, which doesn't count as https further
  // down.
  const std::string scheme = reading ? reading->scheme : std::string();
  const std::string host = api::http::host_or_text(reading, url);
  if (auto checked = core::check_test_server(client.test_only, client.emulator_host, host); !checked)
    return std::unexpected(AiError::from_provider(provider_error(p, ProviderErrorKind::other, checked.error())));
  // A custom server may run without a key; for the other providers a missing key is reported like
  // a rejected one, without a network call.
  if (client.key.empty() && p != CloudProvider::custom)
    return std::unexpected(AiError::from_provider(provider_error(p, ProviderErrorKind::key_rejected)));
  const bool loopback = reading && core::is_loopback_host(reading->host);
  // An address without one reading has no host to judge: it is refused as unusable, whatever
  // its scheme says.
  if (!client.key.empty() && !reading)
    return std::unexpected(AiError::from_provider(
        provider_error(p, ProviderErrorKind::other, std::string(unusable_provider_address_text))));
  // With a key set, plain http passes for a loopback host and is refused for any other. A custom
  // server without a key may use http anywhere, since there is no key to expose.
  if (!client.key.empty() && scheme != "https" && !loopback)
    return std::unexpected(AiError::from_provider(provider_error(
        p, ProviderErrorKind::other,
        "Quillmarch sends your key only over HTTPS, or to a server on this computer. Check the provider's address "
        "in Settings \u203a Intelligence.")));
  HttpRequest r;
  r.url = std::move(url);
  for (const auto& [name, value] : headers) {
    if (value.find(key_placeholder) != std::string::npos) {
      // Drops the whole header when there is no key, as "Bearer " with nothing after it would
      // otherwise go out.
      if (p == CloudProvider::custom && client.key.empty()) continue;
      std::string filled = core::replace_all(value, key_placeholder, client.key);
      // Checks the filled value, not the template, because the key is what can bring in characters
      // a header can't carry, such as a line break from pasting.
      if (!api::http::is_valid_header_value(filled))
        return std::unexpected(AiError::from_provider(provider_error(
            p, ProviderErrorKind::other,
            "Your key holds characters that can't be sent. Enter it again in Settings \u203a Intelligence.")));
      r.headers.emplace_back(name, std::move(filled));
    } else {
      r.headers.emplace_back(name, value);
    }
  }
  if (body) r.body = jv::sorted_text(*body);
  r.timeout = cloud_timeout;
  r.method = std::move(method);
  r.loopback = loopback;
  return r;
}

// Reads the header as plain seconds: "30" gives 30 and "1.5" gives 1.5. An HTTP date, a sign, an
// exponent, ".5" and "5." all give nothing.
std::optional<double> parse_retry_after(std::string_view value) {
  value = core::trim(value);
  const auto dot = value.find('.');
  // Without a dot the position is npos, and substr then returns the whole value.
  const std::string_view whole = value.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? std::string_view() : value.substr(dot + 1);
  auto digits = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // all_of is true for an empty range, hence the separate empty checks. In "1.2.3" the fraction is
  // "2.3", whose dot fails the digit test. Testing digits first also keeps out "inf", "nan" and a
  // minus sign, which from_chars would accept.
  if (whole.empty() || !digits(whole) || (dot != std::string_view::npos && (fraction.empty() || !digits(fraction))))
    return std::nullopt;
  double out = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), out, std::chars_format::fixed);
  // A number too large for a double sets ec, so it counts as no value.
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return out;
}

// Sorts a response by status. The specific codes come before the general 4xx handling, so that
// 401, 403, 404 and 429 keep their own kinds whatever their body says.
std::expected<void, ProviderError> provider_error_from_response(CloudProvider p, const HttpResponse& response,
                                                                const std::optional<std::string>& model) {
  const std::uint16_t status = response.status;
  if (status >= 200 && status <= 299) return {};
  std::optional<double> retry;
  // The first Retry-After header counts, even when it can't be parsed. The value is attached to
  // rate_limited and not_answering errors alone.
  for (const auto& [name, value] : response.headers)
    if (core::iequals_ascii(name, "retry-after")) {
      retry = parse_retry_after(value);
      break;
    }
  if (status == 401 || status == 403) return std::unexpected(provider_error(p, ProviderErrorKind::key_rejected));
  // A model-list request has no model to name, so its 404 carries "?".
  if (status == 404)
    return std::unexpected(provider_error(p, ProviderErrorKind::no_such_model, model.value_or("?")));
  if (status == 429) return std::unexpected(provider_error(p, ProviderErrorKind::rate_limited, {}, retry));
  // Catches 5xx, and also anything below 400 that isn't 2xx, such as a redirect.
  if (status < 400 || status > 499)
    return std::unexpected(provider_error(p, ProviderErrorKind::not_answering, {}, retry));
  const std::string text = error_body_text(response.body).value_or("status " + std::to_string(status));
  // A bad key can also arrive as a 400 and be recognisable by its text alone. Without this test
  // the user would see a refused request and not be told about the key.
  if (status == 400 && (core::ascii_lower(text).find("api key not valid") != std::string::npos ||
                        text.find("API_KEY_INVALID") != std::string::npos))
    return std::unexpected(provider_error(p, ProviderErrorKind::key_rejected));
  return std::unexpected(provider_error(p, ProviderErrorKind::refused, text));
}

// Gives the raw body of a 2xx response. The coroutine holds the client by reference, so the client
// must outlive it; the request and model are taken by value.
asio::awaitable<std::expected<std::string, AiError>> provider_exchange(const CloudClient& client, HttpRequest request,
                                                                       std::optional<std::string> model) {
  auto got = co_await client.transport->send(std::move(request));
  if (!got)
    co_return std::unexpected(AiError::from_provider(provider_error(client.provider, ProviderErrorKind::unreachable)));
  if (auto judged = provider_error_from_response(client.provider, *got, model); !judged) {
    // The judging function doesn't know the key, so the blanking is done here, before the detail
    // is wrapped and leaves this layer.
    ProviderError e = std::move(judged.error());
    e.detail = without_key(std::move(e.detail), client.key);
    co_return std::unexpected(AiError::from_provider(std::move(e)));
  }
  co_return std::move(got->body);
}

Value openai_chat_body(CloudProvider provider, std::string_view system, std::string_view user,
                       const ResponseFormat& format, std::string_view model, bool stream) {
  // The token limit goes under a different field name for OpenAI than for the others that share
  // this body.
  std::vector<std::pair<std::string, Value>> m{
      {"model", jv::text(model)},
      {"messages", jv::array({jv::object({{"role", jv::text("system")}, {"content", jv::text(system)}}),
                              jv::object({{"role", jv::text("user")}, {"content", jv::text(user)}})})},
      {provider == CloudProvider::openAI ? "max_completion_tokens" : "max_tokens", jv::integer(cloud_max_tokens)}};
  // Asks OpenAI not to store the completion. The others don't get the field, as a server may
  // reject one it doesn't know.
  if (provider == CloudProvider::openAI) m.emplace_back("store", jv::boolean(false));
  if (stream) m.emplace_back("stream", jv::boolean(true));
  // Any other format kind adds no response_format, and the model then answers in free text.
  if (format.kind == ResponseFormat::Kind::json_schema)
    m.emplace_back("response_format",
                   jv::object({{"type", jv::text("json_schema")},
                               {"json_schema", jv::object({{"name", jv::text(format.name)},
                                                           {"strict", jv::boolean(true)},
                                                           {"schema", format.schema}})}}));
  else if (format.kind == ResponseFormat::Kind::json_object)
    m.emplace_back("response_format", jv::object({{"type", jv::text("json_object")}}));
  return jv::object(std::move(m));
}

Value anthropic_messages_body(std::string_view system, std::string_view user, const ResponseFormat& format,
                              std::string_view model, bool stream, bool fallback) {
  // The system text is a field of its own here, not a message with the role "system" as in
  // openai_chat_body.
  std::vector<std::pair<std::string, Value>> m{
      {"model", jv::text(model)},
      {"max_tokens", jv::integer(cloud_max_tokens)},
      {"system", jv::text(system)},
      {"messages", jv::array({jv::object({{"role", jv::text("user")}, {"content", jv::text(user)}})})}};
  if (stream) m.emplace_back("stream", jv::boolean(true));
  if (fallback) m.emplace_back("fallbacks", jv::text("default"));
  // There is no branch for json_object: the request then says nothing about the format, and the
  // prompt alone can ask for JSON.
  if (format.kind == ResponseFormat::Kind::json_schema)
    m.emplace_back("output_config",
                   jv::object({{"format", jv::object({{"type", jv::text("json_schema")}, {"schema", format.schema}})}}));
  return jv::object(std::move(m));
}

// Looks for a refused request whose text names the fallback field or the beta header. Other kinds,
// such as a rejected key or a rate limit, return false at once, because resending without the
// fallback wouldn't cure them.
bool refusal_mentions_fallback(const AiError& error) {
  if (error.kind != AiError::Kind::provider || error.provider.kind != ProviderErrorKind::refused) return false;
  const std::string lower = core::to_lower(error.provider.detail);
  return lower.find("fallback") != std::string::npos || lower.find("anthropic-beta") != std::string::npos;
}

// Asks for one whole answer. The client, system and user arguments are references or views, so the
// caller must keep them alive until the coroutine has finished; format and model are its own
// copies.
asio::awaitable<std::expected<std::string, AiError>> cloud_complete(const CloudClient& client, std::string_view system,
                                                                    std::string_view user, ResponseFormat format,
                                                                    std::string model) {
  const CloudProvider p = client.provider;
  if (p == CloudProvider::anthropic) {
    // The fallback is asked for by model id prefix, so other Anthropic models go out without the
    // header and the field from the start.
    bool fallback = model.starts_with("claude-opus-5");
    // Runs at most twice: the one path that continues has just cleared the flag it needs to get
    // there again.
    for (;;) {
      // Header list and body are both rebuilt in each round, because the flag changes both. A
      // resend with only one of them altered would leave the pair out of step.
      auto request = build_provider_request(client, "v1/messages", "POST", "", provider_headers(p, fallback),
                                            anthropic_messages_body(system, user, format, model, false, fallback));
      if (!request) co_return std::unexpected(std::move(request.error()));
      auto body = co_await provider_exchange(client, std::move(*request), model);
      if (!body) {
        // One resend without the server-side fallback when the provider refused it.
        if (fallback && refusal_mentions_fallback(body.error())) {
          fallback = false;
          continue;
        }
        co_return std::unexpected(std::move(body.error()));
      }
      co_return parse_anthropic_reply(*body, p);
    }
  }
  auto request = build_provider_request(client, openai_base_path(p, "chat/completions"), "POST", "",
                                        provider_headers(p, false),
                                        openai_chat_body(p, system, user, format, model, false));
  if (!request) co_return std::unexpected(std::move(request.error()));
  auto body = co_await provider_exchange(client, std::move(*request), model);
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return parse_openai_reply(*body, p);
}

// Content is either one string or an array of parts. Parts with a type other than "text" are left
// out, and a part with no type counts as text. Parts "a" (text), "b" (no type) and "c" (another
// type) give "ab". Empty text gives nothing.
std::optional<std::string> message_content_text(const Value& content) {
  if (content.kind == Kind::string) return content.string.empty() ? std::nullopt : std::optional(content.string);
  if (content.kind != Kind::array) return std::nullopt;
  std::string out;
  for (const Value& e : content.items) {
    const std::string* text = jv::get_text(e, "text");
    if (!text) continue;
    const Value* type = jv::get(e, "type");
    if (type && type->kind == Kind::string && type->string != "text") continue;
    out += *text;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Takes the first choice. Refusal and finish reason are examined before the content, because a
// refused or cut-off reply can still hold some text that must not pass as the answer.
std::expected<std::string, AiError> parse_openai_reply(std::string_view body, CloudProvider p) {
  auto v = parse_body(body);
  if (!v) return std::unexpected(unreadable(p));
  const Value* choices = jv::get(*v, "choices");
  if (!jv::is(choices, Kind::array) || choices->items.empty()) return std::unexpected(unreadable(p));
  const Value& choice = choices->items.front();
  const Value* message = jv::get(choice, "message");
  if (!message) return std::unexpected(unreadable(p));
  if (const std::string* refusal = jv::get_text(*message, "refusal"); refusal && !refusal->empty())
    return std::unexpected(declined(p));
  if (const std::string* finish = jv::get_text(choice, "finish_reason")) {
    // "length" and "model_length" mean the answer stopped at a limit. Half an answer, or half a
    // JSON document, is reported as unreadable.
    if (*finish == "error" || *finish == "length" || *finish == "model_length") return std::unexpected(unreadable(p));
    // Here the provider broke off the work itself, so the error blames the service and not the
    // reply.
    if (*finish == "aborted" || *finish == "insufficient_system_resource")
      return std::unexpected(AiError::from_provider(provider_error(p, ProviderErrorKind::not_answering)));
    if (*finish == "content_filter") return std::unexpected(declined(p));
  }
  // A missing finish reason, or one not listed above, ends up here; the content decides. Without
  // any text the reply is unreadable.
  if (message->kind == Kind::object)
    if (const Value* content = jv::get(*message, "content"))
      if (auto text = message_content_text(*content)) return std::move(*text);
  return std::unexpected(unreadable(p));
}

std::expected<std::string, AiError> parse_anthropic_reply(std::string_view body, CloudProvider p) {
  auto v = parse_body(body);
  if (!v || v->kind != Kind::object) return std::unexpected(unreadable(p));
  if (const std::string* stop = jv::get_text(*v, "stop_reason")) {
    // As with "length" in the OpenAI form, a reply that hit the token limit is dropped whole.
    if (*stop == "max_tokens") return std::unexpected(unreadable(p));
    if (*stop == "refusal") return std::unexpected(declined(p));
  }
  const Value* content = jv::get(*v, "content");
  if (!jv::is(content, Kind::array)) return std::unexpected(unreadable(p));
  std::string out;
  // Joins the text blocks in order and passes over blocks of other types. Unlike
  // message_content_text, a block needs an explicit "text" type to count.
  for (const Value& e : content->items) {
    const std::string* type = jv::get_text(e, "type");
    const std::string* text = jv::get_text(e, "text");
    if (type && *type == "text" && text) out += *text;
  }
  if (out.empty()) return std::unexpected(unreadable(p));
  return out;
}

// Reduces a provider's list to models meant for chat. Nothing comes back if a single element lacks
// an id; an empty input gives an empty list, which is not an error.
std::optional<std::vector<std::string>> filter_chat_models(CloudProvider provider, const std::vector<Value>& elements) {
  std::vector<std::string> kept;
  // Checks all elements first, which is what allows the unchecked dereference of the id in the
  // loop below.
  for (const Value& e : elements)
    if (!jv::get_text(e, "id")) return std::nullopt;
  // Matches anywhere in the id, so "gpt-4o-audio-preview" is dropped for "audio".
  auto contains_any = [](std::string_view id, std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return id.find(w) != std::string_view::npos; });
  };
  for (const Value& e : elements) {
    std::string id = *jv::get_text(e, "id");
    switch (provider) {
      case CloudProvider::openAI: {
        bool begins = id.starts_with("gpt-");
        // Accepts ids made of "o" and a number: "o3-mini" passes, while "omni-moderation" fails
        // because "m" is not numeric.
        if (!begins && id.size() > 1 && id[0] == 'o') {
          std::size_t pos = 1;
          begins = core::is_numeric(core::decode_utf8(id, pos));
        }
        if (begins && !contains_any(id, {"audio", "realtime", "image", "transcribe", "tts", "embedding", "moderation",
                                         "instruct", "search", "dall-e", "whisper", "sora", "codex"}))
          kept.push_back(std::move(id));
        break;
      }
      case CloudProvider::gemini:
        // The prefix has seven characters. It has to go before the test below, as
        // "models/gemini-2.5-flash" doesn't begin with "gemini-".
        if (id.starts_with("models/")) id.erase(0, 7);
        if (id.starts_with("gemini-") &&
            !contains_any(id, {"embedding", "image", "tts", "live", "transcribe", "imagen", "veo", "lyria", "omni",
                               "genie", "robotics", "aqa", "research", "decision"}))
          kept.push_back(std::move(id));
        break;
      case CloudProvider::mistral: {
        const Value* caps = jv::get(e, "capabilities");
        const Value* chat = caps ? jv::get(*caps, "completion_chat") : nullptr;
        const Value* archived = jv::get(e, "archived");
        // A missing "archived" field counts as not archived, whereas completion_chat must be
        // present and true for the model to stay.
        const bool is_archived = archived && archived->kind == Kind::boolean && archived->boolean;
        if (jv::is(caps, Kind::object) && chat && chat->kind == Kind::boolean && chat->boolean && !is_archived)
          kept.push_back(std::move(id));
        break;
      }
      case CloudProvider::anthropic:
      case CloudProvider::deepSeek:
      case CloudProvider::custom:
        // There is no filter for these three, so each id is kept.
        kept.push_back(std::move(id));
        break;
    }
  }
  // Sorts by bytes, so capitals come before small letters. Repeated ids are not merged.
  std::sort(kept.begin(), kept.end());
  return kept;
}

// Shares the sending and error handling with completions but uses GET without a body. Anthropic
// entries keep the provider's order; the others come back filtered and sorted.
asio::awaitable<std::expected<std::vector<CloudModel>, AiError>> cloud_list_models(const CloudClient& client) {
  const CloudProvider p = client.provider;
  const bool anthropic = p == CloudProvider::anthropic;
  auto request = anthropic
                     ? build_provider_request(client, "v1/models", "GET", "limit=100", provider_headers(p, false), std::nullopt)
                     : build_provider_request(client, openai_base_path(p, "models"), "GET", "", provider_headers(p, false),
                                              std::nullopt);
  if (!request) co_return std::unexpected(std::move(request.error()));
  auto body = co_await provider_exchange(client, std::move(*request), std::nullopt);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto v = parse_body(*body);
  if (!v || v->kind != Kind::object) co_return std::unexpected(unreadable(p));
  const Value* data = jv::get(*v, "data");
  if (!jv::is(data, Kind::array)) co_return std::unexpected(unreadable(p));
  std::vector<CloudModel> out;
  if (anthropic) {
    for (const Value& e : data->items) {
      const std::string* id = jv::get_text(e, "id");
      // One entry without an id makes the whole list unreadable, the same rule filter_chat_models
      // follows.
      if (!id) co_return std::unexpected(unreadable(p));
      const std::string* name = jv::get_text(e, "display_name");
      out.push_back({*id, name ? *name : *id});
    }
    co_return out;
  }
  auto ids = filter_chat_models(p, data->items);
  if (!ids) co_return std::unexpected(unreadable(p));
  // These lists are reduced to bare ids, so the id also serves as the display name.
  for (auto& id : *ids) out.push_back({id, id});
  co_return out;
}

// Picks a date style from the region in a locale tag. "en_US.UTF-8" is cut to "en_US" and split
// into "en" and "US", which gives month first with a 12-hour clock.
DateStyle locale_date_style(std::string_view tag) {
  if (const auto cut = tag.find_first_of(".@"); cut != std::string_view::npos) tag = tag.substr(0, cut);
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Runs one step past the end so that the last part is stored too. The i > start test skips empty
  // parts between doubled separators.
  for (std::size_t i = 0; i <= tag.size(); ++i) {
    if (i == tag.size() || tag[i] == '-' || tag[i] == '_') {
      if (i > start) parts.push_back(tag.substr(start, i - start));
      start = i + 1;
    }
  }
  // Starts at 1 because the first part is the language. The first part shaped like a region
  // decides: in "zh-Hant-TW", "Hant" has four characters and is passed over, and "TW" gives day
  // first with a 24-hour clock.
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const std::string_view part = parts[i];
    const bool three_digits =
        part.size() == 3 && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    // A region may also be a three-digit area number, as in "es-419".
    if (three_digits) return DateStyle::day_first_24h;
    if (core::char_count(part) != 2) continue;
    std::string region(part);
    // Changes ASCII letters by hand, so "en-au" matches "AU" whatever locale the process runs in.
    for (char& c : region)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    for (std::string_view r : {"US", "CA", "PH", "UM", "AS", "GU", "MP", "PR", "VI"})
      if (region == r) return DateStyle::month_first_12h;
    for (std::string_view r : {"IN", "NZ", "SG", "PK", "MY"})
      if (region == r) return DateStyle::day_first_12h;
    if (region == "AU") return DateStyle::day_first_12h_lower;
    return DateStyle::day_first_24h;
  }
  // Reached when no region was found, as for "en", "C.UTF-8" or an empty tag.
  return DateStyle::month_first_12h;
}

}  // namespace qm::intel::ai
