#pragma once
// The password store: account passwords, Microsoft token sets, the passwords of identities with
// their own outgoing server and model-provider keys, each a text under a text key.
//
// `SecretStore` is the interface every component goes through. `open_secret_store` picks the
// implementation: `MemorySecrets` in test-only mode (nothing reaches the system's store, and
// everything is lost when the process ends), otherwise `SplitSecrets` over the system's store
// (the Secret Service, through libsecret).
//
// Operations on the system's store are blocking calls into another process: asynchronous code
// uses get_secret / set_secret / delete_secret below, which run them on a `BlockingPool`.

#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/blocking.hpp"

namespace qm::sync {

struct SecretStoreError {
  enum class Kind { unavailable, refused };
  Kind kind = Kind::refused;
  std::string text;  // refused: the store's own words (never a secret value)

  static SecretStoreError unavailable() { return {Kind::unavailable, {}}; }
  static SecretStoreError refused(std::string text) { return {Kind::refused, std::move(text)}; }
  // The sentence shown to the user.
  std::string message() const;
  bool operator==(const SecretStoreError&) const = default;
};

// The store's own words when the keyring that holds (or would hold) a secret stays locked.
inline constexpr std::string_view keyring_locked_text = "the keyring is locked";

class SecretStore {
 public:
  virtual ~SecretStore();
  // Appends a description for diagnostics: the store's kind and what it knows of its size.
  // Never a value, and never anything read from the system's store.
  virtual void fmt(std::string& sink) const = 0;
  // Stores `value` under `key`, replacing what was there.
  virtual std::expected<void, SecretStoreError> set(std::string_view key, std::string_view value) = 0;
  // The value under `key`, or nothing when there is none.
  virtual std::expected<std::optional<std::string>, SecretStoreError> get(std::string_view key) = 0;
  // Removes `key` (the store's "delete"); removing a missing key succeeds.
  virtual std::expected<void, SecretStoreError> remove(std::string_view key) = 0;
};

// The store's description, for logs and debugging.
std::string describe(const SecretStore& store);

// Test-only mode's store: a map behind a lock, empty at start, never written anywhere.
class MemorySecrets final : public SecretStore {
 public:
  void fmt(std::string& sink) const override;  // "MemorySecrets { keys: N }"
  std::expected<void, SecretStoreError> set(std::string_view key, std::string_view value) override;
  std::expected<std::optional<std::string>, SecretStoreError> get(std::string_view key) override;
  std::expected<void, SecretStoreError> remove(std::string_view key) override;

  // The keys held, in byte order (no values).
  std::vector<std::string> keys() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> entries_;
};

// The program's store: a new `MemorySecrets` when `test_only`, otherwise `SplitSecrets` over
// the system's store with entries found by `service` (the application identifier) and the key.
std::shared_ptr<SecretStore> open_secret_store(bool test_only, std::string_view service);

// The store's operations run on `pool`, for coroutines on the runtime's I/O threads.
asio::awaitable<std::expected<void, SecretStoreError>> set_secret(runtime::BlockingPool& pool,
                                                                  std::shared_ptr<SecretStore> store,
                                                                  std::string key, std::string value);
asio::awaitable<std::expected<std::optional<std::string>, SecretStoreError>> get_secret(
    runtime::BlockingPool& pool, std::shared_ptr<SecretStore> store, std::string key);
asio::awaitable<std::expected<void, SecretStoreError>> delete_secret(runtime::BlockingPool& pool,
                                                                     std::shared_ptr<SecretStore> store,
                                                                     std::string key);

}  // namespace qm::sync
