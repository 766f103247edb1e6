/*
 * Writes, keeps and serves the morning brief, a few lines drawn from the mailbox by a model. A
 * request first looks for a brief kept for today; failing that, it lists threads, chooses an
 * engine, screens the mail if that engine is in the cloud, asks the question and ties the answer's
 * lines back to threads. The result is held in the Intel settings and, where there is a data
 * folder, in a file. Database, password store and file work runs through in_store(), while the
 * model request is awaited outside it.
 */
#include "api/intelligence/brief.hpp"

#include <algorithm>

#include "api/command_helpers.hpp"
#include "api/intelligence/engine_choice.hpp"
#include "api/intelligence/intelligence_view.hpp"
#include "core/unicode.hpp"
#include "intel/ai/settings.hpp"
#include "store/records/message_queries.hpp"
#include "store/records/own_addresses.hpp"

namespace qm::api {

namespace ai = intel::ai;
using ai::AiFeature;

namespace {

constexpr std::string_view brief_file_name = "morning-brief.json";

records::BriefLine to_record(const ai::BriefLine& line) { return records::BriefLine{line.text, line.threadIDs}; }

// The Inbox view (newest 200), then the needs-reply view (newest 50), in one list.
store::StoreResult<std::vector<store::ThreadMessages>> brief_threads(store::Store& db) {
  // A failure of either listing fails the whole, so a brief is not built from half the mail. A
  // thread in both views appears twice in the result.
  auto inbox = store::list_threads(db, store::ThreadFilter::of_view(store::MailboxView::inbox), std::nullopt,
                                   brief_inbox_rows);
  if (!inbox) return std::unexpected(inbox.error());
  auto needs_reply = store::list_threads(db, store::ThreadFilter::of_view(store::MailboxView::needsReply),
                                         std::nullopt, brief_needs_reply_rows);
  if (!needs_reply) return std::unexpected(needs_reply.error());
  std::vector<store::ThreadMessages> rows = std::move(*inbox);
  rows.insert(rows.end(), std::make_move_iterator(needs_reply->begin()), std::make_move_iterator(needs_reply->end()));
  return rows;
}

}  // namespace

// Keeps order and repeats, one id for each row.
std::vector<std::string> brief_candidate_thread_ids(std::span<const store::ThreadMessages> rows) {
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const store::ThreadMessages& row : rows) ids.push_back(row.threadID);
  return ids;
}

// Picks the rows that may go to a cloud provider. A thread without a verdict is treated like one
// that was not cleared, so gaps in the screening keep mail here. Account and date are then judged
// for each row.
std::vector<store::ThreadMessages> collect_brief_candidates(std::span<const store::ThreadMessages> rows, Intel& intel,
                                                            const std::map<std::string, store::ThreadGuard>& verdicts) {
  std::vector<store::ThreadMessages> out;
  for (const store::ThreadMessages& row : rows) {
    const auto verdict = verdicts.find(row.threadID);
    if (verdict == verdicts.end() || verdict->second != store::ThreadGuard::cleared) continue;
    if (!intel.cloud_allows_mail(AiFeature::morningBrief, row.accountId, row.latestAt)) continue;
    out.push_back(row);
  }
  return out;
}

std::vector<ai::BriefItem> brief_items_with_insights(std::span<const store::ThreadMessages> rows, store::Store& db) {
  auto own = store::read_own_addresses(db);
  // If the own addresses can't be read the set is empty and each item gets kind 1, so the brief is
  // still written.
  const std::set<std::string> own_addresses = own ? std::move(*own) : std::set<std::string>{};
  std::vector<ai::BriefItem> items;
  items.reserve(rows.size());
  for (const store::ThreadMessages& row : rows) {
    ai::BriefItem item;
    item.id = row.threadID;
    item.subject = row.subject;
    item.category = row.categoryId;
    item.snippet = row.snippet;
    item.sender = row.participants.empty() ? std::string() : row.participants.front().name;
    // The list read the one-line insight from the stored record in its own transaction.
    item.insight = row.oneLine;
    item.date = row.latestAt;
    // Kind 0 marks a thread whose correspondent is one of the user's own addresses.
    item.kind = own_addresses.contains(store::own_address_key(row.correspondent.address)) ? 0 : 1;
    // Phishing and muted threads are flagged, not dropped here. The selection receives the flags
    // by position.
    item.excluded[0] = row.isPhishing;
    item.excluded[1] = row.isMuted;
    items.push_back(std::move(item));
  }
  return items;
}

// The cast relies on SummaryWriter listing the cloud providers in the order of CloudProvider,
// shifted by one: provider value 0 becomes writer value 1. Reordering either enum would name the
// wrong writer without a compile error. An engine that isn't a cloud one counts as modelServer.
records::SummaryWriter engine_writer(const ai::AiEngine& engine) {
  if (const ai::CloudEngine* cloud = engine.cloud())
    return static_cast<records::SummaryWriter>(static_cast<int>(cloud->client.provider) + 1);
  return records::SummaryWriter::modelServer;
}

// Leaves the writer unset, since the stored brief doesn't carry it here. Only a freshly written
// brief gets one, in handle_today_write_brief().
records::BriefView kept_brief_view(const records::BriefSummary& brief) {
  records::BriefReady ready;
  for (const records::BriefLine& line : brief.lines) ready.lines.push_back({line.text, line.threadIDs});
  ready.writtenAtMs = brief.writtenAt;
  return records::BriefView(std::move(ready));
}

// The copy in the settings wins, and the file is read only when there is none. Whichever is found
// must still match today's date in the user's zone and the current language, or nothing is
// returned.
std::optional<records::BriefSummary> load_morning_brief(Intel& intel, core::Instant now) {
  std::optional<records::BriefSummary> brief = intel.snapshot().brief;
  if (!brief && intel.data_folder()) {
    const auto path = *intel.data_folder() / brief_file_name;
    records::FileText file = records::read_file_text(path);
    if (file.state == records::FileState::present) {
      auto parsed = records::read_brief_summary(file.text);
      // A record that was only partly readable is ignored, so a new brief gets written instead.
      if (parsed.completeness == records::Completeness::whole) brief = std::move(parsed.record);
    }
  }
  if (!brief) return std::nullopt;
  const std::string today = ai::tally_day_key(now, intel.zone());
  if (!records::brief_still_counts(*brief, today, intel.language())) return std::nullopt;
  return brief;
}

// The settings are updated first and the file's result is ignored, so a failed write still leaves
// the brief available in memory.
void save_morning_brief(Intel& intel, const records::BriefSummary& brief) {
  intel.update([&](IntelSettings& s) { s.brief = brief; });
  if (!intel.data_folder()) return;
  (void)records::replace_file(*intel.data_folder() / brief_file_name, records::write_brief_summary(brief));
}

// Returns nothing on failure, but a brief without lines when there is simply nothing to report.
// The shared pointer is taken by value so that the coroutine frame keeps Intel alive while
// suspended. The day is fixed at the start, so a run that passes midnight keeps the earlier date.
asio::awaitable<std::optional<WrittenBrief>> write_morning_brief(std::shared_ptr<Intel> intel, core::Instant now) {
  const date::time_zone* zone = intel->zone();
  const std::string day = ai::tally_day_key(now, zone);
  if (!intel->store()) co_return std::nullopt;
  store::Store& db = *intel->store();

  // Listing, the engine (the password store may be asked for a key) and the screening are
  // blocking: one trip to the pool does them all.
  struct Prepared {
    bool listed = false;
    std::optional<ai::AiEngine> engine;
    std::vector<ai::AskEmail> selected;
  };
  // Captures by reference, which holds because this coroutine stays suspended at the co_await
  // until the lambda has finished.
  auto prepare = [&]() {
    Prepared p;
    auto rows = brief_threads(db);
    if (!rows) return p;
    p.listed = true;
    p.engine = engine_for(intel, AiFeature::morningBrief, std::nullopt, std::nullopt);
    // Screening comes before selection, so refused threads don't take places in it. If the cloud
    // may see 3 suitable threads, it gets those and the others are left out.
    if (p.engine && p.engine->cloud()) {
      const auto ids = brief_candidate_thread_ids(*rows);
      const auto verdicts = thread_verdicts(*intel, ids);
      const auto candidates = collect_brief_candidates(*rows, *intel, verdicts);
      p.selected = ai::select_upcoming_items(brief_items_with_insights(candidates, db), now, zone);
      if (!p.selected.empty()) return p;
      // Nothing may go to the cloud: the whole list stays on this computer, or no engine.
      p.engine = make_local_engine_if_on(*intel);
    }
    // The unscreened list must not be paired with a cloud engine. Here the engine is a local one
    // or absent. Selecting without an engine still matters, because it tells an empty mailbox from
    // a missing engine.
    p.selected = ai::select_upcoming_items(brief_items_with_insights(*rows, db), now, zone);
    return p;
  };
  Prepared prepared = co_await in_store(prepare);
  if (!prepared.listed) co_return std::nullopt;

  const std::optional<records::SummaryWriter> writer =
      prepared.engine ? std::optional(engine_writer(*prepared.engine)) : std::nullopt;
  records::BriefSummary brief{day, {}, now.to_ms(), intel->language()};
  // Comes before the engine check: with nothing selected no model is needed, and the empty brief
  // is a success even without an engine.
  if (prepared.selected.empty()) co_return WrittenBrief{std::move(brief), writer};
  // Asked again because settings may have changed while the preparation ran.
  if (!prepared.engine || !engine_available(*intel, AiFeature::morningBrief, std::nullopt, std::nullopt))
    co_return std::nullopt;

  std::vector<ai::AskEmail> emails = std::move(prepared.selected);
  ai::AiEngine engine = std::move(*prepared.engine);
  std::string question(brief_question);
  UserJob job(intel);
  auto answer = co_await ai::run_ask(engine, std::move(question), emails);
  job.end();
  if (!answer || core::trim(answer->answer).empty()) co_return std::nullopt;
  // Needs the same emails that were sent with the question, since the lines are tied to threads
  // through them.
  const auto lines = ai::brief_lines_from_answer(*answer, emails);
  // An answer that yields no lines is a failure, so it isn't kept as today's brief.
  if (lines.empty()) co_return std::nullopt;
  for (const ai::BriefLine& line : lines) brief.lines.push_back(to_record(line));
  co_return WrittenBrief{std::move(brief), writer};
}

HandlerResult<void> handle_settings_set_morning_brief(std::shared_ptr<ApiCore> core,
                                                      records::MorningBriefSettings args) {
  auto got = co_await core->intel();
  if (!got) co_return std::unexpected(std::move(got.error()));
  const std::shared_ptr<Intel> intel = std::move(*got);
  intel->update([&](IntelSettings& s) {
    // A minute past the last allowed one is lowered to it, not refused.
    s.brief_minute = std::min(args.minute, last_brief_minute);
    s.brief_enabled = args.enabled;
  });
  intel->save();
  // Must follow the update, so that whoever wakes finds the new time and switch.
  intel->wake().notify_one();
  co_return std::expected<void, ApiError>{};
}

HandlerResult<records::MorningBriefSettings> handle_settings_morning_brief(std::shared_ptr<ApiCore> core) {
  auto got = co_await core->intel();
  if (!got) co_return std::unexpected(std::move(got.error()));
  // One snapshot supplies both values, so a change in between can't mix old and new.
  const IntelSettings s = (*got)->snapshot();
  co_return records::MorningBriefSettings{s.brief_enabled, s.brief_minute};
}

// g++ 12 reports a false "may be used uninitialized" on the lines of a BriefView alternative
// moved out of the coroutine frame; every BriefView here is built whole before it is returned.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
HandlerResult<records::BriefView> handle_today_write_brief(std::shared_ptr<ApiCore> core, records::BriefArgs args) {
  auto got = co_await core->intel();
  if (!got) co_return std::unexpected(std::move(got.error()));
  const std::shared_ptr<Intel> intel = std::move(*got);
  // Probed before availability is asked, so that the answer can take the local server's present
  // state into account.
  co_await probe_local_server(intel, false);
  const core::Instant now = intel->now();
  auto available = [&] { return engine_available(*intel, AiFeature::morningBrief, std::nullopt, std::nullopt); };
  // This precedes the search for a kept brief, so without an engine even today's finished brief is
  // not returned. Force skips only the kept brief, not this check.
  if (!co_await in_store(available)) co_return records::BriefView(records::Unit<0>{});
  if (!args.force) {
    auto load = [&] { return load_morning_brief(*intel, now); };
    if (auto kept = co_await in_store(load)) co_return kept_brief_view(*kept);
  }
  auto written = co_await write_morning_brief(intel, now);
  // Nothing has been saved at this point, so a failed attempt, forced or not, leaves an earlier
  // brief in place.
  if (!written) co_return records::BriefView(records::Unit<3>{});
  auto save = [&] {
    save_morning_brief(*intel, written->brief);
    return 0;
  };
  co_await in_store(save);
  records::BriefView view = kept_brief_view(written->brief);
  // std::get would throw for another alternative. It relies on kept_brief_view() always building a
  // BriefReady.
  std::get<records::BriefReady>(view).writer = written->writer;
  co_return view;
}
#pragma GCC diagnostic pop

}  // namespace qm::api
