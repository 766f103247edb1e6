/*
 * Does the background intelligence work for as long as the app runs: thread insights, detection of
 * items in messages, and the morning brief, in that order on each pass. One RunnerState lives
 * across the passes; it remembers ids to skip and whether the current pass wrote something, which
 * decides between another pass soon and an idle wait. Insights and detection give way to user
 * jobs, checking before they list work and again before each item. The brief instead depends on
 * the clock and a saved day key. Store reads and writes go through in_store, and the runner is
 * started at most once per ApiCore.
 */
#include "api/intelligence/runner.hpp"

#include <limits>
#include <map>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "api/api_core.hpp"
#include "api/command_helpers.hpp"
#include "api/intelligence/brief.hpp"
#include "api/intelligence/engine_choice.hpp"
#include "api/intelligence/intelligence_view.hpp"
#include "api/today_sections.hpp"
#include "intel/ai/generator.hpp"
#include "intel/ai/settings.hpp"
#include "store/accounts/account_store.hpp"
#include "store/insights/detections.hpp"
#include "store/insights/phishing.hpp"
#include "store/insights/thread_insights.hpp"
#include "store/records/quoting_text.hpp"
#include "store/records/thread_records.hpp"
#include "core/unicode.hpp"

namespace qm::api {

namespace ai = intel::ai;
using ai::AiFeature;

namespace {

// |passed_over| + n, at most the largest signed 64-bit value.
std::int64_t row_limit(std::size_t passed_over, std::size_t n) {
  // Testing against max - n avoids the overflow that adding first could cause. With 3 ids passed
  // over and n of 10 the limit is 13, so even if all 3 come first, 10 usable rows remain.
  constexpr auto max = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());
  if (passed_over > max - n) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(passed_over + n);
}

std::uint32_t clamp_count(std::size_t n) {
  // Larger counts stop at the 32-bit maximum instead of wrapping round to a small number.
  return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(n);
}

core::Instant seconds_before(core::Instant at, std::int64_t seconds) {
  // If the shifted time can't be represented, the start falls back to `at` itself, which leaves no
  // look-back.
  auto shifted = core::add_seconds(at, -seconds);
  return shifted ? *shifted : at;
}

// The insights and detection steps ask this before each item, so a user's request waits for at
// most the work already under way.
bool user_job_running(const Intel& intel) { return intel.user_jobs() > 0; }

// Whether the runner was told to stop.
bool stopping(const RunnerParts& parts) { return parts.stop && parts.stop->is_set(); }

// A pause on Intel's clock that a stop signal cuts short.
asio::awaitable<void> pause(const std::shared_ptr<Intel>& intel, const RunnerParts* parts, runtime::Duration d) {
  using namespace asio::experimental::awaitable_operators;
  // A stop that is already set skips the sleep altogether. Without parts, or without a stop event
  // in them, the pause runs its full length.
  if (parts && parts->stop) {
    if (parts->stop->is_set()) co_return;
    (void)co_await (runtime::sleep_for(intel->clock(), d) || parts->stop->wait());
  } else {
    (void)co_await runtime::sleep_for(intel->clock(), d);
  }
}

// The local engine serves detection only while one of its switches is on.
std::optional<ai::AiEngine> detection_engine(const std::shared_ptr<Intel>& intel, const store::Message& message) {
  // The choice narrows in stages: first by the message's account and date, then by its
  // conversation, then by the local switches. No engine at any stage means the message isn't
  // examined, and the caller passes it over.
  auto engine = engine_for(intel, AiFeature::detection, message.accountID, message.date);
  if (!engine) return std::nullopt;
  engine = engine_for_thread(*intel, std::move(*engine), message.threadID);
  if (engine && engine->local()) {
    const ai::AiPrefs prefs = intel->local_prefs();
    if (!prefs.writesSummaries && !prefs.suggestsReplies) return std::nullopt;
  }
  return engine;
}

intel::detection::DetectionInput detection_input(store::Store& db, const store::Message& message,
                                                 const std::optional<store::FolderRole>& role,
                                                 const std::map<std::string, std::string>& addresses) {
  intel::detection::DetectionInput input;
  input.accountId = message.accountID;
  // The same key is used again when the detections are saved, so what the job reports and what the
  // store records name the same message.
  input.messageId = std::string(store::detection_key(message).second);
  input.threadId = message.threadID;
  input.subject = message.subject;
  input.sender = core::Contact{message.fromName, message.fromAddress};
  input.paragraphs = store::split_paragraphs(message.bodyText ? std::string_view(*message.bodyText) : "");
  input.bodyHtml = message.bodyHTML;
  input.calendarIcs = message.calendarICS;
  input.decision = intel::detection::MessageDecision{message.categoryID,    message.isMeeting,
                                                     message.isPhishing,    message.isSpam,
                                                     message.isColdOutreach, message.hasDeadline};
  // Without a trusted result the field keeps its default; the input is still usable.
  auto authentication = store::trusted_authentication(db, message);
  if (authentication) input.authentication = std::move(*authentication);
  input.date = message.date;
  const auto own = addresses.find(message.accountID);
  const std::string own_address = own == addresses.end() ? std::string() : own->second;
  // The test for an empty own address matters: without it, a message with no sender address in an
  // unknown account would count as sent by the user.
  input.fromSelf = !own_address.empty() && core::iequals_ascii(own_address, message.fromAddress);
  input.isBulk = message.isBulk;
  input.folderRole = role;
  return input;
}

// The detection job of one message; its outcome lands in `out` once it ended by itself.
asio::awaitable<void> detection_task(std::shared_ptr<std::optional<intel::detection::DetectionResult>> out,
                                     intel::detection::DetectionInput input, ai::AiEngine engine) {
  auto found = co_await ai::extract_detected_items(std::move(input), std::move(engine));
  *out = std::move(found);
}

}  // namespace

std::optional<core::Instant> brief_due_time(core::Instant now, const date::time_zone* zone, std::uint32_t minute) {
  const core::LocalDateTime today = core::instant_to_local(zone, now);
  // `minute` counts from local midnight, so 450 means 7:30. The day is taken from `now` in the
  // same zone, which makes the due time that of the user's current day.
  const core::LocalDateTime due{today.year, today.month, today.day, minute / 60, minute % 60, 0};
  auto at = core::local_to_instant(zone, due);
  if (!at) return std::nullopt;
  return *at;
}

MorningBriefCounts today_counts(store::Store& db, core::Instant now, const date::time_zone* zone) {
  MorningBriefCounts counts;
  auto parts = build_trips(db, now, std::nullopt, zone);
  // If the sections can't be built, the counts are returned as they were initialised, and the
  // brief goes on without them.
  if (!parts) return counts;
  using K = records::TodaySectionKind;
  // A section that isn't present counts as 0. Trips have no section here; they are counted from
  // the second half of the pair.
  auto first_total = [&](K kind) -> std::uint32_t {
    for (const auto& section : parts->first)
      if (section.kind == kind) return section.total;
    return 0;
  };
  counts.needsReply = first_total(K::needsReply);
  counts.meetings = first_total(K::meetings);
  counts.deadlines = first_total(K::deadlines);
  counts.waitingOn = first_total(K::waitingOn);
  counts.parcels = first_total(K::parcels);
  counts.trips = clamp_count(parts->second.size());
  return counts;
}

asio::awaitable<void> runner_insights_step(std::shared_ptr<Intel> intel, RunnerState& state,
                                           const RunnerParts& parts) {
  // Checked before the store is touched, so a switched-off feature or a running user job costs no
  // query.
  if (!background_feature_on(*intel, AiFeature::summaries) || user_job_running(*intel)) co_return;
  store::Store& db = *intel->store();
  const std::string language = intel->language();
  const core::Instant since = seconds_before(intel->now(), runner_insights_lookback_seconds);
  // The query knows nothing of `passed_over`, so its limit is raised by the size of that set and
  // the skipped ids are filtered out afterwards. The set also holds message ids from the detection
  // step, which only makes the limit larger.
  const std::int64_t limit = row_limit(state.passed_over.size(), runner_conversations_per_pass);
  auto list = [&]() -> store::StoreResult<std::vector<std::string>> {
    // Insights in another language go first, in one write; a failure skips the clean-up.
    const auto other = db.read([&](store::Connection& c) {
      return store::has_thread_insights(c, store::InsightsCondition::other_language, language);
    });
    if (other && *other)
      (void)db.write([&](store::Connection& c) {
        return store::delete_thread_insights(c, store::InsightsCondition::other_language, language);
      });
    return db.read([&](store::Connection& c) { return store::threads_awaiting_insights(c, since, limit); });
  };
  auto ids = co_await in_store(list);
  if (!ids) co_return;

  std::vector<std::string> kept;
  for (std::string& id : *ids) {
    if (kept.size() >= runner_conversations_per_pass) break;
    if (!state.passed_over.contains(id)) kept.push_back(std::move(id));
  }
  for (std::string& id : kept) {
    // Tested again for each conversation because a model request can take long enough for the user
    // to start a job, switch the feature off or stop the runner.
    if (stopping(parts) || user_job_running(*intel) || !background_feature_on(*intel, AiFeature::summaries))
      co_return;
    const std::string thread_id = id;
    InsightsOutcome outcome = InsightsOutcome::retry;
    if (parts.refresh)
      outcome = co_await parts.refresh(intel, thread_id);
    else
      outcome = co_await refresh_thread_insights(intel, thread_id, false, true);
    // The three outcomes differ in what follows: written leads to another pass soon, settled puts
    // the conversation out of reach for this runner's lifetime, and retry records nothing, so a
    // later pass can pick it up again.
    if (outcome == InsightsOutcome::written) state.wrote = true;
    if (outcome == InsightsOutcome::settled) state.passed_over.insert(thread_id);
    co_await pause(intel, &parts, runner_model_pause);
  }
}

asio::awaitable<void> runner_detection_step(std::shared_ptr<Intel> intel, RunnerState& state) {
  if (!background_feature_on(*intel, AiFeature::detection) || user_job_running(*intel)) co_return;
  store::Store& db = *intel->store();
  const core::Instant since = seconds_before(intel->now(), runner_detection_lookback_seconds);
  const std::int64_t limit = row_limit(state.passed_over.size(), runner_messages_per_pass);
  struct Listed {
    store::StoreResult<std::vector<store::DetectionMessage>> messages;
    std::map<std::string, std::string> addresses;
  };
  auto list = [&]() -> Listed {
    // Here the store call receives `passed_over` itself along with both limits, so no filtering is
    // needed afterwards. If the accounts can't be read, `addresses` stays empty and no message
    // counts as sent by the user.
    Listed out{store::messages_needing_model(db, since, limit, state.passed_over, runner_messages_per_pass), {}};
    if (auto accounts = store::accounts(db))
      for (const store::Account& account : *accounts) out.addresses.emplace(account.id, core::ascii_lower(account.address));
    return out;
  };
  Listed listed = co_await in_store(list);
  if (!listed.messages) co_return;

  for (const store::DetectionMessage& entry : *listed.messages) {
    const store::Message& message = entry.first;
    const std::optional<store::FolderRole>& role = entry.second;
    if (user_job_running(*intel) || !background_feature_on(*intel, AiFeature::detection)) co_return;
    struct Prepared {
      std::optional<ai::AiEngine> engine;
      intel::detection::DetectionInput input;
    };
    auto prepare = [&]() {
      Prepared p;
      // The engine is settled first, so the input, with its paragraph split and authentication
      // lookup, is built only for messages that will be examined.
      p.engine = detection_engine(intel, message);
      if (p.engine) p.input = detection_input(db, message, role, listed.addresses);
      return p;
    };
    Prepared prepared = co_await in_store(prepare);
    if (!prepared.engine) {
      // Having no engine for this message isn't a reason to stop: it is skipped for the rest of
      // this run and the next one is tried.
      state.passed_over.insert(message.id);
      continue;
    }

    // The job runs as a task of its own, registered so that a user job can abort it.
    auto result = std::make_shared<std::optional<intel::detection::DetectionResult>>();
    auto executor = co_await asio::this_coro::executor;
    auto job = std::make_shared<Prepared>(std::move(prepared));
    runtime::TaskHandle task = runtime::spawn(executor, [result, job]() { return detection_task(result, job->input, *job->engine); });
    // Registered before the join, since the abort has to reach the task while this step is waiting
    // for it.
    intel->add_background_task(task);
    co_await task.join();
    // A provider failure, a cancel or a failed task: the message waits for a later pass.
    if (!*result) co_return;

    const std::string account = message.accountID;
    const std::string thread = message.threadID;
    const store::MessageDetections detections{account, std::string(store::detection_key(message).second),
                                              std::move((*result)->items), false};
    const core::Instant now = intel->now();
    auto save = [&] { return store::save_detections(db, std::span(&detections, 1), now); };
    auto saved = co_await in_store(save);
    if (!saved) {
      // Passing the message over after a failed save keeps the next pass from repeating the model
      // request for it.
      state.passed_over.insert(message.id);
    } else {
      state.wrote = true;
      // Sent only after the save succeeded, so listeners that read the store again find the new
      // detections.
      intel->send_event(AppEvent(event::MailboxChanged{account}));
      intel->send_event(AppEvent(event::InsightsChanged{{thread}}));
    }
    co_await pause(intel, nullptr, runner_model_pause);
  }
}

asio::awaitable<void> runner_brief_step(std::shared_ptr<Intel> intel) {
  const core::Instant now = intel->now();
  const date::time_zone* zone = intel->zone();
  const std::string today = ai::tally_day_key(now, zone);
  const IntelSettings s = intel->snapshot();
  // `briefPosted` holds a day key in the user's zone, so the step runs through at most once a day
  // and becomes possible again when the local date changes.
  if (!s.brief_enabled || s.briefPosted == today) co_return;
  const auto due = brief_due_time(now, zone, s.brief_minute);
  // Both ends of the window are inclusive. An app started after the window has closed posts no
  // brief that day, and doesn't record the day either. If the end can't be computed, there is no
  // upper bound.
  if (!due || now < *due) co_return;
  const auto window_end = core::add_seconds(*due, brief_window_seconds);
  if (window_end && now > *window_end) co_return;

  // Recorded before the brief is looked up or written: a failed brief isn't tried again today.
  intel->update([&](IntelSettings& settings) { settings.briefPosted = today; });
  intel->save();

  store::Store& db = *intel->store();
  auto look = [&]() {
    // Counts and a brief already stored are read in one store call; a stored brief is used as it
    // is, without a model request.
    return std::pair{today_counts(db, now, zone), load_morning_brief(*intel, now)};
  };
  auto [counts, brief] = co_await in_store(look);
  if (!brief) {
    auto available = [&] { return engine_available(*intel, AiFeature::morningBrief, std::nullopt, std::nullopt); };
    if (co_await in_store(available)) {
      auto written = co_await write_morning_brief(intel, now);
      if (written) {
        auto save = [&] {
          save_morning_brief(*intel, written->brief);
          return 0;
        };
        co_await in_store(save);
        // Moved only after the save, which still reads the brief from `written`.
        brief = std::move(written->brief);
      }
    }
  }
  std::optional<std::string> first_line;
  if (brief && !brief->lines.empty()) first_line = brief->lines.front().text;
  // The event goes out even when no brief exists or could be written; it then carries the counts
  // without a first line.
  intel->send_event(AppEvent(event::MorningBrief{today, std::move(first_line), counts}));
}

asio::awaitable<void> run_intelligence_runner(std::shared_ptr<Intel> intel, RunnerParts parts) {
  using namespace asio::experimental::awaitable_operators;
  // The steps dereference the store without checking it, so the runner mustn't start without one.
  if (!parts.events || !intel->store()) co_return;
  // The idle wait below always waits on a stop event, so one is created when the caller gave none;
  // it is then never set from outside.
  if (!parts.stop) parts.stop = std::make_shared<runtime::Event>();
  RunnerState state;
  std::uint64_t passes = 0;
  for (;;) {
    if (stopping(parts)) co_return;
    co_await probe_local_server(intel, false);
    // Cleared on every pass, while `passed_over` is kept for as long as the runner lives.
    state.wrote = false;
    co_await runner_insights_step(intel, state, parts);
    if (stopping(parts)) co_return;
    co_await runner_detection_step(intel, state);
    if (stopping(parts)) co_return;
    co_await runner_brief_step(intel);
    // With a pass limit the runner returns right after the last pass, before any waiting.
    if (parts.passes && ++passes >= *parts.passes) co_return;

    // A pass that wrote something may have left more work behind its per-pass limits, so the next
    // one follows after a pause without waiting for an event.
    if (state.wrote) {
      co_await pause(intel, &parts, runner_wrote_wait);
      continue;
    }
    // The wait: the 60 s timer, Intel's wake-up, an event that matters, or the stop.
    const runtime::Instant deadline = intel->clock().now() + runner_idle_wait;
    // The deadline is fixed outside this loop, so events that don't matter can't push it back: one
    // arriving after 20 seconds leaves 40 of the 60.
    for (bool waiting = true; waiting;) {
      auto ended = co_await (intel->wake().wait_until(intel->clock(), deadline) || parts.events->receive() ||
                             parts.stop->wait());
      // The index follows the order of the operands: 0 is the wake-up or the timer, 1 an event, 2
      // the stop.
      if (ended.index() == 2) co_return;
      if (ended.index() == 0) break;
      auto& got = std::get<1>(ended);
      if (std::holds_alternative<runtime::Closed>(got)) co_return;
      // Lagged means events were lost, and one of them may have been new mail, so a pass is made
      // to be sure.
      if (std::holds_alternative<runtime::Lagged>(got)) break;
      const AppEvent& e = std::get<AppEvent>(got);
      // Only changed mailboxes and new mail end the wait. Other events, including the
      // InsightsChanged the detection step sends, go back to waiting.
      waiting = !std::holds_alternative<event::MailboxChanged>(e.value) &&
                !std::holds_alternative<event::NewMail>(e.value);
    }
    co_await pause(intel, &parts, runner_after_wait);
  }
}

runtime::TaskHandle start_intelligence_runner(const std::shared_ptr<ApiCore>& core, std::shared_ptr<Intel> intel) {
  // These checks come before the flag is set, so a call made too early doesn't use up the single
  // start. Every refusal returns an empty handle.
  if (!intel || !core->opened || !core->opened->engine) return {};
  // exchange reads and sets the flag in one step, so of two simultaneous callers just one starts
  // the runner.
  if (core->intelligence_runner_started.exchange(true)) return {};
  RunnerParts parts;
  // Subscribed before the task is spawned, so events sent between here and its first wait aren't
  // missed.
  parts.events = std::make_shared<runtime::BroadcastReceiver<AppEvent>>(core->subscribe_events());
  auto executor = core->opened->engine->core()->executor();
  // run_intelligence_runner takes its arguments by value, so the coroutine has its own copies and
  // doesn't depend on the lambda's captures.
  return runtime::spawn(executor, [intel = std::move(intel), parts = std::move(parts)]() {
    return run_intelligence_runner(intel, parts);
  });
}

}  // namespace qm::api
