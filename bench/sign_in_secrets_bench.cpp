// The sign-in secret judgement over the shared corpus, which is ordinary mail: before the
// benchmarks it prints how many messages are withheld from the cloud (the stored code and link,
// and the wider judgement) and from assistants (those and the screening's own rules), split by
// what withheld them and by bulk mail; QM_BENCH_LIST=1 lists each withheld message's subject.
// Then the time of the wider judgement per message.
//
// Corpus: QM_BENCH_CORPUS (default /tmp/qm-corpus-3000, as gen_corpus.py --n 3000 writes it);
// without it the counts are of nothing and the benchmark is skipped.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/sign_in_secrets.hpp"
#include "core/signin.hpp"
#include "core/text.hpp"
#include "mime/header.hpp"
#include "mime/message.hpp"
#include "mime/parts.hpp"
#include "screening/screen.hpp"

namespace {

namespace fs = std::filesystem;

const std::vector<qm::store::Message>& corpus() {
  static const std::vector<qm::store::Message> messages = [] {
    std::vector<qm::store::Message> out;
    const char* env = std::getenv("QM_BENCH_CORPUS");
    const fs::path root = env ? env : "/tmp/qm-corpus-3000";
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string parent = it->path().parent_path().filename();
      if (it->is_regular_file() && (parent == "cur" || parent == "new")) files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
      std::ifstream in(file, std::ios::binary);
      std::ostringstream raw;
      raw << in.rdbuf();
      const auto header = qm::mime::parse_message_header(raw.str(), qm::mime::FetchFacts{});
      const auto body = qm::mime::to_parsed_body(qm::mime::parse_raw_message(raw.str()));
      qm::store::Message m;
      m.id = file.filename();
      m.subject = header.subject;
      m.fromName = header.from.name;
      m.fromAddress = header.from.address;
      m.isBulk = header.is_bulk;
      m.bodyHTML = body.html;
      m.bodyText = body.text ? body.text : (body.html ? std::optional(qm::core::html_to_text(*body.html)) : std::nullopt);
      m.isBodyLoaded = true;
      out.push_back(std::move(m));
    }
    return out;
  }();
  return messages;
}

void print_counts() {
  struct Tally {
    int all = 0, bulk = 0;
    void add(const qm::store::Message& m) {
      ++all;
      if (m.isBulk) ++bulk;
    }
  } stored, wider, screening, cloud, assistants;
  const bool list = std::getenv("QM_BENCH_LIST") != nullptr;
  const qm::mcp::WrittenToDomains none;
  for (const qm::store::Message& m : corpus()) {
    const std::string text = m.bodyText.value_or("");
    const bool s = qm::core::detect_sign_in_code(m.subject, text, qm::core::Instant{}).has_value() ||
                   qm::core::find_magic_link(m.subject, m.bodyHTML).has_value();
    const bool w = qm::core::holds_sign_in_secret(m.subject, text, m.bodyHTML);
    const auto j = qm::mcp::judge_message(m, none);
    const bool r = j.sign_in_code || j.sign_in_link;
    if (s) stored.add(m);
    if (w) wider.add(m);
    if (r) screening.add(m);
    if (s || w) cloud.add(m);
    if (s || r) assistants.add(m);
    if (list && (s || w || r))
      std::printf("  %s%s%s%s  %s\n", s ? "stored " : "", w ? "wider " : "", r ? "screening " : "", m.isBulk ? "bulk" : "",
                  m.subject.c_str());
  }
  const auto line = [](const char* name, const Tally& t) { std::printf("%-40s %5d (%d bulk)\n", name, t.all, t.bulk); };
  std::printf("%zu messages\n", corpus().size());
  line("stored code or link", stored);
  line("wider judgement", wider);
  line("screening for assistants", screening);
  line("withheld from the cloud", cloud);
  line("withheld from assistants", assistants);
}

void BM_SignInSecretCorpus(benchmark::State& state) {
  const auto& messages = corpus();
  if (messages.empty()) {
    state.SkipWithError("no corpus");
    return;
  }
  std::size_t i = 0;
  for (auto _ : state) {
    const qm::store::Message& m = messages[i++ % messages.size()];
    benchmark::DoNotOptimize(qm::core::holds_sign_in_secret(m.subject, m.bodyText.value_or(""), m.bodyHTML));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_SignInSecretCorpus);

}  // namespace

int main(int argc, char** argv) {
  print_counts();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
