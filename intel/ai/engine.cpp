/*
 * Sends a job to whichever engine it holds, a cloud provider or the local model server, and
 * supplies the rules `structured_request` works by: the reply forms to try, the errors worth
 * another try and the starting error. On the cloud path a use is counted before the request and
 * its outcome reported after; the local path does neither.
 */
#include "intel/ai/engine.hpp"

namespace qm::intel::ai {

// Defined here, not in the header, so the class's virtual table has one home.
AiUsageObserver::~AiUsageObserver() = default;

// Does nothing for a local engine, or when the observer or feature is absent.
void AiEngine::count_use() const {
  const CloudEngine* c = cloud();
  if (c && c->observer && c->feature) c->observer->count_use(*c->feature, c->client.provider);
}

std::string schema_sentence(const core::json::Value& schema) {
  return "\n\nReply with JSON only, matching this JSON schema:\n" + json_to_text(schema);
}

// Stays the final error when replies did arrive but the reader accepted none of them.
AiError structured_start_error(const AiEngine& engine) {
  if (const CloudEngine* c = engine.cloud()) return AiError::unreadable(reply_unreadable_message(c->client.provider));
  return AiError::message("The model's reply wasn't in the expected form. Try again, or another model.");
}

// Only a refusal of the request itself can depend on the reply form; a rejected key or a rate
// limit would meet the next form too. For the local server that means 4xx: 404 moves on, 500 ends
// the attempt.
bool next_form_may_cure(const AiEngine& engine, const AiError& error) {
  if (engine.cloud())
    return error.kind == AiError::Kind::provider && error.provider.kind == ProviderErrorKind::refused;
  return error.kind == AiError::Kind::server_refused && error.status >= 400 && error.status <= 499;
}

// The engine and both texts are held by reference, so they must outlive the awaited task.
asio::awaitable<std::expected<std::string, AiError>> engine_complete(const AiEngine& engine, std::string_view system,
                                                                     std::string_view user) {
  if (const CloudEngine* c = engine.cloud()) {
    engine.count_use();
    auto result = co_await cloud_complete(c->client, system, user, ResponseFormat::text(), c->model);
    co_return engine.report_outcome(std::move(result));
  }
  co_return co_await local_complete(engine.local()->client, system, user, ResponseFormat::text(), std::nullopt);
}

// Forms run from strictest to loosest. Anthropic skips the plain JSON object because its request
// body can't express one.
std::vector<ResponseFormat> response_formats_for(CloudProvider provider, std::string_view schema_name,
                                                 const core::json::Value& schema) {
  const std::string name(schema_name);
  switch (provider) {
    case CloudProvider::anthropic:
      return {ResponseFormat::of_schema(name, relax_schema(schema)), ResponseFormat::text()};
    case CloudProvider::deepSeek:
      return {ResponseFormat::json_object(), ResponseFormat::text()};
    case CloudProvider::openAI:
    case CloudProvider::gemini:
    case CloudProvider::mistral:
    case CloudProvider::custom:
      break;
  }
  return {ResponseFormat::of_schema(name, schema), ResponseFormat::json_object(), ResponseFormat::text()};
}

asio::awaitable<std::expected<EngineTest, AiError>> test_engine(const AiEngine& engine) {
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  if (const CloudEngine* c = engine.cloud()) {
    // Goes through `engine_complete`, so a cloud test counts as a use and its outcome is reported.
    auto reply = co_await engine_complete(engine, probe_system_text, probe_user_text);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return EngineTest{c->model, elapsed()};
  }
  const LocalServerClient& client = engine.local()->client;
  // The clock is already running, so the local time includes listing the models.
  auto model = co_await local_list_models_or_explain(client);
  if (!model) co_return std::unexpected(std::move(model.error()));
  auto reply = co_await local_complete(client, probe_system_text, probe_user_text, ResponseFormat::text(), *model);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return EngineTest{*model, elapsed()};
}

}  // namespace qm::intel::ai
