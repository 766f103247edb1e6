/*
 * Joins the command layer to the sync engine. In one direction it converts the engine's account
 * states and notices into the interface's own types; in the other it builds the engine from its
 * parts and forwards the start and stop of an account's worker. It also draws the claim id, which
 * build_sync_engine passes to the engine as part of SyncEngineParts. Two values live as long as
 * the process, both made on first use: the shared runtime and the random key behind the claim ids.
 */
#include "api/sync_port.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <chrono>
#include <type_traits>

#include "runtime/runtime.hpp"

namespace qm::api {

// The state's text is carried over for each kind but idle, which has none to show.
SyncState to_app_sync_state(const sync::SyncState& state) {
  switch (state.kind) {
    case sync::SyncState::Kind::idle: return SyncState::idle();
    case sync::SyncState::Kind::syncing: return SyncState::syncing(state.text);
    case sync::SyncState::Kind::failed: return SyncState::failed(state.text);
    case sync::SyncState::Kind::needsSignIn: return SyncState::needs_sign_in(state.text);
  }
  // Reached only if `kind` holds none of the listed values. The switch has no default, so
  // compilers can warn when a new kind is left out.
  return SyncState::idle();
}

AccountStates to_app_account_states(const sync::SyncStateTable& table) {
  AccountStates states;
  states.reserve(table.size());
  for (const auto& [id, state] : table) states.push_back({id, to_app_sync_state(state)});
  return states;
}

// Taken by value and visited as an rvalue, so ids and messages are moved out of the notice. The
// last branch takes whatever alternative is left, so a new kind of notice needs its own branch
// before it or it would be treated as a failed send.
AppEvent sync_notice_to_app_event(sync::SyncEvent notice) {
  return std::visit(
      [](auto&& n) -> AppEvent {
        using N = std::decay_t<decltype(n)>;
        using E = sync::SyncEvent;
        if constexpr (std::is_same_v<N, E::AccountStates>)
          return event::Accounts{to_app_account_states(n.table)};
        else if constexpr (std::is_same_v<N, E::NewMail>)
          return event::NewMail{std::move(n.account_id), std::move(n.message_ids)};
        else if constexpr (std::is_same_v<N, E::MailboxChanged>)
          return event::MailboxChanged{std::move(n.account_id)};
        else if constexpr (std::is_same_v<N, E::OutboxChanged>)
          return event::OutboxChanged{};
        else if constexpr (std::is_same_v<N, E::Sent>)
          return event::Sent{std::move(n.draft_id)};
        else if constexpr (std::is_same_v<N, E::SendWaiting>)
          return event::SendWaiting{std::move(n.draft_id), std::move(n.message), n.announce};
        else
          return event::SendFailed{std::move(n.draft_id), std::move(n.message)};
      },
      std::move(notice.value));
}

std::shared_ptr<sync::SyncEngine> build_sync_engine(SyncEngineParts parts) {
  // An empty executor falls back to the shared one, so a caller that wants its workers elsewhere
  // must set it.
  auto executor = parts.executor ? std::move(parts.executor) : shared_engine_executor();
  // The core takes the folder and IMAP side along with the notice callback; the engine wrapped
  // around it takes the outbox and SMTP side. `parts` is spent after this.
  auto core = std::make_shared<sync::SyncEngineCore>(std::move(parts.settings), std::move(parts.folder_store),
                                                     std::move(parts.imap_factory), std::move(parts.on_event),
                                                     std::move(executor), std::move(parts.environment));
  return std::make_shared<sync::SyncEngine>(std::move(core), std::move(parts.outbox_store),
                                            std::move(parts.smtp_factory), parts.claim_id);
}

asio::any_io_executor shared_engine_executor() {
  // Made on first use and never destroyed (like the blocking pool): its thread may still be
  // serving a worker's task while the process ends.
  static runtime::Runtime* const shared = new runtime::Runtime(1);
  // The static is initialised once even if several threads make the first call, so they all get
  // executors of the same runtime.
  return shared->executor();
}

AccountWorkerControl::~AccountWorkerControl() = default;

namespace {

// The account commands' start and stop, straight onto the engine.
class EngineWorkers final : public AccountWorkerControl {
 public:
  explicit EngineWorkers(std::shared_ptr<sync::SyncEngine> engine) : engine_(std::move(engine)) {}
  void start_account(const store::AccountConnection& account,
                     std::optional<imap::MailCredential> credential) override {
    engine_->start_account(account, std::move(credential));
  }
  // The id is held by value because a coroutine may outlive its caller's arguments. The body
  // starts only when awaited, so this object must still exist then.
  asio::awaitable<void> stop_account(std::string account_id) override {
    co_await engine_->stop_account(std::move(account_id));
  }

 private:
  // Shared ownership: the engine lives at least as long as this control.
  std::shared_ptr<sync::SyncEngine> engine_;
};

}  // namespace

std::shared_ptr<AccountWorkerControl> engine_workers(std::shared_ptr<sync::SyncEngine> engine) {
  return std::make_shared<EngineWorkers>(std::move(engine));
}

namespace {

// SplitMix64's finaliser: every input bit reaches every output bit.
std::uint64_t mix(std::uint64_t x) {
  // Without this addition an input of 0 would stay 0 through the shifts and multiplications below.
  // Overflow wraps, as unsigned arithmetic defines.
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

std::uint64_t process_key() {
  // Drawn once and then fixed, so ids made later in the same process differ through the time
  // alone.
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
  // A clock set before 1970 gives a negative count, so the sign is dropped before the conversion.
  const auto magnitude = static_cast<std::uint64_t>(nanos < 0 ? -nanos : nanos);
  std::uint64_t h = mix(process_key() ^ magnitude);
  // The time is hashed before the process id joins it. Combined by XOR alone, different pairs
  // could cancel out: 6 ^ 3 and 4 ^ 1 are both 5.
  h = mix(h ^ static_cast<std::uint64_t>(::getpid()));
  // Folds the upper half into the lower, so all 64 bits count towards the 32 that are kept.
  const auto id = static_cast<std::uint32_t>(h ^ (h >> 32));
  return id == 0 ? 1 : id;
}

}  // namespace qm::api
