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

#include <chrono>
#include <string>
#include <vector>

#include "sync/secret_store.hpp"

namespace qm::sync {

// How long a Secret Service that isn't running may take to start when asked for, and how long
// after a start that didn't come up none is asked for again (one operation makes several calls,
// and each would wait again). D-Bus itself waits 25 s for a service whose program starts but
// never takes its name (a keyring daemon that can't run in this session, as on a bare window
// manager), and libsecret as long on every call: the user hears that there is no password store
// long before that.
struct SecretServiceWaits {
  std::chrono::milliseconds start_wait{5000};
  std::chrono::milliseconds retry_after{30'000};
};

class SystemSecrets final : public SecretStore {
 public:
  explicit SystemSecrets(std::string service, SecretServiceWaits waits = {});

  void fmt(std::string& sink) const override;  // "SystemSecrets { service: ... }"
  std::expected<void, SecretStoreError> set(std::string_view key, std::string_view value) override;
  std::expected<std::optional<std::string>, SecretStoreError> get(std::string_view key) override;
  std::expected<void, SecretStoreError> remove(std::string_view key) override;

  // The keys of this service's items, in byte order (no values; locked items count too).
  std::expected<std::vector<std::string>, SecretStoreError> keys();

 private:
  std::string service_;
  SecretServiceWaits waits_;
};

}  // namespace qm::sync
