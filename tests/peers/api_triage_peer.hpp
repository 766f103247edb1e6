#pragma once
// An ApiCore on a data folder of its own whose one account is a mail user of its own on the
// Dovecot peer (added to the server's user file), its password in a MemorySecrets store and
// its sync worker started, as the account commands would leave it; commands go through the
// dispatcher as the interface sends them. The back end's clock is a ManualClock and the
// store's wall clock a number the test moves: pass_time() moves both, so waits such as the
// action grace pass without sleeping. doveadm looks at the user's mailbox as another client.
// Peer tests only (header-only).

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "api/api_core.hpp"
#include "api/command_helpers.hpp"
#include "api/commands.hpp"
#include "imap/provider.hpp"
#include "runtime/runtime.hpp"
#include "runtime/tls.hpp"
#include "store/accounts/account_store.hpp"
#include "store/db/test_support.hpp"
#include "tests/peers/dovecot_peer.hpp"

namespace qm::api::peers {

using namespace std::chrono_literals;
using imap::peers::Peer;
using imap::peers::shell_word;

// Deletes the folder `name` through `client` and signs out.
inline asio::awaitable<std::expected<void, imap::ImapError>> delete_and_sign_out(
    std::shared_ptr<imap::ImapProvider> client, std::string name) {
  auto deleted = co_await client->delete_folder(std::move(name));
  co_await client->logout();
  co_return deleted;
}

inline int run_shell(const std::string& line, const std::string& input = {}) {
  FILE* f = ::popen((line + " >/dev/null 2>&1").c_str(), "w");
  if (!f) return -1;
  if (!input.empty()) std::fwrite(input.data(), 1, input.size(), f);
  return ::pclose(f);
}

class ApiPeer {
 public:
  static constexpr const char* account_id = "acct";

  explicit ApiPeer(const std::string& variant = "default", SyncSettings settings = {})
      : p_(imap::peers::peer(variant)) {
    static int made = 0;
    user = "api" + std::to_string(::getpid()) + "x" + std::to_string(++made);
    add_user();

    OpenOptions options;
    options.secrets = secrets;
    options.executor = rt.executor();
    options.clock = clock;
    imap::ImapClientEnvironment env;
    env.tls = *runtime::make_tls_client_context(p_.env.at("QM_PEER_CA"));
    auto factory = std::make_unique<imap::ImapClientFactory>(rt.executor(), false, false, std::nullopt, env);
    auto opened = ApiCore::open(TestMode{}, temp.path() / "data", downloads(), std::move(factory), settings,
                                std::move(options));
    if (!opened) throw std::runtime_error(opened.error());
    core = *opened;
    db().set_wall_clock([ms = wall_ms] { return *core::instant_from_ms(ms->load()); });
    core->opened->engine->core()->set_state_observer([this](const std::string&, const sync::WorkerState& s) {
      std::lock_guard lock(mu_);
      if (std::holds_alternative<sync::WorkerState::Idle>(s.value)) ++idle_passes_;
      changed_.notify_all();
    });
    events.emplace(core->subscribe_events());
  }

  ~ApiPeer() {
    // The worker's tasks wait on the clock: they end before it goes, the runtime after both.
    if (core) {
      runtime::block_on(rt.executor(), core->opened->workers->stop_account(account_id));
      core->opened->engine->core()->set_state_observer(nullptr);
    }
  }

  // Stores the account, keeps its password and starts its worker.
  void start() {
    store::Account account;
    account.id = account_id;
    account.name = "Peer";
    account.address = user + "@quillmarch.test";
    account.configuration.username = user;
    account.configuration.imap = {"127.0.0.1", p_.port("QM_PEER_PORT_IMAPS"), core::Security::tls};
    account.configuration.smtp = smtp;
    account.createdAt = *core::instant_from_ms(wall_ms->load());
    if (!store::insert_account(db(), account)) throw std::runtime_error("account not stored");
    (void)secrets->set(account_id, password);
    auto stored = secrets->get(account_id);
    core->opened->workers->start_account(
        connection_settings(account),
        imap::MailCredential{imap::MailCredential::Password{stored && *stored ? **stored : std::string()}});
  }

  // Runs one command as the interface sends it; the answer's JSON text or the error.
  CommandAnswer call(std::string_view name, std::string_view args) {
    return runtime::block_on(rt.executor(), dispatch_command_text(core, name, args));
  }

  // Moves the back end's clock and the wall clock on by `d`.
  void pass_time(std::chrono::milliseconds d) {
    *wall_ms += d.count();
    clock->advance(d);
  }

  // Passes the action grace and the queued job's half second once a command's job has started
  // its wait: moved before that, the clock would leave the job waiting from the later time.
  void pass_the_grace() {
    constexpr std::chrono::milliseconds delay{10'500};
    EXPECT_TRUE(clock->wait_for_deadline(clock->now() + delay, 120s)) << "no job waits for the grace";
    pass_time(delay);
  }

  // Waits (up to two minutes, for a loaded machine) until `done` holds; checked whenever the
  // worker reports and every 50 ms for what only the server or the store shows.
  bool wait_until(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + 120s;
    std::unique_lock lock(mu_);
    for (;;) {
      lock.unlock();
      const bool ok = done();
      lock.lock();
      if (ok) return true;
      if (std::chrono::steady_clock::now() > limit) return false;
      changed_.wait_for(lock, 50ms);
    }
  }
  std::size_t idle_passes() {
    std::lock_guard lock(mu_);
    return idle_passes_;
  }

  // Delivers a message into a folder of the user as another client would.
  void deliver(const std::string& folder, const std::string& message) {
    int status = 0;
    // A user just added to the file may reach the server's lookup a moment later.
    for (int attempt = 0; attempt < 100; ++attempt) {
      status = run_shell(doveadm_line("save -u " + shell_word(user) + " -m " + shell_word(folder)), message);
      if (status != 67 << 8) break;
      std::this_thread::sleep_for(100ms);
    }
    if (status != 0) throw std::runtime_error("doveadm save failed");
  }
  // Makes a folder of the user (its name in UTF-8, as the server's administrator types it).
  void create_folder(const std::string& name) {
    if (run_shell(doveadm_line("mailbox create -u " + shell_word(user) + " " + shell_word(name))) != 0)
      throw std::runtime_error("doveadm mailbox create failed");
  }
  // The flags of the message with `subject` in the folder as doveadm shows them ("flags=..."),
  // "-" when the folder holds no such message.
  std::string server_flags(const std::string& folder, const std::string& subject) {
    std::string out;
    FILE* f = ::popen((doveadm_line("-f flow fetch -u " + shell_word(user) + " flags mailbox " + shell_word(folder) +
                                    " header subject " + shell_word(subject)) +
                       " 2>/dev/null")
                          .c_str(),
                      "r");
    if (!f) return "-";
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    ::pclose(f);
    return out.empty() ? "-" : out;
  }

  // One text cell of a query on the store, "" when there is no row.
  std::string store_text(const std::string& sql) {
    auto r = db().read([&](store::Connection& c) -> store::StoreResult<std::string> {
      auto st = c.prepare(sql);
      if (!st) return std::unexpected(store::StoreError(st.error()));
      auto more = st->step();
      if (!more || !*more) return std::string();
      if (st->column_type(0) == SQLITE_INTEGER) return std::to_string(st->column_int64(0).value_or(0));
      return st->column_optional_text(0).value_or(std::nullopt).value_or("");
    });
    return r.value_or("");
  }
  std::string thread_of(const std::string& subject) {
    return store_text("SELECT threadID FROM message WHERE subject = '" + subject + "' AND accountID = 'acct'");
  }

  store::Store& db() { return *core->opened->store; }
  std::filesystem::path downloads() const { return temp.path() / "Downloads"; }

  // Runs doveadm on the user's mailbox as its administrator would ("mailbox delete", "Drafts").
  void doveadm(const std::string& command, const std::string& argument) {
    if (run_shell(doveadm_line(command + " -u " + shell_word(user) + " " + shell_word(argument))) != 0)
      throw std::runtime_error("doveadm " + command + " failed");
  }
  // The same with several arguments ("flags add", {"\\Deleted", "mailbox", "Drafts", "all"}).
  void doveadm(const std::string& command, const std::vector<std::string>& args) {
    std::string line = doveadm_line(command + " -u " + shell_word(user));
    for (const auto& a : args) line += " " + shell_word(a);
    if (run_shell(line) != 0) throw std::runtime_error("doveadm " + command + " failed");
  }

  // Deletes a folder of the user (its server name) with an IMAP DELETE over a connection of
  // its own, as another client of the user would.
  void delete_folder_as_another_client(const std::string& name) {
    imap::ImapClientEnvironment env;
    env.tls = *runtime::make_tls_client_context(p_.env.at("QM_PEER_CA"));
    imap::ImapClientFactory factory(rt.executor(), false, false, std::nullopt, env);
    auto client = factory.new_provider(
        {user + "@quillmarch.test", user, {"127.0.0.1", p_.port("QM_PEER_PORT_IMAPS"), core::Security::tls}},
        imap::MailCredential{imap::MailCredential::Password{password}});
    auto deleted = runtime::block_on(rt.executor(), delete_and_sign_out(std::move(client), name));
    if (!deleted) throw std::runtime_error("DELETE failed: " + imap::imap_error_display(deleted.error()));
  }

  std::string user;
  std::string password = "triage pass";
  // Where the account sends; set before start() (nowhere by default).
  core::ServerEndpoint smtp{"127.0.0.1", 1, core::Security::tls};
  // In this order: the runtime outlives the clock, whose waiting timers hold its executors.
  runtime::Runtime rt{2};
  store::testing::TempFolder temp;
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  std::shared_ptr<std::atomic<std::int64_t>> wall_ms =
      std::make_shared<std::atomic<std::int64_t>>(core::now().to_ms());
  std::shared_ptr<sync::MemorySecrets> secrets = std::make_shared<sync::MemorySecrets>();
  std::shared_ptr<ApiCore> core;
  std::optional<runtime::BroadcastReceiver<AppEvent>> events;

 private:
  std::string doveadm_line(const std::string& command) {
    return "doveadm -c " + shell_word(p_.config()) + " " + command;
  }
  void add_user() { imap::peers::add_mail_user(p_, user, password); }

  Peer p_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::size_t idle_passes_ = 0;
};

}  // namespace qm::api::peers
