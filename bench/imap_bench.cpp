// The IMAP client against a loopback Dovecot holding the 20,000-message benchmark corpus
// (../shared/bench/gen_corpus.py, generated into /tmp/qm-corpus-20000 when missing; its INBOX
// holds 19,495 of them). Measures headers per second for the whole INBOX and whole messages per
// second (MB/s), each beside a bare socket that reads the same answers without parsing them,
// which is as fast as this server can send: when the client keeps up with it, the server is
// the bottleneck, not the client.
//
// Sets up its own server (tests/peers/dovecot.sh) and removes it at the end. Plain IMAP on
// loopback, so that TLS costs do not hide the client's own.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>

#include "imap/client.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace qm;
using namespace qm::imap;

constexpr const char* kCorpus = "/tmp/qm-corpus-20000";
constexpr std::uint32_t kMessageSample = 2000;  // messages per run of the per-message benchmarks
constexpr std::uint32_t kStreamBatch = 500;     // UIDs per UID FETCH of the raw stream

struct Server {
  std::string state;
  std::map<std::string, std::string> env;
  std::uint16_t port() const { return static_cast<std::uint16_t>(std::stoi(env.at("QM_PEER_PORT_IMAP"))); }
};
Server* g_server = nullptr;
runtime::Runtime* g_rt = nullptr;
std::uint32_t g_exists = 0;
std::vector<std::uint32_t> g_sizes;  // RFC822.SIZE by sequence number (index 0: message 1)

bool sh(const std::string& command) { return std::system(command.c_str()) == 0; }

std::optional<Server> start_server() {
  const std::string src = QM_SOURCE_DIR;
  if (!std::filesystem::exists(std::string(kCorpus) + "/Maildir/cur")) {
    std::cerr << "generating the corpus in " << kCorpus << " (about a minute)\n";
    // The shared folder beside the checkout (or beside the folder of worktrees).
    std::string generator;
    for (const auto* up : {"/../shared/bench/gen_corpus.py", "/../../shared/bench/gen_corpus.py"})
      if (std::filesystem::exists(src + up)) generator = src + up;
    if (generator.empty() || !sh("/usr/bin/python3 " + generator + " --n 20000 --out " + kCorpus + " >/dev/null"))
      return std::nullopt;
  }
  Server s;
  s.state = "/tmp/qm-imap-bench-" + std::to_string(::getpid());
  if (!sh(src + "/tests/peers/dovecot.sh start default " + s.state + " >/dev/null")) return std::nullopt;
  std::ifstream in(s.state + "/peer.env");
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string value = line.substr(eq + 1);
    if (value.size() >= 2 && value.front() == '\'') value = value.substr(1, value.size() - 2);
    s.env[line.substr(0, eq)] = value;
  }
  const std::string home = s.env.at("QM_PEER_DIR") + "/home/" + s.env.at("QM_PEER_USER");
  const std::string owner = ::getuid() == 0 ? "mail:mail" : std::to_string(::getuid());
  if (!sh("rm -rf " + home + "/Maildir && cp -a " + kCorpus + "/Maildir " + home + "/Maildir && chown -R " + owner +
          " " + home + "/Maildir"))
    return std::nullopt;
  return s;
}

void stop_server() {
  if (g_server) sh(std::string(QM_SOURCE_DIR) + "/tests/peers/dovecot.sh stop default " + g_server->state);
}

std::shared_ptr<ImapClient> new_client() {
  ImapClientSettings s;
  s.endpoint = {"127.0.0.1", g_server->port(), core::Security::none};
  s.username = g_server->env.at("QM_PEER_USER");
  s.credential = {MailCredential::Password{g_server->env.at("QM_PEER_PASSWORD")}};
  return ImapClient::create(g_rt->executor(), s);
}

template <class T>
T run(asio::awaitable<T> aw) {
  return runtime::block_on(g_rt->executor(), std::move(aw));
}

// The bare socket: signs in, selects INBOX and sends `command`, then only looks for the end of
// the answer (the tagged completion at the start of a line outside literals). Bytes received.
std::size_t raw_exchange(const std::string& command) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), g_server->port()});
  std::vector<char> buf(256 * 1024);
  std::string pending;
  std::size_t total = 0;
  auto read_until_tag = [&](const std::string& tag) {
    std::uint64_t literal_left = 0;
    std::string line;
    for (;;) {
      const auto n = socket.read_some(asio::buffer(buf));
      total += n;
      std::size_t i = 0;
      while (i < n) {
        if (literal_left) {
          const auto take = std::min<std::uint64_t>(literal_left, n - i);
          literal_left -= take;
          i += static_cast<std::size_t>(take);
          continue;
        }
        const char* nl = static_cast<const char*>(std::memchr(buf.data() + i, '\n', n - i));
        const std::size_t end = nl ? static_cast<std::size_t>(nl - buf.data()) + 1 : n;
        line.append(buf.data() + i, end - i);
        i = end;
        if (!nl) continue;
        if (line.starts_with(tag + " ")) return;
        if (const auto open = line.rfind('{'); open != std::string::npos && line.ends_with("}\r\n"))
          literal_left = std::stoull(line.substr(open + 1));
        line.clear();
      }
    }
  };
  auto send = [&](const std::string& l) { asio::write(socket, asio::buffer(l + "\r\n")); };
  read_until_tag("*");  // the greeting
  send("b1 LOGIN " + *quoted_exact(g_server->env.at("QM_PEER_USER")) + " " +
       *quoted_exact(g_server->env.at("QM_PEER_PASSWORD")));
  read_until_tag("b1");
  send("b2 SELECT \"INBOX\"");
  read_until_tag("b2");
  total = 0;
  send("b3 " + command);
  read_until_tag("b3");
  return total;
}

void report_memory(benchmark::State& state) {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_HeadersWholeFolder(benchmark::State& state) {
  auto client = new_client();
  std::size_t headers = 0;
  for (auto _ : state) {
    auto status = run(client->select_folder("INBOX"));
    auto got = run(client->fetch_newest_headers(status->exists, status->exists));
    if (!got) {
      state.SkipWithError(imap_error_display(got.error()).c_str());
      return;
    }
    headers += got->size();
  }
  run(client->logout());
  state.counters["headers/s"] = benchmark::Counter(static_cast<double>(headers), benchmark::Counter::kIsRate);
  report_memory(state);
}
BENCHMARK(BM_HeadersWholeFolder)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_HeadersWholeFolderBareSocket(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state)
    bytes += raw_exchange("FETCH 1:" + std::to_string(g_exists) + " " + std::string(kFullItems));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["headers/s"] = benchmark::Counter(static_cast<double>(g_exists) * static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HeadersWholeFolderBareSocket)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// What the sync engine does per message: structure, then the texts and small inline pictures
// (or the whole message when the structure is unusable), assembled into a FetchedMessage.
// MB/s counts the messages' full sizes.
void BM_FetchMessageEach(benchmark::State& state) {
  auto client = new_client();
  std::size_t messages = 0, bytes = 0;
  for (auto _ : state) {
    for (std::uint32_t uid = 1; uid <= kMessageSample; ++uid) {
      auto m = run(client->fetch_message(uid, "INBOX"));
      if (!m) {
        state.SkipWithError(imap_error_display(m.error()).c_str());
        return;
      }
      ++messages;
      bytes += g_sizes[uid - 1];
    }
  }
  run(client->logout());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["messages/s"] = benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
  report_memory(state);
}
BENCHMARK(BM_FetchMessageEach)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// Whole raw messages of the folder through the client's reader, in batches of UIDs; each
// message's bytes are taken out once, as fetching a raw message does.
void BM_WholeMessagesStream(benchmark::State& state) {
  auto client = new_client();
  std::size_t messages = 0, bytes = 0;
  for (auto _ : state) {
    auto r = run(client->run_operation<std::size_t>(
        RetryRule::read, false, [&](ImapSession& s) -> asio::awaitable<std::expected<std::size_t, SessionFailure>> {
          if (auto sel = co_await client->select_if_needed(s, "INBOX"); !sel) co_return std::unexpected(sel.error());
          std::size_t got = 0;
          for (std::uint32_t first = 1; first <= g_exists; first += kStreamBatch) {
            const auto last = std::min(g_exists, first + kStreamBatch - 1);
            ProtocolSession::OnUntagged take = [&](Response& resp) {
              if (const auto a = decode_fetch(resp))
                if (const auto* body = a->find("BODY[]"); body && body->value.is_text()) {
                  std::string copy(body->value.text);
                  benchmark::DoNotOptimize(copy.data());
                  bytes += copy.size();
                  ++messages;
                  ++got;
                }
              return ProtocolSession::Untagged::taken;
            };
            std::optional<std::string> command =
                "UID FETCH " + std::to_string(first) + ":" + std::to_string(last) + " (UID BODY.PEEK[])";
            ProtocolSession::OnContinuation none;
            auto done = co_await client->run_command(s, "UID FETCH", std::move(command), std::move(none), std::move(take));
            if (!done) co_return std::unexpected(done.error());
          }
          co_return got;
        }));
    if (!r) {
      state.SkipWithError(imap_error_display(r.error()).c_str());
      return;
    }
  }
  run(client->logout());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["messages/s"] = benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
  report_memory(state);
}
BENCHMARK(BM_WholeMessagesStream)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_WholeMessagesBareSocket(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) bytes += raw_exchange("UID FETCH 1:* (UID BODY.PEEK[])");
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["messages/s"] = benchmark::Counter(static_cast<double>(g_exists) * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WholeMessagesBareSocket)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// Another account's command latency while one account fetches the whole folder's headers: the
// header blocks are parsed on the blocking pool, so the runtime's threads keep serving the other
// connection. Argument 0: the other account alone (the baseline); 1: beside the large fetch.
void BM_SecondAccountLatency(benchmark::State& state) {
  const bool beside_fetch = state.range(0) != 0;
  auto large = new_client();
  auto other = new_client();
  if (!run(large->select_folder("INBOX")) || !run(other->ensure_connected())) {
    state.SkipWithError("could not connect");
    return;
  }
  std::vector<double> latencies_ms;
  std::size_t headers = 0;
  for (auto _ : state) {
    std::atomic<bool> fetching = beside_fetch;
    std::future<std::size_t> fetch;
    if (beside_fetch)
      fetch = asio::co_spawn(
          g_rt->executor(),
          [&]() -> asio::awaitable<std::size_t> {
            auto got = co_await large->fetch_newest_headers(g_exists, g_exists);
            fetching = false;
            co_return got ? got->size() : 0;
          },
          asio::use_future);
    for (int n = 0; fetching || n < 200; ++n) {
      const auto start = std::chrono::steady_clock::now();
      auto r = run(other->command_for_tool("NOOP", "NOOP"));
      if (!r) {
        state.SkipWithError(imap_error_display(r.error()).c_str());
        return;
      }
      latencies_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    if (beside_fetch) headers += fetch.get();
  }
  run(large->logout());
  run(other->logout());
  std::sort(latencies_ms.begin(), latencies_ms.end());
  auto at = [&](double q) { return latencies_ms[static_cast<std::size_t>(q * static_cast<double>(latencies_ms.size() - 1))]; };
  state.counters["commands"] = static_cast<double>(latencies_ms.size());
  state.counters["p50_ms"] = at(0.5);
  state.counters["p99_ms"] = at(0.99);
  state.counters["max_ms"] = latencies_ms.back();
  if (beside_fetch) state.counters["headers"] = static_cast<double>(headers);
}
BENCHMARK(BM_SecondAccountLatency)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  auto server = start_server();
  if (!server) {
    std::cerr << "imap_bench: could not set up the Dovecot server with the corpus\n";
    return 1;
  }
  g_server = &*server;
  runtime::Runtime rt(2);
  g_rt = &rt;
  {
    // The server indexes the folder on first use, and reads every message once: outside the
    // measurements, so that every benchmark sees warm caches.
    auto client = new_client();
    auto status = run(client->select_folder("INBOX"));
    if (!status) {
      std::cerr << "imap_bench: " << imap_error_display(status.error()) << "\n";
      stop_server();
      return 1;
    }
    g_exists = status->exists;
    g_sizes.assign(g_exists, 0);
    auto sizes = run(client->run_operation<int>(
        RetryRule::read, false, [&](ImapSession& s) -> asio::awaitable<std::expected<int, SessionFailure>> {
          ProtocolSession::OnUntagged take = [&](Response& r) {
            if (const auto a = decode_fetch(r))
              if (const auto* size = a->find("RFC822.SIZE"); size && a->sequence >= 1 && a->sequence <= g_exists)
                g_sizes[a->sequence - 1] = size->value.number().value_or(0);
            return ProtocolSession::Untagged::taken;
          };
          std::optional<std::string> command = "FETCH 1:* (UID RFC822.SIZE)";
          ProtocolSession::OnContinuation none;
          auto r = co_await client->run_command(s, "FETCH", std::move(command), std::move(none), std::move(take));
          if (!r) co_return std::unexpected(r.error());
          co_return 0;
        }));
    (void)run(client->fetch_newest_headers(g_exists, g_exists));
    run(client->logout());
    raw_exchange("UID FETCH 1:* (UID BODY.PEEK[])");
    std::size_t total = 0;
    for (auto s : g_sizes) total += s;
    std::cerr << "INBOX: " << g_exists << " messages, " << total / (1024 * 1024) << " MiB\n";
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  stop_server();
  return 0;
}
