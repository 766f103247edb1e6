/*
 * Decides whether a password account's worker starts, and with what, from the outcome of reading
 * its secret. A locked keyring leaves only a failed state in the engine, and that state's text is
 * the sole record that the account is waiting. The retry pass finds waiting accounts by that text
 * and sends each through the same start again.
 */
#include "api/password_workers.hpp"

#include "api/command_helpers.hpp"
#include "runtime/blocking.hpp"
#include "store/accounts/account_store.hpp"
#include "sync/secret_store.hpp"

namespace qm::api {

namespace {

bool is_locked(const sync::SecretStoreError& error) {
  return error.kind == sync::SecretStoreError::Kind::refused && error.text == sync::keyring_locked_text;
}

// A running worker rules the account out whatever its state says. The text must match exactly, so
// accounts that failed for another reason are not retried.
bool waits_for_keyring(sync::SyncEngine& engine, const std::string& account_id) {
  if (engine.worker(account_id)) return false;
  const auto states = engine.account_states();
  const auto state = states.find(account_id);
  return state != states.end() && state->second.kind == sync::SyncState::Kind::failed &&
         state->second.text == keyring_locked_state_text;
}

}  // namespace

asio::awaitable<void> start_password_worker(std::shared_ptr<ApiCore> core, store::Account account) {
  if (!core->opened) co_return;
  auto& opened = *core->opened;
  auto stored = co_await sync::get_secret(runtime::blocking_pool(), opened.secrets, account.id);
  if (!stored && is_locked(stored.error())) {
    opened.engine->set_account_state(account.id,
                                     sync::WorkerState{sync::WorkerState::Failed{std::string(keyring_locked_state_text)}});
    co_return;
  }
  std::optional<imap::MailCredential> credential;
  // Both layers must hold: the read succeeded and a password was found. Otherwise the credential
  // stays empty.
  if (stored && *stored) credential = imap::MailCredential{imap::MailCredential::Password{std::move(**stored)}};
  opened.workers->start_account(connection_settings(account), std::move(credential));
}

asio::awaitable<void> retry_locked_password_workers(std::shared_ptr<ApiCore> core) {
  if (!core->opened) co_return;
  auto db = core->opened->store;
  auto listed = co_await in_store([&] { return store::accounts(*db); });
  if (!listed) co_return;
  for (auto& account : *listed) {
    if (account.configuration.auth != store::AuthMethod::password) continue;
    // Asked anew for each account, since the engine may change while an earlier start is awaited.
    if (!waits_for_keyring(*core->opened->engine, account.id)) continue;
    co_await start_password_worker(core, std::move(account));
  }
}

}  // namespace qm::api
