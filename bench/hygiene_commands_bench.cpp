// The hygiene commands through the dispatcher on a copy of the shared 100,000-message database
// (bench/big_store.hpp; bench/insights_bench.cpp times the store calls under them, so the command
// layer's own cost shows as the difference). Each command runs to its answer text on the calling
// thread, as the developer tool does:
//
//   Command/subscriptions_list          every subscription of every account
//   Command/categories_list             the categories with their unread counts
//   Command/categories_save_rule        a user category whose rule changes on every call (its members
//                                       recomputed in the write)
//   Command/senders_setNotifications    the most frequent sender switched to Notifications and back,
//                                       one switch per iteration
//   Command/rules_preview               a rule without conditions over the whole inbox (it matches
//                                       nothing: its first page and total)
//   Command/rules_applyToInbox          a flagging rule without conditions over the whole inbox
//                                       (counters changed_first; first_ms, the first call, which
//                                       writes what it changed; first_writer_wait_max_ms, the
//                                       longest wait of another writer asking every millisecond
//                                       during the first call; later_ms, the mean of the later
//                                       calls, which find every message flagged already)
//   Command/rules_preview_matching      as above with one condition every sender address meets ("@"),
//   Command/rules_applyToInbox_matching so every Inbox message is matched, read and (when applying)
//                                       written on every call
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/api_core.hpp"
#include "api/commands.hpp"
#include "bench/big_core.hpp"
#include "bench/big_store.hpp"
#include "store/db/store.hpp"

namespace {

using namespace qm;
using Json = nlohmann::json;

const std::filesystem::path copy_folder = "/tmp/qm-bench-hygiene-copy";

std::shared_ptr<api::ApiCore> hygiene_core() {
  static const std::shared_ptr<api::ApiCore> core = bench::open_big_core(copy_folder);
  return core;
}

api::CommandAnswer call(asio::io_context& io, const std::shared_ptr<api::ApiCore>& core, std::string_view name,
                        std::string_view args) {
  return bench::call_command(io, core, name, args);
}

// Runs `args(i)` for iteration i and keeps the last answer's size.
template <class Args>
void command(benchmark::State& state, std::string_view name, Args args) {
  auto core = hygiene_core();
  if (!core) return state.SkipWithError("no benchmark database");
  asio::io_context io;
  std::size_t bytes = 0;
  std::int64_t i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string text = args(i++);
    state.ResumeTiming();
    auto answer = call(io, core, name, text);
    if (!answer) return state.SkipWithError(answer.error().message.c_str());
    bytes = answer->size();
    benchmark::DoNotOptimize(answer);
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}

std::string fixed(std::string text) { return text; }

void BM_SubscriptionsList(benchmark::State& state) {
  command(state, "subscriptions.list", [](std::int64_t) { return fixed("null"); });
}
BENCHMARK(BM_SubscriptionsList)->Name("Command/subscriptions_list")->Unit(benchmark::kMillisecond);

void BM_CategoriesList(benchmark::State& state) {
  command(state, "categories.list", [](std::int64_t) { return fixed("null"); });
}
BENCHMARK(BM_CategoriesList)->Name("Command/categories_list")->Unit(benchmark::kMillisecond);

void BM_CategoriesSave(benchmark::State& state) {
  auto core = hygiene_core();
  if (!core) return state.SkipWithError("no benchmark database");
  asio::io_context io;
  auto made = call(io, core, "categories.save",
                   R"({"name":"Newsletters","symbol":"","definition":"","field":"from","value":"news@"})");
  if (!made) return state.SkipWithError(made.error().message.c_str());
  const std::string id = Json::parse(*made)["id"];
  // The rule alternates between two senders' worth of mail, so every save changes the members.
  command(state, "categories.save", [&](std::int64_t i) {
    return Json{{"id", id},       {"name", "Newsletters"},
                {"symbol", ""},   {"definition", ""},
                {"field", "from"}, {"value", i % 2 ? "news@" : "lists.example"}}
        .dump();
  });
}
BENCHMARK(BM_CategoriesSave)->Name("Command/categories_save_rule")->Unit(benchmark::kMillisecond);

// The newest conversation of the most frequent sender.
std::string frequent_sender_thread() {
  auto core = hygiene_core();
  if (!core) return {};
  auto found = core->opened->store->read([](store::Connection& c) -> store::StoreResult<std::string> {
    auto st = c.prepare("SELECT threadID FROM message WHERE fromAddress = ? ORDER BY date DESC LIMIT 1");
    if (!st) return std::unexpected(store::StoreError(st.error()));
    if (auto b = st->bind_all(bench::frequent_sender()); !b) return std::unexpected(store::StoreError(b.error()));
    auto row = st->step();
    if (!row || !*row) return std::string();
    auto text = st->column_text(0);
    if (!text) return std::unexpected(store::StoreError(text.error()));
    return *text;
  });
  return found ? *found : std::string();
}

void BM_SetNotifications(benchmark::State& state) {
  const std::string thread = frequent_sender_thread();
  if (thread.empty()) return state.SkipWithError("no conversation of the most frequent sender");
  command(state, "senders.setNotifications",
          [&](std::int64_t i) { return Json{{"threadId", thread}, {"on", i % 2 == 0}}.dump(); });
}
BENCHMARK(BM_SetNotifications)->Name("Command/senders_setNotifications")->Unit(benchmark::kMillisecond);

Json whole_inbox_rule(Json actions, Json conditions = Json::array()) {
  return Json{{"id", "bench-rule"},  {"name", "Everything"},      {"isEnabled", true},
              {"accountId", nullptr}, {"conditions", std::move(conditions)}, {"matchAll", true},
              {"actions", std::move(actions)}};
}

Json any_sender() {
  return Json::array({Json{{"field", "from"}, {"match", "contains"}, {"value", "@"}}});
}

void BM_RulesPreview(benchmark::State& state) {
  const std::string args = Json{{"rule", whole_inbox_rule(Json::array({Json{{"kind", "archive"}}}))}}.dump();
  command(state, "rules.preview", [&](std::int64_t) { return args; });
}
BENCHMARK(BM_RulesPreview)->Name("Command/rules_preview")->Unit(benchmark::kMillisecond);

void BM_RulesPreviewMatching(benchmark::State& state) {
  const std::string args =
      Json{{"rule", whole_inbox_rule(Json::array({Json{{"kind", "archive"}}}), any_sender())}}.dump();
  command(state, "rules.preview", [&](std::int64_t) { return args; });
}
BENCHMARK(BM_RulesPreviewMatching)->Name("Command/rules_preview_matching")->Unit(benchmark::kMillisecond);

void rules_apply_to_inbox(benchmark::State& state, Json conditions) {
  auto core = hygiene_core();
  if (!core) return state.SkipWithError("no benchmark database");
  const std::string args = whole_inbox_rule(Json::array({Json{{"kind", "flag"}}}), std::move(conditions)).dump();
  asio::io_context io;
  bool first = true;
  double later_seconds = 0;
  for (auto _ : state) {
    // While the first call writes, another writer asks for the writer every millisecond; its
    // longest wait is how long the call held the writer at a stretch.
    std::atomic<bool> stop = false;
    double longest_wait = 0;
    std::thread probe;
    if (first)
      probe = std::thread([&] {
        store::Store& db = *core->opened->store;
        while (!stop.load()) {
          const auto asked = std::chrono::steady_clock::now();
          (void)db.write([](store::Connection&) -> store::StoreResult<void> { return {}; });
          longest_wait =
              std::max(longest_wait, std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count());
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
    const auto began = std::chrono::steady_clock::now();
    auto answer = call(io, core, "rules.applyToInbox", args);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    stop = true;
    if (probe.joinable()) probe.join();
    if (!answer) return state.SkipWithError(answer.error().message.c_str());
    if (first) {
      state.counters["changed_first"] = std::stod(*answer);
      state.counters["first_ms"] = seconds * 1000;
      state.counters["first_writer_wait_max_ms"] = longest_wait * 1000;
    } else {
      later_seconds += seconds;
    }
    first = false;
  }
  if (state.iterations() > 1)
    state.counters["later_ms"] = later_seconds * 1000 / static_cast<double>(state.iterations() - 1);
}
void BM_RulesApplyToInbox(benchmark::State& state) { rules_apply_to_inbox(state, Json::array()); }
BENCHMARK(BM_RulesApplyToInbox)->Name("Command/rules_applyToInbox")->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_RulesApplyToInboxMatching(benchmark::State& state) { rules_apply_to_inbox(state, any_sender()); }
BENCHMARK(BM_RulesApplyToInboxMatching)
    ->Name("Command/rules_applyToInbox_matching")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
