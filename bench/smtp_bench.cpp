// The outgoing message writer and the SMTP client: the writer's throughput on a draft with a
// 25 MB attachment (MB/s of attachment, beside a plain copy of the same output size into a fresh
// buffer), ordinary drafts written per second, the DATA preparation (dot
// stuffing and line ends) in MB/s, and one send of a 1 MB message to a loopback Postfix over
// STARTTLS with sign-in (ms per message, from connecting to QUIT).
//
// The send benchmark sets up its own Postfix (tests/peers/postfix.sh, which needs root) and
// removes it at the end; without root it is left out.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>

#include "bench/postfix_peer.hpp"
#include "runtime/runtime.hpp"
#include "smtp/dialogue.hpp"
#include "smtp/outgoing_message.hpp"

namespace {

using namespace qm;

std::vector<std::byte> pseudo_random(std::size_t n) {
  std::vector<std::byte> out(n);
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = static_cast<std::byte>(x);
  }
  return out;
}

store::Identity identity() {
  store::Identity i;
  i.id = "bench";
  i.name = "Alex Bench";
  i.address = "alice@quillmarch.test";
  return i;
}

std::string paragraph_html(std::size_t paragraphs) {
  std::string html;
  for (std::size_t i = 0; i < paragraphs; ++i)
    html += "<p>Thanks for the notes from Tuesday. The second draft of the plan is attached; the figures in "
            "section " + std::to_string(i) + " changed = see the table. Caf\xc3\xa9 at ten?</p>";
  return html;
}

core::Draft ordinary_draft() {
  core::Draft d;
  d.id = "BENCH";
  d.accountId = "acct";
  d.to = {{"Bob Example", "bob@quillmarch.test"}, {"Carol", "carol@quillmarch.test"}};
  d.cc = {{"Dave", "dave@quillmarch.test"}};
  d.subject = "Re: The plan for next quarter, second draft";
  d.body = paragraph_html(12);
  d.quotedHtml = "<blockquote>" + paragraph_html(8) + "</blockquote>";
  d.inReplyTo = "<parent@quillmarch.test>";
  d.references = {"<root@quillmarch.test>", "<parent@quillmarch.test>"};
  return d;
}

void BM_WriteLargeAttachment(benchmark::State& state) {
  auto d = ordinary_draft();
  core::DraftAttachment a;
  a.id = "big";
  a.filename = "recording.bin";
  a.mimeType = "application/octet-stream";
  a.data = pseudo_random(25'000'000);
  d.attachments.push_back(std::move(a));
  const auto id = identity();
  std::size_t written = 0;
  for (auto _ : state) {
    auto m = smtp::compose_outgoing_message(d, id, false);
    written = m.text.size();
    benchmark::DoNotOptimize(m.text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 25'000'000);
  state.counters["message_MB"] = static_cast<double>(written) / 1e6;
}
BENCHMARK(BM_WriteLargeAttachment)->Unit(benchmark::kMillisecond);

// What the machine allows: the same number of bytes copied into a fresh buffer (the writer's
// output is always a fresh buffer, and on a busy virtual machine touching new memory for the
// first time costs more than encoding into it).
void BM_CopyIntoFreshBuffer(benchmark::State& state) {
  const std::string source(34'200'000, 'x');
  for (auto _ : state) {
    std::string copy;
    copy.reserve(source.size());
    copy.append(source);
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 25'000'000);
}
BENCHMARK(BM_CopyIntoFreshBuffer)->Unit(benchmark::kMillisecond);

void BM_WriteOrdinaryDrafts(benchmark::State& state) {
  const auto d = ordinary_draft();
  const auto id = identity();
  for (auto _ : state) {
    auto m = smtp::compose_outgoing_message(d, id, false);
    benchmark::DoNotOptimize(m.text.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_WriteOrdinaryDrafts)->Unit(benchmark::kMicrosecond);

void BM_PrepareData(benchmark::State& state) {
  auto d = ordinary_draft();
  core::DraftAttachment a;
  a.id = "big";
  a.filename = "recording.bin";
  a.mimeType = "application/octet-stream";
  a.data = pseudo_random(25'000'000);
  d.attachments.push_back(std::move(a));
  const auto message = smtp::compose_outgoing_message(d, identity(), false).text;
  for (auto _ : state) {
    auto data = smtp::prepare_data(message);
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message.size()));
}
BENCHMARK(BM_PrepareData)->Unit(benchmark::kMillisecond);

// ---- the send to Postfix ----

qm::bench::PostfixPeer g_postfix;
runtime::Runtime* g_rt = nullptr;


void BM_SendOneMegabyteToPostfix(benchmark::State& state) {
  smtp::SmtpSenderRecord r;
  r.server = {"127.0.0.1", static_cast<std::uint16_t>(std::stoi(g_postfix.env.at("QM_PEER_PORT_SUBMISSION"))),
              core::Security::startTls};
  r.username = g_postfix.env.at("QM_PEER_USER");
  r.credential = {imap::MailCredential::Password{g_postfix.env.at("QM_PEER_PASSWORD")}};
  r.transport.tls = *runtime::make_tls_client_context(g_postfix.env.at("QM_PEER_CA"));
  auto d = ordinary_draft();
  d.to = {{"", g_postfix.env.at("QM_PEER_ADDRESS")}};
  d.cc.clear();
  core::DraftAttachment a;
  a.id = "mb";
  a.filename = "one-megabyte.bin";
  a.mimeType = "application/octet-stream";
  a.data = pseudo_random(740'000);  // about 1 MB once in Base64
  d.attachments.push_back(std::move(a));
  const auto m = smtp::compose_outgoing_message(d, identity(), false);
  for (auto _ : state) {
    auto sent = runtime::block_on(g_rt->executor(), smtp::smtp_send(r, m.text, g_postfix.env.at("QM_PEER_ADDRESS"), m.recipients));
    if (!sent) {
      state.SkipWithError(sent.error().message.c_str());
      break;
    }
  }
  state.counters["message_MB"] = static_cast<double>(m.text.size()) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  runtime::Runtime rt(2);
  g_rt = &rt;
  const bool postfix = g_postfix.start("smtp-bench", "not root: the Postfix send benchmark is left out");
  if (postfix)
    benchmark::RegisterBenchmark("BM_SendOneMegabyteToPostfix", BM_SendOneMegabyteToPostfix)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(20)
        ->UseRealTime();
  benchmark::RunSpecifiedBenchmarks();
  g_postfix.stop();
  benchmark::Shutdown();
  return 0;
}
