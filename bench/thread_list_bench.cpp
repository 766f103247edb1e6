// Thread lists and counts on the shared 100k-message database: the first page of the unified
// inbox, a folder page, a broad search page, the sidebar's counts for 10 accounts with their
// folders and categories, and a ranked search. Aim: a page under 20 ms, the counts under
// 50 ms. Each run also prints the query plans of the main statements once.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/big_store.hpp"
#include "store/lists/ranked_search.hpp"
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

std::shared_ptr<Store> open_big() {
  static std::shared_ptr<Store> store = [] {
    const auto& folder = qm::bench::big_store_folder();
    if (folder.empty()) return std::shared_ptr<Store>{};
    auto opened = Store::open(folder);
    if (!opened) return std::shared_ptr<Store>{};
    (*opened)->set_wall_clock(qm::bench::big_store_now);
    return *opened;
  }();
  return store;
}

void page_benchmark(benchmark::State& state, const ThreadFilter& filter) {
  auto store = open_big();
  if (!store) return state.SkipWithError("no benchmark database");
  const auto limit = static_cast<std::uint64_t>(state.range(0));
  std::size_t threads = 0;
  for (auto _ : state) {
    auto page = qm::store::list_threads(*store, filter, std::nullopt, limit);
    if (!page) return state.SkipWithError(page.error().text().c_str());
    threads = page->size();
    benchmark::DoNotOptimize(page);
  }
  state.counters["threads"] = static_cast<double>(threads);
}

// Only the choice and order of the page's threads, without building their records.
void ids_benchmark(benchmark::State& state, const ThreadFilter& filter) {
  auto store = open_big();
  if (!store) return state.SkipWithError("no benchmark database");
  const auto limit = static_cast<std::uint64_t>(state.range(0));
  const auto clauses = qm::store::thread_filter_clauses(filter, std::nullopt, 3, qm::bench::big_store_now());
  const bool scan = qm::store::uses_scan_strategy(filter);
  const bool probe = filter.kind == ThreadFilter::Kind::Search;
  std::size_t threads = 0;
  for (auto _ : state) {
    auto ids = store->read([&](Connection& c) { return qm::store::thread_page_ids(c, *clauses, limit, scan, probe); });
    if (!ids) return state.SkipWithError(ids.error().text().c_str());
    threads = ids->size();
    benchmark::DoNotOptimize(ids);
  }
  state.counters["threads"] = static_cast<double>(threads);
}

void BM_InboxFirstPageIds(benchmark::State& state) { ids_benchmark(state, ThreadFilter::of_view(MailboxView::inbox)); }
BENCHMARK(BM_InboxFirstPageIds)->Arg(50)->Arg(500)->Unit(benchmark::kMillisecond);

void BM_BroadSearchPageIds(benchmark::State& state) { ids_benchmark(state, ThreadFilter::search("budget")); }
BENCHMARK(BM_BroadSearchPageIds)->Arg(200)->Unit(benchmark::kMillisecond);

void BM_InboxFirstPage(benchmark::State& state) { page_benchmark(state, ThreadFilter::of_view(MailboxView::inbox)); }
BENCHMARK(BM_InboxFirstPage)->Arg(50)->Arg(500)->Unit(benchmark::kMillisecond);

void BM_AccountInboxPage(benchmark::State& state) {
  page_benchmark(state, ThreadFilter::account_inbox(qm::bench::account_id(3)));
}
BENCHMARK(BM_AccountInboxPage)->Arg(50)->Unit(benchmark::kMillisecond);

void BM_CategoryPage(benchmark::State& state) { page_benchmark(state, ThreadFilter::category("social")); }
BENCHMARK(BM_CategoryPage)->Arg(50)->Unit(benchmark::kMillisecond);

void BM_FolderPage(benchmark::State& state) {
  page_benchmark(state, ThreadFilter::folder(qm::bench::folder_id(3, "Archive")));
}
BENCHMARK(BM_FolderPage)->Arg(50)->Arg(500)->Unit(benchmark::kMillisecond);

void BM_SentViewPage(benchmark::State& state) { page_benchmark(state, ThreadFilter::of_view(MailboxView::sent)); }
BENCHMARK(BM_SentViewPage)->Arg(50)->Unit(benchmark::kMillisecond);

// "budget" appears in a topic and in the body word list: about 78% of all mail matches.
void BM_BroadSearchPage(benchmark::State& state) { page_benchmark(state, ThreadFilter::search("budget")); }
BENCHMARK(BM_BroadSearchPage)->Arg(200)->Unit(benchmark::kMillisecond);

void BM_SenderSearchPage(benchmark::State& state) {
  page_benchmark(state, ThreadFilter::search("from:" + qm::bench::frequent_sender()));
}
BENCHMARK(BM_SenderSearchPage)->Arg(200)->Unit(benchmark::kMillisecond);

// The sender who writes least: a handful of matches, so the newest-first walk gives up and
// the matches are grouped.
void BM_NarrowSearchPage(benchmark::State& state) {
  page_benchmark(state, ThreadFilter::search("from:" + qm::bench::sender_address(qm::bench::big_sender_count - 1)));
}
BENCHMARK(BM_NarrowSearchPage)->Arg(200)->Unit(benchmark::kMillisecond);

// The sidebar (five views and every folder of the 10 accounts), the badge (inbox) and the
// category list (built-in categories and "social").
std::vector<ThreadFilter> sidebar_filters() {
  std::vector<ThreadFilter> filters;
  for (auto view : {MailboxView::inbox, MailboxView::flagged, MailboxView::snoozed, MailboxView::drafts,
                    MailboxView::waitingOn})
    filters.push_back(ThreadFilter::of_view(view));
  for (int a = 0; a < qm::bench::big_account_count; ++a)
    for (const char* name : {"INBOX", "Sent", "Archive", "Trash", "Junk", "Drafts", "Projects", "Receipts", "Travel"})
      filters.push_back(ThreadFilter::folder(qm::bench::folder_id(a, name)));
  for (const char* category : {"primary", "updates", "promotions", "social"})
    filters.push_back(ThreadFilter::category(category));
  return filters;
}

void BM_UnreadCounts(benchmark::State& state) {
  auto store = open_big();
  if (!store) return state.SkipWithError("no benchmark database");
  const auto filters = sidebar_filters();
  std::int64_t inbox = 0;
  for (auto _ : state) {
    auto counts = qm::store::unread_counts(*store, filters);
    if (!counts) return state.SkipWithError(counts.error().text().c_str());
    inbox = counts->at(ThreadFilter::of_view(MailboxView::inbox));
    benchmark::DoNotOptimize(counts);
  }
  state.counters["filters"] = static_cast<double>(filters.size());
  state.counters["inbox_unread_threads"] = static_cast<double>(inbox);
}
BENCHMARK(BM_UnreadCounts)->Unit(benchmark::kMillisecond);

// As the question command asks: a few words as prefix phrases, 30 messages with bodies. The
// words of a question about one person and one topic, and three words that nearly every
// message of this database holds (bm25 is then computed for ~89,000 matches).
void ranked_benchmark(benchmark::State& state, const std::vector<std::string>& terms) {
  auto store = open_big();
  if (!store) return state.SkipWithError("no benchmark database");
  std::size_t found = 0;
  for (auto _ : state) {
    auto messages =
        store->read([&](Connection& c) { return qm::store::search_messages_ranked(c, terms, 30); });
    if (!messages) return state.SkipWithError(messages.error().text().c_str());
    found = messages->size();
    benchmark::DoNotOptimize(messages);
  }
  state.counters["messages"] = static_cast<double>(found);
}

void BM_RankedSearchQuestion(benchmark::State& state) {
  ranked_benchmark(state, {"\"okafor\"*", "\"hiring\"*", "\"plan\"*"});
}
BENCHMARK(BM_RankedSearchQuestion)->Unit(benchmark::kMillisecond);

void BM_RankedSearchCommonWords(benchmark::State& state) {
  ranked_benchmark(state, {"\"budget\"*", "\"contract\"*", "\"northwind\"*"});
}
BENCHMARK(BM_RankedSearchCommonWords)->Unit(benchmark::kMillisecond);

// The plans the statements get on this database, printed once before the timings.
void print_plans() {
  auto store = open_big();
  if (!store) return;
  const auto now = qm::bench::big_store_now();
  auto where = [&](const ThreadFilter& f) { return qm::store::thread_filter_clauses(f, std::nullopt, 3, now)->where; };
  const std::vector<std::pair<std::string, std::string>> statements = {
      {"inbox scan", qm::store::thread_scan_sql(where(ThreadFilter::of_view(MailboxView::inbox)), true)},
      {"folder scan", qm::store::thread_scan_sql(where(ThreadFilter::folder("A3/Archive")), true)},
      {"search grouped", qm::store::thread_grouped_sql(where(ThreadFilter::search("budget")))},
      {"shared count",
       qm::store::unread_shared_sql(std::vector<std::string>{where(ThreadFilter::of_view(MailboxView::inbox)),
                                                             where(ThreadFilter::category("updates"))})},
  };
  for (const auto& [name, sql] : statements) {
    auto plan = store->read([&](Connection& c) -> StoreResult<std::string> {
      auto st = c.prepare("EXPLAIN QUERY PLAN " + sql);
      if (!st) return std::unexpected(StoreError(st.error()));
      std::string out;
      while (st->step().value_or(false)) out += "  " + st->column_text(3).value_or("?") + "\n";
      return out;
    });
    std::fprintf(stderr, "plan of the %s:\n%s", name.c_str(), plan ? plan->c_str() : "  (failed)\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  print_plans();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
