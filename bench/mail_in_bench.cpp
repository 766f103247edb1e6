// Storing incoming mail: fetched headers joined to conversations (100 per write
// transaction, full-text triggers on) and the save of a 1 MiB body, each into a fresh
// database and into a copy of the shared 100k database (bench/big_store.hpp).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "bench/big_store.hpp"
#include "mime/parts.hpp"
#include "store/mail/fetched_headers.hpp"
#include "store/mail/message_bodies.hpp"
#include "store/db/store.hpp"

namespace {

using qm::store::Connection;
using qm::store::Store;
using qm::store::StoreError;
using qm::store::StoreResult;

// Times two writes to the mail store, inserting fetched headers and saving a message body, each
// against a nearly empty database and a large one. fresh_store and big_copy supply the store and
// return null when setup fails, which the shared loops store_headers and save_body turn into a
// skipped benchmark. fresh_store seeds the account and inbox that the later inserts name. Both
// large-database benchmarks share the store kept by big_copy, so whatever one writes is still
// there for the other and for repeated calls of the same benchmark.
std::shared_ptr<Store> fresh_store(const std::filesystem::path& folder) {
  // Callers restart their message numbers and uids for each fresh store, so rows left from an
  // earlier run must go first.
  std::filesystem::remove_all(folder);
  auto store = Store::open(folder);
  if (!store) return nullptr;
  auto made = (*store)->write([](Connection& c) -> StoreResult<void> {
    // The account goes in before the folder, whose accountID names it. An error in either ends the
    // write, and the caller gets null.
    for (const char* sql : {"INSERT INTO account (id, name, address, colorIndex, configuration, createdAt) "
                            "VALUES ('A1', 'Sam', 'sam@bench.example', 0, '{}', 0)",
                            "INSERT INTO folder (id, accountID, name, role) VALUES ('A1/INBOX', 'A1', 'INBOX', 'inbox')"})
      if (auto r = c.execute(sql); !r) return std::unexpected(StoreError(r.error()));
    return {};
  });
  return made ? *store : nullptr;
}

// Every fourth message starts a conversation; the others reply to the message before them.
qm::mime::MessageHeader header(std::int64_t n) {
  qm::mime::MessageHeader h;
  h.message_id = "<m" + std::to_string(n) + "@bench.example>";
  // For n = 6 the parent is m5 and the references are m4, which started the conversation, then m5.
  // For n = 5 both references are m4.
  if (n % 4 != 0) {
    h.in_reply_to = "<m" + std::to_string(n - 1) + "@bench.example>";
    h.references = {"<m" + std::to_string(n - n % 4) + "@bench.example>", *h.in_reply_to};
  }
  // Integer division gives a conversation one subject: n = 4 yields "Quarterly planning 1" and n =
  // 5 to 7 yield the same with "Re: " in front.
  h.subject = (n % 4 ? "Re: " : "") + std::string("Quarterly planning ") + std::to_string(n / 4);
  h.from = {"Dana Reyes", "dana" + std::to_string(n % 50) + "@partner.example"};
  h.to = {{"Sam", "sam@bench.example"}};
  // Each header is one minute later than the one before, so a reply is always dated after its
  // parent.
  h.date = *qm::core::instant_from_ms(1'700'000'000'000 + n * 60'000);
  return h;
}

// A copy of the 100k database for the benchmarks that write, made once per run.
std::shared_ptr<Store> big_copy() {
  // The result of the first call is kept, a null one included, so a failed copy isn't tried again
  // and every later caller skips too.
  static const std::shared_ptr<Store> store = []() -> std::shared_ptr<Store> {
    const std::filesystem::path folder = "/tmp/qm-bench-mail-in-100k";
    if (!qm::bench::copy_big_store(folder)) return nullptr;
    auto opened = Store::open(folder);
    return opened ? *opened : nullptr;
  }();
  return store;
}

// `next` numbers the headers across the repeated calls of one benchmark, so every stored
// header is new.
void store_headers(benchmark::State& state, const std::shared_ptr<Store>& store, std::string_view account,
                   std::string_view folder, std::int64_t first_uid, std::int64_t& next) {
  if (!store) {
    state.SkipWithError("the database could not be made");
    return;
  }
  for (auto _ : state) {
    auto written = store->write([&](Connection& c) -> StoreResult<void> {
      // The uid moves together with the header number: with first_uid 1 and next at 250, m250 is
      // stored under uid 251.
      for (int i = 0; i < 100; ++i, ++next)
        if (auto r = qm::store::insert_fetched_messages(c, account, folder, first_uid + next, header(next)); !r)
          return std::unexpected(r.error());
      return {};
    });
    if (!written) {
      state.SkipWithError(written.error().text().c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * 100);
}

// The store is new on each call, so a local counter starting at 0 can't meet headers already
// stored.
void BM_StoreHeaders100PerWrite(benchmark::State& state) {
  std::int64_t next = 0;
  store_headers(state, fresh_store("/tmp/qm-bench-mail-in-headers"), "A1", "A1/INBOX", 1, next);
}
BENCHMARK(BM_StoreHeaders100PerWrite)->Unit(benchmark::kMillisecond);

void BM_StoreHeaders100PerWriteInto100k(benchmark::State& state) {
  // Static because big_copy outlives this call: the library may run the function several times,
  // and a counter starting at 0 again would repeat stored Message-IDs and uids.
  static std::int64_t next = 0;
  store_headers(state, big_copy(), qm::bench::account_id(0), qm::bench::folder_id(0, "INBOX"), 1'000'000, next);
}
BENCHMARK(BM_StoreHeaders100PerWriteInto100k)->Unit(benchmark::kMillisecond);

qm::mime::ParsedBody one_mib_body() {
  qm::mime::ParsedBody body;
  std::string html = "<html><body>";
  // Stops at the first size of at least 1,048,576 bytes, so the body goes over 1 MiB by less than
  // one paragraph plus the closing tags.
  while (html.size() < (1u << 20))
    html += "<p>Here is the latest on the plan, with <b>numbers</b> and a <a href=\"https://x.example/\">link</a>.</p>\n";
  html += "</body></html>";
  body.html = std::move(html);
  body.text_expected = true;
  return body;
}

// Every pass saves the same body to the same message, so from the second pass on the save meets a
// body already stored. The message with this id has to be in the store beforehand.
void save_body(benchmark::State& state, const std::shared_ptr<Store>& store, const std::string& id) {
  if (!store) {
    state.SkipWithError("the database could not be made");
    return;
  }
  const qm::mime::ParsedBody body = one_mib_body();
  for (auto _ : state) {
    auto saved = save_message_body(*store, id, body);
    if (!saved) {
      state.SkipWithError(saved.error().text().c_str());
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.html->size()));
}

void BM_SaveBody1MiB(benchmark::State& state) {
  auto store = fresh_store("/tmp/qm-bench-mail-in-body");
  // The body needs a message to belong to: this one is inserted with uid 1, the number that ends
  // the id "A1/INBOX#1" used below. If the insert fails, the reset store makes save_body skip.
  if (store &&
      !store->write([](Connection& c) { return qm::store::insert_fetched_messages(c, "A1", "A1/INBOX", 1, header(0)); }))
    store.reset();
  save_body(state, store, "A1/INBOX#1");
}
BENCHMARK(BM_SaveBody1MiB)->Unit(benchmark::kMillisecond);

void BM_SaveBody1MiBInto100k(benchmark::State& state) {
  save_body(state, big_copy(), qm::bench::folder_id(0, "INBOX") + "#1");
}
BENCHMARK(BM_SaveBody1MiBInto100k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
