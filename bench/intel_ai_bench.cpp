// The model layer's costs: what the transport adds to a request against the scripted model
// peer (beside a raw libcurl request to the same peer; median of 100), the CPU of 16,000
// streamed pieces through send_lines, Intel::save per counted use with its fsync (one whole
// version written through BatchedSave; `flush` waits for the disk), the cloud gate, and the
// conversation text of a 200-message thread.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "api/intel/intel.hpp"
#include "intel/ai/http.hpp"
#include "intel/ai/model_peer.hpp"
#include "intel/ai/prompts.hpp"
#include "runtime/runtime.hpp"

namespace {

namespace ai = qm::intel::ai;
using qm::intel::ai::testing::ModelPeer;

// Used for the completions paths as well as for /v1/models. No request body is set, since the
// peer's replies come from its script. The 30 seconds bound a request that never finishes.
ai::HttpRequest get(const std::string& url) {
  ai::HttpRequest r;
  r.url = url;
  r.timeout = std::chrono::seconds(30);
  r.loopback = true;
  return r;
}

// Builds a JSON array of n copies of entry, with a comma before each one but the first: n = 2
// gives [e,e] and n = 0 gives [].
std::string many(std::size_t n, const std::string& entry) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + entry;
  return out + "]";
}

void BM_RawCurl(benchmark::State& state) {
  ModelPeer peer;
  // The script must hold a reply for every request. With 100 iterations this makes 110, ten to
  // spare.
  peer.script(many(state.max_iterations + 10, R"({"status":200,"body":"{\"data\":[]}"})"));
  // The handle is created and configured once, before the loop, so an iteration times the transfer
  // and not the setup.
  CURL* c = curl_easy_init();
  const std::string url = peer.base("/v1/models");
  std::string sink;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // An empty proxy string turns proxies off, including any named in the environment, so the
  // request goes straight to the local peer.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  // A connection of its own per request, as the transport makes for a checked address: a
  // reused keep-alive connection meets the peer's small writes and waits on delayed ACKs.
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  // The option above refuses to take an existing connection; this one closes the connection after
  // the transfer. Together they leave nothing to carry over to the next iteration.
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  // The unary plus turns the lambda into a plain function pointer, which a variadic call such as
  // curl_easy_setopt needs. Returning s * n says that everything was consumed; a smaller number
  // would make libcurl abort the transfer.
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char*, std::size_t s, std::size_t n, void*) { return s * n; });
  for (auto _ : state) benchmark::DoNotOptimize(curl_easy_perform(c));
  curl_easy_cleanup(c);
}
// Each repetition calls the function anew, with its own peer and script. The median printed is
// taken over the three repetitions, each of which averages 100 requests.
BENCHMARK(BM_RawCurl)->Iterations(100)->Repetitions(3)->ReportAggregatesOnly()->Unit(benchmark::kMicrosecond);

// Path and scripted reply are the same as in BM_RawCurl, so the difference between the two is what
// the transport and the runtime add. Both are built before the loop and reused, which keeps their
// construction out of the figure.
void BM_TransportSend(benchmark::State& state) {
  ModelPeer peer;
  peer.script(many(state.max_iterations + 10, R"({"status":200,"body":"{\"data\":[]}"})"));
  qm::runtime::Runtime rt{2};
  ai::CurlHttpTransport transport;
  const std::string url = peer.base("/v1/models");
  for (auto _ : state) benchmark::DoNotOptimize(qm::runtime::block_on(rt.executor(), transport.send(get(url))));
}
BENCHMARK(BM_TransportSend)->Iterations(100)->Repetitions(3)->ReportAggregatesOnly()->Unit(benchmark::kMicrosecond);

void BM_TransportSendLines(benchmark::State& state) {
  ModelPeer peer;
  // The single chunk holds a data line and the blank line after it. The handler does nothing but
  // go on, so the time is that of delivering lines, not of reading them.
  peer.script(many(state.max_iterations + 10, R"({"status":200,"chunks":[{"data":"data: {\"a\":1}\n\n"}]})"));
  qm::runtime::Runtime rt{2};
  ai::CurlHttpTransport transport;
  const std::string url = peer.base("/v1/chat/completions");
  for (auto _ : state)
    benchmark::DoNotOptimize(qm::runtime::block_on(
        rt.executor(), transport.send_lines(get(url), [](std::string_view) { return ai::LineStep::proceed; })));
}
BENCHMARK(BM_TransportSendLines)->Iterations(100)->Repetitions(3)->ReportAggregatesOnly()->Unit(benchmark::kMicrosecond);

void BM_SixteenThousandPieces(benchmark::State& state) {
  ModelPeer peer;
  std::string chunks;
  // Each piece is one complete data line ending in a newline. The raw string keeps the
  // backslashes, so the quotes and the newline are still JSON escapes when the script is parsed.
  for (int i = 0; i < 16000; ++i) chunks += std::string(i ? "," : "") + R"({"data":"data: {\"choices\":[{\"delta\":{\"content\":\"tok\"}}]}\n"})";
  std::string script;
  // Every request gets one whole reply of 16,000 pieces. There are five replies for three
  // iterations, so two are spare.
  for (int i = 0; i < 5; ++i) script += std::string(i ? "," : "") + R"({"status":200,"chunks":[)" + chunks + "]}";
  peer.script("[" + script + "]");
  qm::runtime::Runtime rt{2};
  ai::CurlHttpTransport transport;
  const std::string url = peer.base("/v1/chat/completions");
  std::size_t lines = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(qm::runtime::block_on(rt.executor(), transport.send_lines(get(url), [&](std::string_view l) {
                                                     // The parse result is added as 0 or 1. The total
                                                     // runs on across iterations, reaching 48,000 after
                                                     // three if every piece parses, and shows whether the
                                                     // stream was really read.
                                                     lines += ai::parse_local_stream_chunk(l).has_value();
                                                     return ai::LineStep::proceed;
                                                   })));
  state.counters["lines"] = static_cast<double>(lines);
}
// Process CPU time covers all threads. Measuring the calling thread alone would miss the work done
// on the runtime's threads while block_on waits.
BENCHMARK(BM_SixteenThousandPieces)->Iterations(3)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// From the peer's write of a line to the handler's call: each of 200 lines carries the peer's
// monotonic clock at its write (the same clock as steady_clock on Linux), 5 ms apart.
void BM_LineToHandler(benchmark::State& state) {
  ModelPeer peer;
  std::string chunks;
  for (int i = 0; i < 200; ++i)
    chunks += std::string(i ? "," : "") + R"({"data":"data: {stamp}\n","delay":0.005,"stamp":true})";
  std::string script;
  for (int i = 0; i < 5; ++i) script += std::string(i ? "," : "") + R"({"status":200,"chunks":[)" + chunks + "]}";
  peer.script("[" + script + "]");
  qm::runtime::Runtime rt{2};
  ai::CurlHttpTransport transport;
  const std::string url = peer.base("/v1/chat/completions");
  // Samples from all iterations are pooled. The vector is read only after block_on has returned
  // for the last request. Iteration time itself is mostly the pacing, 200 lines at 5 ms or about a
  // second, so the counters are the result to look at.
  std::vector<double> latency_ms;
  for (auto _ : state)
    benchmark::DoNotOptimize(qm::runtime::block_on(rt.executor(), transport.send_lines(get(url), [&](std::string_view l) {
                                                     // The clock is read before anything else in the
                                                     // handler, so parsing the line does not count as
                                                     // latency.
                                                     const auto now = std::chrono::steady_clock::now().time_since_epoch();
                                                     if (l.starts_with("data: ")) {
                                                       // Dropping the six characters of "data: " leaves the
                                                       // stamp, a whole number of nanoseconds. The
                                                       // difference divided by 1e6 is in milliseconds:
                                                       // 2,500,000 ns becomes 2.5.
                                                       const std::int64_t written = std::stoll(std::string(l.substr(6)));
                                                       latency_ms.push_back(
                                                           static_cast<double>(std::chrono::nanoseconds(now).count() - written) / 1e6);
                                                     }
                                                     return ai::LineStep::proceed;
                                                   })));
  // The percentiles below are read by position, which only works on sorted values.
  std::sort(latency_ms.begin(), latency_ms.end());
  // This has to come before the indexing below, which has no element to read in an empty vector.
  if (latency_ms.empty()) return state.SkipWithError("no lines arrived");
  state.counters["p50_ms"] = latency_ms[latency_ms.size() / 2];
  // Multiplying before dividing matters, as 99 / 100 is 0 in integers. With 600 samples the index
  // is 594, and the median above is at 300.
  state.counters["p99_ms"] = latency_ms[latency_ms.size() * 99 / 100];
  state.counters["lines"] = static_cast<double>(latency_ms.size());
}
BENCHMARK(BM_LineToHandler)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_IntelSavePerCount(benchmark::State& state) {
  std::string pattern = (std::filesystem::temp_directory_path() / "qm-intel-bench-XXXXXX").string();
  // mkdtemp writes the generated name over the X characters in place, which is why pattern is a
  // modifiable string. From here on it is the path of the new directory.
  if (!::mkdtemp(pattern.data())) std::abort();
  qm::api::IntelOptions options;
  options.file = std::filesystem::path(pattern) / "intelligence.json";
  // With no window to wait through, an iteration measures the write rather than the batching
  // delay.
  options.save_window = std::chrono::milliseconds(0);
  auto intel = qm::api::Intel::with_settings(options, qm::api::IntelSettings{});
  for (auto _ : state) {
    intel->count_use(ai::AiFeature::summaries, ai::CloudProvider::anthropic);
    // Flushing on every pass ties one write to one counted use; without it several counts could be
    // saved together.
    intel->flush();
  }
  // The object goes before its directory does, so nothing is left that could still write to the
  // file while the tree is removed.
  intel.reset();
  std::filesystem::remove_all(pattern);
}
BENCHMARK(BM_IntelSavePerCount)->Unit(benchmark::kMicrosecond);

void BM_CloudGate(benchmark::State& state) {
  qm::api::IntelSettings s;
  s.cloud.provider = ai::CloudProvider::openAI;
  s.cloud_connected = true;
  s.cloud.onItsOwnSince[ai::AiFeature::summaries] = qm::core::Instant{0, 0};
  // Seven days with four keys each give the tally 28 entries. The date text relies on d being a
  // single digit, because the zero is part of the literal.
  for (int d = 1; d <= 7; ++d)
    for (const char* k : {"openAI.summaries", "openAI.detection", "anthropic.ask", "openAI.draft"})
      s.tally.days["2026-03-0" + std::to_string(d)][k] = 17;
  auto intel = qm::api::Intel::with_settings({}, s);
  for (auto _ : state)
    benchmark::DoNotOptimize(intel->cloud_allowed(ai::AiFeature::summaries, std::string("acc"), qm::core::Instant{1, 0}));
}
BENCHMARK(BM_CloudGate)->Unit(benchmark::kMicrosecond);

void BM_ThreadPromptText200(benchmark::State& state) {
  ai::PromptThread thread{"Planning the offsite", {}};
  // Each message has three paragraphs of 1,247 characters together, about 249,000 for the thread.
  // Messages are 600 seconds apart, so the last comes 33 hours and 10 minutes after the first and
  // the thread spans more than one date. The closing flag is true for 67 of the 200.
  for (int i = 0; i < 200; ++i)
    thread.messages.push_back(ai::PromptMessage{"id", "Writer " + std::to_string(i),
                                                {"Thanks, that works for me.", std::string(1200, 'w'), "> quoted earlier text"},
                                                "snippet", qm::core::Instant{1741338000 + i * 600, 0}, i % 3 == 0});
  // The zone is looked up inside the loop, so its cost is included, and the dates are written in
  // the zone of the machine running the benchmark.
  for (auto _ : state)
    benchmark::DoNotOptimize(ai::thread_prompt_text(thread, qm::core::local_zone(), ai::DateStyle::day_first_24h));
}
BENCHMARK(BM_ThreadPromptText200)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
