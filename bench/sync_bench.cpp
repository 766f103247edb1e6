// The folder sync step against a loopback Dovecot (plain IMAP, so TLS costs don't hide the
// step's own): one incremental step with nothing new (server operations and time per step),
// and one step that finds 500 new messages (headers stored per second, end to end: fetched,
// parsed, threaded and written to a database file). And bodies fetched through a running
// worker (the engine's fetch_body, one message at a time on the worker's fetch connection,
// as the assistants' screening downloads them): 300 Inbox messages of about 4 KB synced
// without bodies, then all their bodies fetched and stored (bodies/s).
//
// Sets up its own server (tests/peers/dovecot.sh) and removes it at the end; new mail is
// written straight into the folder's Maildir, as a delivery agent would.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "imap/client.hpp"
#include "runtime/runtime.hpp"
#include "store/db/store.hpp"
#include "store/sync/store_folder_sync.hpp"
#include "sync/engine.hpp"
#include "sync/jobs.hpp"
#include "sync/worker.hpp"

namespace {

using namespace qm;

// What start_server learns of the peer: its state folder, needed again to stop it, and the
// settings read from its peer.env. The accessors use at() and so throw when a setting is missing.
struct Server {
  std::string state;
  std::map<std::string, std::string> env;
  std::uint16_t port() const { return static_cast<std::uint16_t>(std::stoi(env.at("QM_PEER_PORT_IMAP"))); }
  std::string home() const { return env.at("QM_PEER_DIR") + "/home/" + env.at("QM_PEER_USER"); }
};
// Points at the server held in main, which sets it before the benchmarks run; the benchmark
// functions take no argument that could carry it.
Server* g_server = nullptr;
runtime::Runtime* g_rt = nullptr;

// Waits for the command to end and is true only for exit status 0.
bool sh(const std::string& command) { return std::system(command.c_str()) == 0; }

// Counts the operations the step asks of the server; each is one round trip or close to it.
class Counting final : public imap::ImapProvider {
 public:
  // Wraps the real client and forwards to it. Methods that ask for work raise the count first;
  // ensure_connected, protocol_log and logout pass through uncounted.
  explicit Counting(std::shared_ptr<imap::ImapProvider> inner) : in_(std::move(inner)) {}
  // Atomic because the sync step runs on the runtime's threads, while the benchmark thread resets
  // and reads the count.
  std::atomic<int> calls{0};
  template <class T>
  using R = asio::awaitable<std::expected<T, imap::ImapError>>;
  R<void> ensure_connected() override { return in_->ensure_connected(); }
  std::string protocol_log() const override { return in_->protocol_log(); }
  // The comma expression counts and then returns the inner awaitable unchanged, so this is no
  // coroutine of its own. The count rises when the method is called, whether or not the operation
  // succeeds later.
  R<std::vector<imap::RemoteFolder>> list_folders() override { return (++calls, in_->list_folders()); }
  R<imap::FolderStatus> select_folder(std::string n) override { return (++calls, in_->select_folder(n)); }
  R<std::vector<mime::MessageHeader>> fetch_newest_headers(std::uint32_t c, std::uint32_t e) override {
    return (++calls, in_->fetch_newest_headers(c, e));
  }
  R<std::vector<mime::MessageHeader>> fetch_headers_since(std::uint32_t f) override {
    return (++calls, in_->fetch_headers_since(f));
  }
  R<std::vector<mime::MessageHeader>> fetch_headers_below(std::uint32_t b, std::uint32_t c) override {
    return (++calls, in_->fetch_headers_below(b, c));
  }
  R<std::vector<mime::MessageHeader>> fetch_headers_for_uids(std::vector<std::uint32_t> u) override {
    return (++calls, in_->fetch_headers_for_uids(u));
  }
  R<imap::FlagMap> fetch_flags_in_range(imap::UidRange r) override { return (++calls, in_->fetch_flags_in_range(r)); }
  R<imap::FlagMap> fetch_flags_for_uids(std::vector<std::uint32_t> u) override {
    return (++calls, in_->fetch_flags_for_uids(u));
  }
  R<mime::FetchedMessage> fetch_message(std::uint32_t u, std::string f) override {
    return (++calls, in_->fetch_message(u, f));
  }
  R<void> set_flags(std::optional<bool> s, std::optional<bool> fl, std::vector<std::uint32_t> u,
                    std::string f) override {
    return (++calls, in_->set_flags(s, fl, u, f));
  }
  R<imap::UidMap> move_messages(std::vector<std::uint32_t> u, std::string s, std::string t,
                                imap::OnCopied c = {}) override {
    return (++calls, in_->move_messages(u, s, t, std::move(c)));
  }
  R<std::vector<std::uint32_t>> find_uid_by_message_id(std::vector<std::string> i, std::string f) override {
    return (++calls, in_->find_uid_by_message_id(i, f));
  }
  R<std::string> create_folder(std::string n) override { return (++calls, in_->create_folder(n)); }
  R<void> rename_folder(std::string a, std::string b) override { return (++calls, in_->rename_folder(a, b)); }
  R<void> delete_folder(std::string n) override { return (++calls, in_->delete_folder(n)); }
  R<std::optional<std::uint32_t>> append_message(std::string f, std::string m, bool s, bool d) override {
    return (++calls, in_->append_message(f, m, s, d));
  }
  R<std::string> fetch_attachment(std::uint32_t u, std::string f, std::string s) override {
    return (++calls, in_->fetch_attachment(u, f, s));
  }
  R<void> delete_messages(std::vector<std::uint32_t> u, std::string f) override {
    return (++calls, in_->delete_messages(u, f));
  }
  R<void> delete_messages_alone(std::vector<std::uint32_t> u, std::string f) override {
    return (++calls, in_->delete_messages_alone(u, f));
  }
  R<imap::WatchReceiver> watch_folder(std::string f) override { return (++calls, in_->watch_folder(f)); }
  R<std::vector<std::uint32_t>> search(imap::ServerSearch c, std::string f, std::uint32_t l) override {
    return (++calls, in_->search(c, f, l));
  }
  asio::awaitable<void> logout() override { return in_->logout(); }

 private:
  std::shared_ptr<imap::ImapProvider> in_;
};

// Starts the peer through its script and reads the settings the script leaves behind. Gives
// nullopt when the script fails.
std::optional<Server> start_server() {
  Server s;
  // The process id in the path keeps two runs at the same time apart.
  s.state = "/tmp/qm-sync-bench-" + std::to_string(::getpid());
  if (!sh(std::string(QM_SOURCE_DIR) + "/tests/peers/dovecot.sh start default " + s.state + " >/dev/null"))
    return std::nullopt;
  std::ifstream in(s.state + "/peer.env");
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    // Lines without an equals sign are passed over. The split is at the first one, so a value may
    // contain more of them.
    if (eq == std::string::npos) continue;
    std::string value = line.substr(eq + 1);
    // Takes off the shell quotes: KEY='a=b' is stored as a=b. A value that does not begin with a
    // single quote is kept as it is.
    if (value.size() >= 2 && value.front() == '\'') value = value.substr(1, value.size() - 2);
    s.env[line.substr(0, eq)] = value;
  }
  return s;
}

// Writes `n` messages into the folder's Maildir "new", numbered from `first`.
void deliver(const std::string& folder, int first, int n) {
  // The leading dot is how Maildir++ names a folder beside the Inbox; the Inbox itself is the
  // Maildir folder, as in deliver_to_inbox.
  const std::string dir = g_server->home() + "/Maildir/." + folder;
  std::filesystem::create_directories(dir + "/new");
  std::filesystem::create_directories(dir + "/cur");
  std::filesystem::create_directories(dir + "/tmp");
  for (int i = first; i < first + n; ++i) {
    // The number is in the file name and the Message-ID. A second delivery to the same folder must
    // therefore start after the first one's numbers, or it would overwrite files still in "new".
    // The stream closes at the end of each turn, before the chown.
    std::ofstream out(dir + "/new/" + std::to_string(i) + ".bench." + folder);
    out << "From: Sender " << i % 37 << " <sender" << i % 37 << "@example.com>\r\nTo: alice@example.com\r\n"
        << "Subject: Benchmark message " << i << "\r\nMessage-ID: <bench-" << folder << "-" << i
        << "@example.com>\r\nDate: Mon, 4 Mar 2024 10:00:00 +0000\r\n\r\nHello " << i << ".\r\n";
  }
  // The files belong to whoever runs the benchmark. As root they are handed to mail:mail, so that
  // the server can move them out of "new"; otherwise they stay with the current user.
  sh("chown -R " + std::string(::getuid() == 0 ? "mail:mail " : std::to_string(::getuid()) + " ") + dir);
}

// The one account every benchmark's folders belong to.
void add_account_a(store::Store& db) {
  (void)db.write([](store::Connection& c) -> store::StoreResult<void> {
    // The id 'a' is used again as the worker's account id and as the start of folder ids such as
    // a/INBOX, so the places must change together.
    auto st = c.prepare(
        "INSERT INTO account (id, name, address, colorIndex, configuration, createdAt) VALUES ('a', 'A', "
        "'alice@example.com', 0, '{}', 0)");
    if (!st) return std::unexpected(store::StoreError(st.error()));
    if (auto r = st->run(); !r) return std::unexpected(store::StoreError(r.error()));
    return {};
  });
}

// One folder's sync setup: a database of its own, the store interface on it, a counting client and
// a worker. The worker is not started; step() calls its sync_folder directly and hands it the
// provider, so the calls counted are those of the steps.
struct Setup {
  std::filesystem::path dir;
  std::shared_ptr<store::Store> db;
  std::shared_ptr<store::StoreFolderSync> sync;
  std::shared_ptr<sync::SyncWorker> worker;
  std::shared_ptr<Counting> provider;
  std::string folder;

  explicit Setup(const std::string& name) : folder(name) {
    dir = std::filesystem::temp_directory_path() / ("qm-sync-bench-" + name + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    db = *store::Store::open(dir);
    // The account row comes before upsert_folder below, which stores a folder under that account.
    add_account_a(*db);
    sync = std::make_shared<store::StoreFolderSync>(db);
    std::vector<store::ListedFolder> listed{{folder, store::FolderRole::other}};
    (void)sync->upsert_folder("a", listed);
    imap::ImapClientSettings s;
    s.endpoint = {"127.0.0.1", g_server->port(), core::Security::none};
    s.username = g_server->env.at("QM_PEER_USER");
    s.credential = {imap::MailCredential::Password{g_server->env.at("QM_PEER_PASSWORD")}};
    provider = std::make_shared<Counting>(imap::ImapClient::create(g_rt->executor(), s));
    store::AccountConnection account;
    account.id = "a";
    worker = std::make_shared<sync::SyncWorker>(account, sync::SyncSettings{}, std::nullopt, sync, nullptr,
                                                sync::WorkerCallbacks{});
  }
  // Logs out first, while the client and the runtime are still there. Then the worker, the sync
  // store and the database are released, each before the one it was built on, and the files go
  // last. remove_all gets an error code so that it cannot throw from a destructor.
  ~Setup() {
    runtime::block_on(g_rt->executor(), provider->logout());
    worker.reset();
    sync.reset();
    db.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // Runs one sync step and waits for it. On failure it has already reported the error to the
  // state, so callers just return on false.
  bool step(benchmark::State& state) {
    // Read afresh for each step, because the step before may have changed the stored folder and an
    // old copy would hide that.
    auto f = sync->folder("a/" + folder);
    if (!f || !*f) {
      state.SkipWithError("the folder is not stored");
      return false;
    }
    auto r = runtime::block_on(g_rt->executor(), worker->sync_folder(*provider, **f));
    if (!r) state.SkipWithError(sync::sync_failure_text(r.error()).c_str());
    return r.has_value();
  }
};

void BM_IncrementalNothingNew(benchmark::State& state) {
  Setup s("Quiet");
  deliver(s.folder, 0, 500);
  if (!s.step(state) || !s.step(state)) return;  // the first fill, then the first light check
  // Clears what the two preparing steps added, connecting and first fill included. The average
  // below then covers the loop alone: 150 calls in 50 steps would show as 3.
  s.provider->calls = 0;
  for (auto _ : state)
    if (!s.step(state)) return;
  state.counters["server operations/step"] =
      static_cast<double>(s.provider->calls.load()) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_IncrementalNothingNew)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

void BM_Incremental500New(benchmark::State& state) {
  std::int64_t stored = 0;
  int round = 0;
  // Optional, so that a round can drop the last round's database and connection before it builds
  // its own.
  std::optional<Setup> s;
  for (auto _ : state) {
    state.PauseTiming();
    // The destructor logs out and deletes files; here, under the pause, that stays out of the
    // time. The last round's setup is destroyed after the loop.
    s.reset();
    // A new folder name each round: the server keeps the mail of earlier rounds, and under an old
    // name the first step would find all of it.
    s.emplace("Busy" + std::to_string(round++));
    // One message and an untimed step get the first sync of the folder out of the way. The timed
    // step then finds a folder it knows and 500 messages it does not.
    deliver(s->folder, 0, 1);
    if (!s->step(state)) return;
    // Starts at 1 because number 0 is already delivered.
    deliver(s->folder, 1, 500);
    state.ResumeTiming();
    if (!s->step(state)) return;
    stored += 500;
  }
  // kIsRate divides the sum by the measured time: five rounds give 2,500 headers over the five
  // timed steps together.
  state.counters["headers/s"] = benchmark::Counter(static_cast<double>(stored), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Incremental500New)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Writes `n` messages of about 4 KB of text into the Inbox's Maildir "new".
void deliver_to_inbox(int n) {
  const std::string dir = g_server->home() + "/Maildir";
  for (const char* sub : {"/new", "/cur", "/tmp"}) std::filesystem::create_directories(dir + sub);
  // Grows by a sentence of 77 bytes until it reaches 4,000, which takes 52 copies and gives 4,004
  // bytes. The number written after it makes the bodies differ.
  std::string paragraph;
  while (paragraph.size() < 4000) paragraph += "The plan for the launch moves to Thursday, with the budget figures attached. ";
  for (int i = 0; i < n; ++i) {
    std::ofstream out(dir + "/new/" + std::to_string(i) + ".bench.inbox");
    out << "From: Sender " << i % 37 << " <sender" << i % 37 << "@example.com>\r\nTo: alice@example.com\r\n"
        << "Subject: Body " << i << "\r\nMessage-ID: <body-" << i
        << "@example.com>\r\nDate: Mon, 4 Mar 2024 10:00:00 +0000\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
        << paragraph << i << "\r\n";
  }
  sh("chown -R " + std::string(::getuid() == 0 ? "mail:mail " : std::to_string(::getuid()) + " ") + dir);
}

void BM_BodiesThroughWorker(benchmark::State& state) {
  constexpr int count = 300;
  deliver_to_inbox(count);
  const auto dir = std::filesystem::temp_directory_path() / ("qm-sync-bench-bodies-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Declared before the database and the engine, so it is destroyed after them and the files are
  // deleted once the later locals are gone. An early return cleans up in the same way.
  struct Remove {
    std::filesystem::path dir;
    ~Remove() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } remove{dir};
  auto db = *store::Store::open(dir);
  add_account_a(*db);
  auto sync_store = std::make_shared<store::StoreFolderSync>(db);
  sync::SyncSettings settings;
  // Keeps the passes from fetching bodies themselves; otherwise part of the work would be done
  // before the timed part begins, and the wait below, which counts messages without a body, might
  // not reach 300.
  settings.bodies_per_pass = 0;
  auto factory = std::make_shared<imap::ImapClientFactory>(g_rt->executor(), false, false);
  auto core = std::make_shared<sync::SyncEngineCore>(settings, sync_store, factory, [](sync::SyncEvent) {},
                                                     g_rt->executor());
  auto engine = std::make_shared<sync::SyncEngine>(core);
  store::AccountConnection account;
  // Must match the id of the row that add_account_a wrote.
  account.id = "a";
  account.address = "alice@example.com";
  account.username = g_server->env.at("QM_PEER_USER");
  account.imap = {"127.0.0.1", g_server->port(), core::Security::none};
  // The first pass goes on in the background, so the loop further down has to wait for its result.
  engine->start_account(account, imap::MailCredential{imap::MailCredential::Password{g_server->env.at("QM_PEER_PASSWORD")}});
  // Lists the Inbox messages whose isBodyLoaded equals the given digit. The argument is joined
  // into the SQL as text, so it must be a literal such as "0" or "1".
  auto ids = [&](const char* loaded) {
    std::vector<std::string> out;
    (void)db->read([&](store::Connection& c) -> store::StoreResult<void> {
      auto st = c.prepare(std::string("SELECT id FROM message WHERE folderID = 'a/INBOX' AND isBodyLoaded = ") + loaded);
      if (!st) return std::unexpected(store::StoreError(st.error()));
      for (;;) {
        auto row = st->step();
        if (!row || !*row) return {};
        if (auto id = st->column_text(0)) out.push_back(std::string(*id));
      }
    });
    return out;
  };
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  // Looks at the database every 50 ms until 300 messages are stored without a body. The limit of
  // two minutes keeps a failed sync from hanging the benchmark.
  while (ids("0").size() < count && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto missing = ids("0");
  if (missing.size() < count) {
    // The account is stopped on this path too, before the engine and the database it works with go
    // out of scope.
    runtime::block_on(g_rt->executor(), engine->stop_account("a"));
    return state.SkipWithError("the first pass did not store the messages");
  }
  // The whole list is fetched in a single iteration. A second one would find the bodies already
  // stored, which is why the registration below asks for exactly one.
  for (auto _ : state) runtime::block_on(g_rt->executor(), sync::fetch_body(*engine, missing));
  // Counted from the database and not from the request, so a body that failed to arrive lowers the
  // rate.
  const auto stored = ids("1").size();
  runtime::block_on(g_rt->executor(), engine->stop_account("a"));
  state.counters["bodies"] = static_cast<double>(stored);
  state.counters["bodies/s"] = benchmark::Counter(static_cast<double>(stored), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BodiesThroughWorker)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

// Written out in place of BENCHMARK_MAIN because the runtime and the server must exist before the
// benchmarks run and be taken down after them.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  runtime::Runtime rt(2);
  g_rt = &rt;
  // Started once and shared by the benchmarks, which keep apart by using their own folders and
  // databases. Without a server nothing can be measured, so the program ends with status 1.
  auto server = start_server();
  if (!server) {
    std::fprintf(stderr, "could not start the Dovecot peer\n");
    return 1;
  }
  // Points into the optional above, which lives until main returns and must not be reassigned
  // while benchmarks run.
  g_server = &*server;
  benchmark::RunSpecifiedBenchmarks();
  // Uses the state path from the start, by which the script finds the server to stop. By now the
  // benchmark functions have returned and logged out or stopped their accounts.
  sh(std::string(QM_SOURCE_DIR) + "/tests/peers/dovecot.sh stop default " + server->state + " >/dev/null");
  benchmark::Shutdown();
  return 0;
}
