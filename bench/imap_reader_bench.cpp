// The IMAP response reader: whole-message FETCH answers and header FETCH answers, fed in
// 64 KiB reads as they come off a socket. Reports bytes and responses per second.
#include <benchmark/benchmark.h>

#include <string>

#include "imap/response_reader.hpp"

namespace {

std::string body_answers(int count, std::size_t body_size) {
  std::string body(body_size, 'x');
  // Each replacement swaps two characters for two, so the body keeps its size and the literal
  // count announced below stays exact. The first line is 74 characters plus CRLF, later ones 76
  // plus CRLF.
  for (std::size_t i = 76; i < body.size(); i += 78) body.replace(i - 2, 2, "\r\n");
  std::string out;
  for (int i = 1; i <= count; ++i)
    out += "* " + std::to_string(i) + " FETCH (UID " + std::to_string(1000 + i) + " BODY[] {" +
           std::to_string(body.size()) + "}\r\n" + body + ")\r\n";
  return out;
}

std::string header_answers(int count) {
  const std::string header =
      "Return-Path: <bob@example.com>\r\nReceived: from mx.example.com by mail.example.org with ESMTPS id abc\r\n"
      "From: Bob Example <bob@example.com>\r\nTo: Alice <alice@example.org>\r\nSubject: Quarterly numbers\r\n"
      "Date: Mon, 4 Mar 2024 10:00:00 +0000\r\nMessage-ID: <abc123@example.com>\r\n\r\n";
  std::string out;
  for (int i = 1; i <= count; ++i)
    out += "* " + std::to_string(i) + " FETCH (UID " + std::to_string(i) +
           " FLAGS (\\Seen) INTERNALDATE \"04-Mar-2024 10:00:00 +0000\" RFC822.SIZE 4242 BODYSTRUCTURE ((\"TEXT\" "
           "\"PLAIN\" (\"CHARSET\" \"utf-8\") NIL NIL \"7BIT\" 120 3 NIL NIL NIL)(\"TEXT\" \"HTML\" (\"CHARSET\" "
           "\"utf-8\") NIL NIL \"QUOTED-PRINTABLE\" 900 20 NIL NIL NIL) \"ALTERNATIVE\") BODY[HEADER] {" +
           std::to_string(header.size()) + "}\r\n" + header + ")\r\n";
  return out;
}

void read_all(benchmark::State& state, const std::string& wire) {
  std::size_t responses = 0;
  for (auto _ : state) {
    // A new reader for each pass, so no parsing state carries over from the pass before.
    qm::imap::ResponseReader reader;
    std::string_view rest = wire;
    while (!rest.empty()) {
      auto chunk = rest.substr(0, 64 * 1024);
      // A feed may consume only part of the chunk, so the remainder is offered again before the
      // next 64 KiB is cut. With 50 KiB bodies the first answer takes 51,239 bytes, which leaves
      // 14,297 bytes of the second in the same read.
      while (!chunk.empty()) {
        auto r = reader.feed(chunk);
        chunk.remove_prefix(r.consumed);
        // `rest` moves in step with `chunk`, so the next read starts exactly where this one was
        // used up.
        rest.remove_prefix(r.consumed);
        if (r.status == qm::imap::ResponseReader::Status::ready) {
          benchmark::DoNotOptimize(reader.next());
          ++responses;
        } else if (r.status == qm::imap::ResponseReader::Status::failed) {
          state.SkipWithError("reader failed");
          return;
        }
      }
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
  // `responses` adds up over all iterations, and kIsRate divides it by the measured time.
  state.counters["responses/s"] = benchmark::Counter(static_cast<double>(responses), benchmark::Counter::kIsRate);
}

void BM_WholeMessages(benchmark::State& state) {
  // Static because the library may call this function several times while choosing an iteration
  // count; the text is built once, before timing starts.
  static const std::string wire = body_answers(200, 50 * 1024);
  read_all(state, wire);
}
BENCHMARK(BM_WholeMessages)->Unit(benchmark::kMillisecond);

void BM_Headers(benchmark::State& state) {
  // Many of these short answers fit in one read, so the cost per response weighs more here than
  // copying literal bytes.
  static const std::string wire = header_answers(5000);
  read_all(state, wire);
}
BENCHMARK(BM_Headers)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
