// The mailbox views and the local search through the dispatcher on the shared 100k-message
// database, each beside the store call it is built on, so that the command layer's own cost
// (argument reading, the view records, the JSON answer) shows as the difference:
//
//   Command/sidebar_get      vs Store/sidebar_reads   (accounts, folders, one unread_counts call)
//   Command/threads_list_50  vs Store/list_threads_50 (and 500, the default page)
//   Command/thread_open      vs Store/thread_messages (the 200-message conversation)
//   Command/search_local     vs Store/search_threads  ("budget", 200 conversations)
//
// and the two halves of the difference for a page: Rows/* turns a stored page into the
// interface's rows, RowsJson/* also writes them as the answer text; RowsStraight/* writes the
// same text straight from the stored conversations, as the command does.
//
// StoreOnPool/* runs the same store call as the command does: handed to the store's thread pool
// from a coroutine and resumed with its result, nothing else. So Command less StoreOnPool is the
// command layer's own work (the arguments, the rows, the answer text), and StoreOnPool less
// Store is the hand-off (two wake-ups) and whatever the pool thread's call costs more.
//
// Every benchmark starts from the same process: the back end, once opened, runs each command
// and each store call once before any is timed, so a reader connection, its statements and the
// allocator's thresholds (glibc raises them as large blocks are freed, and a store call costs
// several times more while they are low: the pages it writes are mapped anew on every call) are
// the same whichever benchmarks a filter picks and in whatever order.
//
// Each command runs to its answer text on the calling thread, as the developer tool does; its
// store read runs on the store's thread pool, as in the program. process_cpu_ms is the CPU time
// of every thread of the process per call: on a loaded machine the wall times of a call that
// crosses threads vary with the scheduler, and the CPU time shows the command layer's own share
// (the command's process_cpu_ms less its store figure) apart from the waits.
// "thread.open" also starts its background body download (there is no worker, so it only reads).
#include <benchmark/benchmark.h>

#include <ctime>

#include "api/api_core.hpp"
#include "api/commands.hpp"
#include "records/catalog.hpp"
#include "runtime/blocking.hpp"
#include "api/mailbox/view_rows.hpp"
#include "bench/big_core.hpp"
#include "bench/big_store.hpp"
#include "store/accounts/account_store.hpp"
#include "store/lists/thread_lists.hpp"
#include "store/lists/unread_counts.hpp"
#include "store/mail/folder_queries.hpp"
#include "store/mail/thread_view.hpp"

namespace {

using namespace qm;
using store::MailboxView;
using store::ThreadFilter;

double process_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Sets process_cpu_ms from the CPU time since `start`.
void count_process_cpu(benchmark::State& state, double start) {
  if (state.iterations() > 0)
    state.counters["process_cpu_ms"] = (process_cpu_ms() - start) / static_cast<double>(state.iterations());
}

api::CommandAnswer call(asio::io_context& io, const std::shared_ptr<api::ApiCore>& core, std::string_view name,
                        std::string_view args) {
  return bench::call_command(io, core, name, args);
}

// Runs `read` on the store's thread pool from a coroutine on `io`, as a command's handler does,
// and gives its result back on the calling thread.
template <class F>
auto on_pool(asio::io_context& io, F read) {
  std::optional<std::invoke_result_t<F&>> result;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { result.emplace(co_await runtime::in_store(read)); }, asio::detached);
  io.run();
  io.restart();
  return std::move(*result);
}

std::string list_args(std::int64_t limit) {
  return R"({"mailbox":{"kind":"inbox"},"limit":)" + std::to_string(limit) + "}";
}

std::string open_args() { return R"({"id":")" + bench::long_thread_id() + R"("})"; }

// Each command and store call once, so that no benchmark pays for what another left warm.
void warm_up(const std::shared_ptr<api::ApiCore>& core) {
  asio::io_context io;
  auto& db = *core->opened->store;
  for (const std::int64_t limit : {50, 500}) {
    (void)call(io, core, "threads.list", list_args(limit));
    (void)store::list_threads(db, ThreadFilter::of_view(MailboxView::inbox), std::nullopt,
                              static_cast<std::uint64_t>(limit));
  }
  (void)call(io, core, "thread.open", open_args());
  (void)store::thread_messages(db, bench::long_thread_id());
  (void)call(io, core, "sidebar.get", "null");
  (void)call(io, core, "search.local", R"({"query":"budget"})");
  (void)store::search_threads(db, "budget", std::nullopt, 200);
}

std::shared_ptr<api::ApiCore> big_core() {
  static const std::shared_ptr<api::ApiCore> core = [] {
    auto opened = bench::open_big_core();
    if (opened) warm_up(opened);
    return opened;
  }();
  return core;
}

void command(benchmark::State& state, std::string_view name, const std::string& args) {
  auto core = big_core();
  if (!core) return state.SkipWithError("no benchmark database");
  asio::io_context io;
  std::size_t bytes = 0;
  const double cpu = process_cpu_ms();
  for (auto _ : state) {
    auto answer = call(io, core, name, args);
    if (!answer) return state.SkipWithError(answer.error().message.c_str());
    bytes = answer->size();
    benchmark::DoNotOptimize(answer);
  }
  count_process_cpu(state, cpu);
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}

void BM_Command_sidebar_get(benchmark::State& state) { command(state, "sidebar.get", "null"); }
BENCHMARK(BM_Command_sidebar_get)->Unit(benchmark::kMillisecond);

// The sidebar's store reads, each through `run` (called with the read, giving its result): the
// accounts, each account's folders and one unread_counts call over the views and folders.
template <class Run>
bool sidebar_reads(benchmark::State& state, store::Store& db, Run run) {
  auto accounts = run([&] { return store::accounts(db); });
  std::vector<ThreadFilter> keys{ThreadFilter::of_view(MailboxView::inbox), ThreadFilter::of_view(MailboxView::flagged),
                                 ThreadFilter::of_view(MailboxView::snoozed), ThreadFilter::of_view(MailboxView::drafts),
                                 ThreadFilter::of_view(MailboxView::waitingOn)};
  if (!accounts) {
    state.SkipWithError(accounts.error().text().c_str());
    return false;
  }
  for (const auto& a : *accounts) {
    auto folders = run([&] { return store::folders(db, a.id); });
    if (!folders) {
      state.SkipWithError(folders.error().text().c_str());
      return false;
    }
    for (const auto& f : *folders) keys.push_back(ThreadFilter::folder(f.id));
  }
  auto counts = run([&] { return store::unread_counts(db, keys); });
  if (!counts) {
    state.SkipWithError(counts.error().text().c_str());
    return false;
  }
  benchmark::DoNotOptimize(counts);
  return true;
}

void BM_Store_sidebar_reads(benchmark::State& state) {
  auto core = big_core();
  if (!core) return state.SkipWithError("no benchmark database");
  auto& db = *core->opened->store;
  const double cpu = process_cpu_ms();
  for (auto _ : state)
    if (!sidebar_reads(state, db, [](auto read) { return read(); })) return;
  count_process_cpu(state, cpu);
}
BENCHMARK(BM_Store_sidebar_reads)->Unit(benchmark::kMillisecond);

// The same reads handed to the store's thread pool one at a time, as the command hands them.
void BM_StoreOnPool_sidebar_reads(benchmark::State& state) {
  auto core = big_core();
  if (!core) return state.SkipWithError("no benchmark database");
  auto& db = *core->opened->store;
  asio::io_context io;
  const double cpu = process_cpu_ms();
  for (auto _ : state)
    if (!sidebar_reads(state, db, [&](auto read) { return on_pool(io, read); })) return;
  count_process_cpu(state, cpu);
}
BENCHMARK(BM_StoreOnPool_sidebar_reads)->Unit(benchmark::kMillisecond);

void BM_Command_threads_list(benchmark::State& state) { command(state, "threads.list", list_args(state.range(0))); }
BENCHMARK(BM_Command_threads_list)->Arg(50)->Arg(500)->Unit(benchmark::kMillisecond);

// Times one store read giving a StoreResult, on the calling thread or handed to the store's
// thread pool as a command's handler hands it.
template <class Read>
void store_read(benchmark::State& state, bool pooled, Read read) {
  auto core = big_core();
  if (!core) return state.SkipWithError("no benchmark database");
  auto& db = *core->opened->store;
  asio::io_context io;
  const double cpu = process_cpu_ms();
  for (auto _ : state) {
    auto result = pooled ? on_pool(io, [&] { return read(db); }) : read(db);
    if (!result) return state.SkipWithError(result.error().text().c_str());
    benchmark::DoNotOptimize(result);
  }
  count_process_cpu(state, cpu);
}

void list_threads(benchmark::State& state, bool pooled) {
  const auto limit = static_cast<std::uint64_t>(state.range(0));
  store_read(state, pooled, [&](store::Store& db) {
    return store::list_threads(db, ThreadFilter::of_view(MailboxView::inbox), std::nullopt, limit);
  });
}
void BM_Store_list_threads(benchmark::State& state) { list_threads(state, false); }
BENCHMARK(BM_Store_list_threads)->Arg(50)->Arg(500)->Unit(benchmark::kMillisecond);
void BM_StoreOnPool_list_threads(benchmark::State& state) { list_threads(state, true); }
BENCHMARK(BM_StoreOnPool_list_threads)->Arg(50)->Arg(500)->Unit(benchmark::kMillisecond);

void BM_Command_thread_open(benchmark::State& state) { command(state, "thread.open", open_args()); }
BENCHMARK(BM_Command_thread_open)->Unit(benchmark::kMillisecond);

void BM_Store_thread_messages(benchmark::State& state) {
  auto core = big_core();
  if (!core) return state.SkipWithError("no benchmark database");
  std::size_t messages = 0;
  const double cpu = process_cpu_ms();
  for (auto _ : state) {
    auto thread = store::thread_messages(*core->opened->store, bench::long_thread_id());
    if (!thread || !*thread) return state.SkipWithError("the long conversation can't be read");
    messages = (*thread)->messages.size();
    benchmark::DoNotOptimize(thread);
  }
  count_process_cpu(state, cpu);
  state.counters["messages"] = static_cast<double>(messages);
}
BENCHMARK(BM_Store_thread_messages)->Unit(benchmark::kMillisecond);

void BM_StoreOnPool_thread_messages(benchmark::State& state) {
  auto core = big_core();
  if (!core) return state.SkipWithError("no benchmark database");
  auto& db = *core->opened->store;
  asio::io_context io;
  const double cpu = process_cpu_ms();
  for (auto _ : state) {
    auto thread = on_pool(io, [&] { return store::thread_messages(db, bench::long_thread_id()); });
    if (!thread || !*thread) return state.SkipWithError("the long conversation can't be read");
    benchmark::DoNotOptimize(thread);
  }
  count_process_cpu(state, cpu);
}
BENCHMARK(BM_StoreOnPool_thread_messages)->Unit(benchmark::kMillisecond);

void BM_Command_search_local(benchmark::State& state) { command(state, "search.local", R"({"query":"budget"})"); }
BENCHMARK(BM_Command_search_local)->Unit(benchmark::kMillisecond);

void search_threads(benchmark::State& state, bool pooled) {
  store_read(state, pooled, [](store::Store& db) { return store::search_threads(db, "budget", std::nullopt, 200); });
}
void BM_Store_search_threads(benchmark::State& state) { search_threads(state, false); }
BENCHMARK(BM_Store_search_threads)->Unit(benchmark::kMillisecond);
void BM_StoreOnPool_search_threads(benchmark::State& state) { search_threads(state, true); }
BENCHMARK(BM_StoreOnPool_search_threads)->Unit(benchmark::kMillisecond);

void rows_benchmark(benchmark::State& state, bool json) {
  auto core = big_core();
  if (!core) return state.SkipWithError("no benchmark database");
  auto page = store::list_threads(*core->opened->store, ThreadFilter::of_view(MailboxView::inbox), std::nullopt,
                                  static_cast<std::uint64_t>(state.range(0)));
  if (!page) return state.SkipWithError(page.error().text().c_str());
  for (auto _ : state) {
    auto rows = api::collect_thread_list_items(*page);
    if (json) {
      auto text = api::records::write_result(rows);
      benchmark::DoNotOptimize(text);
    }
    benchmark::DoNotOptimize(rows);
  }
  state.counters["rows"] = static_cast<double>(page->size());
}
// The answer text of a stored page written straight from its conversations, as threads.list
// writes it: no row records.
void BM_RowsStraight(benchmark::State& state) {
  auto big = big_core();
  if (!big) return state.SkipWithError("no benchmark database");
  auto page = store::list_threads(*big->opened->store, ThreadFilter::of_view(MailboxView::inbox), std::nullopt,
                                  static_cast<std::uint64_t>(state.range(0)));
  if (!page) return state.SkipWithError(page.error().text().c_str());
  for (auto _ : state) {
    qm::core::json::Writer w(qm::core::json::Writer::KeyOrder::sorted);
    w.begin_array();
    for (const auto& t : *page) api::write_thread_row(w, t);
    w.end_array();
    auto text = w.take();
    benchmark::DoNotOptimize(text);
  }
  state.counters["rows"] = static_cast<double>(page->size());
}
BENCHMARK(BM_RowsStraight)->Arg(50)->Arg(500)->Unit(benchmark::kMicrosecond);
void BM_Rows(benchmark::State& state) { rows_benchmark(state, false); }
BENCHMARK(BM_Rows)->Arg(50)->Arg(500)->Unit(benchmark::kMicrosecond);
void BM_RowsJson(benchmark::State& state) { rows_benchmark(state, true); }
BENCHMARK(BM_RowsJson)->Arg(50)->Arg(500)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
