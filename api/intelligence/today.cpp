/*
 * Answers a Today request from local data: it waits for the intelligence object, probes the local
 * server, takes a single clock reading, then runs one store job that builds the sections, the
 * trips and the state of the brief together. The probe runs ahead of that job, which asks whether
 * an engine is available. A failure to read the parts ends the request, while a missing brief
 * merely changes what `summary` holds.
 */
#include "api/intelligence/today.hpp"

#include "api/command_helpers.hpp"
#include "api/intel/intel.hpp"
#include "api/intelligence/brief.hpp"
#include "api/intelligence/engine_choice.hpp"
#include "api/intelligence/intelligence_view.hpp"
#include "api/today_sections.hpp"
#include "store/insights/detections.hpp"

namespace qm::api {

namespace {

// A focused item widens the view to one day after its start.
constexpr std::int64_t focus_margin_seconds = 86'400;

}  // namespace

HandlerResult<records::TodayView> handle_today_get(std::shared_ptr<ApiCore> core, records::TodayArgs args) {
  auto got = co_await core->intel();
  if (!got) co_return std::unexpected(std::move(got.error()));
  const std::shared_ptr<Intel> intel = std::move(*got);
  co_await probe_local_server(intel, false);
  const core::Instant now = intel->now();
  if (!intel->store()) co_return std::unexpected(ApiError::plain("This part of Quillmarch isn't ready yet."));

  struct Built {
    std::expected<TodayParts, std::string> parts;
    records::BriefView summary;
  };
  auto build = [&]() -> Built {
    store::Store& db = *intel->store();
    std::optional<core::Instant> focus;
    if (args.focusItemId) {
      auto item = store::detected_item(db, *args.focusItemId);
      if (!item) return {std::unexpected("The mail database couldn't be read: " + item.error().text()), {}};
      // An id that matches nothing, or an item without a start, leaves `focus` empty and the view
      // at its usual width; a failed read ends the build.
      if (*item && (*item)->start) {
        if (auto shifted = core::add_seconds(*(*item)->start, focus_margin_seconds)) focus = *shifted;
      }
    }
    Built out{build_trips(db, now, focus, intel->zone()), records::BriefView(records::Unit<0>{})};
    if (!out.parts) return out;
    // `Unit<0>` stays in place when no engine is available for the brief; `Unit<1>` means an
    // engine is there but no brief is kept for `now`.
    if (engine_available(*intel, intel::ai::AiFeature::morningBrief, std::nullopt, std::nullopt)) {
      if (auto kept = load_morning_brief(*intel, now))
        out.summary = kept_brief_view(*kept);
      else
        out.summary = records::BriefView(records::Unit<1>{});
    }
    return out;
  };
  Built built = co_await in_store(build);
  if (!built.parts) co_return std::unexpected(ApiError::plain(std::move(built.parts.error())));
  records::TodayView view;
  view.sections = std::move(built.parts->first);
  view.trips = std::move(built.parts->second);
  view.summary = std::move(built.summary);
  view.builtAtMs = now.to_ms();
  co_return view;
}

}  // namespace qm::api
