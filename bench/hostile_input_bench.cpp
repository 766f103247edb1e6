// Hostile input a sender controls: the cost must grow no faster than the input.
// Address fields: time per field of N bytes (bare names, groups, plain addresses); the
// figures per byte stay flat from 4 KiB to 1 MiB. Nested messages whose type hides behind a
// comment, at three sizes (16 KiB, 128 KiB, 900 KiB): the same.
#include <benchmark/benchmark.h>

#include <string>

#include "core/time.hpp"
#include "mime/header.hpp"
#include "mime/message.hpp"

namespace {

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
}

void BM_NestedMessageBareNames(benchmark::State& state) { nested(state, "a, "); }
void BM_NestedMessageGroups(benchmark::State& state) { nested(state, "g:"); }
void BM_BodyOfHeaderLookalikes(benchmark::State& state) {
  const std::string raw = "From: a@x.example\r\nContent-Type: text/plain\r\n\r\nHello\r\n" +
                          repeated("--\r\nTo: a, b, c, d\r\nkey: value\r\n", static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto message = qm::mime::parse_raw_message(raw);
    benchmark::DoNotOptimize(message);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw.size()));
}

// Three sizes, the largest still within the bound of one header block (1 MiB).
BENCHMARK(BM_NestedMessageBareNames)->Arg(16 << 10)->Arg(128 << 10)->Arg(900 << 10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NestedMessageGroups)->Arg(16 << 10)->Arg(128 << 10)->Arg(900 << 10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BodyOfHeaderLookalikes)->Arg(16 << 10)->Arg(128 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddressFieldBareNames)->RangeMultiplier(4)->Range(4 << 10, 1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddressFieldGroups)->RangeMultiplier(4)->Range(4 << 10, 1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddressFieldAddresses)->RangeMultiplier(4)->Range(4 << 10, 1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MessageWithAddressField)->RangeMultiplier(4)->Range(4 << 10, 1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
