/*
 * Builds the settings page's view of outside assistants and answers the compose view's question
 * about a draft's mark, both from the record held in the core. Reads work on a copy taken under
 * the lock; a change is made and saved under it, then the view is built afresh, so the reply shows
 * what is now held. Each lock is released before the server control is called or a coroutine waits
 * on the store.
 */
#include "api/assistant_handlers.hpp"

#include <algorithm>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "api/command_helpers.hpp"
#include "core/json_writer.hpp"
#include "store/mail/message_bodies.hpp"

namespace qm::api {

namespace {

// Takes assistants.mu itself, so call it only where that lock isn't held.
records::AssistantsFile snapshot(const ApiCore& core) {
  std::lock_guard lock(core.assistants.mu);
  return core.assistants.record;
}

// Zero padding makes text order equal date order for four-digit years ("2026-09-30" <
// "2026-10-01"), which the week's filter relies on.
std::string day_key(const core::LocalDateTime& day) {
  return fmt::format("{:04d}-{:02d}-{:02d}", day.year, day.month, day.day);
}

// The error_code overload turns an unreadable link into the default path instead of an exception.
std::string program_path() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || path.empty()) return std::string(default_program_path);
  return path.string();
}

// An open store's clock wins, so a clock set on the store also decides which days the view counts.
core::Instant wall_now(const ApiCore& core) {
  if (core.opened && core.opened->store) return core.opened->store->wall_now();
  return core::now();
}

}  // namespace

// Only the path varies; it goes through the JSON writer so that a quote or backslash in it can't
// break the text.
std::string assistant_snippet(std::string_view program) {
  std::string out = "{\n  \"mcpServers\": {\n    \"quillmarch\": {\n      \"command\": ";
  core::json::append_string(out, program);  // invalid UTF-8 becomes U+FFFD
  out += ",\n      \"args\": [\"--mcp\"]\n    }\n  }\n}";
  return out;
}

records::AssistantsView build_assistants_view(const ApiCore& core, core::Instant now, const date::time_zone* zone) {
  const auto file = snapshot(core);
  records::AssistantsView view;
  view.supported = true;
  view.isOn = file.settings.isOn;
  view.excludedAccounts.assign(file.settings.excludedAccounts.begin(), file.settings.excludedAccounts.end());

  // Days from six days before today's date on; a key dated later still counts.
  const auto first = day_key(core::instant_to_local(zone, core::Instant{now.seconds - 6 * 86'400, now.nanos}));
  std::map<std::string, records::AssistantWeekView> totals;
  for (const auto& [day, clients] : file.tally.days) {
    // With today 2026-12-14, first is 2026-12-08: seven dates count up to today, and 2026-12-07 is
    // skipped.
    if (day < first) continue;
    for (const auto& [client, counts] : clients) {
      auto& row = totals[client];
      row.client = client;
      row.conversations += counts.conversations;
      row.lookups += counts.lookups;
      row.drafts += counts.drafts;
    }
  }
  // Widening the first operand makes the whole sum 64-bit, so large counts can't wrap and upset
  // the sort.
  const auto sum = [](const records::AssistantWeekView& r) {
    return std::uint64_t{r.conversations} + r.lookups + r.drafts;
  };
  for (auto& [client, row] : totals)
    if (sum(row) > 0) view.week.push_back(row);
  // Busiest client first; equal sums fall back to the name, which is unique here as the map's key,
  // so the order is fully determined.
  std::stable_sort(view.week.begin(), view.week.end(), [&](const auto& a, const auto& b) {
    if (sum(a) != sum(b)) return sum(a) > sum(b);
    return a.client < b.client;
  });
  // Drafts count for the ranking but not as reads: 3 conversations, 4 lookups and 2 drafts rank as
  // 9 and add 7 here. A total beyond 32 bits is capped below rather than wrapped.
  std::uint64_t reads = 0;
  for (const auto& row : view.week) reads += std::uint64_t{row.conversations} + row.lookups;
  view.totalReads = static_cast<std::uint32_t>(std::min<std::uint64_t>(reads, UINT32_MAX));
  if (file.tally.lastConnected) view.lastConnectedMs = file.tally.lastConnected->to_ms();
  {
    std::lock_guard lock(core.assistant_start_problem.mu);
    view.startProblem = core.assistant_start_problem.text;
  }
  view.snippet = assistant_snippet(program_path());
  return view;
}

records::AssistantsView build_assistants_view(const ApiCore& core) {
  return build_assistants_view(core, wall_now(core), core::local_zone());
}

HandlerResult<records::AssistantsView> handle_assistants_get(std::shared_ptr<ApiCore> core) {
  co_return build_assistants_view(*core);
}

HandlerResult<records::AssistantsView> handle_assistants_set(std::shared_ptr<ApiCore> core,
                                                            records::AssistantsSettingsArgs args) {
  {
    // The scope must end before the view is built, because snapshot takes the same lock.
    std::lock_guard lock(core->assistants.mu);
    auto& settings = core->assistants.record.settings;
    settings.isOn = args.isOn;
    // Replaces the whole set: an account missing from args is no longer excluded.
    settings.excludedAccounts = records::TextSet(args.excludedAccounts.begin(), args.excludedAccounts.end());
    records::save_assistants_locked(core->assistants);
  }
  // The server follows the switch once the settings lock is released.
  if (core->assistant_server_control) core->assistant_server_control(*core);
  co_return build_assistants_view(*core);
}

HandlerResult<std::optional<records::AssistantMarkView>> handle_assistants_mark(std::shared_ptr<ApiCore> core,
                                                                               records::AssistantMarkArgs args) {
  // Used twice, before and after inheriting; each call takes a new copy of the record, so the
  // second sees a mark added in between.
  const auto mark_of = [&]() -> std::optional<records::AssistantMarkView> {
    const auto file = snapshot(*core);
    const auto found = file.marks.marks.find(args.draftId);
    if (found == file.marks.marks.end()) return std::nullopt;
    return records::AssistantMarkView{found->second.client, found->second.neverWrittenTo};
  };
  // A draft already marked is answered without needing an open store.
  if (auto mark = mark_of()) co_return mark;
  if (!args.fromMessageId) co_return std::nullopt;
  auto opened = require_opened(*core);
  if (!opened) co_return std::unexpected(opened.error());
  const auto store = (*opened)->store;
  const std::string& message_id = *args.fromMessageId;
  auto read = [&] { return store::message(*store, message_id); };
  auto message = co_await in_store(read);
  // A message that can't be read, is gone or has no Message-ID leaves the marks as they are.
  if (message && *message && (*message)->messageID) {
    // Two different ids: message_id finds the row in the store, while the mark is looked for under
    // the mail's own Message-ID header.
    const std::string header = *(*message)->messageID;
    auto inherit = [&] { return records::inherit_draft_mark(core->assistants, header, args.draftId); };
    (void)co_await in_store(inherit);
  }
  co_return mark_of();
}

}  // namespace qm::api
