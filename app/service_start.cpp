/*
 * Starts the back end's work when the program comes up: the mail account workers, the detection
 * and reply-expectation jobs and the outbox sender, along with one setting read from a file. The
 * functions share one ApiCore, whose opened part holds the store, the secrets, the workers and the
 * engine. Both account functions get their list through stored_accounts, which also proves that
 * opened is there before they use it. Account failures handled here go to the log as a line and
 * end that function, without throwing.
 */
#include "app/service_start.hpp"

#include "api/accounts/account_handlers.hpp"
#include "api/command_helpers.hpp"
#include "api/detection/detection_jobs.hpp"
#include "api/detection/reply_expectation.hpp"
#include "api/intel/intel.hpp"
#include "api/microsoft/token_source.hpp"
#include "api/accounts/microsoft_handlers.hpp"
#include "api/password_workers.hpp"
#include "records/settings_desktop.hpp"
#include "app/dev_password.hpp"
#include "core/ids.hpp"
#include "core/time.hpp"
#include "core/test_mode.hpp"
#include "core/unicode.hpp"
#include "runtime/blocking.hpp"
#include "store/accounts/account_store.hpp"
#include "sync/engine_outbox.hpp"

namespace qm::app {

namespace {

constexpr std::string_view not_ready = "This part of Quillmarch isn't ready yet.";

std::string unreadable_database(const store::StoreError& error) {
  return "The mail database couldn't be read: " + error.text();
}

store::Account test_account(const std::string& address, const ServiceStartOptions& options, std::int64_t colour,
                            core::Instant now) {
  store::Account account;
  account.id = core::to_lower(core::new_uuid_string());  // lower-case, as account ids are written
  const auto at = address.find('@');
  account.name = at == std::string::npos ? address : address.substr(0, at);
  account.address = address;
  account.colorIndex = colour;
  account.configuration.provider = core::ProviderKind::custom;
  account.configuration.username = address;
  account.configuration.imap = core::ServerEndpoint{"127.0.0.1", options.imap_port, core::Security::none};
  account.configuration.smtp = core::ServerEndpoint{"127.0.0.1", options.smtp_port, core::Security::none};
  account.configuration.auth = store::AuthMethod::password;
  account.createdAt = now;
  return account;
}

// The stored accounts, oldest first; nothing (and one line for `log`) when the back end isn't
// ready or the database can't be read.
asio::awaitable<std::optional<std::vector<store::Account>>> stored_accounts(api::ApiCore& core, const StartLog& log) {
  if (!core.opened) {
    log(std::string(not_ready));
    co_return std::nullopt;
  }
  // The lambda borrows core by reference, which holds because this coroutine waits for the call to
  // end.
  auto listed = co_await runtime::in_store([&] { return store::accounts(*core.opened->store); });
  if (!listed) {
    log(unreadable_database(listed.error()));
    co_return std::nullopt;
  }
  co_return std::move(*listed);
}

// The shared intelligence state, or none when it can't be built (the error is dropped: the
// jobs that take it work without it).
asio::awaitable<std::shared_ptr<api::Intel>> intel_or_none(api::ApiCore& core) {
  auto built = co_await core.intel();
  if (!built) co_return nullptr;
  co_return std::move(*built);
}

}  // namespace

// The arguments are taken by value so that they live in the coroutine's frame; references could
// outlast the caller's objects while it is suspended.
asio::awaitable<void> add_dev_imap_accounts(std::shared_ptr<api::ApiCore> core, ServiceStartOptions options,
                                            StartLog log) {
  // With no addresses asked for, an ordinary start leaves here without logging that the option is
  // refused.
  if (options.dev_imap_accounts.empty()) co_return;
  const auto password = fixed_test_password();
  if (!options.test_switch || !password) {
    log("--dev-imap-account works only in a test build in test-only mode.");
    co_return;
  }
  auto listed = co_await stored_accounts(*core, log);
  if (!listed) co_return;
  auto& opened = *core->opened;
  auto& pool = runtime::blocking_pool();
  // New accounts take their colour from the stored count plus their place in the options. With two
  // stored, the second address gets 3, even if the first was already known and used no number.
  const auto known = static_cast<std::int64_t>(listed->size());
  for (std::size_t i = 0; i < options.dev_imap_accounts.size(); ++i) {
    const auto& address = options.dev_imap_accounts[i];
    // A refused address ends the whole run; addresses handled before it stay stored and keep their
    // workers.
    if (auto allowed = core::check_test_account(core->test_mode.active, address); !allowed) {
      log(allowed.error());
      co_return;
    }
    std::optional<store::Account> account;
    for (const auto& a : *listed)
      if (core::iequals_ascii(a.address, address)) account = a;
    if (!account) {
      // The account row is written first, then the password, and the worker starts last, so a
      // failure in either write starts no worker for this address.
      auto fresh = test_account(address, options, known + static_cast<std::int64_t>(i), core::now());
      auto stored = co_await runtime::run_blocking(pool, [&] { return store::insert_account(*opened.store, fresh); });
      if (!stored) {
        log(unreadable_database(stored.error()));
        co_return;
      }
      account = std::move(fresh);
    }
    // Done for accounts already stored as well, so each start writes the fixed password again.
    auto saved = co_await runtime::run_blocking(pool, [&] { return opened.secrets->set(account->id, *password); });
    if (!saved) {
      log(saved.error().message());
      co_return;
    }
    opened.workers->start_account(api::connection_settings(*account),
                                  imap::MailCredential{imap::MailCredential::Password{std::string(*password)}});
  }
}

asio::awaitable<void> start_account_workers(std::shared_ptr<api::ApiCore> core, StartLog log) {
  // Awaited before the accounts are listed, so the sweep is over before any worker is started
  // here.
  co_await api::sweep_removed_account_secrets(core);
  auto listed = co_await stored_accounts(*core, log);
  if (!listed) co_return;
  auto& opened = *core->opened;
  for (const auto& account : *listed) {
    std::optional<imap::MailCredential> credential;
    if (account.configuration.auth == store::AuthMethod::microsoftOAuth) {
      // A source already held for this account is used again. A new one is registered before the
      // credential takes it, because the move below leaves the local pointer empty.
      auto source = core->microsoft_state.token_source(account.id);
      if (!source) {
        source = std::make_shared<api::microsoft::AccountTokenSource>(api::microsoft_sign_in_config(*core), account.id,
                                                                      opened.secrets, std::nullopt);
        core->microsoft_state.put_token_source(account.id, source);
      }
      credential = imap::MailCredential{imap::MailCredential::AccessToken{std::move(source)}};
    } else {
      // No saved password asks for signing in; a locked keyring says so, and "sync.refresh"
      // tries again.
      co_await api::start_password_worker(core, account);
      // start_password_worker has taken over this account; going on would pass an empty credential
      // to start_account.
      continue;
    }
    opened.workers->start_account(api::connection_settings(account), std::move(credential));
  }
}

// The setting reaches the store only if the path is known, the database is open, the file is
// present, its record was read whole and it names a number of days. Otherwise the store keeps the
// value it has.
void apply_waiting_on_file(api::ApiCore& core) {
  const auto path = core.hygiene_file_path();
  if (!path || !core.opened) return;
  const auto file = api::records::read_file_text(*path);
  if (file.state != api::records::FileState::present) return;
  const auto parsed = api::records::read_hygiene_prefs(file.text);
  if (parsed.completeness != api::records::Completeness::whole || !parsed.record.waitingOnDays) return;
  // The clamp comes before the cast, since a negative number cast to unsigned would turn into a
  // very large one.
  core.opened->store->set_waiting_on_days(
      static_cast<unsigned>(api::records::clamp_waiting_on_days(*parsed.record.waitingOnDays)));
}

asio::awaitable<runtime::TaskHandle> start_detection_housekeeping_job(std::shared_ptr<api::ApiCore> core) {
  std::shared_ptr<api::Intel> intel = co_await intel_or_none(*core);
  std::function<void()> wake_runner;
  // The callback holds its own share of the intelligence state, keeping it alive as long as the
  // job may call it. Without that state the function stays empty.
  if (intel) wake_runner = [intel] { intel->wake().notify_one(); };
  co_return api::start_detection_housekeeping(core, std::move(wake_runner));
}

asio::awaitable<runtime::TaskHandle> start_reply_expectation_job(std::shared_ptr<api::ApiCore> core) {
  std::shared_ptr<api::Intel> intel = co_await intel_or_none(*core);
  // A null state is passed on as it is, so the job is started either way.
  api::ReplyExpectationModel model = api::reply_expectation_model(std::move(intel));
  co_return api::start_reply_expectation(core, std::move(model));
}

runtime::TaskHandle start_outbox_sender(const std::shared_ptr<api::ApiCore>& core) {
  // Without an open database there is no engine to send through, so the caller gets a default
  // handle and no job.
  if (!core->opened) return {};
  return sync::start_engine_outbox(core->opened->engine, sync::stored_account_lookup(core->opened->store));
}

}  // namespace qm::app
