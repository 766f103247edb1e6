#pragma once
// The morning brief: its settings commands, the kept brief ("morning-brief.json" and its copy
// in Intel), the procedure that writes a brief (also run by the background runner) and
// "today.writeBrief"; and the helpers that turn listed conversations into the brief's input.
//
// The settings lock is held only for copies and assignments, never across a model call, a
// store read or a file write.

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/commands.hpp"
#include "api/intel/intel.hpp"
#include "records/app_views.hpp"
#include "records/intelligence_args.hpp"
#include "records/settings_intelligence.hpp"
#include "intel/ai/generator.hpp"
#include "runtime/asio.hpp"
#include "store/lists/thread_lists.hpp"
#include "store/mail/thread_guard.hpp"

namespace qm::api {

// The question a brief is written from.
inline constexpr std::string_view brief_question =
    "Write a short morning brief of the important mail since yesterday. One line for each thing that needs "
    "attention, most important first, at most five lines, each line ending with the number of its source like [1]. "
    "Leave out promotions and anything that needs nothing from me.";
// Conversations listed for a brief: the Inbox view's newest, then those needing a reply.
inline constexpr std::uint64_t brief_inbox_rows = 200;
inline constexpr std::uint64_t brief_needs_reply_rows = 50;
// The last minute of a day: the latest time a brief may be set for.
inline constexpr std::uint32_t last_brief_minute = 1439;

// The ids of the listed conversations, in list order.
std::vector<std::string> brief_candidate_thread_ids(std::span<const store::ThreadMessages> rows);

// The conversations a cloud model may see for the brief, in list order: each one whose
// account and date pass the cloud gate for morningBrief (checked per conversation, so an
// excluded account or mail from before the feature was switched on stays home) and whose
// screening state is cleared. A conversation missing from `verdicts` is not sent.
std::vector<store::ThreadMessages> collect_brief_candidates(std::span<const store::ThreadMessages> rows, Intel& intel,
                                                            const std::map<std::string, store::ThreadGuard>& verdicts);

// The brief's input item of each conversation, in order: id, subject, category, snippet, the
// leading participant's name, the latest time, the stored one-line insight (the list reads it
// with the rows; none when there is none); kind 1 when its correspondent is not one of the
// user's own addresses (all count as others when those can't be read); excluded when the
// conversation is marked phishing or muted. Blocking.
std::vector<intel::ai::BriefItem> brief_items_with_insights(std::span<const store::ThreadMessages> rows,
                                                            store::Store& store);

// The kept brief when it still counts at `now` (written on today's local date, in the current
// prompt language); the file is read while no brief has been saved since the start. Blocking.
std::optional<records::BriefSummary> load_morning_brief(Intel& intel, core::Instant now);
// Keeps the brief in Intel, then replaces "morning-brief.json" (a failed write is dropped:
// the copy in Intel still counts). Blocking.
void save_morning_brief(Intel& intel, const records::BriefSummary& brief);

// A written brief and the engine it settled on (none only for a brief without lines).
struct WrittenBrief {
  records::BriefSummary brief;
  std::optional<records::SummaryWriter> writer;
};

// Writes a brief at `now`: an empty one when nothing qualifies, nothing when writing failed
// (no engine, a failed job, an answer without a usable line). Saves nothing.
asio::awaitable<std::optional<WrittenBrief>> write_morning_brief(std::shared_ptr<Intel> intel, core::Instant now);

// The writer a brief written by `engine` names.
records::SummaryWriter engine_writer(const intel::ai::AiEngine& engine);

// The kept brief as the interface sees it ("ready", writer null).
records::BriefView kept_brief_view(const records::BriefSummary& brief);

HandlerResult<void> handle_settings_set_morning_brief(std::shared_ptr<ApiCore> core,
                                                      records::MorningBriefSettings args);
HandlerResult<records::MorningBriefSettings> handle_settings_morning_brief(std::shared_ptr<ApiCore> core);
HandlerResult<records::BriefView> handle_today_write_brief(std::shared_ptr<ApiCore> core, records::BriefArgs args);

}  // namespace qm::api
