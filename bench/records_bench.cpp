// Reading command arguments: a ComposeDraft with a 1 MB body and 1,000 recipients, and a
// rules list of 1,000 rules, each compared with nlohmann's own parse of the same text into
// its DOM (which checks no record shape at all). The stages are timed apart: the strict
// parse into our tree, bringing it into argument form (keys sorted, one per key), and
// reading the record. Texts are generated from a fixed seed.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "records/compose_args.hpp"
#include "records/hygiene_args.hpp"

namespace {

using namespace qm::api::records;

// Appends whole words until the size is reached, so the result may run past `bytes` by less than
// one word and its separator. Quotes, backslashes, newlines and multi-byte UTF-8 are mixed in on
// purpose: a body of plain ASCII letters would leave JSON escaping and UTF-8 handling out of the
// timings.
std::string body_text(std::size_t bytes) {
  static const char* const words[] = {"the", "meeting", "budget", "\"quoted\"", "café", "résumé", "review",
                                      "next", "week", "please", "send", "C:\\path", "naïve", "📧", "report"};
  // The engine's output for a given seed is fixed by the C++ standard, and plain `%` is used
  // instead of a library distribution, so the same text comes out with every standard library.
  // Another seed or word list makes figures incomparable with earlier ones.
  std::mt19937 rng(7);
  std::string s;
  while (s.size() < bytes) {
    s += words[rng() % std::size(words)];
    // About one separator in twelve is a newline, which JSON must write as an escape.
    s += rng() % 12 == 0 ? "\n" : " ";
  }
  return s;
}

ComposeDraft big_draft() {
  ComposeDraft d;
  d.id = "0F1E2D3C-4B5A-4968-8776-655443322110";
  d.accountId = "a1";
  d.subject = "Quarterly numbers";
  d.body = body_text(1'000'000);
  d.initialField = "body";
  for (int i = 0; i < 1000; ++i)
    d.to.push_back(Person{"Person " + std::to_string(i), "person" + std::to_string(i) + "@example.org"});
  d.attachments.push_back(DraftAttachmentView{"att1", "report.pdf", "application/pdf", 123456, std::nullopt});
  return d;
}

// Each rule gets two conditions and two actions, so the reader meets nested arrays inside every
// element. Numbered names keep the rules distinct, and the third field alternates: true for R0,
// false for R1.
RulesArgs many_rules() {
  RulesArgs args;
  for (int i = 0; i < 1000; ++i) {
    args.rules.push_back(RuleView{"R" + std::to_string(i), "Rule " + std::to_string(i), i % 2 == 0, std::nullopt,
                                  {{ConditionField::from, ConditionMatch::contains, "sender" + std::to_string(i)},
                                   {ConditionField::subject, ConditionMatch::equals, "Invoice"}},
                                  false,
                                  {{RuleAction::Kind::move, "a1/Folder" + std::to_string(i)}, {RuleAction::Kind::markRead, {}}}});
  }
  return args;
}

// Built on the first call and kept for the whole run. The callers pass it as an argument, so this
// work is done before their timing loops begin. Since the text comes from `write_result`, the
// reading benchmarks depend on the writer producing what the reader accepts.
const std::string& draft_text() {
  static const std::string text = write_result(big_draft());
  return text;
}
const std::string& rules_text() {
  static const std::string text = write_result(many_rules());
  return text;
}

// Times the whole way from text to record. Taking the figures of `strict_parse` and
// `read_from_value` away from this one leaves roughly the cost of the argument form between them.
template <class R>
void read_record(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto record = read_argument_text<R>(text);
    if (!record) state.SkipWithError(record.error().message.c_str());
    benchmark::DoNotOptimize(record);
  }
  // Multiplies by the input size, so throughput is in bytes of JSON text and compares directly
  // across the benchmarks that share a text.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void nlohmann_parse(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto dom = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(dom);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void strict_parse(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto tree = json::parse(text);
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

template <class R>
void read_from_value(benchmark::State& state, const std::string& text) {
  // Parsed once, outside the loop, so only the record reading is timed. The dereference requires
  // text that parses. The value is const and serves every iteration.
  const Value value = *parse_argument(text);
  for (auto _ : state) {
    auto record = read_argument<R>(value);
    benchmark::DoNotOptimize(record);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

template <class R>
void write_answer(benchmark::State& state, const R& record) {
  // Keeps the size of the last output for the throughput figure; the record doesn't change, so one
  // size stands for all iterations.
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = write_result(record);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_Draft_Read(benchmark::State& s) { read_record<ComposeDraft>(s, draft_text()); }
void BM_Draft_NlohmannParse(benchmark::State& s) { nlohmann_parse(s, draft_text()); }
void BM_Draft_StrictParseOnly(benchmark::State& s) { strict_parse(s, draft_text()); }
void BM_Draft_RecordFromValue(benchmark::State& s) { read_from_value<ComposeDraft>(s, draft_text()); }
// The temporary draft lives until `write_answer` returns, and building it falls outside the timed
// loop.
void BM_Draft_WriteResult(benchmark::State& s) { write_answer(s, big_draft()); }
void BM_Rules_Read(benchmark::State& s) { read_record<RulesArgs>(s, rules_text()); }
void BM_Rules_NlohmannParse(benchmark::State& s) { nlohmann_parse(s, rules_text()); }
void BM_Rules_StrictParseOnly(benchmark::State& s) { strict_parse(s, rules_text()); }
void BM_Rules_RecordFromValue(benchmark::State& s) { read_from_value<RulesArgs>(s, rules_text()); }
void BM_Rules_WriteResult(benchmark::State& s) { write_answer(s, many_rules()); }

BENCHMARK(BM_Draft_Read)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Draft_NlohmannParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Draft_StrictParseOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Draft_RecordFromValue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Draft_WriteResult)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rules_Read)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rules_NlohmannParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rules_StrictParseOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rules_RecordFromValue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rules_WriteResult)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
