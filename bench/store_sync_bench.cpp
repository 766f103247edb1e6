// The sync engine's store interface under load: fetched headers through FolderSyncStore
// beside the bare store path (the interface's ordering, checks and extra mark write must cost
// little), a full server flag map of 100,000 UIDs, and the light flag refresh of the newest
// 1,000 UIDs. Each on a fresh database and on a copy of the shared 100k database.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "bench/big_store.hpp"
#include "store/mail/fetched_headers.hpp"
#include "store/mail/folder_queries.hpp"
#include "store/db/store.hpp"
#include "store/sync/store_folder_sync.hpp"

namespace {

using qm::store::Connection;
using qm::store::Store;
using qm::store::StoreError;
using qm::store::StoreResult;

// Makes an empty database with one account and its Inbox. What was in the folder before is
// deleted, so the fixed ids cannot clash with an earlier run. Failure at any step gives null,
// which the callers hand to save_batches as "not ready".
std::shared_ptr<Store> fresh_store(const std::filesystem::path& folder) {
  std::filesystem::remove_all(folder);
  auto store = Store::open(folder);
  if (!store) return nullptr;
  auto made = (*store)->write([](Connection& c) -> StoreResult<void> {
    for (const char* sql : {"INSERT INTO account (id, name, address, colorIndex, configuration, createdAt) "
                            "VALUES ('A1', 'Sam', 'sam@bench.example', 0, '{}', 0)",
                            "INSERT INTO folder (id, accountID, name, role) VALUES ('A1/INBOX', 'A1', 'INBOX', 'inbox')"})
      if (auto r = c.execute(sql); !r) return std::unexpected(StoreError(r.error()));
    return {};
  });
  return made ? *store : nullptr;
}

// One writable copy for the whole process, so the shared database itself is not changed. The
// benchmarks on it see each other's writes; they keep apart by using different folders, numbers 1
// to 4. A failed copy or open is remembered as null and not tried again.
std::shared_ptr<Store> big_copy() {
  static const std::shared_ptr<Store> store = []() -> std::shared_ptr<Store> {
    const std::filesystem::path folder = "/tmp/qm-bench-store-sync-100k";
    if (!qm::bench::copy_big_store(folder)) return nullptr;
    auto opened = Store::open(folder);
    return opened ? *opened : nullptr;
  }();
  return store;
}

// The same mail as the mail-in benchmark: every fourth message starts a conversation.
qm::mime::MessageHeader header(std::int64_t n, std::uint32_t uid) {
  qm::mime::MessageHeader h;
  h.uid = uid;
  h.message_id = "<s" + std::to_string(n) + "@bench.example>";
  // Message 4 starts a conversation; 6 replies to 5 and refers to 4 and 5. For 5 both references
  // are 4, its parent being the root.
  if (n % 4 != 0) {
    h.in_reply_to = "<s" + std::to_string(n - 1) + "@bench.example>";
    // Reads in_reply_to back, so it must come after the assignment above.
    h.references = {"<s" + std::to_string(n - n % 4) + "@bench.example>", *h.in_reply_to};
  }
  // Dividing by 4 gives the messages of one conversation the same subject number: 4 is "Quarterly
  // planning 1" and 5 to 7 are "Re: Quarterly planning 1".
  h.subject = (n % 4 ? "Re: " : "") + std::string("Quarterly planning ") + std::to_string(n / 4);
  h.from = {"Dana Reyes", "dana" + std::to_string(n % 50) + "@partner.example"};
  h.to = {{"Sam", "sam@bench.example"}};
  // Messages are one minute apart in the order of their numbers, so a reply is dated after its
  // parent.
  h.date = *qm::core::instant_from_ms(1'700'000'000'000 + n * 60'000);
  return h;
}

// Headers in batches of 100 per call, numbered across the repeated calls so each is new.
template <class Save>
void save_batches(benchmark::State& state, bool ready, std::uint32_t first_uid, std::int64_t& next, Save save) {
  // Must come before the first save: the callers' lambdas dereference a store that is null when
  // ready is false.
  if (!ready) {
    state.SkipWithError("the database could not be made");
    return;
  }
  std::vector<qm::mime::MessageHeader> batch(100);
  for (auto _ : state) {
    // Building the headers is kept out of the time; the clock runs for the save alone.
    state.PauseTiming();
    for (auto& h : batch) {
      // With first_uid 1 and next 0 the first batch gets UIDs 1 to 100 and the second 101 to 200.
      // next belongs to the caller, so one that keeps it in a static goes on counting when the
      // benchmark is called again.
      h = header(next, first_uid + static_cast<std::uint32_t>(next));
      ++next;
    }
    state.ResumeTiming();
    // An empty optional means success; a text is the error to report.
    if (auto error = save(batch)) {
      state.SkipWithError(error->c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * 100);
}

// The baseline: one write transaction for the whole batch and one insert call per header, with
// nothing of FolderSyncStore around it. The first failed insert ends the callback, and its error
// becomes the text that save_batches expects.
std::optional<std::string> bare(Store& store, std::string_view account, std::string_view folder,
                                const std::vector<qm::mime::MessageHeader>& batch) {
  auto written = store.write([&](Connection& c) -> StoreResult<void> {
    for (const auto& h : batch)
      if (auto r = qm::store::insert_fetched_messages(c, account, folder, h.uid, h); !r)
        return std::unexpected(r.error());
    return {};
  });
  if (!written) return written.error().text();
  return std::nullopt;
}

// Fits the interface's result to the form save_batches expects. The batch goes over in one call,
// and how it is divided into writes is left to the interface.
std::optional<std::string> through_interface(qm::store::FolderSyncStore& sync, const qm::store::Folder& folder,
                                             const std::vector<qm::mime::MessageHeader>& batch) {
  auto saved = sync.save_fetched_headers(folder, batch);
  if (!saved) return saved.error();
  return std::nullopt;
}

// A read error and a missing folder both give a default Folder, so the caller cannot tell them
// apart.
qm::store::Folder folder_of(Store& store, std::string_view id) {
  auto f = qm::store::folder(store, id);
  return f && *f ? **f : qm::store::Folder{};
}

void BM_HeadersBare(benchmark::State& state) {
  auto store = fresh_store("/tmp/qm-bench-store-sync-bare");
  // A local is enough here, since each call begins with an empty database.
  std::int64_t next = 0;
  save_batches(state, store != nullptr, 1, next, [&](const auto& b) { return bare(*store, "A1", "A1/INBOX", b); });
}
BENCHMARK(BM_HeadersBare)->Unit(benchmark::kMillisecond);

void BM_HeadersThroughInterface(benchmark::State& state) {
  auto store = fresh_store("/tmp/qm-bench-store-sync-interface");
  qm::store::StoreFolderSync sync(store);
  // The folder is read once, before the loop, so looking it up is not part of the time. Without a
  // store a default Folder fills the place, and save_batches returns before using it.
  const auto folder = store ? folder_of(*store, "A1/INBOX") : qm::store::Folder{};
  std::int64_t next = 0;
  save_batches(state, store != nullptr, 1, next, [&](const auto& b) { return through_interface(sync, folder, b); });
}
BENCHMARK(BM_HeadersThroughInterface)->Unit(benchmark::kMillisecond);

// The search-hit path: the same chunks without the write that raises the folder's mark.
void BM_HeadersThroughInterfaceNoMark(benchmark::State& state) {
  auto store = fresh_store("/tmp/qm-bench-store-sync-nomark");
  qm::store::StoreFolderSync sync(store);
  const auto folder = store ? folder_of(*store, "A1/INBOX") : qm::store::Folder{};
  std::int64_t next = 0;
  // The return type is written out because the two returns, a string and nullopt, would not deduce
  // to one type.
  save_batches(state, store != nullptr, 1, next, [&](const auto& b) -> std::optional<std::string> {
    auto saved = sync.save_searched_headers(folder, b);
    if (!saved) return saved.error();
    return std::nullopt;
  });
}
BENCHMARK(BM_HeadersThroughInterfaceNoMark)->Unit(benchmark::kMillisecond);

void BM_HeadersBareInto100k(benchmark::State& state) {
  // Static because the copy outlives the call: the library may call this function again with more
  // iterations, and starting from 0 would then repeat Message-IDs and UIDs that are already
  // stored.
  static std::int64_t next = 0;
  auto store = big_copy();
  const std::string folder = qm::bench::folder_id(1, "INBOX");
  save_batches(state, store != nullptr, 2'000'000, next,
               [&](const auto& b) { return bare(*store, qm::bench::account_id(1), folder, b); });
}
BENCHMARK(BM_HeadersBareInto100k)->Unit(benchmark::kMillisecond);

void BM_HeadersThroughInterfaceInto100k(benchmark::State& state) {
  static std::int64_t next = 10'000'000;  // other Message-IDs than the bare run's
  auto store = big_copy();
  // Tested here and not left to save_batches, because folder_of below dereferences the store.
  if (!store) return state.SkipWithError("the 100k database could not be copied");
  qm::store::StoreFolderSync sync(store);
  // Another folder than the bare run's, so neither run adds to the folder the other one measures.
  const auto folder = folder_of(*store, qm::bench::folder_id(2, "INBOX"));
  save_batches(state, true, 2'000'000, next, [&](const auto& b) { return through_interface(sync, folder, b); });
}
BENCHMARK(BM_HeadersThroughInterfaceInto100k)->Unit(benchmark::kMillisecond);

// A server flag map of 100,000 UIDs (the whole folder's answer after a reconnect) on a folder
// of the 100k database, every stored message's flags changed; 500 entries per write.
void BM_FullFlagMap100k(benchmark::State& state) {
  auto store = big_copy();
  if (!store) return state.SkipWithError("the 100k database could not be copied");
  qm::store::StoreFolderSync sync(store);
  const std::string folder = qm::bench::folder_id(3, "INBOX");
  auto bounds = sync.uid_bounds(folder);
  if (!bounds || !*bounds) return state.SkipWithError("the folder has no messages");
  // Flipped after each pass, so a pass asks for the opposite of what the one before wrote. Sending
  // the same map twice would leave the second pass with nothing to change.
  bool seen = true;
  for (auto _ : state) {
    qm::store::ServerFlagMap flags;
    // Counts up from the folder's lowest UID without gaps, so the map can also hold numbers that
    // no stored message has. Filling the map is inside the timed loop.
    for (std::uint32_t uid = (*bounds)->first; flags.size() < 100'000; ++uid) flags[uid] = {seen, false, false};
    seen = !seen;
    if (auto r = sync.apply_server_flags(folder, flags); !r) return state.SkipWithError(r.error().c_str());
  }
  state.SetItemsProcessed(state.iterations() * 100'000);
  // How long one write transaction holds the writer: time one chunk of 500 alone.
  qm::store::ServerFlagMap chunk;
  // After three passes (true, false, true) seen is false, and flagged is now true where the passes
  // wrote false, so the chunk differs from the stored flags in both.
  for (std::uint32_t uid = (*bounds)->first; chunk.size() < 500; ++uid) chunk[uid] = {seen, true, false};
  // Timed by hand, since the loop is over and the library's clock has stopped; the result is shown
  // as a counter of its own.
  const auto start = std::chrono::steady_clock::now();
  (void)sync.apply_server_flags(folder, chunk);
  state.counters["ms_per_500_chunk"] =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}
BENCHMARK(BM_FullFlagMap100k)->Unit(benchmark::kMillisecond)->Iterations(3);

// The light refresh after new mail: the newest 1,000 UIDs' flags, each one changed.
void BM_LightFlagRefresh1000(benchmark::State& state) {
  auto store = big_copy();
  if (!store) return state.SkipWithError("the 100k database could not be copied");
  qm::store::StoreFolderSync sync(store);
  const std::string folder = qm::bench::folder_id(4, "INBOX");
  bool seen = true;
  for (auto _ : state) {
    // The range lookup, the list of known UIDs and the map are all in the timed part, as they
    // belong to the refresh along with the write.
    auto range = sync.newest_uid_range(folder, 1000);
    if (!range || !*range) return state.SkipWithError("the folder has no messages");
    // The lambda is called on the spot to list the range with both ends included: 5 to 8 gives
    // four UIDs. known_uids answers for that list, and flags are sent just for the UIDs it
    // returns.
    auto known = sync.known_uids(folder, [&] {
      std::vector<std::uint32_t> uids;
      for (std::uint32_t uid = (*range)->first; uid <= (*range)->last; ++uid) uids.push_back(uid);
      return uids;
    }());
    if (!known) return state.SkipWithError(known.error().c_str());
    qm::store::ServerFlagMap flags;
    // Seen and flagged take opposite values and swap on the next pass, so both change from one
    // pass to the next.
    for (auto uid : *known) flags[uid] = {seen, !seen, false};
    seen = !seen;
    if (auto r = sync.apply_server_flags(folder, flags); !r) return state.SkipWithError(r.error().c_str());
    // Set again in each pass, so the value shown is the last pass's.
    state.counters["uids"] = static_cast<double>(flags.size());
  }
}
BENCHMARK(BM_LightFlagRefresh1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
