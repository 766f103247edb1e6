#pragma once
// The system's password store: the Secret Service (GNOME Keyring, KWallet, KeePassXC ...)
// through libsecret. Each key is one item found by two attributes, the service (the application
// identifier, the same for every key) and the key; the item's secret is the value.
//
// Every operation is a blocking call over D-Bus, and may show the desktop's prompt to unlock
// the keyring; run it on a `BlockingPool` from asynchronous code. Calls are serialised inside.
//
// Failures: no session bus or no Secret Service on it is "unavailable"; a keyring that stays
// locked is refused with `keyring_locked_text`, never read as a missing value or a removal that
// succeeded; any other failure is refused with the service's own words.

#include <string>
#include <vector>

#include "sync/secret_store.hpp"

namespace qm::sync {

class SystemSecrets final : public SecretStore {
 public:
  explicit SystemSecrets(std::string service);

  void fmt(std::string& sink) const override;  // "SystemSecrets { service: ... }"
  std::expected<void, SecretStoreError> set(std::string_view key, std::string_view value) override;
  std::expected<std::optional<std::string>, SecretStoreError> get(std::string_view key) override;
  std::expected<void, SecretStoreError> remove(std::string_view key) override;

  // The keys of this service's items, in byte order (no values; locked items count too).
  std::expected<std::vector<std::string>, SecretStoreError> keys();

 private:
  std::string service_;
};

}  // namespace qm::sync
