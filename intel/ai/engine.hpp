#pragma once
// The engine of one model job (`AiEngine`: a cloud provider or the model server on this
// computer, with the prompt context) and the requests made with it: a plain answer, the
// structured request with its ladder of reply forms, and the connection test. A cloud engine
// counts one use per request and reports one outcome to its usage observer.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/time.hpp"
#include "intel/ai/cloud.hpp"
#include "intel/ai/errors.hpp"
#include "intel/ai/local.hpp"
#include "intel/ai/prompts.hpp"

namespace qm::intel::ai {

// How a cloud engine reports to the intelligence state (its one implementation is `Intel`).
class AiUsageObserver {
 public:
  virtual ~AiUsageObserver();
  virtual std::string fmt() const = 0;
  virtual void count_use(AiFeature feature, CloudProvider provider) = 0;
  virtual void record_success() = 0;
  virtual void record_failure(const AiError& error) = 0;
};

struct PromptContext {
  std::string language = "en";
  core::Instant now;
  const date::time_zone* zone = nullptr;  // never null once built (UTC when unknown)
  DateStyle date_style = DateStyle::month_first_12h;
};

struct CloudEngine {
  CloudClient client;
  std::string model;
  std::shared_ptr<AiUsageObserver> observer;
  std::optional<AiFeature> feature;
};

struct LocalEngine {
  LocalServerClient client;
};

struct AiEngine {
  std::string writing_instructions;
  PromptContext context;
  std::variant<CloudEngine, LocalEngine> kind;

  const CloudEngine* cloud() const { return std::get_if<CloudEngine>(&kind); }
  const LocalEngine* local() const { return std::get_if<LocalEngine>(&kind); }
  // One use of the engine's feature, for a cloud engine with a feature and an observer.
  void count_use() const;
  // Reports the outcome to a cloud engine's observer; returns it unchanged.
  template <class T>
  std::expected<T, AiError> report_outcome(std::expected<T, AiError> result) const {
    if (const CloudEngine* c = cloud(); c && c->observer) {
      if (result)
        c->observer->record_success();
      else
        c->observer->record_failure(result.error());
    }
    return result;
  }
};

inline constexpr std::string_view probe_system_text = "Reply with the word OK.";
inline constexpr std::string_view probe_user_text = "Are you there?";

// "\n\nReply with JSON only, matching this JSON schema:\n" and the schema's compact text.
std::string schema_sentence(const core::json::Value& schema);
// The error when every reply form was tried and none gave a usable reply.
AiError structured_start_error(const AiEngine& engine);

asio::awaitable<std::expected<std::string, AiError>> engine_complete(const AiEngine& engine, std::string_view system,
                                                                     std::string_view user);

// The reply forms a cloud structured request tries, in order.
std::vector<ResponseFormat> response_formats_for(CloudProvider provider, std::string_view schema_name,
                                                 const core::json::Value& schema);

// Whether an error lets the next reply form be tried.
bool next_form_may_cure(const AiEngine& engine, const AiError& error);

// A job's reply reader: the value, or nothing when the reply holds no usable answer.
template <class T>
using ReplyReader = std::function<std::optional<T>(std::string_view reply)>;

// The structured request every structured job makes: one use counted, the forms tried in
// order until a reply reads, one outcome reported.
template <class T>
asio::awaitable<std::expected<T, AiError>> structured_request(const AiEngine& engine, std::string system,
                                                              std::string user, std::string schema_name,
                                                              core::json::Value schema, ReplyReader<T> reader) {
  const std::string with_sentence = system + schema_sentence(schema);
  AiError current = structured_start_error(engine);
  if (const CloudEngine* c = engine.cloud()) {
    engine.count_use();
    std::expected<T, AiError> result = std::unexpected(current);
    bool done = false;
    for (ResponseFormat& format : response_formats_for(c->client.provider, schema_name, schema)) {
      const bool schema_form = format.kind == ResponseFormat::Kind::json_schema;
      auto reply = co_await cloud_complete(c->client, schema_form ? system : with_sentence, user, std::move(format),
                                           c->model);
      if (reply) {
        if (auto value = reader(*reply)) {
          result = std::move(*value);
          done = true;
          break;
        }
        continue;
      }
      if (next_form_may_cure(engine, reply.error())) {
        current = std::move(reply.error());
        result = std::unexpected(current);
        continue;
      }
      result = std::unexpected(std::move(reply.error()));
      done = true;
      break;
    }
    if (!done) result = std::unexpected(current);
    co_return engine.report_outcome(std::move(result));
  }
  const LocalServerClient& client = engine.local()->client;
  auto model = co_await local_list_models_or_explain(client);
  if (!model) co_return std::unexpected(std::move(model.error()));
  std::vector<ResponseFormat> forms{ResponseFormat::of_schema(schema_name, schema), ResponseFormat::json_object(),
                                    ResponseFormat::text()};
  for (ResponseFormat& format : forms) {
    auto reply = co_await local_complete(client, with_sentence, user, std::move(format), *model);
    if (reply) {
      if (auto value = reader(*reply)) co_return std::move(*value);
      continue;
    }
    if (!next_form_may_cure(engine, reply.error())) co_return std::unexpected(std::move(reply.error()));
    current = std::move(reply.error());
  }
  co_return std::unexpected(std::move(current));
}

struct EngineTest {
  std::string model;
  double seconds = 0;
};
// The probe: model name and elapsed seconds on a monotonic clock.
asio::awaitable<std::expected<EngineTest, AiError>> test_engine(const AiEngine& engine);

}  // namespace qm::intel::ai
