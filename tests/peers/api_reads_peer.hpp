#pragma once
// An ApiCore on a data folder of its own whose accounts sign in to the Dovecot peer, each as a
// mail user of its own (added to the peer's user file, so that its mailboxes are its own);
// commands go through the dispatcher as the interface sends them. Until the account commands
// add accounts themselves, an account is put into the store, its password into the memory
// password store, and its worker started through the engine's worker control. Header-only;
// peer tests only.

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/command_helpers.hpp"
#include "api/commands.hpp"
#include "imap/client.hpp"
#include "runtime/runtime.hpp"
#include "runtime/tls.hpp"
#include "store/accounts/account_store.hpp"
#include "store/db/test_support.hpp"
#include "tests/peers/dovecot_peer.hpp"

namespace qm::api::peers {

using Json = nlohmann::json;
using imap::peers::Peer;
using imap::peers::shell_word;

inline int run_shell(const std::string& line, const std::string& input = {}, std::string* output = nullptr) {
  if (output) {
    FILE* f = ::popen((line + " 2>/dev/null").c_str(), "r");
    if (!f) return -1;
    std::array<char, 4096> buf;
    for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), f)) > 0;) output->append(buf.data(), n);
    return ::pclose(f);
  }
  FILE* f = ::popen((line + " >/dev/null 2>&1").c_str(), "w");
  if (!f) return -1;
  if (!input.empty()) std::fwrite(input.data(), 1, input.size(), f);
  return ::pclose(f);
}

inline std::string rfc_message(const std::string& id, const std::string& subject, const std::string& body) {
  return "From: Bob <bob@example.com>\r\nTo: carol@example.com\r\nSubject: " + subject + "\r\nMessage-ID: <" + id +
         "@example.com>\r\nDate: Mon, 4 Mar 2024 10:00:00 +0000\r\n\r\n" + body + "\r\n";
}

// One mail user of the peer, made for this test.
struct MailUser {
  Peer p;
  std::string name;
  std::string password = "reads pass";
  int serial = 0;

  explicit MailUser(const Peer& peer, const std::string& tag) : p(peer) {
    static int made = 0;
    name = "reads" + tag + std::to_string(::getpid()) + "x" + std::to_string(++made);
    imap::peers::add_mail_user(p, name, password);
  }

  std::string doveadm(const std::string& command) const {
    return "doveadm -c " + shell_word(p.config()) + " " + command + " -u " + shell_word(name);
  }
  // Saves a message into `mailbox` as another client would; answers its Message-ID's local part.
  std::string deliver(const std::string& mailbox, const std::string& subject = {}, const std::string& body = {}) {
    const std::string id = name + "-" + std::to_string(++serial);
    const std::string text = rfc_message(id, subject.empty() ? "Message " + id : subject,
                                         body.empty() ? "Hello from " + id + "." : body);
    // A user just added to the file can reach the sign-in service a moment later while other
    // tests append too: "no such user" (exit 67) is asked again for a while.
    int status = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
      status = run_shell(doveadm("save") + " -m " + shell_word(mailbox), text);
      if (status != 67 << 8) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (status != 0) throw std::runtime_error("doveadm save failed for " + name);
    return id;
  }
  // The UIDs the server holds in `mailbox`, ascending.
  std::vector<std::uint32_t> uids(const std::string& mailbox) const {
    std::string out;
    if (run_shell(doveadm("search") + " mailbox " + shell_word(mailbox) + " ALL", {}, &out) != 0)
      throw std::runtime_error("doveadm search failed");
    std::vector<std::uint32_t> found;
    std::istringstream lines(out);
    for (std::string guid, uid; lines >> guid >> uid;) found.push_back(static_cast<std::uint32_t>(std::stoul(uid)));
    std::ranges::sort(found);
    return found;
  }
};

struct ReadsPeer {
  Peer p = imap::peers::peer("default");
  runtime::Runtime rt{3};
  store::testing::TempFolder data;
  std::shared_ptr<sync::MemorySecrets> secrets = std::make_shared<sync::MemorySecrets>();
  std::shared_ptr<ApiCore> core;
  std::vector<std::string> accounts;

  std::mutex mu;
  std::condition_variable changed;
  std::map<std::string, std::vector<sync::WorkerState>> states;

  explicit ReadsPeer(sync::SyncSettings settings) {
    settings.reconnect_base = sync::Millis{1'000};
    auto factory = std::make_unique<imap::ImapClientFactory>(
        rt.executor(), false, false, std::nullopt,
        imap::ImapClientEnvironment{.tls = *runtime::make_tls_client_context(p.env.at("QM_PEER_CA"))});
    auto opened = ApiCore::open(TestMode{}, data.path() / "data", data.path() / "Downloads", std::move(factory),
                                settings, OpenOptions{secrets, rt.executor()});
    if (!opened) throw std::runtime_error(opened.error());
    core = *opened;
    core->opened->engine->core()->set_state_observer([this](const std::string& id, const sync::WorkerState& s) {
      std::lock_guard lock(mu);
      states[id].push_back(s);
      changed.notify_all();
    });
  }
  ~ReadsPeer() {
    for (const auto& id : accounts) runtime::block_on(rt.executor(), core->opened->workers->stop_account(id));
    core->opened->engine->core()->set_state_observer(nullptr);
  }

  // Stores an account for `user` and starts its worker.
  std::string add_account(const MailUser& user) {
    store::Account account;
    account.id = new_uuid_text();
    account.name = user.name;
    account.address = user.name + "@quillmarch.test";
    account.configuration.username = user.name;
    account.configuration.imap = {"127.0.0.1", p.port("QM_PEER_PORT_IMAPS"), core::Security::tls};
    account.configuration.smtp = {"127.0.0.1", 1, core::Security::tls};
    account.createdAt = core::Instant{static_cast<std::int64_t>(accounts.size()), 0};
    if (!store::insert_account(*core->opened->store, account)) throw std::runtime_error("account not stored");
    (void)secrets->set(account.id, user.password);
    core->opened->workers->start_account(connection_settings(account),
                                         imap::MailCredential{imap::MailCredential::Password{user.password}});
    accounts.push_back(account.id);
    return account.id;
  }

  // Waits (up to two minutes, for a loaded machine) until `done` holds.
  bool wait_for_states(const std::function<bool()>& done) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, std::chrono::minutes(2), done);
  }
  std::size_t idle_count(const std::string& account) {
    std::size_t n = 0;
    for (const auto& s : states[account]) n += std::holds_alternative<sync::WorkerState::Idle>(s.value) ? 1 : 0;
    return n;
  }
  bool wait_idle(const std::string& account, std::size_t count = 1) {
    return wait_for_states([&] { return idle_count(account) >= count; });
  }
  // Asks again until `done` holds over the answers (up to two minutes).
  bool poll(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
  }

  CommandAnswer call(std::string_view name, const std::string& args = "null") {
    return runtime::block_on(rt.executor(), dispatch_command_text(core, name, args));
  }
  Json ok(std::string_view name, const Json& args = nullptr) {
    auto answer = call(name, args.dump());
    if (!answer) throw std::runtime_error(std::string(name) + ": " + answer.error().message);
    return Json::parse(*answer);
  }
  std::string fails(std::string_view name, const Json& args) {
    auto answer = call(name, args.dump());
    return answer ? "answered " + *answer : answer.error().message;
  }
  store::Store& db() { return *core->opened->store; }
};

}  // namespace qm::api::peers
