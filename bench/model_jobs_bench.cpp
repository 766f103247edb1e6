// The model jobs' own costs, without a model: the prompt texts of a 200-message conversation
// (aim: under 5 ms each), the cleaning of an insights answer (under 1 ms), the work behind
// each event of a streamed draft of 16,000 pieces (the written email of the draft so far, as
// the draft job works it out for every piece; the p99 per piece is reported as a counter,
// aim under 2 ms), and trip grouping over 1,000
// detected items (the in-memory part of build_trips; aim under 30 ms with the store reads).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "core/time.hpp"
#include "intel/ai/generator.hpp"
#include "intel/ai/trips.hpp"

namespace {

namespace ai = qm::intel::ai;
using qm::core::Instant;

ai::PromptThread long_thread() {
  ai::PromptThread t;
  t.subject = "Quarterly planning";
  for (int i = 0; i < 200; ++i) {
    ai::PromptMessage m;
    m.id = std::to_string(i);
    m.fromName = i % 2 ? "Dana Smith" : "Ann Lee";
    m.isFromMe = i % 2 == 0;
    m.paragraphs = {"Hi,", std::string(600, 'w') + " about the plan for item " + std::to_string(i) + ".",
                    "On Mon, Dana wrote:", "> quoted earlier text"};
    m.date = Instant{1'790'000'000 + i * 3600, 0};
    t.messages.push_back(std::move(m));
  }
  return t;
}

ai::AiEngine engine() {
  ai::PromptContext c;
  c.now = Instant{1'790'000'000 + 200 * 3600, 0};
  c.zone = qm::core::utc_zone();
  return ai::AiEngine{"Short and warm.", c, ai::LocalEngine{}};
}

void BM_InsightsPrompt(benchmark::State& state) {
  const auto thread = long_thread();
  const auto e = engine();
  for (auto _ : state) benchmark::DoNotOptimize(ai::thread_insights_texts(e, thread, "Ann Lee"));
}
BENCHMARK(BM_InsightsPrompt)->Unit(benchmark::kMillisecond);

void BM_DraftPrompt(benchmark::State& state) {
  const ai::ReplyDraftRequest request{"Say yes", "Ann Lee", long_thread(), true};
  const auto e = engine();
  for (auto _ : state) benchmark::DoNotOptimize(ai::reply_draft_texts(e, request));
}
BENCHMARK(BM_DraftPrompt)->Unit(benchmark::kMillisecond);

void BM_InsightsCleaning(benchmark::State& state) {
  const ai::InsightsReply reply{"**Plan** for the quarter",
                                {"- Budget due Friday", "Budget due", "1. Venue booked for the offsite"},
                                "Confirm the venue",
                                {"\u201cSounds good\u201d", "sounds good!", "Can we move it?", "Which room?"}};
  const auto thread = long_thread();
  for (auto _ : state) benchmark::DoNotOptimize(ai::clean_thread_insights(reply, thread));
}
BENCHMARK(BM_InsightsCleaning)->Unit(benchmark::kMicrosecond);

void BM_DraftStream16000(benchmark::State& state) {
  std::vector<double> per_piece;
  for (auto _ : state) {
    ai::WrittenDraft draft;
    draft.append("Subject: Plan\n\n");
    per_piece.clear();
    for (int i = 0; i < 16000; ++i) {
      const auto start = std::chrono::steady_clock::now();
      draft.append(i % 40 == 39 ? ".\n" : " word");
      benchmark::DoNotOptimize(draft.email());
      per_piece.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
  }
  std::sort(per_piece.begin(), per_piece.end());
  state.counters["p99_ms"] = per_piece.empty() ? 0 : per_piece[per_piece.size() * 99 / 100];
}
BENCHMARK(BM_DraftStream16000)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_GroupTrips1000(benchmark::State& state) {
  std::vector<qm::core::DetectedItem> items;
  const char* cities[] = {"Lisbon", "Berlin", "Rome", "Paris", "Madrid"};
  for (int i = 0; i < 1000; ++i) {
    qm::core::DetectedItem d;
    d.id = std::to_string(i);
    d.kind = i % 3 == 0 ? qm::core::DetectedKind::stay : qm::core::DetectedKind::flight;
    d.start = Instant{1'790'000'000 + i * 20'000, 0};
    if (d.kind == qm::core::DetectedKind::stay) {
      d.location = std::string("Hotel, Street 1, ") + cities[i % 5] + ", Country";
    } else {
      d.travel = qm::core::Travel{};
      d.travel->from = qm::core::Place{cities[i % 5], std::nullopt};
      d.travel->to = qm::core::Place{cities[(i + 1) % 5], std::nullopt};
    }
    items.push_back(std::move(d));
  }
  for (auto _ : state) benchmark::DoNotOptimize(ai::group_trips(items, qm::core::utc_zone()));
}
BENCHMARK(BM_GroupTrips1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
