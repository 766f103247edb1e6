// The password store against a real Secret Service: GNOME Keyring in a private D-Bus session
// (tests/peers/keyring.sh starts one for each test).
#include <gtest/gtest.h>

#include <cstdlib>
#include <libsecret/secret.h>
#include <thread>

#include "runtime/runtime.hpp"
#include "sync/secret_store.hpp"
#include "sync/split_secrets.hpp"
#include "sync/split_secrets_table.hpp"
#include "sync/system_secrets.hpp"

namespace qm::sync {
namespace {

constexpr const char* service = "org.quillmarch.Tests";

// These tests write, delete and lock: never in the keyring of the user's own session.
class KeyringSecrets : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("QM_PRIVATE_KEYRING")) GTEST_FAIL() << "run this through tests/peers/keyring.sh";
  }
};

testing::ListKeys keys_of(SystemSecrets& store) {
  return [&store] {
    auto keys = store.keys();
    EXPECT_TRUE(keys) << keys.error().message();
    return keys.value_or(std::vector<std::string>{});
  };
}

TEST_F(KeyringSecrets, WritesSplitAndDeletesEntriesAsTheTableSays) {
  SystemSecrets keyring(service);
  testing::run_write_cases(keyring, keys_of(keyring));
}

TEST_F(KeyringSecrets, ReadsEveryStoredFormAsTheTableSays) {
  SystemSecrets keyring(service);
  testing::run_read_cases(keyring);
}

// Through the program's own store, on the blocking pool as asynchronous callers use it: values
// come back byte for byte, a key is one item per service, and deleting a missing key succeeds.
TEST_F(KeyringSecrets, TheProgramsStoreKeepsValuesExactlyAndApartPerService) {
  runtime::Runtime rt(2);
  runtime::BlockingPool pool(2);
  auto store = open_secret_store(false, service);
  const std::vector<std::string> values = {
      "hunter2", "", "line one\nline two\n", std::string("nul\0inside", 10), "naïve 😀 " + testing::repeat("x", 5000),
      R"({"accessToken":"a","refreshToken":"r","expiresAt":1})"};
  for (const auto& value : values) {
    ASSERT_TRUE(runtime::block_on(rt.executor(), set_secret(pool, store, "acct-1", value)));
    const auto back = runtime::block_on(rt.executor(), get_secret(pool, store, "acct-1"));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, std::optional<std::string>(value));
  }

  SystemSecrets other("org.quillmarch.Other");
  EXPECT_EQ(other.get("acct-1").value(), std::nullopt);
  ASSERT_TRUE(other.set("acct-1", "other's"));
  EXPECT_EQ(store->get("acct-1").value(), std::optional<std::string>(values.back()));

  ASSERT_TRUE(runtime::block_on(rt.executor(), delete_secret(pool, store, "acct-1")));
  EXPECT_EQ(store->get("acct-1").value(), std::nullopt);
  EXPECT_TRUE(store->remove("acct-1"));
  EXPECT_TRUE(store->remove("never-set"));
  EXPECT_EQ(other.get("acct-1").value(), std::optional<std::string>("other's"));
}

// Calls from several threads at once, as the blocking pool makes them, no longer wait for each
// other: each thread's values come back as it wrote them, split entries included, and the
// listing holds exactly what is left.
TEST_F(KeyringSecrets, CallsFromManyThreadsAtOnceKeepEveryValue) {
  auto store = open_secret_store(false, service);
  constexpr int threads = 8, rounds = 12;
  std::vector<std::string> failures(threads);
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&, t] {
      const std::string key = "acct-" + std::to_string(t);
      for (int round = 0; round < rounds && failures[t].empty(); ++round) {
        // Every third value is long enough to be split over several entries.
        const std::string value = testing::repeat(std::to_string(t), round % 3 == 0 ? 2600 : 10 + round);
        if (auto set = store->set(key, value); !set) failures[t] = "set: " + set.error().message();
        auto back = store->get(key);
        if (!back) failures[t] = "get: " + back.error().message();
        else if (*back != std::optional<std::string>(value)) failures[t] = "got another value in round " + std::to_string(round);
      }
      if (t % 2 == 0 && failures[t].empty())
        if (auto removed = store->remove(key); !removed) failures[t] = "remove: " + removed.error().message();
    });
  }
  for (auto& thread : running) thread.join();
  for (int t = 0; t < threads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
  SystemSecrets keyring(service);
  EXPECT_EQ(keyring.keys().value(), (std::vector<std::string>{"acct-1", "acct-3", "acct-5", "acct-7"}));
}

// Locks the default keyring the way the desktop does when the user locks it.
void lock_default_keyring() {
  GError* error = nullptr;
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  ASSERT_TRUE(svc) << (error ? error->message : "");
  SecretCollection* collection =
      secret_collection_for_alias_sync(svc, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_TRUE(collection) << (error ? error->message : "");
  GList one{collection, nullptr, nullptr};
  const gint locked = secret_service_lock_sync(svc, &one, nullptr, nullptr, &error);
  EXPECT_EQ(locked, 1) << (error ? error->message : "");
  EXPECT_TRUE(secret_collection_get_locked(collection));
  g_object_unref(collection);
  g_object_unref(svc);
}

// A locked keyring (nobody there to answer its unlock prompt) is an error with a clear text:
// never a password that seems missing, nor a deletion that seems done.
TEST_F(KeyringSecrets, ALockedKeyringGivesAClearError) {
  SystemSecrets keyring(service);
  auto store = open_secret_store(false, service);
  ASSERT_TRUE(store->set("acct-1", "hunter2"));
  ASSERT_TRUE(store->set("acct-2", testing::repeat("t", 3000)));
  lock_default_keyring();

  const auto locked = SecretStoreError::refused(std::string(keyring_locked_text));
  EXPECT_EQ(store->get("acct-1").error(), locked);
  EXPECT_EQ(store->get("acct-2").error(), locked);
  EXPECT_EQ(store->set("acct-1", "new").error(), locked);
  EXPECT_EQ(store->set("acct-3", "new").error(), locked);
  EXPECT_EQ(store->remove("acct-1").error(), locked);
  EXPECT_EQ(keyring.remove("acct-2#1").error(), locked);
  EXPECT_EQ(keyring.set("acct-3", "new").error(), locked);
  EXPECT_EQ(locked.message(), "The system's password store refused: the keyring is locked");
  // Nothing was removed: the items are still listed (a locked keyring shows its items' names).
  EXPECT_EQ(keyring.keys().value(), (std::vector<std::string>{"acct-1", "acct-2", "acct-2#1", "acct-2#2", "acct-2#3"}));
}

// No session bus (or nothing serving secrets on it) is the store being unavailable.
TEST_F(KeyringSecrets, NoSecretServiceMeansUnavailable) {
  ASSERT_EQ(setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qm-test-bus", 1), 0);
  auto store = open_secret_store(false, service);
  EXPECT_EQ(store->set("acct-1", "pw").error(), SecretStoreError::unavailable());
  EXPECT_EQ(store->get("acct-1").error(), SecretStoreError::unavailable());
  EXPECT_EQ(store->remove("acct-1").error(), SecretStoreError::unavailable());
}

}  // namespace
}  // namespace qm::sync
