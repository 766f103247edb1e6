/*
 * Answers the commands about the model server and the usage receipt. Each handler is a coroutine
 * that first awaits the shared Intel state and hands its error back if that fails. Settings change
 * inside intel->update and are read back through snapshots, so Intel is the one state the handlers
 * share. Status and setSettings probe the server before they build their view from that state,
 * while the receipt is a plain calculation over one snapshot. Changes that may give the runner new
 * work also wake it.
 */
#include "api/intelligence/intelligence_handlers.hpp"

#include <cmath>

#include "api/intel/intel.hpp"
#include "api/intelligence/intelligence_view.hpp"
#include "core/unicode.hpp"
#include "intel/ai/cloud.hpp"
#include "intel/ai/local.hpp"

namespace qm::api {

namespace ai = intel::ai;
using ai::AiFeature;
using ai::CloudProvider;

namespace {

// Writing instructions keep their first 500 characters.
constexpr std::size_t max_instruction_chars = 500;

// A count over the 32-bit range stays at its top instead of wrapping: 5,000,000,000 becomes
// 4,294,967,295, where a bare cast would give 705,032,704.
std::uint32_t clamp_count(std::uint64_t n) { return n > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(n); }

// Infinity and NaN have no form in JSON, so such a time is left out of the answer.
std::optional<double> finite_seconds(double seconds) {
  if (!std::isfinite(seconds)) return std::nullopt;
  return seconds;
}

}  // namespace

// Works from its arguments alone, without a clock or lock of its own, so every count in one
// receipt covers the same days.
records::IntelligenceReceiptView build_receipt(const IntelSettings& s, core::Instant now, const date::time_zone* zone) {
  records::IntelligenceReceiptView view;
  auto count = [&](std::optional<CloudProvider> provider, std::vector<AiFeature> features) {
    return clamp_count(ai::count_tally(s.tally, provider, features, now, zone));
  };
  for (CloudProvider provider : {CloudProvider::anthropic, CloudProvider::openAI, CloudProvider::gemini,
                                 CloudProvider::mistral, CloudProvider::deepSeek, CloudProvider::custom}) {
    // Each of these five features lands in exactly one of the four parts below. Drafts take two of
    // them: 2 drafts and 1 rewrite show as 3.
    const auto total = count(provider, {AiFeature::summarize, AiFeature::draft, AiFeature::rewrite, AiFeature::ask,
                                        AiFeature::writeRule});
    // The provider now set up keeps its row even with no uses. With none set up the comparison is
    // true for each provider, so unused ones are skipped.
    if (total == 0 && s.cloud.provider != provider) continue;
    records::ReceiptRowView row;
    row.provider = provider;
    row.count = total;
    row.summaries = count(provider, {AiFeature::summarize});
    row.drafts = count(provider, {AiFeature::draft, AiFeature::rewrite});
    row.questions = count(provider, {AiFeature::ask});
    row.rules = count(provider, {AiFeature::writeRule});
    view.rows.push_back(row);
  }
  const auto on_its_own =
      count(std::nullopt, {AiFeature::summaries, AiFeature::detection, AiFeature::waitingOn, AiFeature::morningBrief});
  // This row has no provider, which tells it from the rows above. It appears with zeros once a
  // provider is set up.
  if (on_its_own > 0 || s.cloud.provider) {
    records::ReceiptRowView row;
    row.count = on_its_own;
    row.summaries = count(std::nullopt, {AiFeature::summaries});
    row.read = count(std::nullopt, {AiFeature::detection});
    row.sent = count(std::nullopt, {AiFeature::waitingOn});
    row.briefs = count(std::nullopt, {AiFeature::morningBrief});
    view.rows.push_back(row);
  }
  // One feature with a start entry is enough to count as on.
  view.isOnItsOwnOn = !s.cloud.onItsOwnSince.empty();
  return view;
}

HandlerResult<records::IntelligenceStatusView> handle_intelligence_status(std::shared_ptr<ApiCore> core) {
  auto got = co_await core->intel();
  if (!got) co_return std::unexpected(std::move(got.error()));
  const std::shared_ptr<Intel> intel = std::move(*got);
  // Unforced, so frequent status calls reuse a recent probe. A server that is away changes the
  // view and doesn't fail the command.
  co_await probe_local_server(intel, false);
  co_return build_intelligence_view(*intel);
}

HandlerResult<records::IntelligenceStatusView> handle_intelligence_set_settings(std::shared_ptr<ApiCore> core,
                                                                                records::IntelligenceSettings args) {
  auto got = co_await core->intel();
  if (!got) co_return std::unexpected(std::move(got.error()));
  const std::shared_ptr<Intel> intel = std::move(*got);
  records::IntelligenceSettings next = args;
  // Trimmed before the comparison below, so added spaces alone don't count as a new connection.
  next.serverAddress = std::string(core::trim(args.serverAddress));
  next.model = std::string(core::trim(args.model));
  next.writingInstructions = ai::first_chars(args.writingInstructions, max_instruction_chars);
  bool connection_changed = false;
  intel->update([&](IntelSettings& s) {
    // Must run before s.local is overwritten, or the old and new values would always match.
    connection_changed = next.engine != s.local.engine || next.serverAddress != s.local.serverAddress ||
                         next.model != s.local.model;
    s.local = next;
    if (connection_changed) {
      // Both describe the former server. Clearing them stops its answer from standing for the new
      // one.
      s.server_answered = false;
      s.last_probe.reset();
    }
  });
  intel->save();
  if (connection_changed) co_await probe_local_server(intel, true);
  intel->wake().notify_one();
  intel->send_event(AppEvent(event::IntelligenceChanged{}));
  // After the forced probe this returns early, since a probe was just recorded. It matters when
  // the connection stayed the same and the last probe is old.
  co_await probe_local_server(intel, false);
  co_return build_intelligence_view(*intel);
}

HandlerResult<records::ModelTestView> handle_intelligence_test_server(std::shared_ptr<ApiCore> core,
                                                                      records::IntelligenceSettings args) {
  auto got = co_await core->intel();
  if (!got) co_return std::unexpected(std::move(got.error()));
  const std::shared_ptr<Intel> intel = std::move(*got);
  auto client = ai::make_local_server_client(args.serverAddress, args.model, intel->transport());
  if (!client) co_return std::unexpected(ApiError::plain(client.error().user_message()));
  const ai::AiEngine engine{args.writingInstructions, intel->prompt_context_now(), ai::LocalEngine{std::move(*client)}};
  auto tested = co_await ai::test_engine(engine);
  if (!tested) co_return std::unexpected(ApiError::plain(tested.error().user_message()));
  // Probes the stored server, which may differ from the one just tested, so the recorded state
  // still belongs to the stored settings.
  co_await probe_local_server(intel, true);
  co_return records::ModelTestView{tested->model, finite_seconds(tested->seconds)};
}

// Records nothing about the server. An empty list is a valid answer here, whereas the probe counts
// it as not answering.
HandlerResult<std::vector<std::string>> handle_intelligence_server_models(std::shared_ptr<ApiCore> core,
                                                                          records::ServerArgs args) {
  auto got = co_await core->intel();
  if (!got) co_return std::unexpected(std::move(got.error()));
  const std::shared_ptr<Intel> intel = std::move(*got);
  auto client = ai::make_local_server_client(args.address, "", intel->transport());
  if (!client) co_return std::unexpected(ApiError::plain(client.error().user_message()));
  auto models = co_await ai::local_list_models(*client);
  if (!models) co_return std::unexpected(ApiError::plain(models.error().user_message()));
  co_return std::move(*models);
}

HandlerResult<void> handle_intelligence_set_locale(std::shared_ptr<ApiCore> core, records::IntelligenceLocale args) {
  auto got = co_await core->intel();
  if (!got) co_return std::unexpected(std::move(got.error()));
  const std::shared_ptr<Intel> intel = std::move(*got);
  const std::string language = core::trim(args.language).empty() ? std::string("en") : args.language;
  const auto style = ai::locale_date_style(args.locale);
  bool changed = false;
  intel->update([&](IntelSettings& s) {
    // Only a new language wakes the runner, because insights written in another language stop
    // being current. A new date style is stored without waking it.
    changed = s.language != language;
    s.language = language;
    s.date_style = style;
  });
  if (changed) intel->wake().notify_one();
  co_return std::expected<void, ApiError>{};
}

HandlerResult<records::IntelligenceReceiptView> handle_intelligence_receipt(std::shared_ptr<ApiCore> core) {
  auto got = co_await core->intel();
  if (!got) co_return std::unexpected(std::move(got.error()));
  const std::shared_ptr<Intel> intel = std::move(*got);
  const core::Instant now = intel->now();
  const date::time_zone* zone = intel->zone();
  co_return build_receipt(intel->snapshot(), now, zone);
}

}  // namespace qm::api
