// Address suggestions on the shared 100,000-message database: the query that runs on every
// keystroke while a recipient is typed (one and two letters, a miss, the owner's own name),
// beside the same answer computed from the messages themselves (every sender and every
// recipient of sent mail expanded from JSON), which is what the per-person sums replace. The
// write side: 100 sent headers with three recipients each stored in one write transaction,
// through the triggers that keep the sums, and without them, on a copy of the database.
#include <benchmark/benchmark.h>

#if __has_include("bench/big_store.hpp")
#include <filesystem>
#include <string>

#include "bench/big_store.hpp"
#include "bench/big_store_open.hpp"
#include "store/accounts/contacts.hpp"
#include "store/mail/fetched_headers.hpp"
#include "store/db/store.hpp"

namespace {

using qm::store::Connection;
using qm::store::Store;
using qm::store::StoreError;
using qm::store::StoreResult;

void BM_Suggestions(benchmark::State& state, const char* pattern) {
  auto store = qm::bench::open_big_store(state);
  if (!store) return;
  std::size_t found_count = 0;
  for (auto _ : state) {
    auto found = store->read([&](Connection& c) { return qm::store::contacts(c, pattern, 8); });
    if (!found) {
      state.SkipWithError(found.error().text().c_str());
      return;
    }
    found_count = found->size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["found"] = static_cast<double>(found_count);
}
BENCHMARK_CAPTURE(BM_Suggestions, two_letters_sa, "%sa%")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Suggestions, two_letters_er, "%er%")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Suggestions, one_letter_a, "%a%")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Suggestions, own_name_owner, "%owner%")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Suggestions, no_match_qx, "%qx%")->Unit(benchmark::kMillisecond);

// The same answer straight from the messages: the cost of a suggestion without the sums.
void BM_SuggestionsFromMessages(benchmark::State& state) {
  auto store = qm::bench::open_big_store(state);
  if (!store) return;
  for (auto _ : state) {
    auto rows = store->read([](Connection& c) -> StoreResult<std::int64_t> {
      auto st = c.prepare(
          "WITH people(name, address, weight, date) AS ( SELECT fromName, fromAddress, 1, date FROM message WHERE "
          "isBulk = 0 UNION ALL SELECT json_extract(person.value, '$.name'), json_extract(person.value, '$.address'), "
          "3, message.date FROM message JOIN folder ON folder.id = message.folderID, json_each(message.\"to\") AS "
          "person WHERE folder.role = 'sent' UNION ALL SELECT json_extract(person.value, '$.name'), "
          "json_extract(person.value, '$.address'), 3, message.date FROM message JOIN folder ON folder.id = "
          "message.folderID, json_each(message.cc) AS person WHERE folder.role = 'sent' ), mine(address) AS ( "
          "SELECT lower(address) FROM account UNION SELECT lower(json_extract(payload, '$.address')) FROM identity ) "
          "SELECT MAX(CASE WHEN name != '' AND name != address THEN name END) AS name, address, SUM(weight) AS score "
          "FROM people WHERE address LIKE '%@%' AND (lower(address) LIKE ?1 OR lower(name) LIKE ?1) AND "
          "lower(address) NOT IN (SELECT address FROM mine WHERE address IS NOT NULL) GROUP BY lower(address) "
          "ORDER BY score DESC, MAX(date) DESC, lower(address) LIMIT ?2");
      if (!st) return std::unexpected(StoreError(st.error()));
      if (auto b = st->bind_all("%sa%", std::int64_t{8}); !b) return std::unexpected(StoreError(b.error()));
      std::int64_t n = 0;
      while (st->step().value_or(false)) ++n;
      return n;
    });
    if (!rows) {
      state.SkipWithError(rows.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_SuggestionsFromMessages)->Unit(benchmark::kMillisecond);

void BM_Store100SentHeaders(benchmark::State& state) {
  const std::filesystem::path copy = "/tmp/qm-bench-contacts-copy";
  std::filesystem::remove_all(copy);
  if (!qm::bench::copy_big_store(copy)) {
    state.SkipWithError("the 100k database could not be copied");
    return;
  }
  auto opened = Store::open(copy);
  if (!opened) {
    state.SkipWithError(opened.error().text().c_str());
    return;
  }
  auto store = *opened;
  if (state.range(0) == 0) {
    // The same writes without the triggers that keep the suggestion sums, for comparison.
    auto dropped = store->write([](Connection& c) -> StoreResult<void> {
      for (const char* name : {"contactMention_message_ai", "contactMention_message_au", "contactMention_message_ad",
                               "contactMention_folder_au", "contactName_ai", "contactName_ad"})
        if (auto r = c.execute("DROP TRIGGER " + std::string(name)); !r) return std::unexpected(StoreError(r.error()));
      return {};
    });
    if (!dropped) {
      state.SkipWithError(dropped.error().text().c_str());
      return;
    }
  }
  const std::string folder = qm::bench::folder_id(0, "Sent");
  std::int64_t uid = 10'000'000;
  for (auto _ : state) {
    auto written = store->write([&](Connection& c) -> StoreResult<void> {
      for (int i = 0; i < 100; ++i, ++uid) {
        qm::mime::MessageHeader h;
        h.message_id = "<bench-" + std::to_string(uid) + "@quill0.example>";
        h.subject = "Plans " + std::to_string(uid);
        h.from = {"Owner", qm::bench::owner_address(0)};
        h.to = {{"Sam", qm::bench::sender_address(static_cast<int>(uid % 2000))},
                {"Ada", qm::bench::sender_address(static_cast<int>((uid + 7) % 2000))}};
        h.cc = {{"Ben", qm::bench::sender_address(static_cast<int>((uid + 13) % 2000))}};
        h.date = qm::bench::big_store_now();
        if (auto r = qm::store::insert_fetched_messages(c, qm::bench::account_id(0), folder, uid, h); !r)
          return std::unexpected(std::move(r.error()));
      }
      return {};
    });
    if (!written) {
      state.SkipWithError(written.error().text().c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * 100);
  store.reset();
  std::filesystem::remove_all(copy);
}
BENCHMARK(BM_Store100SentHeaders)->ArgName("kept_sums")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace

#else
// The shared 100k database's generator has not landed in this checkout yet.
void BM_SuggestionsNeedTheSharedDatabase(benchmark::State& state) {
  for (auto _ : state) state.SkipWithError("bench/big_store.hpp is missing");
}
BENCHMARK(BM_SuggestionsNeedTheSharedDatabase);
#endif

BENCHMARK_MAIN();
