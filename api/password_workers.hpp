#pragma once
// Starting a password account's worker from the password store, and starting again those whose
// password couldn't be read because the keyring was locked.
//
// A locked keyring is not a missing password: the account says the password store is locked
// (not that it needs signing in), and the next "sync.refresh" reads the password again (the
// keyring then offers its unlock prompt once more) and starts the worker once it can.

#include <memory>
#include <string_view>

#include "api/api_core.hpp"
#include "store/records/account.hpp"

namespace qm::api {

// What an account shows while its password can't be read from a locked keyring.
inline constexpr std::string_view keyring_locked_state_text =
    "The system's password store is locked, so this account's password can't be read. Unlock it, then refresh.";

// Reads the account's password on the blocking pool and starts its worker with it. No saved
// password (or a read that fails otherwise) starts it without one: it asks for signing in. A
// locked keyring starts nothing and shows keyring_locked_state_text.
asio::awaitable<void> start_password_worker(std::shared_ptr<ApiCore> core, store::Account account);

// start_password_worker again for each stored password account that has no worker and shows
// keyring_locked_state_text; the others are left as they are.
asio::awaitable<void> retry_locked_password_workers(std::shared_ptr<ApiCore> core);

}  // namespace qm::api
