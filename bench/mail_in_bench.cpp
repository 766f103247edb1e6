// Storing incoming mail: fetched headers joined to conversations (100 per write
// transaction, full-text triggers on) and the save of a 1 MiB body.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "mime/parts.hpp"
#include "store/fetched_headers.hpp"
#include "store/store.hpp"

namespace {

using qm::store::Connection;
using qm::store::Store;
using qm::store::StoreError;
using qm::store::StoreResult;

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

// Every fourth message starts a conversation; the others reply to the message before them.
qm::mime::MessageHeader header(std::int64_t n) {
  qm::mime::MessageHeader h;
  h.message_id = "<m" + std::to_string(n) + "@bench.example>";
  if (n % 4 != 0) {
    h.in_reply_to = "<m" + std::to_string(n - 1) + "@bench.example>";
    h.references = {"<m" + std::to_string(n - n % 4) + "@bench.example>", *h.in_reply_to};
  }
  h.subject = (n % 4 ? "Re: " : "") + std::string("Quarterly planning ") + std::to_string(n / 4);
  h.from = {"Dana Reyes", "dana" + std::to_string(n % 50) + "@partner.example"};
  h.to = {{"Sam", "sam@bench.example"}};
  h.date = *qm::core::instant_from_ms(1'700'000'000'000 + n * 60'000);
  return h;
}

void BM_StoreHeaders100PerWrite(benchmark::State& state) {
  auto store = fresh_store("/tmp/qm-bench-mail-in-headers");
  if (!store) {
    state.SkipWithError("the database could not be made");
    return;
  }
  std::int64_t next = 0;
  for (auto _ : state) {
    auto written = store->write([&](Connection& c) -> StoreResult<void> {
      for (int i = 0; i < 100; ++i, ++next)
        if (auto r = qm::store::insert_fetched_messages(c, "A1", "A1/INBOX", next + 1, header(next)); !r)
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
BENCHMARK(BM_StoreHeaders100PerWrite)->Unit(benchmark::kMillisecond);

void BM_SaveBody1MiB(benchmark::State& state) {
  auto store = fresh_store("/tmp/qm-bench-mail-in-body");
  if (!store ||
      !store->write([](Connection& c) { return qm::store::insert_fetched_messages(c, "A1", "A1/INBOX", 1, header(0)); })) {
    state.SkipWithError("the database could not be made");
    return;
  }
  qm::mime::ParsedBody body;
  std::string html = "<html><body>";
  while (html.size() < (1u << 20))
    html += "<p>Here is the latest on the plan, with <b>numbers</b> and a <a href=\"https://x.example/\">link</a>.</p>\n";
  html += "</body></html>";
  body.html = html;
  body.text_expected = true;
  for (auto _ : state) {
    auto saved = store->save_message_body("A1/INBOX#1", body);
    if (!saved) {
      state.SkipWithError(saved.error().text().c_str());
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(html.size()));
}
BENCHMARK(BM_SaveBody1MiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
