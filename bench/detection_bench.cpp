// Detection on hostile and ordinary mail: unclosed JSON-LD script openers, one-line bodies of
// requests, long lines of dates (each at 1 and 4 MiB, so linear growth shows), a booking mail
// with JSON-LD and an ordinary meeting mail. The detection pass over a store is timed by
// `qm-dev detect pass` on the shared corpus. Release build only (make bench).
#include <benchmark/benchmark.h>

#include <string>

#include "core/regex.hpp"
#include "core/time.hpp"
#include "intel/detection/dates.hpp"
#include "intel/detection/detect_items.hpp"

namespace {

using namespace qm;
namespace detection = intel::detection;

std::string repeated(std::string_view piece, std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += piece;
  return out;
}

detection::DetectionInput message_with(std::string body, std::optional<std::string> html = std::nullopt) {
  detection::DetectionInput input;
  input.accountId = "A1";
  input.messageId = "<m@example.com>";
  input.threadId = "T1";
  input.subject = "Plans";
  input.sender = core::Contact{"Dana Smith", "dana@airline.example"};
  input.paragraphs = {std::move(body)};
  input.bodyHtml = std::move(html);
  input.authentication = core::AuthenticationResult{false, false, true, std::nullopt, std::nullopt};
  input.date = *core::instant_from_seconds(1'792'487'700);
  return input;
}

void BM_UnclosedScriptOpeners(benchmark::State& state) {
  const std::string html = repeated("<script type=\"application/ld+json\">{", static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(detection::jsonld_blocks(html));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_UnclosedScriptOpeners)->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond);

void BM_OneLineRequests(benchmark::State& state) {
  const auto input = message_with(repeated("please do this thing now ", static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(detection::detect_items(input, core::utc_zone()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.paragraphs[0].size()));
}
BENCHMARK(BM_OneLineRequests)->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond);

void BM_OneLineOfDates(benchmark::State& state) {
  const std::string text = repeated("Order date: 23.10.2026 ", static_cast<std::size_t>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(detection::parse_model_date(text, *core::instant_from_seconds(1'792'487'700), nullptr));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_OneLineOfDates)->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond);

void BM_BookingMail(benchmark::State& state) {
  const auto input = message_with(
      "Thank you for booking.",
      R"(<script type="application/ld+json">{"@type":"FlightReservation","reservationNumber":"XK7P2Q",)"
      R"("reservationFor":{"flightNumber":"LH 1234","departureTime":"2026-10-23T07:05:00+02:00",)"
      R"("arrivalAirport":{"name":"Lisbon","iataCode":"LIS"}}}</script><p>Thank you</p>)");
  for (auto _ : state) benchmark::DoNotOptimize(detection::detect_items(input, core::find_zone("Europe/Berlin")));
}
BENCHMARK(BM_BookingMail)->Unit(benchmark::kMicrosecond);

void BM_MeetingMail(benchmark::State& state) {
  const auto input = message_with(
      "Hi Sam,\n\nCan we have a quick call on Thursday at 15:00? I'd like to go through the budget.\n\n"
      "Also, could you send me the report by Friday 5pm?\n\nThanks,\nDana");
  for (auto _ : state) benchmark::DoNotOptimize(detection::detect_items(input, core::find_zone("Europe/Berlin")));
}
BENCHMARK(BM_MeetingMail)->Unit(benchmark::kMicrosecond);

// What the first use of the patterns costs, measured apart: compiling a pattern of the date
// finder's size (about 1 KiB of alternatives) with JIT.
void BM_PatternCompilation(benchmark::State& state) {
  std::string pattern = "(?i)";
  for (int i = 0; i < 40; ++i) pattern += "\\b(?:monday|tuesday|jan|feb|mar)\\.?\\s+(\\d{1,2})(?:st|nd)?\\b|";
  pattern += "x";
  for (auto _ : state) {
    core::Regex re(pattern);
    benchmark::DoNotOptimize(re.ok());
  }
}
BENCHMARK(BM_PatternCompilation)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
