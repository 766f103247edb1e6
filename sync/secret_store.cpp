/*
 * Keeps secrets by key, either in a map in memory or in the system's store behind a layer that
 * splits values. The factory picks one of the two, and callers then see only the common interface.
 * The store calls block, so the coroutines at the end run them on a blocking pool and hand back
 * their results unchanged.
 */
#include "sync/secret_store.hpp"

#include "core/settings_lock.hpp"
#include "sync/split_secrets.hpp"
#include "sync/system_secrets.hpp"

namespace qm::sync {

std::string SecretStoreError::message() const {
  // On Linux the store is a Secret Service: say which programs give one, since a desktop
  // without GNOME often runs none.
  if (kind == Kind::unavailable)
    return "The system's password store isn't available on this computer yet. Quillmarch keeps passwords in the "
           "system's password store, and none is running: start GNOME Keyring, or turn on KeePassXC's Secret "
           "Service, then try again.";
  // Every other kind ends up here with its own text added; in the unavailable case above, that
  // text isn't used.
  return "The system's password store refused: " + text;
}

SecretStore::~SecretStore() = default;

std::string describe(const SecretStore& store) {
  std::string text;
  store.fmt(text);
  return text;
}

// The map's values are what the store is for; a description shows only how many there are.
void MemorySecrets::fmt(std::string& sink) const {
  std::lock_guard lock(mu_);
  sink += "MemorySecrets { keys: " + std::to_string(entries_.size()) + " }";
}

std::expected<void, SecretStoreError> MemorySecrets::set(std::string_view key, std::string_view value) {
  // Checked before mu_ is taken, and here too although only a map is touched: callers must not
  // hold the settings lock during a store call.
  core::expect_no_settings_lock("a password store call");
  std::lock_guard lock(mu_);
  entries_.insert_or_assign(std::string(key), std::string(value));
  return {};
}

std::expected<std::optional<std::string>, SecretStoreError> MemorySecrets::get(std::string_view key) {
  core::expect_no_settings_lock("a password store call");
  std::lock_guard lock(mu_);
  const auto it = entries_.find(key);
  // A missing key is a success holding an empty optional, so callers have to tell it apart from an
  // error.
  if (it == entries_.end()) return std::optional<std::string>{};
  return std::optional<std::string>{it->second};
}

std::expected<void, SecretStoreError> MemorySecrets::remove(std::string_view key) {
  core::expect_no_settings_lock("a password store call");
  std::lock_guard lock(mu_);
  // Removing a key that isn't there also succeeds, so a removal can be repeated.
  if (const auto it = entries_.find(key); it != entries_.end()) entries_.erase(it);
  return {};
}

std::vector<std::string> MemorySecrets::keys() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& [key, value] : entries_) out.push_back(key);
  return out;
}

// For tests the service name is ignored, and each call returns a new, empty store.
std::shared_ptr<SecretStore> open_secret_store(bool test_only, std::string_view service) {
  if (test_only) return std::make_shared<MemorySecrets>();
  return std::make_shared<SplitSecrets>(std::make_shared<SystemSecrets>(std::string(service)), default_part_limit);
}

asio::awaitable<std::expected<void, SecretStoreError>> set_secret(runtime::BlockingPool& pool,
                                                                  std::shared_ptr<SecretStore> store,
                                                                  std::string key, std::string value) {
  // Capturing by reference works because the parameters are taken by value and live in the
  // coroutine's frame until the pool is done. The pool itself is a reference and must outlive the
  // call.
  co_return co_await runtime::run_blocking(pool, [&] { return store->set(key, value); });
}

asio::awaitable<std::expected<std::optional<std::string>, SecretStoreError>> get_secret(
    runtime::BlockingPool& pool, std::shared_ptr<SecretStore> store, std::string key) {
  co_return co_await runtime::run_blocking(pool, [&] { return store->get(key); });
}

asio::awaitable<std::expected<void, SecretStoreError>> delete_secret(runtime::BlockingPool& pool,
                                                                     std::shared_ptr<SecretStore> store,
                                                                     std::string key) {
  co_return co_await runtime::run_blocking(pool, [&] { return store->remove(key); });
}

}  // namespace qm::sync
