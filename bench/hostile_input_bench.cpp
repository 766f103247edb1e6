// Hostile input a sender controls: the cost must grow no faster than the input, in time and
// in memory. Each shape at 256 KiB, 1 MiB and 4 MiB: the time per byte and
// peak_MiB_per_input_MiB (the peak growth of resident memory of one call, per MiB of input)
// stay flat. Address fields (bare names, groups, plain addresses) in a header block, a whole
// message with one, nested messages whose type hides behind a comment, many nested messages
// each with a field at the address bounds, and a body of lines that look like boundaries and
// fields. (A header block past its bound, 1 MiB, is read up to the bound: at 1 MiB and 4 MiB the
// address field no longer fits the block and the shapes of one field measure the cut alone.)
#include <benchmark/benchmark.h>

#include <string>

#include "bench/peak_memory.hpp"
#include "core/time.hpp"
#include "mime/header.hpp"
#include "mime/message.hpp"

namespace {

template <class F>
void count_peak(benchmark::State& state, std::size_t input, F&& call) {
  const double peak = qm::bench::peak_growth_mib(call);
  state.counters["peak_MiB"] = peak;
  state.counters["peak_MiB_per_input_MiB"] = peak / (static_cast<double>(input) / (1 << 20));
}

std::string repeated(std::string_view unit, std::size_t bytes) {
  std::string out;
  out.reserve(bytes + unit.size());
  while (out.size() < bytes) out += unit;
  return out;
}

void address_field(benchmark::State& state, std::string_view unit) {
  const std::string block = "From: a@x.example\r\nTo: " + repeated(unit, static_cast<std::size_t>(state.range(0))) +
                            "\r\nSubject: s\r\n\r\n";
  const qm::core::Instant now{1'700'000'000, 0};
  for (auto _ : state) {
    auto header = qm::mime::parse_message_header(block, {}, now);
    benchmark::DoNotOptimize(header);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block.size()));
  count_peak(state, block.size(), [&] { benchmark::DoNotOptimize(qm::mime::parse_message_header(block, {}, now)); });
}

void BM_AddressFieldBareNames(benchmark::State& state) { address_field(state, "a, "); }
void BM_AddressFieldGroups(benchmark::State& state) { address_field(state, "g:"); }
void BM_AddressFieldAddresses(benchmark::State& state) { address_field(state, "\"Name\" <a@x.example>, "); }

void BM_MessageWithAddressField(benchmark::State& state) {
  const std::string raw = "From: a@x.example\r\nTo: " + repeated("a, ", static_cast<std::size_t>(state.range(0))) +
                          "\r\nSubject: s\r\n\r\nbody\r\n";
  for (auto _ : state) {
    auto message = qm::mime::parse_raw_message(raw);
    benchmark::DoNotOptimize(message);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw.size()));
  count_peak(state, raw.size(), [&] { benchmark::DoNotOptimize(qm::mime::parse_raw_message(raw)); });
}

// The crafted message of the nested-message bypass: a forwarded message whose type hides
// behind a 300-byte comment, with an address field of N bytes in its header (bare names, which
// cost the square of their count unbounded, and groups, which exhaust the stack). Also the
// same message with its body holding N bytes of lines that look like boundaries and fields.
std::string nested_message(std::string_view unit, std::size_t bytes) {
  return "From: a@x.example\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
         "Content-Type: text/plain\r\n\r\nhello\r\n--b\r\nContent-Type:(" +
         std::string(300, 'c') + ")message/rfc822\r\n\r\nTo: " + repeated(unit, bytes) +
         "\r\nSubject: inner\r\n\r\ninner\r\n--b--\r\n";
}

void nested(benchmark::State& state, std::string_view unit) {
  const std::string raw = nested_message(unit, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto message = qm::mime::parse_raw_message(raw);
    benchmark::DoNotOptimize(message);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw.size()));
  count_peak(state, raw.size(), [&] { benchmark::DoNotOptimize(qm::mime::parse_raw_message(raw)); });
}

void BM_NestedMessageBareNames(benchmark::State& state) { nested(state, "a, "); }

// Many nested messages, each with an address field of 1,000 bare names (3 KB): every header
// block has its own address bounds, so N bytes hold N / 3 KB fields at the bound.
void BM_NestedMessagesFullFields(benchmark::State& state) {
  const std::string inner = "--b\r\nContent-Type: message/rfc822\r\n\r\nTo: " + repeated("a, ", 3000) +
                            "\r\nSubject: inner\r\n\r\ninner\r\n";
  const std::string raw = "From: a@x.example\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n" +
                          repeated(inner, static_cast<std::size_t>(state.range(0))) + "--b--\r\n";
  for (auto _ : state) {
    auto message = qm::mime::parse_raw_message(raw);
    benchmark::DoNotOptimize(message);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw.size()));
  count_peak(state, raw.size(), [&] { benchmark::DoNotOptimize(qm::mime::parse_raw_message(raw)); });
}
void BM_NestedMessageGroups(benchmark::State& state) { nested(state, "g:"); }
void BM_BodyOfHeaderLookalikes(benchmark::State& state) {
  const std::string raw = "From: a@x.example\r\nContent-Type: text/plain\r\n\r\nHello\r\n" +
                          repeated("--\r\nTo: a, b, c, d\r\nkey: value\r\n", static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto message = qm::mime::parse_raw_message(raw);
    benchmark::DoNotOptimize(message);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw.size()));
  count_peak(state, raw.size(), [&] { benchmark::DoNotOptimize(qm::mime::parse_raw_message(raw)); });
}

#define HOSTILE_SIZES ->Arg(1 << 18)->Arg(1 << 20)->Arg(1 << 22)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_NestedMessageBareNames) HOSTILE_SIZES;
BENCHMARK(BM_NestedMessageGroups) HOSTILE_SIZES;
BENCHMARK(BM_NestedMessagesFullFields) HOSTILE_SIZES;
BENCHMARK(BM_BodyOfHeaderLookalikes) HOSTILE_SIZES;
BENCHMARK(BM_AddressFieldBareNames) HOSTILE_SIZES;
BENCHMARK(BM_AddressFieldGroups) HOSTILE_SIZES;
BENCHMARK(BM_AddressFieldAddresses) HOSTILE_SIZES;
BENCHMARK(BM_MessageWithAddressField) HOSTILE_SIZES;

}  // namespace

BENCHMARK_MAIN();
