#include "api/sync_port.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <chrono>

namespace qm::api {

SyncState to_app_sync_state(const sync::SyncState& state) {
  switch (state.kind) {
    case sync::SyncState::Kind::idle: return SyncState::idle();
    case sync::SyncState::Kind::syncing: return SyncState::syncing(state.text);
    case sync::SyncState::Kind::failed: return SyncState::failed(state.text);
    case sync::SyncState::Kind::needsSignIn: return SyncState::needs_sign_in(state.text);
  }
  return SyncState::idle();
}

AccountStates to_app_account_states(const sync::SyncStateTable& table) {
  AccountStates states;
  states.reserve(table.size());
  for (const auto& [id, state] : table) states.push_back({id, to_app_sync_state(state)});
  return states;
}

SyncEngine::~SyncEngine() = default;

void IdleSyncEngine::wake_outbox() {
  std::lock_guard lock(mu_);
  ++wakeups_;
}

std::uint64_t IdleSyncEngine::outbox_wakeups() const {
  std::lock_guard lock(mu_);
  return wakeups_;
}

std::shared_ptr<SyncEngine> build_idle_sync_engine(SyncEngineParts parts) {
  return std::make_shared<IdleSyncEngine>(std::move(parts));
}

namespace {

// SplitMix64's finaliser: every input bit reaches every output bit.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

std::uint64_t process_key() {
  static const std::uint64_t key = [] {
    std::uint64_t k = 0;
    // A short read leaves part of the key zero; the time and pid still differ per run.
    if (::getrandom(&k, sizeof k, 0) != static_cast<ssize_t>(sizeof k))
      k ^= static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    return k;
  }();
  return key;
}

}  // namespace

std::uint32_t make_claim_id() {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  const auto magnitude = static_cast<std::uint64_t>(nanos < 0 ? -nanos : nanos);
  std::uint64_t h = mix(process_key() ^ magnitude);
  h = mix(h ^ static_cast<std::uint64_t>(::getpid()));
  const auto id = static_cast<std::uint32_t>(h ^ (h >> 32));
  return id == 0 ? 1 : id;
}

}  // namespace qm::api
