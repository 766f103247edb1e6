// qm-dev sync run: the sync engine for one account of a data folder against an IMAP server.
// It prints every event of the engine, and every state the account's worker reports, as one
// JSON line with the milliseconds since the start ("t"); it stops once the first pass is done,
// whatever it ended with (idle, notices or a failure; the worker retries a first failure once
// after 2 s before it reports one), or the server refused the sign-in; with --watch it keeps
// running until interrupted. The status is 0 after an idle end, 1 otherwise.
//
// The account is the data folder's account with this user name on this server, added when
// there is none. Its password comes from the system's password store under the account id,
// or, for tests, from the environment variable named by --password-env (never an argument).
#include <signal.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "core/json_writer.hpp"
#include "devtool/registry.hpp"
#include "devtool/tls_option.hpp"
#include "devtool/store_support.hpp"
#include "runtime/runtime.hpp"
#include "runtime/tls.hpp"
#include "store/accounts/account_store.hpp"
#include "store/records/account.hpp"
#include "store/sync/store_folder_sync.hpp"
#include "store/sync/store_outbox.hpp"
#include "sync/engine.hpp"
#include "sync/secret_store.hpp"

namespace qm::dev {
namespace {

constexpr std::string_view run_usage =
    "sync run --data DIR --server HOST:PORT --user NAME [--security tls|starttls|none] [--ca FILE] "
    "[--password-env VAR] [--watch]  syncs one account and prints the engine's events as JSON lines";
constexpr std::string_view app_id = "org.quillmarch.Quillmarch";

std::string state_name(sync::SyncState::Kind kind) {
  switch (kind) {
    case sync::SyncState::Kind::idle: return "idle";
    case sync::SyncState::Kind::syncing: return "syncing";
    case sync::SyncState::Kind::failed: return "failed";
    case sync::SyncState::Kind::needsSignIn: return "needsSignIn";
  }
  return "idle";
}

std::string event_json(const sync::SyncEvent& event) {
  std::string out;
  auto field = [&](std::string_view key, std::string_view value) {
    out += ",\"";
    out += key;
    out += "\":";
    core::json::append_string(out, value);
  };
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        using E = sync::SyncEvent;
        if constexpr (std::is_same_v<T, E::AccountStates>) {
          out = "\"kind\":\"accountStates\",\"table\":{";
          bool first = true;
          for (const auto& [account, state] : e.table) {
            if (!first) out += ",";
            first = false;
            core::json::append_string(out, account);
            out += ":{\"kind\":\"" + state_name(state.kind) + "\"";
            field("text", state.text);
            out += "}";
          }
          out += "}";
        } else if constexpr (std::is_same_v<T, E::NewMail>) {
          out = "\"kind\":\"newMail\"";
          field("accountId", e.account_id);
          out += ",\"messageIds\":[";
          for (std::size_t i = 0; i < e.message_ids.size(); ++i) {
            if (i) out += ",";
            core::json::append_string(out, e.message_ids[i]);
          }
          out += "]";
        } else if constexpr (std::is_same_v<T, E::MailboxChanged>) {
          out = "\"kind\":\"mailboxChanged\"";
          field("accountId", e.account_id);
        } else if constexpr (std::is_same_v<T, E::OutboxChanged>) {
          out = "\"kind\":\"outboxChanged\"";
        } else if constexpr (std::is_same_v<T, E::Sent>) {
          out = "\"kind\":\"sent\"";
          field("draftId", e.draft_id);
        } else if constexpr (std::is_same_v<T, E::SendWaiting>) {
          out = "\"kind\":\"sendWaiting\"";
          field("draftId", e.draft_id);
          field("message", e.message);
        } else {
          out = "\"kind\":\"sendFailed\"";
          field("draftId", e.draft_id);
          field("message", e.message);
        }
      },
      event.value);
  return out;
}

std::string worker_state_json(const std::string& account, const sync::WorkerState& state) {
  std::string out = "\"kind\":\"workerState\",\"accountId\":";
  core::json::append_string(out, account);
  auto put = [&](std::string_view name, std::string_view text) {
    out += ",\"state\":\"" + std::string(name) + "\",\"text\":";
    core::json::append_string(out, text);
  };
  std::visit(
      [&](const auto& s) {
        using T = std::decay_t<decltype(s)>;
        using W = sync::WorkerState;
        if constexpr (std::is_same_v<T, W::Idle>) put("idle", "");
        else if constexpr (std::is_same_v<T, W::Syncing>) put("syncing", s.step);
        else if constexpr (std::is_same_v<T, W::Failed>) put("failed", s.message);
        else put("needsSignIn", s.message);
      },
      state.value);
  return out;
}

// HOST:PORT, the port from 1 to 65535.
std::optional<std::pair<std::string, std::uint16_t>> parse_server(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  unsigned port = 0;
  const char* first = text.data() + colon + 1;
  const char* last = text.data() + text.size();
  auto [end, ec] = std::from_chars(first, last, port);
  if (ec != std::errc() || end != last || port == 0 || port > 65535) return std::nullopt;
  return std::pair{text.substr(0, colon), static_cast<std::uint16_t>(port)};
}

std::string fresh_account_id() {
  std::random_device device;
  return fmt::format("{:08x}{:08x}", device(), device());
}

int cmd_run(std::span<const std::string> args) {
  const std::string data = option(args, "--data");
  const auto server = parse_server(option(args, "--server"));
  const std::string user = option(args, "--user");
  if (data.empty() || !server || user.empty()) return usage_error(run_usage);
  core::Security security = core::Security::tls;
  if (const std::string s = option(args, "--security", "tls"); s == "starttls")
    security = core::Security::startTls;
  else if (s == "none")
    security = core::Security::none;
  else if (s != "tls")
    return usage_error("--security is tls, starttls or none");
  const bool watch = has_flag(args, "--watch");

  std::error_code ec;
  std::filesystem::create_directories(data, ec);
  auto opened = store::Store::open(data);
  if (!opened) return store_failed(opened.error());
  auto store = *opened;

  // The account with this user name on this server, or a new one.
  auto accounts = store->read([](store::Connection& c) { return store::read_accounts(c); });
  if (!accounts) return store_failed(accounts.error());
  std::optional<store::Account> account;
  for (const auto& a : *accounts) {
    const auto& cfg = a.configuration;
    if (cfg.username == user && cfg.imap.host == server->first && cfg.imap.port == server->second) account = a;
  }
  if (!account) {
    store::Account a;
    a.id = fresh_account_id();
    a.name = user;
    a.address = user.find('@') == std::string::npos ? user + "@" + server->first : user;
    a.configuration.username = user;
    a.configuration.imap = {server->first, server->second, security};
    a.configuration.smtp = {server->first, 0, security};
    a.createdAt = core::now();
    if (auto added = store::insert_account(*store, a); !added) return store_failed(added.error());
    account = std::move(a);
  }

  std::optional<std::string> password;
  if (const std::string var = option(args, "--password-env"); !var.empty()) {
    const char* value = std::getenv(var.c_str());
    if (!value) return usage_error("--password-env: " + var + " is not set");
    password = value;
  } else {
    auto secrets = sync::open_secret_store(false, app_id);
    auto value = secrets->get(account->id);
    if (value) password = *value;
  }

  imap::ImapClientEnvironment imap_env;
  if (!read_ca_option(args, imap_env.tls)) {
    return 1;
  }

  // Interrupts go to the waiting main thread, not to a runtime thread.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  if (watch) pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  const auto start = std::chrono::steady_clock::now();
  std::mutex out_mu;
  auto print = [&](const std::string& body) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::lock_guard lock(out_mu);
    std::cout << "{\"t\":" << ms.count() << "," << body << "}" << std::endl;  // flushed as it happens
  };

  runtime::Runtime rt(2);
  auto imap_factory = std::make_shared<imap::ImapClientFactory>(rt.executor(), false, false, std::nullopt, imap_env);
  auto core = std::make_shared<sync::SyncEngineCore>(sync::SyncSettings{},
                                                     std::make_shared<store::StoreFolderSync>(store), imap_factory,
                                                     [&](sync::SyncEvent e) { print(event_json(e)); }, rt.executor());
  std::promise<int> finished;
  std::once_flag finish_once;
  core->set_state_observer([&](const std::string& id, const sync::WorkerState& state) {
    print(worker_state_json(id, state));
    if (watch) return;
    // Every state but a step of a running pass is reported when a pass is over.
    if (std::holds_alternative<sync::WorkerState::Syncing>(state.value)) return;
    const bool idle = std::holds_alternative<sync::WorkerState::Idle>(state.value);
    std::call_once(finish_once, [&] { finished.set_value(idle ? 0 : 1); });
  });
  auto engine = std::make_shared<sync::SyncEngine>(core, std::make_shared<store::StoreOutbox>(store));

  store::AccountConnection connection{account->id,
                                      account->address,
                                      account->configuration.username,
                                      account->configuration.imap,
                                      account->configuration.smtp,
                                      account->configuration.auth,
                                      account->configuration.provider};
  std::optional<imap::MailCredential> credential;
  if (password) credential = imap::MailCredential{imap::MailCredential::Password{*password}};
  engine->start_account(connection, credential);
  int status = 0;
  if (!credential) {
    status = 1;  // the engine reported needsSignIn; no worker runs
  } else if (watch) {
    int sig = 0;
    sigwait(&stop_signals, &sig);
  } else {
    status = finished.get_future().get();
  }
  runtime::block_on(rt.executor(), engine->stop_account(account->id));
  core->set_state_observer(nullptr);
  return status;
}

const Register run_command("sync run", run_usage, cmd_run);

}  // namespace
}  // namespace qm::dev
