// The searches a user runs most, in-process on a store opened once, beside what opening the
// store costs a command that runs once: a word found in about 1 % of the mail, everything
// from one correspondent, the first page of 50 inbox threads, the sidebar's unread counts
// (views, every folder, every category, as `qm-dev store counts` asks), and the whole inbox
// as threads, walked one thread at a time.
//
// The database is the shared 100k-message one unless QM_SEARCH_BENCH_DIR names a data
// folder (for example one `qm-dev store load` filled from the shared 20k corpus); then
// QM_SEARCH_BENCH_WORD and QM_SEARCH_BENCH_FROM give the word and the correspondent's search
// text (defaults: the corpus's "kilimanjaro" and "from:rebecca.robinson@initech.example").
// Searches ask for 1,000 threads, more than either finds, so each lists everything it
// matches. The folder is only read.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "bench/big_store.hpp"
#include "store/db/row_values.hpp"
#include "store/db/store.hpp"
#include "store/lists/thread_lists.hpp"
#include "store/lists/unread_counts.hpp"

namespace {

using qm::store::Connection;
using qm::store::MailboxView;
using qm::store::Store;
using qm::store::StoreError;
using qm::store::StoreResult;
using qm::store::ThreadFilter;

constexpr std::uint64_t search_limit = 1000;

std::string env_or(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::string(value) : fallback;
}

bool on_big_store() { return env_or("QM_SEARCH_BENCH_DIR", "").empty(); }

std::filesystem::path folder() {
  static const std::filesystem::path path = [] {
    const std::string given = env_or("QM_SEARCH_BENCH_DIR", "");
    return given.empty() ? qm::bench::big_store_folder() : std::filesystem::path(given);
  }();
  return path;
}

std::string word() { return env_or("QM_SEARCH_BENCH_WORD", on_big_store() ? "receipt" : "kilimanjaro"); }
std::string correspondent() {
  return env_or("QM_SEARCH_BENCH_FROM", on_big_store() ? "from:maya.eriksen@woodgrove.example"
                                                       : "from:rebecca.robinson@initech.example");
}

std::shared_ptr<Store> opened() {
  static std::shared_ptr<Store> store = []() -> std::shared_ptr<Store> {
    if (folder().empty() || !std::filesystem::exists(folder() / "mail.sqlite")) return {};
    auto s = Store::open(folder());
    if (!s) return {};
    if (on_big_store()) (*s)->set_wall_clock(qm::bench::big_store_now);
    return *s;
  }();
  return store;
}

StoreResult<std::vector<std::string>> ids_of(Store& s, std::string_view sql) {
  return s.read([&](Connection& c) -> StoreResult<std::vector<std::string>> {
    auto st = c.prepare(sql);
    if (!st) return std::unexpected(StoreError(st.error()));
    return qm::store::collect_rows(*st, [](const qm::store::Statement& row) { return qm::store::read_text(row, 0); });
  });
}

// The filters `qm-dev store counts` counts.
std::vector<ThreadFilter> sidebar_filters(Store& s) {
  std::vector<ThreadFilter> filters;
  for (auto view : {MailboxView::inbox, MailboxView::flagged, MailboxView::snoozed, MailboxView::drafts,
                    MailboxView::waitingOn})
    filters.push_back(ThreadFilter::of_view(view));
  for (const auto& id : ids_of(s, "SELECT id FROM folder ORDER BY id").value_or(std::vector<std::string>{}))
    filters.push_back(ThreadFilter::folder(id));
  std::vector<std::string> categories = {"primary", "updates", "promotions"};
  for (auto& id : ids_of(s, "SELECT id FROM userCategory ORDER BY id").value_or(std::vector<std::string>{}))
    categories.push_back(std::move(id));
  for (auto& id : categories) filters.push_back(ThreadFilter::category(std::move(id)));
  return filters;
}

// Opening the store and running one read, as a command that runs once does.
void BM_OpenStore(benchmark::State& state) {
  if (!opened()) return state.SkipWithError("no database");
  for (auto _ : state) {
    auto s = Store::open(folder());
    if (!s) return state.SkipWithError(s.error().text().c_str());
    auto one = (*s)->read([](Connection& c) -> StoreResult<std::int64_t> {
      auto v = c.query_int64("SELECT 1");
      if (!v) return std::unexpected(StoreError(v.error()));
      return *v;
    });
    if (!one) return state.SkipWithError(one.error().text().c_str());
    benchmark::DoNotOptimize(one);
  }
}
BENCHMARK(BM_OpenStore)->Unit(benchmark::kMillisecond);

void page_benchmark(benchmark::State& state, const ThreadFilter& filter, std::uint64_t limit) {
  auto s = opened();
  if (!s) return state.SkipWithError("no database");
  std::size_t threads = 0;
  for (auto _ : state) {
    auto page = qm::store::list_threads(*s, filter, std::nullopt, limit);
    if (!page) return state.SkipWithError(page.error().text().c_str());
    threads = page->size();
    benchmark::DoNotOptimize(page);
  }
  state.counters["threads"] = static_cast<double>(threads);
}

void BM_SearchWord(benchmark::State& state) { page_benchmark(state, ThreadFilter::search(word()), search_limit); }
BENCHMARK(BM_SearchWord)->Unit(benchmark::kMillisecond);

void BM_SearchCorrespondent(benchmark::State& state) {
  page_benchmark(state, ThreadFilter::search(correspondent()), search_limit);
}
BENCHMARK(BM_SearchCorrespondent)->Unit(benchmark::kMillisecond);

void BM_InboxFirstPage(benchmark::State& state) {
  page_benchmark(state, ThreadFilter::of_view(MailboxView::inbox), 50);
}
BENCHMARK(BM_InboxFirstPage)->Unit(benchmark::kMillisecond);

void BM_UnreadCounts(benchmark::State& state) {
  auto s = opened();
  if (!s) return state.SkipWithError("no database");
  const auto filters = sidebar_filters(*s);
  for (auto _ : state) {
    auto counts = qm::store::unread_counts(*s, filters);
    if (!counts) return state.SkipWithError(counts.error().text().c_str());
    benchmark::DoNotOptimize(counts);
  }
  state.counters["filters"] = static_cast<double>(filters.size());
}
BENCHMARK(BM_UnreadCounts)->Unit(benchmark::kMillisecond);

// Every inbox thread handed over one at a time, nothing kept.
void BM_InboxWholeWalk(benchmark::State& state) {
  auto s = opened();
  if (!s) return state.SkipWithError("no database");
  std::size_t threads = 0;
  for (auto _ : state) {
    threads = 0;
    auto walked = qm::store::for_each_listed_thread(*s, ThreadFilter::of_view(MailboxView::inbox), std::nullopt,
                                                    std::numeric_limits<std::uint64_t>::max(),
                                                    [&](qm::store::ThreadMessages&& t) {
                                                      benchmark::DoNotOptimize(t);
                                                      ++threads;
                                                      return true;
                                                    });
    if (!walked) return state.SkipWithError(walked.error().text().c_str());
  }
  state.counters["threads"] = static_cast<double>(threads);
}
BENCHMARK(BM_InboxWholeWalk)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
