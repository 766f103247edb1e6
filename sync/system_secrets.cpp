#include "sync/system_secrets.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <libsecret/secret.h>
#include <mutex>
#include <optional>

#include "core/settings_lock.hpp"

namespace qm::sync {
namespace {

// Items are found by the service and the key; the schema's name keeps them apart from other
// programs' items that happen to use the same attribute names.
const SecretSchema& schema() {
  static const SecretSchema s = {
      "org.quillmarch.Secret",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"key", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
  };
  return s;
}

// libsecret's synchronous calls each run a private main loop on the calling thread over a
// shared, thread-safe service proxy, so calls from several pool threads run side by side: a
// call waiting in the keyring's unlock prompt holds up only its own caller. Only the prompt
// itself is taken one at a time, so two stores into a locked keyring ask the user once.
std::mutex& prompt_lock() {
  static std::mutex m;
  return m;
}

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using Error = std::unique_ptr<GError, ErrorFree>;

struct HashFree {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using Attributes = std::unique_ptr<GHashTable, HashFree>;

struct ObjectFree {
  void operator()(gpointer p) const { g_object_unref(p); }
};
using Service = std::unique_ptr<SecretService, ObjectFree>;
using Collection = std::unique_ptr<SecretCollection, ObjectFree>;

struct ValueFree {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using Value = std::unique_ptr<SecretValue, ValueFree>;

// A found list of SecretItem, each held by the list.
struct Items {
  GList* list = nullptr;
  Items() = default;
  Items(const Items&) = delete;
  Items& operator=(const Items&) = delete;
  ~Items() { g_list_free_full(list, g_object_unref); }
};

SecretStoreError locked() { return SecretStoreError::refused(std::string(keyring_locked_text)); }

SecretStoreError from_error(const GError* e) {
  if (e->domain == G_DBUS_ERROR &&
      (e->code == G_DBUS_ERROR_SERVICE_UNKNOWN || e->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
       e->code == G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND || e->code == G_DBUS_ERROR_SPAWN_EXEC_FAILED ||
       e->code == G_DBUS_ERROR_SPAWN_CHILD_EXITED || e->code == G_DBUS_ERROR_SPAWN_FAILED))
    return SecretStoreError::unavailable();
  if (e->domain == SECRET_ERROR && e->code == SECRET_ERROR_IS_LOCKED) return locked();
  return SecretStoreError::refused(e->message ? e->message : "unknown failure");
}

struct ObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Reply = std::unique_ptr<GVariant, VariantUnref>;

// Whether the Secret Service is on the session bus, or comes up within `waits.start_wait`. A
// start that didn't come up isn't asked for again within `waits.retry_after`; a service started
// meanwhile by hand is found at once.
bool secret_service_reachable(const SecretServiceWaits& waits) {
  static constexpr const char* name = "org.freedesktop.secrets";
  static std::mutex mu;
  static std::optional<std::chrono::steady_clock::time_point> failed_start;
  GError* raw = nullptr;
  std::unique_ptr<GDBusConnection, ObjectUnref> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  Error error(raw);
  if (!bus) return false;
  auto call = [&](const char* method, GVariant* args, const GVariantType* type, int timeout_ms) {
    GError* e = nullptr;
    Reply reply(g_dbus_connection_call_sync(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", method, args, type, G_DBUS_CALL_FLAGS_NONE,
                                            timeout_ms, nullptr, &e));
    Error failure(e);
    return reply;
  };
  if (Reply owned = call("NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), -1)) {
    gboolean has = FALSE;
    g_variant_get(owned.get(), "(b)", &has);
    if (has) return true;
  }
  std::lock_guard lock(mu);
  const auto now = std::chrono::steady_clock::now();
  if (failed_start && now - *failed_start < waits.retry_after) return false;
  // Within what GDBus reads as a wait: -1 is its own 25 s and INT_MAX none at all.
  const auto wait_ms =
      static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(waits.start_wait.count(), 1, INT_MAX - 1));
  if (call("StartServiceByName", g_variant_new("(su)", name, 0u), G_VARIANT_TYPE("(u)"), wait_ms)) {
    failed_start.reset();
    return true;
  }
  failed_start = now;
  return false;
}

// The shared connection to the Secret Service, with a session for passing secrets. Failing to
// reach the session bus or the service means there is no store to use.
std::expected<Service, SecretStoreError> connect(const SecretServiceWaits& waits) {
  if (!secret_service_reachable(waits)) return std::unexpected(SecretStoreError::unavailable());
  GError* raw = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
  Error error(raw);
  if (!service) {
    if (error && error->domain == SECRET_ERROR) return std::unexpected(from_error(error.get()));
    return std::unexpected(SecretStoreError::unavailable());
  }
  return Service(service);
}

Attributes attributes_of(const std::string& service, const std::string* key) {
  GHashTable* t = key ? secret_attributes_build(&schema(), "service", service.c_str(), "key", key->c_str(), nullptr)
                      : secret_attributes_build(&schema(), "service", service.c_str(), nullptr);
  return Attributes(t);
}

// The items under the attributes. With `unlock`, locked ones are offered to the keyring's
// unlock prompt first; what stays locked is still listed (the caller decides).
std::expected<void, SecretStoreError> search(SecretService* service, GHashTable* attributes, bool unlock,
                                             Items& out) {
  int flags = SECRET_SEARCH_ALL;
  if (unlock) flags |= SECRET_SEARCH_UNLOCK;
  GError* raw = nullptr;
  out.list = secret_service_search_sync(service, &schema(), attributes, static_cast<SecretSearchFlags>(flags), nullptr,
                                        &raw);
  Error error(raw);
  if (error) return std::unexpected(from_error(error.get()));
  return {};
}

// Offers the default keyring to the unlock prompt. True when it is unlocked afterwards.
bool unlock_default_collection(SecretService* service) {
  std::lock_guard lock(prompt_lock());
  GError* raw = nullptr;
  Collection collection(secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                         SECRET_COLLECTION_NONE, nullptr, &raw));
  Error error(raw);
  if (!collection) return false;
  if (!secret_collection_get_locked(collection.get())) return true;
  GList one{collection.get(), nullptr, nullptr};
  GList* unlocked = nullptr;
  raw = nullptr;
  const gint count = secret_service_unlock_sync(service, &one, nullptr, &unlocked, &raw);
  error.reset(raw);
  g_list_free_full(unlocked, g_object_unref);
  return count > 0 && !secret_collection_get_locked(collection.get());
}

}  // namespace

SystemSecrets::SystemSecrets(std::string service, SecretServiceWaits waits)
    : service_(std::move(service)), waits_(waits) {}

void SystemSecrets::fmt(std::string& sink) const { sink += "SystemSecrets { service: \"" + service_ + "\" }"; }

std::expected<void, SecretStoreError> SystemSecrets::set(std::string_view key, std::string_view value) {
  core::expect_no_settings_lock("a password store call");
  auto service = connect(waits_);
  if (!service) return std::unexpected(service.error());
  const std::string k(key);
  const auto attributes = attributes_of(service_, &k);
  const std::string label = "Quillmarch: " + k;
  Value secret(secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain"));

  // Storing into a locked keyring fails at once instead of prompting: offer the keyring to the
  // unlock prompt once, then try again.
  for (int attempt = 0;; ++attempt) {
    GError* raw = nullptr;
    const gboolean stored = secret_service_store_sync(service->get(), &schema(), attributes.get(),
                                                      SECRET_COLLECTION_DEFAULT, label.c_str(), secret.get(), nullptr, &raw);
    Error error(raw);
    if (stored) return {};
    const bool is_locked = error && error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED;
    if (!is_locked) return std::unexpected(error ? from_error(error.get()) : SecretStoreError::refused("unknown failure"));
    if (attempt > 0 || !unlock_default_collection(service->get())) return std::unexpected(locked());
  }
}

std::expected<std::optional<std::string>, SecretStoreError> SystemSecrets::get(std::string_view key) {
  core::expect_no_settings_lock("a password store call");
  auto service = connect(waits_);
  if (!service) return std::unexpected(service.error());
  const std::string k(key);
  const auto attributes = attributes_of(service_, &k);
  // The direct lookup (two calls to the service) offers a locked item to the unlock prompt and
  // gives nothing, not an error, when it stays locked.
  GError* raw = nullptr;
  Value secret(secret_service_lookup_sync(service->get(), &schema(), attributes.get(), nullptr, &raw));
  Error error(raw);
  if (error) return std::unexpected(from_error(error.get()));
  if (secret) {
    gsize length = 0;
    const gchar* data = secret_value_get(secret.get(), &length);
    return std::optional<std::string>{std::string(data, length)};
  }
  // Nothing came back: a locked item is a value we can't read, not a missing one. Reading it as
  // missing would make a saved password look forgotten.
  Items items;
  if (auto found = search(service->get(), attributes.get(), false, items); !found)
    return std::unexpected(found.error());
  for (GList* l = items.list; l; l = l->next)
    if (secret_item_get_locked(static_cast<SecretItem*>(l->data))) return std::unexpected(locked());
  return std::optional<std::string>{};
}

std::expected<void, SecretStoreError> SystemSecrets::remove(std::string_view key) {
  core::expect_no_settings_lock("a password store call");
  auto service = connect(waits_);
  if (!service) return std::unexpected(service.error());
  const std::string k(key);
  const auto attributes = attributes_of(service_, &k);
  Items items;
  if (auto found = search(service->get(), attributes.get(), true, items); !found)
    return std::unexpected(found.error());
  // A locked item can't be deleted; saying the key is gone would be false.
  for (GList* l = items.list; l; l = l->next)
    if (secret_item_get_locked(static_cast<SecretItem*>(l->data))) return std::unexpected(locked());
  for (GList* l = items.list; l; l = l->next) {
    GError* raw = nullptr;
    const gboolean deleted = secret_item_delete_sync(static_cast<SecretItem*>(l->data), nullptr, &raw);
    Error error(raw);
    if (!deleted) return std::unexpected(error ? from_error(error.get()) : SecretStoreError::refused("unknown failure"));
  }
  return {};
}

std::expected<std::vector<std::string>, SecretStoreError> SystemSecrets::keys() {
  auto service = connect(waits_);
  if (!service) return std::unexpected(service.error());
  const auto attributes = attributes_of(service_, nullptr);
  Items items;
  if (auto found = search(service->get(), attributes.get(), false, items); !found)
    return std::unexpected(found.error());
  std::vector<std::string> out;
  for (GList* l = items.list; l; l = l->next) {
    Attributes held(secret_item_get_attributes(static_cast<SecretItem*>(l->data)));
    if (const auto* key = static_cast<const char*>(g_hash_table_lookup(held.get(), "key"))) out.emplace_back(key);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace qm::sync
