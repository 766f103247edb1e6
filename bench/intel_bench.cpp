// Detection checks: phishing verdicts over the shared corpus (messages/s on one core), the
// link scan over hostile HTML at 1 and 4 MiB, one pre-send check run on a large draft, and the
// own words of a 1 MiB reply. The first call of each (which compiles its patterns) is timed
// apart and printed before the benchmarks.
//
// Corpus: QM_BENCH_CORPUS (default /tmp/qm-corpus-20000, as gen_corpus.py --n 20000 writes it);
// without it a small generated set stands in.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "core/unicode.hpp"
#include "intel/checks/send_checks.hpp"
#include "intel/own_text.hpp"
#include "intel/phishing.hpp"
#include "mime/header.hpp"
#include "mime/message.hpp"
#include "mime/parts.hpp"

namespace {

namespace fs = std::filesystem;
using qm::intel::KnownDomains;

struct Corpus {
  std::vector<qm::store::Message> messages;
  std::set<std::string> written_to;  // domains of the To and Cc people of Sent mail
};

const Corpus& corpus() {
  // Loaded on the first call and kept for the process. Callers fetch it before their timed loop,
  // so reading and parsing the files is never measured.
  static const Corpus c = [] {
    Corpus out;
    const char* env = std::getenv("QM_BENCH_CORPUS");
    const fs::path root = env ? env : "/tmp/qm-corpus-20000";
    std::error_code ec;
    int n = 0;
    // The error code overloads report trouble through ec instead of throwing. A missing root or a
    // failed step ends the walk with whatever was gathered so far; if that is nothing, the
    // generated set below takes over.
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      const std::string parent = it->path().parent_path().filename();
      // In a Maildir, delivered messages are in cur and new. Files elsewhere, such as those still
      // being written in tmp, are passed over.
      if (parent != "cur" && parent != "new") continue;
      std::ifstream in(it->path(), std::ios::binary);
      std::ostringstream raw;
      raw << in.rdbuf();
      const auto header = qm::mime::parse_message_header(raw.str(), qm::mime::FetchFacts{});
      const auto body = qm::mime::to_parsed_body(qm::mime::parse_raw_message(raw.str()));
      qm::store::Message m;
      m.id = std::to_string(n++);
      m.subject = header.subject;
      m.fromName = header.from.name;
      m.fromAddress = header.from.address;
      m.isBulk = header.is_bulk;
      m.bodyHTML = body.html;
      // The plain text part wins, then text made from the HTML, and with neither the field stays
      // empty. The explicit optional gives both branches of the inner choice the same type.
      m.bodyText = body.text ? body.text : (body.html ? std::optional(qm::core::html_to_text(*body.html)) : std::nullopt);
      // The test is on the whole path, so "Sent" in the name of any folder above the file counts
      // too.
      if (it->path().string().find("Sent") != std::string::npos) {
        for (const auto* list : {&header.to, &header.cc}) {
          for (const auto& p : *list) {
            if (const auto at = p.address.rfind('@'); at != std::string::npos)
              out.written_to.insert(qm::core::to_lower(p.address.substr(at + 1)));
          }
        }
      }
      out.messages.push_back(std::move(m));
    }
    if (out.messages.empty()) {
      for (int i = 0; i < 1000; ++i) {
        qm::store::Message m;
        // Every third message, 334 of the 1,000, shows the name PayPal over a domain spelled with
        // the digit 1. The others come from example.com, which is among the written-to domains set
        // below, so both known and unknown senders occur.
        m.fromName = i % 3 ? "Example News" : "PayPal";
        m.fromAddress = i % 3 ? "news@example.com" : "service@paypa1.com";
        m.subject = "Weekly update " + std::to_string(i);
        m.bodyText = "Please verify your account. " + std::string(2000, 'x');
        // The text shown is a domain other than the one the link leads to, which gives the link
        // comparison something to find.
        m.bodyHTML = "<p>Hi</p><a href=\"https://click.example.net/t?u=" + std::to_string(i) + "\">example.com</a>";
        out.messages.push_back(std::move(m));
      }
      out.written_to = {"example.com", "partner.co.uk"};
    }
    return out;
  }();
  return c;
}

void BM_AssessPhishingCorpus(benchmark::State& state) {
  const auto& c = corpus();
  // Built once from the whole set, outside the loop, so only the verdict is timed.
  const KnownDomains known(c.written_to);
  std::size_t i = 0, phishing = 0;
  for (auto _ : state) {
    // The index wraps round, so a run with more iterations than messages starts over at the first
    // one.
    const auto verdict = qm::intel::assess_phishing(c.messages[i++ % c.messages.size()], std::nullopt, known);
    phishing += verdict && verdict->isPhishing ? 1 : 0;
    benchmark::DoNotOptimize(verdict);
  }
  // One message is assessed per iteration, which makes the items per second messages per second.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetLabel(std::to_string(c.messages.size()) + " messages, " + std::to_string(c.written_to.size()) +
                 " written-to domains");
}
BENCHMARK(BM_AssessPhishingCorpus);

void BM_HostileAnchors(benchmark::State& state) {
  // The argument is in MiB and the shift by 20 turns it into bytes. One tag is 29 characters, so 1
  // MiB takes 36,158 of them. None is ever closed, so a search for the end of an anchor finds
  // nothing.
  std::string html;
  while (html.size() < static_cast<std::size_t>(state.range(0)) << 20) html += "<a href=\"https://x.example/\">";
  qm::store::Message m;
  m.fromAddress = "service@paypal.com";
  m.bodyText = "x";
  m.bodyHTML = html;
  for (auto _ : state) benchmark::DoNotOptimize(qm::intel::assess_phishing(m, std::nullopt, KnownDomains{}));
  // Counting bytes makes the two sizes comparable: if the scan is linear, 1 MiB and 4 MiB show
  // about the same rate.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_HostileAnchors)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);

// One link whose text is many elements, each a piece of a domain: every place an element starts
// or ends is read as where the shown text may begin or end.
void BM_LinkOfManyElements(benchmark::State& state) {
  std::string html = "<a href=\"https://acct.example/\">";
  while (html.size() < static_cast<std::size_t>(state.range(0)) << 20) html += "<span>www.x</span>.example ";
  qm::store::Message m;
  m.fromAddress = "team@acct.example";
  m.bodyText = "x";
  m.bodyHTML = html;
  for (auto _ : state) benchmark::DoNotOptimize(qm::intel::assess_phishing(m, std::nullopt, KnownDomains{}));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_LinkOfManyElements)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

qm::intel::SendCheckInput large_draft() {
  qm::intel::SendCheckInput in;
  in.subject = "Re: Quarterly figures";
  std::string words;
  // Stops at the first paragraph that takes the text to 50 KiB or more. The running number keeps
  // the paragraphs from being identical.
  for (int i = 0; words.size() < 50 * 1024; ++i)
    words += "Paragraph " + std::to_string(i) + " of the reply, with figures 12,400 and 3.5% as discussed. ";
  in.ownWords = words;
  // The 100 recipients are spread over 40 domains, org0 to org39, the first twenty with three
  // people and the rest with two.
  for (int i = 0; i < 100; ++i)
    in.to.push_back(qm::core::Contact::make("", "person" + std::to_string(i) + "@org" + std::to_string(i % 40) + ".example"));
  in.answeredPeople = {qm::core::Contact::make("", "boss@org1.example")};
  in.ownAddresses = {"me@home.example"};
  // With 5,000 addresses over 300 domains, each domain gets 16 or 17. The recipients' domains are
  // among them, but the recipients are not, being named person and not contact.
  for (int i = 0; i < 5000; ++i) {
    const std::string address = "contact" + std::to_string(i) + "@org" + std::to_string(i % 300) + ".example";
    in.writtenTo[address] = static_cast<std::uint32_t>(1 + i % 7);
    in.writtenToByDomain["org" + std::to_string(i % 300) + ".example"].push_back(address);
  }
  // Addresses were added in numeric order, which is not text order: contact300 was added before
  // contact1200 but sorts after it.
  for (auto& [domain, list] : in.writtenToByDomain) std::sort(list.begin(), list.end());
  for (int i = 0; i < 500; ++i)
    in.quiet["quiet" + std::to_string(i) + "@org.example"] = {qm::intel::SendCheckKind::recipients};
  // Both earlier replies are cut from the draft's own text, 2,000 characters each, and differ in
  // their flag.
  in.recentReplies = {{words.substr(0, 2000), true}, {words.substr(2000, 2000), false}};
  // The 100 recipients are far above this limit, and the draft is marked as a reply.
  in.replyAllLimit = 10;
  in.isReply = true;
  return in;
}

void BM_CheckBeforeSend(benchmark::State& state) {
  const auto in = large_draft();
  std::size_t findings = 0;
  // The draft is built once before the loop. Keeping the number of findings for the label also
  // gives the call a result that is used, so it cannot be dropped.
  for (auto _ : state) findings = qm::intel::check_before_send(in).size();
  state.SetLabel("50 KB, 100 recipients, 5,000 written to, 500 quieted: " + std::to_string(findings) + " findings");
}
BENCHMARK(BM_CheckBeforeSend)->Unit(benchmark::kMillisecond);

std::string mebibyte_reply() {
  // The writer's words come first, then the attribution line, and quoted lines fill the rest up to
  // 1 MiB.
  std::string reply = "Thanks, that works for me.\n\nOn Mon, 14 Dec 2026 at 10:02, Alice <alice@example.com> wrote:\n";
  while (reply.size() < (1u << 20)) reply += "> A quoted line of the earlier message, long enough to matter.\n";
  return reply;
}

void BM_ExtractOwnText(benchmark::State& state) {
  // A reply at the top, and a reply at the bottom (the second pass reads every paragraph).
  std::string text = state.range(0) == 0 ? mebibyte_reply() : std::string();
  if (state.range(0) == 1) {
    while (text.size() < (1u << 20)) text += "> quoted\n>\n> more quoted text of the earlier message\n\n";
    // Here the answer follows more than 1 MiB of quoted text and is itself followed by a
    // signature, so it cannot be found by reading from the top and stopping at the first quote.
    text = ">\n" + text + "My answer at the bottom.\n\n--\nBob";
  }
  for (auto _ : state) benchmark::DoNotOptimize(qm::intel::extract_own_text(std::nullopt, text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetLabel(state.range(0) == 0 ? "reply on top" : "reply at the bottom");
}
BENCHMARK(BM_ExtractOwnText)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The first call of each entry point compiles the patterns it uses.
void time_first_calls() {
  using clock = std::chrono::steady_clock;
  const auto ms = [](clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  qm::store::Message m;
  m.fromAddress = "a@b.example";
  // The text and the target name different domains, so the call gets as far as comparing them.
  m.bodyHTML = "<a href=\"https://x.example\">y.example</a>";
  auto t0 = clock::now();
  (void)qm::intel::assess_phishing(m, std::nullopt, KnownDomains{});
  auto t1 = clock::now();
  // This small input is built between t1 and t2, so its construction is part of the second figure.
  qm::intel::SendCheckInput in;
  // One line brings together an attachment word, a bracketed placeholder, a card-like number and a
  // password phrase, so that a single call meets several kinds of finding.
  in.ownWords = "attached [Name] 4111 1111 1111 1111 password: x9y8z7w6";
  in.isReply = true;
  (void)qm::intel::check_before_send(in);
  auto t2 = clock::now();
  (void)qm::intel::extract_own_text(std::nullopt, std::string("a\nOn x wrote:\n> b"));
  auto t3 = clock::now();
  std::printf("first calls (pattern compilation included): assess_phishing %.2f ms, check_before_send %.2f ms, "
              "extract_own_text %.2f ms\n",
              ms(t1 - t0), ms(t2 - t1), ms(t3 - t2));
}

}  // namespace

int main(int argc, char** argv) {
  // This has to come before any benchmark runs, because an earlier call to one of the three
  // functions would already have compiled its patterns and the figure would be too low.
  time_first_calls();
  benchmark::Initialize(&argc, argv);
  // Initialize takes the options it knows out of argv. Anything left over is reported, and the
  // program stops with status 1 before running a benchmark.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
