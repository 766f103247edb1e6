// The message and desktop commands' costs:
//
//   Pictures/40x50KB       40 pictures of 50 KB from one loopback HTTPS server, all requested
//                          at once (six download at a time); peak memory reported as peak_rss_mb
//   Pictures/one_10MiB     one picture of 10 MiB; peak_rss_growth_mb is the process's peak
//                          growth over the run (the aim: under twice the picture)
//   Command/thread_print   "thread.print" of a 20-message conversation with stored bodies
//   Command/desktop_get    "desktop.get" without a shell
//   Command/app_about      "app.about"
//   Unsubscribe/loopback   one one-click POST to a loopback HTTPS server
//
// The web server is tests/peers' (Python, TLS with a test authority); the back end runs in
// test-only mode so loopback may be fetched.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cctype>
#include <future>

#include "api/api_core.hpp"
#include "api/commands.hpp"
#include "http/test_server.hpp"
#include "api/message/images.hpp"
#include "api/unsubscribe.hpp"
#include "api/view_pictures.hpp"
#include "imap/test_certs.hpp"
#include "runtime/runtime.hpp"
#include "store/db/test_support.hpp"

namespace {

using namespace qm;

// Times picture downloads, dispatched commands and an unsubscribe request through a real ApiCore,
// with a loopback TLS server as the remote side. All benchmarks share the one Rig that rig()
// builds, and they fetch it before their timed loops, so starting the runtime, the core and the
// server isn't measured. A picture fetch takes a token from Rig::token, which Rig::query joins
// with the encoded address into the text that fetch_remote_picture expects. The database and the
// process's peak memory carry over from one benchmark to the next.
double peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Linux reports ru_maxrss in KiB, so 204,800 becomes 200. The value is the highest since the
  // process started and never falls, so it includes setup and any benchmark run earlier.
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Members are destroyed in reverse order: the server first, then the rig's hold on the core, and
// only after that the folder and the runtime the core was opened with. Keep that order when adding
// members.
struct Rig {
  runtime::Runtime rt{4};
  store::testing::TempFolder temp;
  std::shared_ptr<api::ApiCore> core;
  std::unique_ptr<api::http::testing::FakeWebServer> server;

  Rig() {
    // The last argument 0 leaves a value already in the environment alone; the compiled-in path is
    // only the fallback.
    setenv("QM_SOURCE_DIR", QM_SOURCE_DIR, 0);
    api::TestMode mode;
    mode.active = true;
    mode.scratch = temp.path() / "scratch";
    api::OpenOptions options;
    options.secrets = std::make_shared<sync::MemorySecrets>();
    options.executor = rt.executor();
    core = *api::ApiCore::open(mode, temp.path() / "data", temp.path() / "Downloads", nullptr, api::SyncSettings{},
                               std::move(options));
    const auto& certs = imap::testing::test_certs();
    // The server below presents a certificate of the test authority, so the client is given that
    // authority before the first HTTPS request.
    core->web_client.extra_ca_file = certs.ca;
    server = std::make_unique<api::http::testing::FakeWebServer>(std::vector<std::string>{"--tls", certs.cert, certs.key});
  }
  // Builds "m=<token>&u=<address>" with the address percent-encoded. Addresses such as
  // "/picture?n=51200&i=3" contain "&" and "=", which left as they are would split the u value.
  std::string query(const std::string& token, const std::string& path) {
    std::string address = server->url("https", path), encoded;
    // The bytes are read as unsigned because a negative char is not allowed in isalnum and would
    // give a negative index into hex.
    for (unsigned char c : address) {
      if (std::isalnum(c) || c == '.' || c == '-') {
        encoded += static_cast<char>(c);
      } else {
        static constexpr char hex[] = "0123456789ABCDEF";
        encoded += '%';
        // High half first, then low: ':' is 0x3A and becomes "%3A".
        encoded += hex[c >> 4];
        encoded += hex[c & 15];
      }
    }
    return "m=" + token + "&u=" + encoded;
  }
  std::string token() {
    const auto prefix = api::register_picture_token(*core, "qm-img://localhost/?u=");
    // The address passed in has no "m=" of its own, so the first match is the one in the returned
    // prefix. The token is the 32 characters after it; a change of token length has to be made
    // here too.
    return prefix.substr(prefix.find("m=") + 2, 32);
  }
};

// Built at the first call instead of at program start, so merely listing the benchmarks starts no
// server or runtime.
Rig& rig() {
  static Rig r;
  return r;
}

void BM_Pictures40(benchmark::State& state) {
  auto& r = rig();
  for (auto _ : state) {
    // One token serves all 40 pictures of a pass, and registering it is part of the measured time.
    const auto token = r.token();
    std::vector<std::future<std::expected<api::FetchedPicture, std::string>>> pending;
    // co_spawn with use_future returns without waiting, so all 40 fetches are under way before the
    // first result is asked for. The i parameter gives each picture its own address, and 51200 is
    // 50 × 1024 bytes.
    for (int i = 0; i < 40; ++i)
      pending.push_back(asio::co_spawn(r.rt.executor(),
                                       api::fetch_remote_picture(r.query(token, "/picture?n=51200&i=" + std::to_string(i)), r.core),
                                       asio::use_future));
    // Every future is waited for, whether or not one before it failed, so no fetch of this pass
    // runs on into the next.
    for (auto& p : pending)
      if (!p.get()) state.SkipWithError("a picture failed");
  }
  state.counters["peak_rss_mb"] = peak_rss_mb();
}
// The downloads run on the runtime's threads while this one waits, so wall-clock time is the
// figure that counts.
BENCHMARK(BM_Pictures40)->Name("Pictures/40x50KB")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Picture10MiB(benchmark::State& state) {
  auto& r = rig();
  // Read after rig(), so the setup's memory isn't counted as growth. A peak of 120 before and 135
  // after reports 15; a run that stays below an earlier peak reports 0.
  const double before = peak_rss_mb();
  for (auto _ : state) {
    auto got = runtime::block_on(r.rt.executor(), api::fetch_remote_picture(r.query(r.token(), "/picture?n=10485760"), r.core));
    if (!got) state.SkipWithError(got.error().c_str());
  }
  state.counters["peak_rss_growth_mb"] = peak_rss_mb() - before;
}
// A fixed iteration count means no trial calls to find one. Those would already have raised the
// peak before the reported call took its starting value.
BENCHMARK(BM_Picture10MiB)->Name("Pictures/one_10MiB")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void command(benchmark::State& state, std::string_view name, std::string_view args) {
  auto& r = rig();
  for (auto _ : state) {
    auto answer = runtime::block_on(r.rt.executor(), api::dispatch_command_text(r.core, name, args));
    if (!answer) state.SkipWithError(answer.error().message.c_str());
    benchmark::DoNotOptimize(answer);
  }
}

void BM_ThreadPrint(benchmark::State& state) {
  auto& r = rig();
  // The library can call this function several times, and the rig's database lives on between the
  // calls, so the rows with their fixed ids are inserted only once.
  static bool filled = false;
  if (!filled) {
    filled = true;
    auto& db = *r.core->opened->store;
    (void)db.write([](store::Connection& c) {
      return store::testing::run_sql(c, "INSERT INTO account (id, name, address, colorIndex, configuration, createdAt) "
                                        "VALUES ('a', 'A', 'me@example.com', 0, '{}', 0)");
    });
    (void)db.write([](store::Connection& c) {
      return store::testing::run_sql(c, "INSERT INTO folder (id, accountID, name, role) VALUES ('a/INBOX', 'a', 'INBOX', 'inbox')");
    });
    std::string html;
    for (int p = 0; p < 40; ++p)
      html += "<p>Paragraph " + std::to_string(p) + " with <a href=\"https://example.com/x?utm_source=a\">a link</a> and "
              "<b>some</b> text to render.</p>";
    html += "<style>p { margin: 0 } .x { color: #333 }</style><img src=\"https://pictures.example/a.png\">";
    // All 20 messages share the thread "T" that the command asks for, and their dates lie one
    // second apart.
    for (int i = 0; i < 20; ++i) {
      (void)db.write([&](store::Connection& c) {
        // The three placeholders are filled in order: id, date, bodyHTML.
        return store::testing::run_sql(
            c,
            "INSERT INTO message (id, accountID, folderID, uid, threadID, subject, fromName, fromAddress, \"to\", cc, "
            "date, isSeen, isFlagged, isAnswered, hasAttachments, bodyHTML, isBodyLoaded, categoryID, senderText, "
            "recipientsText, snippet) VALUES (?, 'a', 'a/INBOX', 0, 'T', 'Printed', 'Ann', 'ann@example.com', '[]', "
            "'[]', ?, 1, 0, 0, 0, ?, 1, 'primary', 'Ann', 'me', 's')",
            "m" + std::to_string(i), 1'700'000'000'000 + i * 1000, html);
      });
    }
  }
  command(state, "thread.print", R"({"threadId":"T"})");
}
BENCHMARK(BM_ThreadPrint)->Name("Command/thread_print")->Unit(benchmark::kMillisecond);

void BM_DesktopGet(benchmark::State& state) { command(state, "desktop.get", "null"); }
BENCHMARK(BM_DesktopGet)->Name("Command/desktop_get")->Unit(benchmark::kMicrosecond);

void BM_AppAbout(benchmark::State& state) { command(state, "app.about", "null"); }
BENCHMARK(BM_AppAbout)->Name("Command/app_about")->Unit(benchmark::kMicrosecond);

void BM_Unsubscribe(benchmark::State& state) {
  auto& r = rig();
  // The unsubscriber and the address are made once, outside the timing, so a pass is the request
  // alone.
  auto unsubscriber = api::unsubscriber_for(*r.core);
  const std::string address = r.server->url("https", "/status?code=200");
  for (auto _ : state) {
    auto status = runtime::block_on(r.rt.executor(), unsubscriber->one_click(address));
    // A request that got no answer and one answered with a status other than 200 both count as
    // failures.
    if (!status || *status != 200) state.SkipWithError("the request failed");
  }
}
BENCHMARK(BM_Unsubscribe)->Name("Unsubscribe/loopback")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
