// Benchmarks of the detection commands and background jobs on copies of the shared
// 100,000-message database (bench/big_store.hpp), through the real handlers and the real store:
//
//   ThreadDetections/first      "thread.detections" of the 200-message conversation with none of
//                               its messages examined, so the detection pass runs over it first
//   ThreadDetections/again      the same conversation once examined (reads only)
//   BacklogDrain                housekeeping scans of 50 over unexamined mail, newest first, each
//                               iteration the next 2,000 messages of the backlog (messages/s)
//   CandidateQuery/idle         the scan's query for unexamined mail with nothing pending: it runs
//                               after every back-end event, each streamed draft piece included
//   ReplyExpectation/cycle/idle:0  one rules-only cycle after the newest 20 sent messages (one
//                               batch) came in unjudged (reset between iterations): the batch
//                               judged by the rules and the answers of the waiting mail searched for
//   ReplyExpectation/cycle/idle:1  one cycle a minute after the previous one, nothing new to judge
//   ReplyExpectation/replies    the reply search's write transaction alone (find_replies over the
//                               mail waiting for an answer): how long a cycle holds the writer
//   CalendarAdd                 "calendar.add" of an invitation in test-only mode (the file goes
//                               to the data folder's "Calendar"; removed between iterations)
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "api/api_core.hpp"
#include "api/commands.hpp"
#include "api/detection/detection_jobs.hpp"
#include "api/detection/reply_expectation.hpp"
#include "bench/big_store.hpp"
#include "core/time.hpp"
#include "runtime/runtime.hpp"
#include "store/db/statement_steps.hpp"
#include "store/db/store.hpp"
#include "store/insights/detections.hpp"
#include "sync/secret_store.hpp"

namespace {

using namespace qm;
namespace steps = store::steps;

const std::filesystem::path commands_copy = "/tmp/qm-bench-detection-commands-copy";
const std::filesystem::path drain_copy = "/tmp/qm-bench-detection-drain-copy";

template <class... Args>
bool run_sql(store::Store& s, std::string_view sql, const Args&... args) {
  return s
      .write([&](store::Connection& c) -> store::StoreResult<void> { return steps::run_cached(c, sql, args...); })
      .has_value();
}

std::string first_text(store::Store& s, std::string_view sql) {
  auto got = s.read([&](store::Connection& c) -> store::StoreResult<std::string> {
    auto st = steps::cached(c, sql);
    if (!st) return std::unexpected(std::move(st.error()));
    auto more = steps::step(*st);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return std::string();
    auto text = st->column_text(0);
    std::string out = text ? *text : std::string();
    st->reset();
    return out;
  });
  return got ? *got : std::string();
}

// An invitation to the owner of account A0, as a calendar program sends it.
constexpr std::string_view invitation_ics =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Northwind//Planner//EN\r\nMETHOD:REQUEST\r\n"
    "BEGIN:VEVENT\r\nUID:launch-review-7@northwind.example\r\nSEQUENCE:0\r\nDTSTAMP:20261120T090000Z\r\n"
    "DTSTART:20261210T140000Z\r\nDTEND:20261210T150000Z\r\nSUMMARY:Northwind launch review\r\n"
    "LOCATION:Room 4\r\nORGANIZER;CN=Ada Adams:mailto:ada.adams@northwind.example\r\n"
    "ATTENDEE;CN=Owner 0;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:owner0@quill0.example\r\n"
    "END:VEVENT\r\nEND:VCALENDAR\r\n";

// One ApiCore in test-only mode over a copy of the database, its wall clock at the database's
// "now" plus the minutes `advance` adds.
struct Rig {
  runtime::Runtime rt{2};
  std::shared_ptr<api::ApiCore> core;
  std::shared_ptr<store::Store> store;
  std::atomic<std::int64_t> now_ms{bench::big_store_now().to_ms()};
  std::string invitation;  // the message carrying invitation_ics
  std::string error;

  Rig() {
    if (!bench::copy_big_store(commands_copy)) {
      error = "could not copy the 100k database";
      return;
    }
    api::OpenOptions options;
    options.secrets = std::make_shared<sync::MemorySecrets>();
    options.executor = rt.executor();
    api::TestMode mode;
    mode.active = true;
    auto opened = api::ApiCore::open(mode, commands_copy, std::filesystem::temp_directory_path(), nullptr,
                                     api::SyncSettings{}, std::move(options));
    if (!opened) {
      error = opened.error();
      return;
    }
    core = *opened;
    store = core->opened->store;
    store->set_wall_clock([this] { return *core::instant_from_ms(now_ms.load()); });
    invitation = first_text(*store,
                            "SELECT message.id FROM message JOIN folder ON folder.id = message.folderID "
                            "WHERE message.accountID = 'A0' AND folder.role = 'inbox' ORDER BY message.date DESC LIMIT 1");
    if (invitation.empty() || !run_sql(*store, "UPDATE message SET calendarICS = ? WHERE id = ?",
                                       std::string(invitation_ics), invitation))
      error = "could not store the invitation";
  }
  void advance(std::int64_t minutes) { now_ms += minutes * 60'000; }
  api::CommandAnswer call(std::string_view name, const std::string& args) {
    return runtime::block_on(rt.executor(), api::dispatch_command_text(core, name, args));
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

#define REQUIRE_RIG(r)            \
  auto& r = rig();                \
  if (!r.error.empty()) return state.SkipWithError(r.error.c_str())

// Forgets that the long conversation's messages were examined.
bool forget_long_thread(store::Store& s) {
  return run_sql(s,
                 "DELETE FROM detection WHERE accountID = 'A0' AND messageID IN "
                 "(SELECT coalesce(messageID, id) FROM message WHERE threadID = ?)",
                 bench::long_thread_id());
}

void BM_ThreadDetections(benchmark::State& state) {
  REQUIRE_RIG(r);
  const bool first = state.range(0) == 0;
  const std::string args = R"({"id":")" + bench::long_thread_id() + R"("})";
  if (!first) (void)r.call("thread.detections", args);
  std::size_t bytes = 0;
  for (auto _ : state) {
    if (first) {
      state.PauseTiming();
      if (!forget_long_thread(*r.store)) return state.SkipWithError("could not reset the detections");
      state.ResumeTiming();
    }
    auto answer = r.call("thread.detections", args);
    if (!answer) return state.SkipWithError(answer.error().message.c_str());
    bytes = answer->size();
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ThreadDetections)
    ->Name("ThreadDetections")
    ->ArgName("again")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The drain copy, opened once; every benchmark that uses it goes on where the last one left off.
std::shared_ptr<store::Store> drain_store(benchmark::State& state) {
  static const std::shared_ptr<store::Store> opened = []() -> std::shared_ptr<store::Store> {
    if (!bench::copy_big_store(drain_copy)) return nullptr;
    auto s = store::Store::open(drain_copy);
    if (!s) return nullptr;
    (*s)->set_wall_clock(bench::big_store_now);
    return *s;
  }();
  if (!opened) state.SkipWithError("could not copy the 100k database");
  return opened;
}

void BM_BacklogDrain(benchmark::State& state) {
  auto s = drain_store(state);
  if (!s) return;
  const auto wanted = static_cast<std::size_t>(state.range(0));
  std::set<std::string> skip;
  std::size_t examined = 0;
  for (auto _ : state) {
    std::size_t this_round = 0;
    while (this_round < wanted) {
      auto scan = api::detection_scan(*s, skip, s->wall_now(), core::utc_zone());
      if (!scan) return state.SkipWithError(scan.error().text().c_str());
      if (scan->examined == 0) break;
      this_round += scan->examined;
    }
    examined += this_round;
  }
  state.counters["messages"] = benchmark::Counter(static_cast<double>(examined), benchmark::Counter::kIsRate);
  state.counters["skipped"] = static_cast<double>(skip.size());
}
BENCHMARK(BM_BacklogDrain)->Arg(2000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CandidateQueryIdle(benchmark::State& state) {
  auto s = drain_store(state);
  if (!s) return;
  // The rest of the backlog counted as examined, as the scans leave it: one detection row of
  // the current version per message.
  if (!run_sql(*s,
               "INSERT OR IGNORE INTO detection (accountID, messageID, version, needsModel, detectedAt) "
               "SELECT accountID, coalesce(messageID, id), ?, 0, ? FROM message WHERE isBodyLoaded = 1",
               store::current_detection_version, bench::big_store_now().to_ms()))
    return state.SkipWithError("could not mark the backlog examined");
  const core::Instant since = *core::add_seconds(bench::big_store_now(), -api::detection_retention_seconds);
  const std::set<std::string> skip;
  for (auto _ : state) {
    auto batch = store::messages_needing_detection(*s, since, store::current_detection_version,
                                                   api::detection_scan_batch, skip, api::detection_scan_batch);
    if (!batch) return state.SkipWithError(batch.error().text().c_str());
    if (!batch->empty()) return state.SkipWithError("the backlog isn't empty");
  }
}
BENCHMARK(BM_CandidateQueryIdle)->Name("CandidateQuery/idle")->Unit(benchmark::kMicrosecond)->UseRealTime();

// The reply benchmarks look at the database 40 days before its "now": ordinary sent mail fills
// the 30 days before (about 1,300 messages; the counters say how many wait for an answer).
constexpr std::int64_t reply_view_days = 40;

core::Instant reply_view_now() { return *core::instant_from_ms(bench::big_store_now().to_ms() - reply_view_days * 86'400'000); }
core::Instant reply_since() { return *core::add_seconds(reply_view_now(), -api::reply_horizon_seconds); }

// The sent mail's verdicts and answers as the database holds them, taken once before any cycle
// and put back at the start of each reply benchmark, so none sees what another one left.
struct SentState {
  std::string id;
  std::optional<std::int64_t> expects;
  std::optional<std::string> source;
  std::optional<std::int64_t> replied;
};
const std::vector<SentState>& original_sent(store::Store& s) {
  static const std::vector<SentState> kept = [&] {
    auto got = s.read([&](store::Connection& c) -> store::StoreResult<std::vector<SentState>> {
      auto st = steps::cached(c,
                              "SELECT id, expectsReply, expectsReplySource, repliedAt FROM message WHERE folderID IN "
                              "(SELECT id FROM folder WHERE role = 'sent') AND date >= ?",
                              reply_since().to_ms() - 86'400'000);
      if (!st) return std::unexpected(std::move(st.error()));
      std::vector<SentState> out;
      for (;;) {
        auto more = steps::step(*st);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        SentState row;
        row.id = st->column_text(0).value_or("");
        row.expects = st->column_optional_int64(1).value_or(std::nullopt);
        row.source = st->column_optional_text(2).value_or(std::nullopt);
        row.replied = st->column_optional_int64(3).value_or(std::nullopt);
        out.push_back(std::move(row));
      }
      return out;
    });
    return got ? std::move(*got) : std::vector<SentState>{};
  }();
  return kept;
}
bool restore_sent(store::Store& s) {
  const auto& rows = original_sent(s);
  return s
      .write([&](store::Connection& c) -> store::StoreResult<void> {
        for (const auto& row : rows)
          if (auto r = steps::run_cached(
                  c, "UPDATE message SET expectsReply = ?, expectsReplySource = ?, repliedAt = ? WHERE id = ?",
                  row.expects, row.source, row.replied, row.id);
              !r)
            return r;
        return {};
      })
      .has_value();
}
// The newest sent messages unjudged and unanswered, as if just sent: one cycle's batch.
bool forget_newest_verdicts(store::Store& s) {
  return run_sql(s,
                 "UPDATE message SET expectsReply = NULL, expectsReplySource = NULL, repliedAt = NULL WHERE id IN "
                 "(SELECT message.id FROM message JOIN folder ON folder.id = message.folderID WHERE folder.role = "
                 "'sent' AND message.isBodyLoaded = 1 AND message.date <= ? ORDER BY message.date DESC LIMIT ?)",
                 reply_view_now().to_ms(), static_cast<std::int64_t>(store::sent_to_classify_batch));
}

std::string waiting_count(store::Store& s, core::Instant since) {
  return first_text(s,
                    "SELECT CAST(count(*) AS TEXT) FROM message JOIN folder ON folder.id = message.folderID "
                    "WHERE message.expectsReply = 1 AND message.repliedAt IS NULL AND folder.role = 'sent' "
                    "AND message.date >= " + std::to_string(since.to_ms()));
}

void BM_ReplyCycle(benchmark::State& state) {
  REQUIRE_RIG(r);
  const bool fresh_batch = state.range(0) == 0;
  const std::int64_t kept_now = r.now_ms.load();
  r.now_ms = reply_view_now().to_ms();
  if (!restore_sent(*r.store)) return state.SkipWithError("could not restore the sent mail");
  const std::function<void(api::AppEvent)> drop = [](api::AppEvent) {};
  const api::ReplyExpectationModel rules_only;
  auto job = std::make_shared<api::ReplyExpectationState>();
  job->lastCycle = r.store->wall_now();
  // The cycle after a start: what waits from here on.
  (void)runtime::block_on(r.rt.executor(), api::reply_expectation_cycle(r.store, job, rules_only, drop));
  std::size_t judged = 0;
  for (auto _ : state) {
    state.PauseTiming();
    r.advance(1);
    if (fresh_batch && !forget_newest_verdicts(*r.store)) return state.SkipWithError("could not reset the verdicts");
    state.ResumeTiming();
    auto report = runtime::block_on(r.rt.executor(), api::reply_expectation_cycle(r.store, job, rules_only, drop));
    judged = report.judged.size();
  }
  state.counters["judged"] = static_cast<double>(judged);
  state.counters["waiting"] = std::stod("0" + waiting_count(*r.store, reply_since()));
  r.now_ms = kept_now;
}
BENCHMARK(BM_ReplyCycle)
    ->Name("ReplyExpectation/cycle")
    ->ArgName("idle")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_ReplySearchHoldsWriter(benchmark::State& state) {
  REQUIRE_RIG(r);
  if (!restore_sent(*r.store)) return state.SkipWithError("could not restore the sent mail");
  const core::Instant since = reply_since();
  for (auto _ : state) {
    auto answered = api::record_replies(*r.store, since);
    if (!answered) return state.SkipWithError(answered.error().text().c_str());
    benchmark::DoNotOptimize(answered);
  }
  state.counters["waiting"] = std::stod("0" + waiting_count(*r.store, since));
}
BENCHMARK(BM_ReplySearchHoldsWriter)->Name("ReplyExpectation/replies")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CalendarAdd(benchmark::State& state) {
  REQUIRE_RIG(r);
  const std::string args = R"({"messageId":")" + r.invitation + R"("})";
  const std::filesystem::path folder = commands_copy / "Calendar";
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) std::filesystem::remove(entry.path(), ec);
    state.ResumeTiming();
    auto answer = r.call("calendar.add", args);
    if (!answer) return state.SkipWithError(answer.error().message.c_str());
  }
}
BENCHMARK(BM_CalendarAdd)->Name("CalendarAdd")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
