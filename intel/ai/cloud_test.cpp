/*
 * Checks the cloud client's synchronous parts on values built in place: error mapping, request
 * building, bodies, reply readers, model filters and date styles. No request is sent, so the
 * clients carry a null transport. Larger groups are tables of cases looped over, with the case's
 * name or address added to a failure. The custom provider's setting outlives a single call, so the
 * test that changes it clears it before and after. User-visible sentences and JSON bodies are
 * compared as whole strings, so a change of wording or of a body's fields must be made here too.
 */
#include "intel/ai/cloud.hpp"

#include <gtest/gtest.h>

#include "intel/ai/json_value.hpp"

namespace qm::intel::ai {
namespace {

using K = ProviderErrorKind;
using P = CloudProvider;

// Takes the status first so that table rows read naturally; the braces fill `HttpResponse` by
// position (headers, body, status), so reordering that struct's fields breaks this helper.
HttpResponse reply(std::uint16_t status, std::string body, std::vector<Header> headers = {}) {
  return HttpResponse{std::move(headers), std::move(body), status};
}

TEST(ProviderStatus, MapsStatusesAndBodies) {
  struct Case {
    const char* name;
    HttpResponse response;
    // The model the request named. It becomes the detail of a 404, and "?" stands in when there
    // was none.
    std::optional<std::string> model;
    K kind;
    std::string detail;
    // Seconds expected from the retry header. The 403 row sends "5" and still expects nothing
    // here, since waiting doesn't cure a rejected key.
    std::optional<double> retry;
  };
  // Longer than the 300 characters expected in the detail, so the row that uses it shows the cut.
  const std::string long_message(1000, 'm');
  // The 4xx rows cover the body's shapes: an empty, plain or unhelpful body falls back to "status
  // N", a `detail` array joins its `msg` texts with "; " and passes over elements without one, and
  // a 400 whose message speaks of an invalid key counts as a rejected key. The retry rows accept "
  // 2.5 " as 2.5 under either spelling of the header name, but not a date, "inf", "nan" or hex,
  // which a lenient number parser might let through.
  const Case cases[] = {
      {"401", reply(401, ""), "m", K::key_rejected, "", std::nullopt},
      {"403", reply(403, "{}", {{"retry-after", "5"}}), "m", K::key_rejected, "", std::nullopt},
      {"404 with model", reply(404, ""), "gpt-x", K::no_such_model, "gpt-x", std::nullopt},
      {"404 without model", reply(404, ""), std::nullopt, K::no_such_model, "?", std::nullopt},
      {"418 plain", reply(418, "I'm a teapot"), "m", K::refused, "status 418", std::nullopt},
      {"400 plain text", reply(400, "oops"), "m", K::refused, "status 400", std::nullopt},
      {"422 detail array", reply(422, R"({"detail":[{"msg":"field a"},{"loc":1},{"msg":"field b"}]})"), "m",
       K::refused, "field a; field b", std::nullopt},
      {"400 array with invalid key", reply(400, R"([{"error":{"message":"API key not valid. Please pass"}}])"), "m",
       K::key_rejected, "", std::nullopt},
      {"400 API_KEY_INVALID", reply(400, R"({"message":"reason API_KEY_INVALID"})"), "m", K::key_rejected, "",
       std::nullopt},
      {"400 error message cut", reply(400, R"({"error":{"message":")" + long_message + R"("}})"), "m", K::refused,
       std::string(300, 'm'), std::nullopt},
      {"400 empty array", reply(400, "[]"), "m", K::refused, "status 400", std::nullopt},
      {"429 2.5", reply(429, "", {{"Retry-After", " 2.5 "}}), "m", K::rate_limited, "", 2.5},
      {"429 HTTP-date", reply(429, "", {{"retry-after", "Wed, 21 Oct 2026 07:28:00 GMT"}}), "m", K::rate_limited, "",
       std::nullopt},
      {"429 inf", reply(429, "", {{"retry-after", "inf"}}), "m", K::rate_limited, "", std::nullopt},
      {"429 hex", reply(429, "", {{"retry-after", "0x10"}}), "m", K::rate_limited, "", std::nullopt},
      {"429 nan", reply(429, "", {{"retry-after", "nan"}}), "m", K::rate_limited, "", std::nullopt},
      {"503 120", reply(503, "", {{"retry-after", "120"}}), "m", K::not_answering, "", 120.0},
      {"302", reply(302, ""), "m", K::not_answering, "", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = provider_error_from_response(P::openAI, c.response, c.model);
    // Stops at a success, because reading `error()` from an `expected` that holds a value is
    // undefined.
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().kind, c.kind) << c.name;
    EXPECT_EQ(got.error().detail, c.detail) << c.name;
    EXPECT_EQ(got.error().retry_after, c.retry) << c.name;
  }
  // Any 2xx will do, not just 200: a 204 with an empty body and no model is a success.
  EXPECT_TRUE(provider_error_from_response(P::openAI, reply(204, ""), std::nullopt).has_value());
}

TEST(ProviderErrors, Sentences) {
  // Starts from no custom provider, so the "Custom provider" sentence below doesn't depend on
  // which tests ran earlier.
  set_custom_provider(std::nullopt);
  // Fills `ProviderError` by position: retry time, kind, detail, provider. The sentences don't use
  // the retry time, so it stays empty.
  auto text = [](K k, P p, std::string detail = {}) {
    return AiError::from_provider(ProviderError{std::nullopt, k, std::move(detail), p}).user_message();
  };
  EXPECT_EQ(text(K::key_rejected, P::anthropic), "Anthropic didn't accept your key. Check it in Settings \u203a Intelligence.");
  // Errors about the key or the service name the company (Google), while those about a reply name
  // the product (Gemini), as the last provider sentences in this test show.
  EXPECT_EQ(text(K::rate_limited, P::gemini), "Google is limiting requests on your key. Try again in a minute.");
  EXPECT_EQ(text(K::not_answering, P::mistral), "Mistral AI isn't answering right now. Try again soon.");
  EXPECT_EQ(text(K::unreachable, P::deepSeek), "Quillmarch couldn't reach DeepSeek. Check your connection, then try again.");
  EXPECT_EQ(text(K::no_such_model, P::openAI, "?"),
            "OpenAI has no model ? for your key. Choose another in Settings \u203a Intelligence.");
  EXPECT_EQ(text(K::refused, P::custom, "status 418"), "Custom provider refused the request: status 418");
  // The kind `other` adds nothing around the detail, so whoever creates such an error must supply
  // a full sentence.
  EXPECT_EQ(text(K::other, P::openAI, "A sentence."), "A sentence.");
  // An empty stored name is used as it is, not replaced by the default, which is why the expected
  // sentence begins with a space.
  set_custom_provider(CustomProvider{"", "https://x"});
  EXPECT_EQ(text(K::key_rejected, P::custom), " didn't accept your key. Check it in Settings \u203a Intelligence.");
  set_custom_provider(std::nullopt);
  EXPECT_EQ(reply_unreadable_message(P::anthropic), "Claude's reply couldn't be read. Try again, or choose another model.");
  EXPECT_EQ(reply_declined_message(P::gemini), "Gemini declined to answer this one.");
  // The number in the sentence comes from the text argument; the separate status is there for code
  // that decides on it, such as `next_form_may_cure`.
  EXPECT_EQ(AiError::server_refused("status 404", 404).user_message(), "The model server refused the request: status 404");
  // A cancelled job has nothing to tell the user, so callers get an empty string, not a sentence.
  EXPECT_EQ(AiError::cancelled().user_message(), "");
  EXPECT_EQ(join_url_path("https://a.example/v1//", "/models"), "https://a.example/v1/models");
  // An empty path still leaves one slash at the end, however many the base had.
  EXPECT_EQ(join_url_path("https://a.example/v1//", ""), "https://a.example/v1/");
}

TEST(ProviderRequests, HeadersKeysAndRefusals) {
  // The "$" inside the key shows that the key is inserted literally when it replaces "$KEY", and
  // the base's trailing slash that the joined address gets just one.
  CloudClient c{"https://api.example/", "k$y", false, false, nullptr, P::anthropic};
  auto r = build_provider_request(c, "v1/messages", "POST", "", provider_headers(P::anthropic, true), jv::object());
  ASSERT_TRUE(r) << r.error().user_message();
  EXPECT_EQ(r->url, "https://api.example/v1/messages");
  // Asking for the fallback is what adds the beta header here; the order matters too, since the
  // vectors are compared element by element.
  EXPECT_EQ(r->headers, (std::vector<Header>{{"x-api-key", "k$y"},
                                             {"anthropic-version", "2026-10-21"},
                                             {"anthropic-beta", "server-side-fallback-2026-07-01"}}));
  EXPECT_EQ(r->timeout, std::chrono::seconds(300));
  EXPECT_FALSE(r->loopback);
  // Every "$KEY" is replaced; a custom provider without a key sends no header that would carry one.
  c.provider = P::custom;
  r = build_provider_request(c, "models", "GET", "", {{"X", "$KEY:$KEY"}}, std::nullopt);
  EXPECT_EQ(r->headers, (std::vector<Header>{{"X", "k$y:k$y"}}));
  // Without a key, a custom provider's request is still built, just without the key header, so
  // servers that need no key can be used.
  c.key.clear();
  r = build_provider_request(c, "models", "GET", "a=1", provider_headers(P::custom, false), std::nullopt);
  EXPECT_TRUE(r->headers.empty());
  EXPECT_EQ(r->url, "https://api.example/models?a=1");
  c.provider = P::openAI;
  r = build_provider_request(c, "models", "GET", "", provider_headers(P::openAI, false), std::nullopt);
  // The other providers can't work without a key, so a missing one is reported as a rejected key
  // while the request is being built, before anything is sent.
  EXPECT_EQ(r.error().provider.kind, K::key_rejected);

  // Mended: a key never goes over plain HTTP to a host that isn't this computer, nor with CR LF in it.
  c.key = "secret-key";
  c.base_address = "http://models.example/v1";
  r = build_provider_request(c, "models", "GET", "", provider_headers(P::openAI, false), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().provider.kind, K::other);
  // The message may reach the screen, so the refusal mustn't quote the key.
  EXPECT_EQ(r.error().user_message().find("secret-key"), std::string::npos);
  c.base_address = "http://localhost:8080";
  EXPECT_TRUE(build_provider_request(c, "models", "GET", "", provider_headers(P::openAI, false), std::nullopt));
  // A line break in a header value would end that header and start another, here "X-Injected", so
  // the request is refused and the message leaves the key's text out.
  c.key = "bad\r\nX-Injected: 1";
  r = build_provider_request(c, "models", "GET", "", provider_headers(P::openAI, false), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().user_message().find("Injected"), std::string::npos);

  // Test-only mode: only servers on this computer.
  c = CloudClient{"https://api.example", "k", true, false, nullptr, P::openAI};
  // HTTPS makes no difference in this mode: the host isn't this computer, so the request is
  // refused even though the same address would do outside it.
  r = build_provider_request(c, "models", "GET", "", provider_headers(P::openAI, false), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().provider.kind, K::other);
  // The IPv6 loopback address counts as this computer, and the built request is marked `loopback`.
  c.base_address = "http://[::1]:9/";
  r = build_provider_request(c, "models", "GET", "", {}, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->loopback);
}

// Where a key may go over plain HTTP and where test-only mode lets a request go are judged on the
// host the connection will be made to, not on an address-like prefix of it.
TEST(ProviderRequests, LocalityIsTheConnectionsHost) {
  // The sentence for an address that is readable but would carry the key over plain HTTP to
  // another host.
  const std::string https_only =
      "Quillmarch sends your key only over HTTPS, or to a server on this computer. Check the provider's address in "
      "Settings \u203a Intelligence.";
  const std::string unusable(unusable_provider_address_text);
  struct Case {
    std::string_view base;
    bool key_sent;           // outside test-only mode, with a key
    bool allowed_test_only;  // in test-only mode, without a key
    std::string refusal = {};  // of the request with a key, when it isn't sent
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080", true, true},
      {"http://[::1]:8080", true, true},
      {"http://[::ffff:127.0.0.1]:8080", true, true},
      {"http://127.0.0.1.far.test:8080", false, false, unusable},
      {"http://127.0.0.1%2efar.test:8080", false, false, unusable},
      {"http://127.0.0.1.:8080", false, false, unusable},
      {"http://user@127.0.0.1@far.test:8080", false, false, unusable},
      {"http://2130706433:8080", false, false, unusable},
      {"http://0177.0.0.1:8080", false, false, unusable},
      {"http://localhost.far.test:8080", false, false, https_only},
      // Over HTTPS the key may go anywhere the address plainly names; an address whose host the
      // readers don't agree on (all but the last plain-HTTP one above) can't be used at all, and
      // is refused as such, not for its scheme.
      {"https://api.far.test/v1", true, false},
      {"https://127.0.0.1.far.test", false, false, unusable},
      {"https://127.0.0.1%2efar.test/v1", false, false, unusable},
      {"https://user@127.0.0.1@far.test/v1", false, false, unusable},
  };
  // Each address is tried twice, first with a key outside test-only mode, then without a key
  // inside it.
  for (const auto& c : cases) {
    CloudClient client{std::string(c.base), "secret-key", false, false, nullptr, P::openAI};
    auto r = build_provider_request(client, "models", "GET", "", provider_headers(P::openAI, false), std::nullopt);
    EXPECT_EQ(r.has_value(), c.key_sent) << c.base;
    if (r) {
      EXPECT_EQ(r->loopback, c.allowed_test_only) << c.base;
    } else {
      EXPECT_EQ(r.error().user_message(), c.refusal) << c.base;
    }
    // The custom provider is used because it needs no key, so a refusal here can only be about the
    // address.
    client = CloudClient{std::string(c.base), "", true, false, nullptr, P::custom};
    r = build_provider_request(client, "models", "GET", "", provider_headers(P::custom, false), std::nullopt);
    EXPECT_EQ(r.has_value(), c.allowed_test_only) << c.base;
  }
}

// Keys are sorted before comparing, so the expected texts list them alphabetically and the order
// in which a body is built doesn't matter.
TEST(ProviderBodies, ExactBytes) {
  const auto schema = *core::json::parse(R"({"type":"object","properties":{}})");
  EXPECT_EQ(jv::sorted_text(openai_chat_body(P::openAI, "sys", "usr", ResponseFormat::of_schema("s", schema), "gpt", false)),
            R"({"max_completion_tokens":16000,"messages":[{"content":"sys","role":"system"},{"content":"usr","role":"user"}],)"
            R"("model":"gpt","response_format":{"json_schema":{"name":"s","schema":{"properties":{},"type":"object"},"strict":true},"type":"json_schema"},"store":false})");
  // Differs from the OpenAI body in two ways: the limit is called `max_tokens` and there is no
  // `store`. `stream` appears only when it is true.
  EXPECT_EQ(jv::sorted_text(openai_chat_body(P::mistral, "s", "u", ResponseFormat::json_object(), "m", true)),
            R"({"max_tokens":16000,"messages":[{"content":"s","role":"system"},{"content":"u","role":"user"}],"model":"m",)"
            R"("response_format":{"type":"json_object"},"stream":true})");
  // The system text is a field of its own, not a message, and the schema's name "n" isn't sent.
  // `fallbacks` comes from the last argument, the counterpart of the beta header.
  EXPECT_EQ(jv::sorted_text(anthropic_messages_body("s", "u", ResponseFormat::of_schema("n", schema), "claude-opus-5", false, true)),
            R"({"fallbacks":"default","max_tokens":16000,"messages":[{"content":"u","role":"user"}],"model":"claude-opus-5",)"
            R"("output_config":{"format":{"schema":{"properties":{},"type":"object"},"type":"json_schema"}},"system":"s"})");
  // A plain JSON object has no counterpart in this body, so no `output_config` is written; the
  // prompt has to ask for JSON.
  EXPECT_EQ(jv::sorted_text(anthropic_messages_body("s", "u", ResponseFormat::json_object(), "m", true, false)),
            R"({"max_tokens":16000,"messages":[{"content":"u","role":"user"}],"model":"m","stream":true,"system":"s"})");
  EXPECT_EQ(openai_base_path(P::gemini, "models"), "v1beta/openai/models");
  EXPECT_EQ(openai_base_path(P::deepSeek, "chat/completions"), "chat/completions");
}

TEST(ProviderReplies, ReadersAndRefusals) {
  EXPECT_EQ(parse_openai_reply(R"({"choices":[{"message":{"content":"hi"}}]})", P::openAI), "hi");
  // Text parts are joined without a separator. A part with no type counts as text, while one of
  // another type is skipped even if it has a `text` field.
  EXPECT_EQ(parse_openai_reply(R"({"choices":[{"message":{"content":[{"type":"text","text":"a"},{"text":"b"},{"type":"image","text":"x"}]}}]})", P::openAI),
            "ab");
  // A refusal wins over content that came with it.
  EXPECT_EQ(parse_openai_reply(R"({"choices":[{"message":{"content":"hi","refusal":"no"}}]})", P::openAI).error().text,
            "OpenAI declined to answer this one.");
  // A reply cut off at the token limit counts as unreadable although it has content, since half an
  // answer could pass for a whole one.
  EXPECT_EQ(parse_openai_reply(R"({"choices":[{"message":{"content":"hi"},"finish_reason":"length"}]})", P::gemini).error().text,
            reply_unreadable_message(P::gemini));
  // An aborted generation is blamed on the provider, not on the reply, so the user is told to try
  // again soon.
  EXPECT_EQ(parse_openai_reply(R"({"choices":[{"message":{"content":"x"},"finish_reason":"aborted"}]})", P::mistral).error().provider.kind,
            K::not_answering);
  EXPECT_EQ(parse_openai_reply(R"({"choices":[{"message":{"content":""}}]})", P::openAI).error().kind, AiError::Kind::unreadable);
  EXPECT_EQ(parse_openai_reply(R"({"choices":[]})", P::openAI).error().kind, AiError::Kind::unreadable);
  EXPECT_EQ(parse_anthropic_reply(R"({"content":[{"type":"text","text":"a"},{"type":"tool","text":"x"},{"type":"text","text":"b"}]})", P::anthropic),
            "ab");
  // The same rule for Anthropic's own stop reason: the text "a" is there but isn't returned.
  EXPECT_EQ(parse_anthropic_reply(R"({"stop_reason":"max_tokens","content":[{"type":"text","text":"a"}]})", P::anthropic).error().text,
            reply_unreadable_message(P::anthropic));
  EXPECT_EQ(parse_anthropic_reply(R"({"stop_reason":"refusal","content":[]})", P::anthropic).error().text,
            "Claude declined to answer this one.");
  // Nested 100,000 deep: refused by the reader's depth limit, not a crash.
  EXPECT_EQ(parse_openai_reply(std::string(100000, '[') + std::string(100000, ']'), P::openAI).error().kind,
            AiError::Kind::unreadable);

  auto refused = [](std::string detail) {
    return AiError::from_provider(ProviderError{std::nullopt, K::refused, std::move(detail), P::anthropic});
  };
  // Letter case doesn't matter, and naming either the option or its header is enough.
  EXPECT_TRUE(refusal_mentions_fallback(refused("Unknown FALLBACK option")));
  EXPECT_TRUE(refusal_mentions_fallback(refused("bad Anthropic-Beta header")));
  EXPECT_FALSE(refusal_mentions_fallback(refused("bad request")));
}

TEST(ModelLists, Filters) {
  auto ids = [](std::initializer_list<const char*> list) {
    std::vector<core::json::Value> out;
    for (const char* id : list) out.push_back(jv::object({{"id", jv::text(id)}}));
    return out;
  };
  // The result is sorted. Audio and moderation models go, and "o" must be followed by a digit;
  // U+0663, an Arabic-Indic three, counts as one, so the test isn't limited to ASCII digits.
  EXPECT_EQ(filter_chat_models(P::openAI, ids({"gpt-4o-audio-preview", "o3", "omni-moderation", "gpt-5", "o\u0663x"})),
            (std::vector<std::string>{"gpt-5", "o3", "o\u0663x"}));
  // The "models/" prefix is removed from the ids returned; the embedding and live models are
  // dropped.
  EXPECT_EQ(filter_chat_models(P::gemini, ids({"models/gemini-2.5-flash", "models/embedding-001", "gemini-live-x"})),
            (std::vector<std::string>{"gemini-2.5-flash"}));
  // Sorting doesn't merge duplicates: "a" is listed twice and comes back twice.
  EXPECT_EQ(filter_chat_models(P::deepSeek, ids({"b", "a", "ab", "a"})), (std::vector<std::string>{"a", "a", "ab", "b"}));
  // Only m1 qualifies: m2 is archived, and m3's capability is the number 1, which isn't taken for
  // `true`.
  std::vector<core::json::Value> mistral{
      *core::json::parse(R"({"id":"m1","capabilities":{"completion_chat":true}})"),
      *core::json::parse(R"({"id":"m2","capabilities":{"completion_chat":true},"archived":true})"),
      *core::json::parse(R"({"id":"m3","capabilities":{"completion_chat":1}})")};
  EXPECT_EQ(filter_chat_models(P::mistral, mistral), (std::vector<std::string>{"m1"}));
  // An element without an id makes the whole list unreadable (`nullopt`), which callers can tell
  // from a list that merely has no chat models.
  EXPECT_EQ(filter_chat_models(P::custom, {jv::object({{"name", jv::text("x")}})}), std::nullopt);
}

TEST(Locales, DateStyles) {
  // Covers "-" and "_" separators, a lower-case region, suffixes after "." or "@", and a script
  // between language and region ("zh-Hant-TW"). A tag without a region, or an empty one, gives the
  // month-first style.
  const std::pair<const char*, DateStyle> cases[] = {
      {"en-US", DateStyle::month_first_12h}, {"en_US.UTF-8", DateStyle::month_first_12h},
      {"de-DE", DateStyle::day_first_24h},   {"en-AU", DateStyle::day_first_12h_lower},
      {"es-419", DateStyle::day_first_24h},  {"en", DateStyle::month_first_12h},
      {"zh-Hant-TW", DateStyle::day_first_24h}, {"en-in", DateStyle::day_first_12h},
      {"fr_CA@euro", DateStyle::month_first_12h}, {"", DateStyle::month_first_12h}};
  for (const auto& [tag, style] : cases) EXPECT_EQ(locale_date_style(tag), style) << tag;
}

}  // namespace
}  // namespace qm::intel::ai
