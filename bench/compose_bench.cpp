// The compose commands on the shared 100,000-message database (bench/big_store.hpp), on a copy
// of it since they write drafts. Each command runs through the dispatcher to its answer text on
// the calling thread, as the developer tool does:
//
//   Compose/start_reply        "compose.start" replying in the 200-message conversation
//   Compose/checks_100         "compose.checks" for that reply with 100 recipients in To and Cc
//   Compose/contacts_search/*  "contacts.search" per keystroke while a name is typed, and a miss
//   Compose/attach_25MB        "compose.attach" of a 25 MiB file (its Base64 text as the argument);
//                              peak_rss_growth_mb is the process's peak over its resident size
//                              before the argument was built (run it alone: the peak is the
//                              process's), command_peak_rss_growth_mb the peak while the
//                              command runs over the resident size with the argument held,
//                              attach_file_mb the file's size
//   Outbox/send_at_to_claim    from a queued draft's send time to its claim by the running outbox
//                              task (real time: the task sleeps until the send time)
//   Reminders/writer_held/N    how long one reminder pass with N due reminders holds the writer
//                              (its write transaction); read_ms is the pass's read before it,
//                              which runs on a read connection
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <random>

#include <nlohmann/json.hpp>

#include "api/api_core.hpp"
#include "api/commands.hpp"
#include "api/compose/reply_reminders.hpp"
#include "bench/big_core.hpp"
#include "bench/big_store.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "store/sync/store_outbox.hpp"
#include "sync/outbox_sender.hpp"

namespace {

using namespace qm;
using Json = nlohmann::json;

const std::filesystem::path copy_folder = "/tmp/qm-bench-compose-copy";

std::shared_ptr<api::ApiCore> compose_core() {
  static const std::shared_ptr<api::ApiCore> core = bench::open_big_core(copy_folder);
  return core;
}

api::CommandAnswer call(asio::io_context& io, const std::shared_ptr<api::ApiCore>& core, std::string_view name,
                        std::string_view args) {
  return bench::call_command(io, core, name, args);
}

void command(benchmark::State& state, std::string_view name, const std::string& args) {
  auto core = compose_core();
  if (!core) return state.SkipWithError("no benchmark database");
  asio::io_context io;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto answer = call(io, core, name, args);
    if (!answer) return state.SkipWithError(answer.error().message.c_str());
    bytes = answer->size();
    benchmark::DoNotOptimize(answer);
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}

std::string reply_args() {
  return Json{{"kind", "reply"}, {"threadId", bench::long_thread_id()}, {"accountId", bench::account_id(0)}}.dump();
}

void BM_StartReply(benchmark::State& state) { command(state, "compose.start", reply_args()); }
BENCHMARK(BM_StartReply)->Name("Compose/start_reply")->Unit(benchmark::kMillisecond);

// The reply as the composer holds it, with 50 people in To and 50 in Cc.
std::string checks_args() {
  auto core = compose_core();
  if (!core) return {};
  asio::io_context io;
  auto started = call(io, core, "compose.start", reply_args());
  if (!started) return {};
  Json draft = Json::parse(*started);
  draft["to"] = Json::array();
  draft["cc"] = Json::array();
  for (int i = 0; i < 100; ++i)
    draft[i < 50 ? "to" : "cc"].push_back({{"name", bench::sender_name(i)}, {"address", bench::sender_address(i)}});
  draft["body"] =
      "<p>Thanks, all. The plan is attached; the launch moves to Thursday. Please check the budget figures before "
      "we meet, and send me your slides by Wednesday noon.</p>";
  return draft.dump();
}

void BM_Checks100(benchmark::State& state) {
  static const std::string args = checks_args();
  if (args.empty()) return state.SkipWithError("the reply could not be started");
  command(state, "compose.checks", args);
}
BENCHMARK(BM_Checks100)->Name("Compose/checks_100")->Unit(benchmark::kMillisecond);

void BM_ContactsSearch(benchmark::State& state, const char* typed) {
  command(state, "contacts.search", Json{{"text", typed}}.dump());
}
BENCHMARK_CAPTURE(BM_ContactsSearch, a, "a")->Name("Compose/contacts_search/a")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ContactsSearch, ad, "ad")->Name("Compose/contacts_search/ad")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ContactsSearch, ada, "ada")->Name("Compose/contacts_search/ada")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ContactsSearch, ada_ad, "ada ad")
    ->Name("Compose/contacts_search/ada_ad")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ContactsSearch, miss, "qx")->Name("Compose/contacts_search/miss_qx")->Unit(benchmark::kMillisecond);

long resident_kb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}
long peak_kb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Resets the process's high-water mark of resident memory to its present size (Linux).
bool reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}
// The high-water mark since the last reset_peak (VmHWM).
long status_peak_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

std::string base64(const std::string& bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

void BM_Attach25MB(benchmark::State& state) {
  auto core = compose_core();
  if (!core) return state.SkipWithError("no benchmark database");
  asio::io_context io;
  auto started = call(io, core, "compose.start", Json{{"kind", "new"}, {"accountId", bench::account_id(0)}}.dump());
  if (!started) return state.SkipWithError(started.error().message.c_str());
  const std::string draft_id = Json::parse(*started)["id"];
  const std::size_t file_bytes = 25u << 20;
  const long before_kb = resident_kb();
  std::string args;
  {
    std::string file(file_bytes, '\0');
    std::mt19937_64 random(7);
    for (std::size_t i = 0; i + 8 <= file.size(); i += 8) {
      const std::uint64_t v = random();
      std::memcpy(file.data() + i, &v, 8);
    }
    args = Json{{"draftId", draft_id}, {"filename", "plan.pdf"}, {"mimeType", "application/pdf"},
                {"dataBase64", base64(file)}}
               .dump();
  }
  // The peak above counts this benchmark's own making of the argument (the file, its Base64
  // text and the JSON around it). The command's own peak is measured from here: the
  // high-water mark is reset with the argument already held, as the caller holds it.
  const long built_peak_kb = peak_kb();
  const bool reset = reset_peak();
  const long command_before_kb = resident_kb();
  for (auto _ : state) {
    auto answer = call(io, core, "compose.attach", args);
    if (!answer) return state.SkipWithError(answer.error().message.c_str());
    benchmark::DoNotOptimize(answer);
  }
  const long command_peak_kb = status_peak_kb();
  state.counters["attach_file_mb"] = static_cast<double>(file_bytes) / (1 << 20);
  state.counters["argument_mb"] = static_cast<double>(args.size()) / (1 << 20);
  state.counters["peak_rss_growth_mb"] =
      static_cast<double>(std::max({built_peak_kb, peak_kb(), command_peak_kb}) - before_kb) / 1024.0;
  if (reset) state.counters["command_peak_rss_growth_mb"] = static_cast<double>(command_peak_kb - command_before_kb) / 1024.0;
}
BENCHMARK(BM_Attach25MB)->Name("Compose/attach_25MB")->Unit(benchmark::kMillisecond)->Iterations(3);

// ---- the outbox: a due draft's wait for its claim ----

// A host without workers: every claimed draft fails at once as its account's ("no longer set
// up"), so nothing is retried; only the claim is timed, by the "outboxChanged" the pass
// sends right after it.
class ClaimHost final : public sync::OutboxHost {
 public:
  explicit ClaimHost(std::shared_ptr<store::OutboxStore> s) : store_(std::move(s)) {}
  std::shared_ptr<store::OutboxStore> outbox_store() override { return store_; }
  std::shared_ptr<const store::SmtpSenderFactory> smtp_sender_factory() override { return nullptr; }
  runtime::Notify& outbox_wakeup() override { return wakeup_; }
  std::uint32_t claim_id() const override { return 42; }
  asio::awaitable<sync::OutboxWorkerLookup> outbox_worker(std::string) override {
    co_return sync::OutboxWorkerLookup{nullptr, true};
  }
  asio::awaitable<void> remove_server_copies(std::string, std::vector<store::ServerDraftCopy>) override { co_return; }
  void outbox_notice(sync::OutboxEvent event) override {
    if (!std::holds_alternative<sync::OutboxChanged>(event)) return;
    std::lock_guard lock(mu);
    if (armed && !claimed_at) {
      claimed_at = std::chrono::system_clock::now();
      cv.notify_all();
    }
  }

  std::mutex mu;
  std::condition_variable cv;
  bool armed = false;
  std::optional<std::chrono::system_clock::time_point> claimed_at;

 private:
  std::shared_ptr<store::OutboxStore> store_;
  runtime::Notify wakeup_;
};

void BM_SendAtToClaim(benchmark::State& state) {
  auto core = compose_core();
  if (!core) return state.SkipWithError("no benchmark database");
  auto db = core->opened->store;
  auto outbox = std::make_shared<store::StoreOutbox>(db);
  auto host = std::make_shared<ClaimHost>(outbox);
  runtime::Runtime rt(2);
  auto task = runtime::spawn(rt.executor(), [host]() -> asio::awaitable<void> { co_await sync::send_outbox(host); });
  double worst_ms = 0;
  int n = 0;
  for (auto _ : state) {
    core::Draft d = core::Draft::make(bench::account_id(0));
    d.to = {{"", bench::frequent_sender()}};
    d.subject = "Claim bench " + std::to_string(n++);
    d.body = "<p>Timed.</p>";
    d.state = core::DraftState::queued;
    const auto send_at = std::chrono::system_clock::now() + std::chrono::seconds(1);
    d.sendAt = *core::instant_from_ms(
        std::chrono::duration_cast<std::chrono::milliseconds>(send_at.time_since_epoch()).count());
    {
      std::lock_guard lock(host->mu);
      host->armed = true;
      host->claimed_at.reset();
    }
    if (auto saved = outbox->save_draft(d); !saved) return state.SkipWithError(saved.error().c_str());
    host->outbox_wakeup().notify_one();  // as "compose.send" does
    std::unique_lock lock(host->mu);
    if (!host->cv.wait_for(lock, std::chrono::seconds(60), [&] { return host->claimed_at.has_value(); })) {
      state.SkipWithError("not claimed within 60 s");
      break;
    }
    const auto due = std::chrono::system_clock::time_point(std::chrono::milliseconds(d.sendAt->seconds * 1000 +
                                                                                      d.sendAt->nanos / 1'000'000));
    const double late = std::chrono::duration<double>(*host->claimed_at - due).count();
    worst_ms = std::max(worst_ms, late * 1000);
    state.SetIterationTime(std::max(late, 0.0));
    host->armed = false;
    lock.unlock();
    (void)outbox->delete_draft(d.id);
  }
  state.counters["worst_ms"] = worst_ms;
  task.cancel();
  task.wait_finished(std::chrono::seconds(10));
}
BENCHMARK(BM_SendAtToClaim)->Name("Outbox/send_at_to_claim")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

// ---- the reminder pass ----

void BM_ReminderPass(benchmark::State& state) {
  auto core = compose_core();
  if (!core) return state.SkipWithError("no benchmark database");
  auto& db = *core->opened->store;
  const std::int64_t due = state.range(0);
  const std::int64_t now_ms = 1'796'083'200'000;  // big_store_now()
  // `due` reminders on the newest sent messages of the first accounts, all due, none fired.
  auto seeded = db.write([&](store::Connection& c) -> store::StoreResult<void> {
    if (auto r = c.execute("DELETE FROM replyReminder"); !r) return std::unexpected(store::StoreError(r.error()));
    auto st = c.prepare(
        "INSERT INTO replyReminder (messageID, accountID, subject, sentAt, dueAt) SELECT message.messageID, "
        "message.accountID, message.subject, message.date, ? FROM message JOIN folder ON folder.id = message.folderID "
        "WHERE folder.role = 'sent' AND message.messageID IS NOT NULL ORDER BY message.date DESC LIMIT ?");
    if (!st) return std::unexpected(store::StoreError(st.error()));
    if (auto b = st->bind_all(now_ms - 1000, due); !b) return std::unexpected(store::StoreError(b.error()));
    while (true) {
      auto more = st->step();
      if (!more) return std::unexpected(store::StoreError(more.error()));
      if (!*more) break;
    }
    return {};
  });
  if (!seeded) return state.SkipWithError(seeded.error().text().c_str());
  std::size_t unanswered = 0;
  double read_seconds = 0;
  for (auto _ : state) {
    (void)db.write([](store::Connection& c) -> store::StoreResult<void> {
      if (auto r = c.execute("UPDATE replyReminder SET fired = 0"); !r) return std::unexpected(store::StoreError(r.error()));
      return {};
    });
    const auto read_began = std::chrono::steady_clock::now();
    auto plan = api::compose::plan_due_reminders(db, now_ms);
    if (!plan) return state.SkipWithError(plan.error().text().c_str());
    const auto write_began = std::chrono::steady_clock::now();
    auto fired = api::compose::fire_planned_reminders(db, *plan);
    const auto write_ended = std::chrono::steady_clock::now();
    if (!fired) return state.SkipWithError(fired.error().text().c_str());
    unanswered = fired->size();
    read_seconds += std::chrono::duration<double>(write_began - read_began).count();
    state.SetIterationTime(std::chrono::duration<double>(write_ended - write_began).count());
  }
  state.counters["due"] = static_cast<double>(due);
  state.counters["unanswered"] = static_cast<double>(unanswered);
  state.counters["read_ms"] = state.iterations() ? read_seconds * 1000 / static_cast<double>(state.iterations()) : 0;
}
BENCHMARK(BM_ReminderPass)
    ->Name("Reminders/writer_held")
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);  // the read outside the timed write takes far longer than the write

}  // namespace

BENCHMARK_MAIN();
