// The outside assistants' back end on a copy of the shared 100,000-message database
// (bench/big_store.hpp; a copy, since save_draft writes), without sync workers (no downloads):
//
//   Visibility/150_conversations/memo_cold:{0,1,2}
//                               assistant_conversations over the 150 newest Inbox conversations;
//                               0: the screening memo warm; 1: cleared before each call (a
//                               process started afresh: the verdicts kept in the store answer);
//                               2: the memo cleared and the kept verdicts removed before each
//                               call (every message judged, and its verdict kept)
//   Visibility/written_to_domains
//                               the written-to domains alone (the read of the newest sent
//                               mail a cold call makes once), to tell its share of a cold call
//   Screening/message_4000      judge_message of one message with a 4,000-character HTML body
//                               (items_per_second is messages per second on one core)
//   Screening/crafted_1MiB/*    judge_message of 1 MiB of unclosed anchors and of 1 MiB of links
//   Backend/search_mail_20      search_mail("budget", limit 20)
//   Backend/read_conversation_20 read_conversation of a 20-message conversation
//   Backend/get_today           get_today at the database's present
//   Backend/list_deadlines_7    list_deadlines for 7 days
//   Backend/save_draft          save_draft of a new message, no worker so no upload (the clock
//                               moves 10 minutes per draft, so the hourly limit never refuses)
//   Marks/record_draft_mark/N   record_draft_mark with N marks held: the whole assistants.json
//                               written (temporary file, fsync, rename)
//
// Bodies fetched per second from Dovecot through a worker are not measured here: that needs
// the Dovecot peer of tests/peers.
#include <benchmark/benchmark.h>

#include <atomic>

#include "api/api_core.hpp"
#include "api/assistants/access.hpp"
#include "api/assistants/backend.hpp"
#include "api/assistants/visibility.hpp"
#include "bench/big_store.hpp"
#include "screening/screen.hpp"
#include "runtime/runtime.hpp"
#include "store/db/statement_steps.hpp"
#include "store/db/store.hpp"

namespace {

using namespace qm;
namespace assistants = api::assistants;

const std::filesystem::path copy_folder = "/tmp/qm-bench-assistants-copy";

struct Rig {
  runtime::Runtime rt{2};
  std::shared_ptr<api::ApiCore> core;
  Rig() {
    if (!bench::copy_big_store(copy_folder)) return;
    api::OpenOptions options;
    options.secrets = std::make_shared<sync::MemorySecrets>();
    options.executor = rt.executor();
    auto opened = api::ApiCore::open(api::TestMode{}, copy_folder, std::filesystem::temp_directory_path(), nullptr,
                                     api::SyncSettings{}, std::move(options));
    if (!opened) return;
    core = *opened;
    core->opened->store->set_wall_clock(bench::big_store_now);
  }
  template <class T>
  T run(asio::awaitable<T> op) {
    return runtime::block_on(rt.executor(), std::move(op));
  }
  store::Store& db() { return *core->opened->store; }
  // The first column of every row of `sql`.
  std::vector<std::string> texts(const std::string& sql) {
    auto rows = db().read([&](store::Connection& c) -> store::StoreResult<std::vector<std::string>> {
      auto st = c.prepare(sql);
      if (!st) return std::unexpected(store::StoreError(st.error()));
      std::vector<std::string> out;
      while (true) {
        auto more = st->step();
        if (!more) return std::unexpected(store::StoreError(more.error()));
        if (!*more) return out;
        auto text = st->column_text(0);
        if (!text) return std::unexpected(store::StoreError(text.error()));
        out.push_back(std::move(*text));
      }
    });
    return rows ? *rows : std::vector<std::string>{};
  }
};

Rig& rig() {
  static Rig r;
  return r;
}

std::string why(const mcp::BackendError& e) { return e.message.value_or(std::string(mcp::general_failure_text)); }

#define REQUIRE_RIG(r)                                                  \
  auto& r = rig();                                                      \
  if (!r.core) return state.SkipWithError("no benchmark database")

void BM_Visibility(benchmark::State& state) {
  REQUIRE_RIG(r);
  const bool cold = state.range(0) >= 1;
  const bool unkept = state.range(0) == 2;
  const auto ids = r.texts(
      "SELECT threadID FROM message JOIN folder ON folder.id = message.folderID WHERE folder.role = 'inbox' GROUP BY "
      "threadID ORDER BY MAX(date) DESC LIMIT 150");
  std::size_t visible = 0;
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      std::lock_guard lock(r.core->assistant_screening.mu);
      r.core->assistant_screening.hidden.clear();
      if (unkept)
        (void)r.db().write([](store::Connection& c) { return store::steps::run_cached(c, "DELETE FROM assistantScreening"); });
      state.ResumeTiming();
    }
    auto verdicts = r.run(assistants::assistant_conversations(r.core, ids, std::nullopt));
    visible = 0;
    for (const auto& [id, v] : verdicts) visible += v == assistants::AssistantVisibility::visible;
  }
  state.counters["conversations"] = static_cast<double>(ids.size());
  state.counters["visible"] = static_cast<double>(visible);
}
BENCHMARK(BM_Visibility)
    ->Name("Visibility/150_conversations")
    ->ArgName("memo_cold")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond);

void BM_WrittenToDomains(benchmark::State& state) {
  REQUIRE_RIG(r);
  std::size_t known = 0;
  for (auto _ : state) {
    auto domains = assistants::written_to_domains(r.db());
    known = domains.known.empty() ? 0 : 1;
    benchmark::DoNotOptimize(domains);
  }
  state.counters["any"] = static_cast<double>(known);
}
BENCHMARK(BM_WrittenToDomains)->Name("Visibility/written_to_domains")->Unit(benchmark::kMillisecond);

store::Message message_with_html(std::string html) {
  store::Message m;
  m.id = "A0/INBOX#1";
  m.accountID = "A0";
  m.folderID = "A0/INBOX";
  m.threadID = "T";
  m.subject = "Your order and the notes from Tuesday";
  m.fromName = "Ada Adams";
  m.fromAddress = "ada.adams@northwind.example";
  m.isBodyLoaded = true;
  m.bodyText = "Hello";
  m.bodyHTML = std::move(html);
  return m;
}

// About 4,000 characters of ordinary HTML mail: paragraphs, a few links, no code.
std::string ordinary_html() {
  std::string html = "<html><body>";
  for (int p = 0; html.size() < 3900; ++p)
    html += "<p>Paragraph " + std::to_string(p) +
            ": thanks for the notes from Tuesday. The plan for the launch is below, with <a "
            "href=\"https://docs.northwind.example/plan/" +
            std::to_string(p) + "\">the shared plan</a> and the budget figures.</p>";
  return html + "</body></html>";
}

void BM_ScreenOrdinary(benchmark::State& state) {
  const mcp::WrittenToDomains written({"northwind.example", "contoso.example"});
  const store::Message m = message_with_html(ordinary_html());
  for (auto _ : state) benchmark::DoNotOptimize(mcp::judge_message(m, written));
  state.SetItemsProcessed(state.iterations());
  state.counters["body_chars"] = static_cast<double>(m.bodyHTML->size());
}
BENCHMARK(BM_ScreenOrdinary)->Name("Screening/message_4000")->Unit(benchmark::kMicrosecond);

void BM_ScreenCrafted(benchmark::State& state, std::string_view unit) {
  const mcp::WrittenToDomains written({"northwind.example"});
  std::string html;
  while (html.size() < (1u << 20)) html += unit;
  const store::Message m = message_with_html(std::move(html));
  bool hides = false;
  for (auto _ : state) hides = mcp::judge_message(m, written).hides();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * m.bodyHTML->size()));
  state.counters["hides"] = hides;
}
BENCHMARK_CAPTURE(BM_ScreenCrafted, unclosed_anchors, "<a href=\"https://x.example/")
    ->Name("Screening/crafted_1MiB/unclosed_anchors")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ScreenCrafted, links, "<a href=\"https://login.example/\">https://bank.example/</a>")
    ->Name("Screening/crafted_1MiB/links")
    ->Unit(benchmark::kMillisecond);

void BM_SearchMail(benchmark::State& state) {
  REQUIRE_RIG(r);
  std::size_t found = 0;
  for (auto _ : state) {
    auto outcome = r.run(assistants::search_mail(r.core, "budget", std::nullopt, 20));
    if (!outcome) return state.SkipWithError(why(outcome.error()).c_str());
    found = outcome->conversations.size();
  }
  state.counters["conversations"] = static_cast<double>(found);
}
BENCHMARK(BM_SearchMail)->Name("Backend/search_mail_20")->Unit(benchmark::kMillisecond);

void BM_ReadConversation(benchmark::State& state) {
  REQUIRE_RIG(r);
  // The first 20-message conversation an assistant may read.
  std::string thread;
  for (const auto& id : r.texts("SELECT threadID FROM message GROUP BY threadID HAVING COUNT(*) = 20 LIMIT 50"))
    if (r.run(assistants::read_conversation(r.core, id))) {
      thread = id;
      break;
    }
  if (thread.empty()) return state.SkipWithError("no readable 20-message conversation");
  std::size_t messages = 0;
  for (auto _ : state) {
    auto read = r.run(assistants::read_conversation(r.core, thread));
    if (!read) return state.SkipWithError(why(read.error()).c_str());
    messages = read->messages.size();
  }
  state.counters["messages"] = static_cast<double>(messages);
}
BENCHMARK(BM_ReadConversation)->Name("Backend/read_conversation_20")->Unit(benchmark::kMillisecond);

void BM_GetToday(benchmark::State& state) {
  REQUIRE_RIG(r);
  assistants::CoreAssistantBackend backend(r.core);
  for (auto _ : state) {
    auto today = r.run(assistants::get_today(r.core, backend));
    if (!today) return state.SkipWithError(why(today.error()).c_str());
    benchmark::DoNotOptimize(today);
  }
}
BENCHMARK(BM_GetToday)->Name("Backend/get_today")->Unit(benchmark::kMillisecond);

void BM_ListDeadlines(benchmark::State& state) {
  REQUIRE_RIG(r);
  std::size_t found = 0;
  for (auto _ : state) {
    auto deadlines = r.run(assistants::list_deadlines(r.core, 7));
    if (!deadlines) return state.SkipWithError(why(deadlines.error()).c_str());
    found = deadlines->size();
  }
  state.counters["deadlines"] = static_cast<double>(found);
}
BENCHMARK(BM_ListDeadlines)->Name("Backend/list_deadlines_7")->Unit(benchmark::kMillisecond);

void BM_RecordDraftMark(benchmark::State& state) {
  REQUIRE_RIG(r);
  const auto held = static_cast<std::size_t>(state.range(0));
  const core::Instant now = bench::big_store_now();
  {
    std::lock_guard lock(r.core->assistants.mu);
    auto& marks = r.core->assistants.record.marks.marks;
    marks.clear();
    for (std::size_t i = 0; i < held; ++i)
      marks["bench-draft-" + std::to_string(i)] =
          api::records::DraftMark{"Claude", {"someone" + std::to_string(i) + "@example.com"}, now};
  }
  std::int64_t n = 0;
  for (auto _ : state)
    assistants::record_draft_mark(*r.core, "bench-draft-" + std::to_string(n++ % held),
                                  api::records::DraftMark{"Claude", {"new@example.com"}, now});
  std::error_code ec;
  state.counters["file_kb"] = static_cast<double>(std::filesystem::file_size(copy_folder / "assistants.json", ec)) / 1024;
}
BENCHMARK(BM_RecordDraftMark)->Name("Marks/record_draft_mark")->Arg(1000)->Arg(40000)->Unit(benchmark::kMillisecond);

// Last: it moves the store's clock on.
void BM_SaveDraft(benchmark::State& state) {
  REQUIRE_RIG(r);
  {
    std::lock_guard lock(r.core->assistants.mu);
    r.core->assistants.record.marks.marks.clear();
  }
  static std::atomic<std::int64_t> seconds{bench::big_store_now().seconds};
  r.db().set_wall_clock([] { return core::Instant{seconds.load(), 0}; });
  assistants::CoreAssistantBackend backend(r.core);
  int n = 0;
  for (auto _ : state) {
    seconds += 600;
    mcp::DraftRequest request;
    request.to = {bench::sender_address(3), bench::sender_address(4)};
    request.subject = "Notes " + std::to_string(n++);
    request.body = "Thanks for Tuesday.\n\nThe plan is attached; the launch moves to Thursday.";
    request.account_id = bench::account_id(0);
    auto saved = r.run(assistants::save_draft(r.core, backend, std::move(request), "Claude"));
    if (!saved) return state.SkipWithError(why(saved.error()).c_str());
  }
  r.db().set_wall_clock(bench::big_store_now);
}
BENCHMARK(BM_SaveDraft)->Name("Backend/save_draft")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
