#pragma once
// The outbox run by the sync engine: an OutboxHost over the engine's outbox parts and its
// running account workers. Appends and removals queue behind the account's other server work
// on the worker's main connection (its sync lock); the outbox's events go out through the
// engine's event callback.
//
// An account without a running worker is either gone (no longer stored: its queued mail fails
// with "no longer set up") or not connected yet (its password not read, the keyring still
// locked: its queued mail waits and is tried again).

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "store/db/store.hpp"
#include "sync/engine.hpp"
#include "sync/outbox_sender.hpp"

namespace qm::sync {

// Whether an account is still stored; the store's sentence when it can't tell. May block.
using AccountStoredLookup = std::function<std::expected<bool, std::string>(std::string_view account_id)>;
// The lookup over the store's accounts table.
AccountStoredLookup stored_account_lookup(std::shared_ptr<store::Store> store);

// The engine's side of the outbox. `account_stored` decides between "gone" and "not connected
// yet" for an account without a worker; without it, such an account counts as not connected.
std::shared_ptr<OutboxHost> engine_outbox_host(std::shared_ptr<SyncEngine> engine, AccountStoredLookup account_stored);

// The outbox task of the engine (`send_outbox` on `engine_outbox_host`), started on the
// engine's executor; cancel the handle to end it.
runtime::TaskHandle start_engine_outbox(std::shared_ptr<SyncEngine> engine, AccountStoredLookup account_stored,
                                        OutboxEnvironment env = {});

// The outbox's event as the engine's event.
SyncEvent to_sync_event(OutboxEvent event);

}  // namespace qm::sync
