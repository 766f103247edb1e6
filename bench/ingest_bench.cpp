// Storing bodies as a first sync does: 2,000 generated messages (plain text, HTML with a
// text part, every tenth with a base64 attachment) parsed by the MIME parser, and saved with
// the full-text index 500 per write transaction into a fresh store whose headers are already
// in. The save is measured with the body derived inside the transaction (the sync engine's
// batch road) and derived beforehand (what a caller with worker threads writes). For a whole
// Maildir, headers and parsing included: `qm-dev store load DIR MAILDIR`.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "mime/header.hpp"
#include "mime/message.hpp"
#include "mime/parts.hpp"
#include "store/db/store.hpp"
#include "store/mail/fetched_headers.hpp"
#include "store/mail/message_bodies.hpp"

namespace {

using qm::store::Connection;
using qm::store::Store;
using qm::store::StoreError;
using qm::store::StoreResult;

constexpr int message_count = 2000;
constexpr int per_write = 500;

const char* const words[] = {"budget",   "planning", "quarter", "review", "meeting", "invoice", "travel",
                             "schedule", "report",   "design",  "launch", "team",    "agenda",  "notes",
                             "contract", "customer", "update",  "draft",  "numbers", "office"};

std::string paragraph(std::mt19937& rng, int words_wanted) {
  std::string out;
  for (int i = 0; i < words_wanted; ++i) {
    if (i > 0) out += (i % 12 == 0) ? ".\r\n" : " ";
    out += words[rng() % std::size(words)];
    if (rng() % 7 == 0) out += std::to_string(rng() % 1000);
  }
  return out + ".\r\n";
}

std::string base64_block(std::mt19937& rng, std::size_t bytes) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) {
    out += alphabet[rng() % 64];
    if (i % 76 == 75) out += "\r\n";
  }
  return out + "\r\n";
}

// Message n: its raw text; the same every run.
std::string raw_message(int n) {
  std::mt19937 rng(static_cast<unsigned>(n) * 2654435761u + 1);
  std::string head = "From: Person " + std::to_string(n % 97) + " <p" + std::to_string(n % 97) +
                     "@partner.example>\r\nTo: Sam Carter <sam.carter@bench.example>\r\nSubject: " +
                     paragraph(rng, 4) + "Date: Mon, 01 Feb 2021 10:00:00 +0000\r\nMessage-ID: <m" +
                     std::to_string(n) + "@bench.example>\r\nMIME-Version: 1.0\r\n";
  const std::string text = paragraph(rng, 150 + static_cast<int>(rng() % 600));
  if (n % 3 == 0) return head + "Content-Type: text/plain; charset=utf-8\r\n\r\n" + text;
  std::string html = "<html><body><p>" + text + "</p><p><a href=\"https://x.example/a\">link</a></p></body></html>";
  std::string alternative = "--alt\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + text +
                            "--alt\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + html + "\r\n--alt--\r\n";
  if (n % 10 != 1) return head + "Content-Type: multipart/alternative; boundary=alt\r\n\r\n" + alternative;
  return head + "Content-Type: multipart/mixed; boundary=mix\r\n\r\n--mix\r\nContent-Type: multipart/alternative; "
                "boundary=alt\r\n\r\n" + alternative +
         "--mix\r\nContent-Type: application/pdf; name=report.pdf\r\nContent-Disposition: attachment; "
         "filename=report.pdf\r\nContent-Transfer-Encoding: base64\r\n\r\n" + base64_block(rng, 24'000) + "--mix--\r\n";
}

const std::vector<std::string>& raw_messages() {
  static const std::vector<std::string> raws = [] {
    std::vector<std::string> out;
    for (int n = 0; n < message_count; ++n) out.push_back(raw_message(n));
    return out;
  }();
  return raws;
}

const std::vector<qm::mime::ParsedBody>& parsed_bodies() {
  static const std::vector<qm::mime::ParsedBody> bodies = [] {
    std::vector<qm::mime::ParsedBody> out;
    for (const auto& raw : raw_messages()) out.push_back(qm::mime::to_parsed_body(qm::mime::parse_raw_message(raw)));
    return out;
  }();
  return bodies;
}

std::string message_id(int n) { return "A1/INBOX#" + std::to_string(n + 1); }

// A fresh store holding the headers of every message, 100 per write, as a sync leaves it
// before the bodies come.
std::shared_ptr<Store> store_with_headers() {
  const std::filesystem::path folder = "/tmp/qm-bench-ingest";
  std::filesystem::remove_all(folder);
  auto store = Store::open(folder);
  if (!store) return nullptr;
  auto made = (*store)->write([](Connection& c) -> StoreResult<void> {
    for (const char* sql : {"INSERT INTO account (id, name, address, colorIndex, configuration, createdAt) "
                            "VALUES ('A1', 'Sam', 'sam.carter@bench.example', 0, '{}', 0)",
                            "INSERT INTO folder (id, accountID, name, role) VALUES ('A1/INBOX', 'A1', 'INBOX', 'inbox')"})
      if (auto r = c.execute(sql); !r) return std::unexpected(StoreError(r.error()));
    return {};
  });
  if (!made) return nullptr;
  const auto& raws = raw_messages();
  for (int start = 0; start < message_count; start += 100) {
    auto written = (*store)->write([&](Connection& c) -> StoreResult<void> {
      for (int n = start; n < start + 100; ++n) {
        const std::string raw = raws[n];
        const auto header = qm::mime::parse_message_header(raw.substr(0, raw.find("\r\n\r\n") + 4), {});
        if (auto r = qm::store::insert_fetched_messages(c, "A1", "A1/INBOX", n + 1, header); !r)
          return std::unexpected(r.error());
      }
      return {};
    });
    if (!written) return nullptr;
  }
  return *store;
}

void BM_ParseBodies(benchmark::State& state) {
  const auto& raws = raw_messages();
  std::int64_t bytes = 0;
  for (auto _ : state) {
    for (const auto& raw : raws) {
      auto body = qm::mime::to_parsed_body(qm::mime::parse_raw_message(raw));
      benchmark::DoNotOptimize(body);
      bytes += static_cast<std::int64_t>(raw.size());
    }
  }
  state.SetItemsProcessed(state.iterations() * message_count);
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_ParseBodies)->Unit(benchmark::kMillisecond);

// range(0): 1 when the bodies are derived before the write transactions (not timed: a
// caller does that on worker threads), 0 when each save derives inside its transaction.
void BM_SaveBodies500PerWrite(benchmark::State& state) {
  const bool derived_before = state.range(0) == 1;
  const auto& bodies = parsed_bodies();
  for (auto _ : state) {
    state.PauseTiming();
    auto store = store_with_headers();
    if (!store) {
      state.SkipWithError("the database could not be made");
      return;
    }
    std::vector<std::optional<qm::store::DerivedBody>> derived(message_count);
    if (derived_before)
      for (int n = 0; n < message_count; ++n)
        if (auto d = qm::store::derive_message_body(*store, message_id(n), bodies[n])) derived[n] = std::move(*d);
    state.ResumeTiming();
    for (int start = 0; start < message_count; start += per_write) {
      auto written = store->write([&](Connection& c) -> StoreResult<void> {
        for (int n = start; n < start + per_write; ++n) {
          auto r = derived[n] ? qm::store::save_derived_message_body(c, message_id(n), bodies[n], *derived[n])
                              : qm::store::save_message_body(c, message_id(n), bodies[n]);
          if (!r) return r;
        }
        return {};
      });
      if (!written) {
        state.SkipWithError(written.error().text().c_str());
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * message_count);
}
BENCHMARK(BM_SaveBodies500PerWrite)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
