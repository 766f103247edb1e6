/*
 * Exercises the password store through its public calls: an in-memory store's reads and writes,
 * the text that describes a store, the wording of errors, and which thread a store call runs on.
 * The last test wraps an in-memory store in one that notes the calling thread, then drives it from
 * a coroutine through a blocking pool. The system's store is only described here, with no secret
 * read from or written to it.
 */
#include "sync/secret_store.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "runtime/runtime.hpp"

namespace qm::sync {
namespace {

TEST(MemorySecrets, SetsReplacesReadsAndDeletes) {
  MemorySecrets store;
  // value() unwraps the expected, so a store error would throw here; the nullopt inside it is the
  // successful answer for a missing key.
  EXPECT_EQ(store.get("a").value(), std::nullopt);
  ASSERT_TRUE(store.set("a", "one"));
  ASSERT_TRUE(store.set("a", "two"));
  // An empty value still counts as an entry: get must answer "" for it, not nullopt, and keys()
  // must list it.
  ASSERT_TRUE(store.set("b", ""));
  EXPECT_EQ(store.get("a").value(), std::optional<std::string>("two"));
  EXPECT_EQ(store.get("b").value(), std::optional<std::string>(""));
  ASSERT_TRUE(store.remove("a"));
  ASSERT_TRUE(store.remove("a"));
  EXPECT_EQ(store.get("a").value(), std::nullopt);
  EXPECT_EQ(store.keys(), std::vector<std::string>{"b"});
}

// A store's description goes to logs: its kind and how many keys it holds, never a value.
TEST(SecretStores, DescriptionsShowKindAndSizeButNoValue) {
  MemorySecrets memory;
  EXPECT_EQ(describe(memory), "MemorySecrets { keys: 0 }");
  ASSERT_TRUE(memory.set("acct", "hunter2"));
  ASSERT_TRUE(memory.set("ai-key.openai", "sk-secret"));
  EXPECT_EQ(describe(memory), "MemorySecrets { keys: 2 }");

  EXPECT_EQ(describe(*open_secret_store(true, "org.example.App")), "MemorySecrets { keys: 0 }");
  // The outer store writes its own kind and limit around whatever the inner store's fmt appends,
  // so this one string checks both descriptions.
  EXPECT_EQ(describe(*open_secret_store(false, "org.example.App")),
            "SplitSecrets { inner: SystemSecrets { service: \"org.example.App\" }, limit: 1200 }");
}

// Test-only mode keeps nothing between stores: each start has an empty one.
TEST(SecretStores, EachTestOnlyStoreStartsEmpty) {
  auto first = open_secret_store(true, "org.example.App");
  ASSERT_TRUE(first->set("acct", "pw"));
  auto second = open_secret_store(true, "org.example.App");
  EXPECT_EQ(second->get("acct").value(), std::nullopt);
}

TEST(SecretStores, ErrorsReadAsTheUserSeesThem) {
  EXPECT_EQ(SecretStoreError::unavailable().message(),
            "The system's password store isn't available on this computer yet. Quillmarch keeps passwords in the "
            "system's password store, and none is running: start GNOME Keyring, or turn on KeePassXC's Secret "
            "Service, then try again.");
  EXPECT_EQ(SecretStoreError::refused("the keyring is locked").message(),
            "The system's password store refused: the keyring is locked");
}

// Records which thread each call ran on.
class ThreadRecordingStore final : public SecretStore {
 public:
  // Public so that the test can look at what is left once the calls are done.
  MemorySecrets held;
  std::vector<std::thread::id> threads;
  std::mutex mu;

  void fmt(std::string& sink) const override { held.fmt(sink); }
  std::expected<void, SecretStoreError> set(std::string_view key, std::string_view value) override {
    note();
    return held.set(key, value);
  }
  std::expected<std::optional<std::string>, SecretStoreError> get(std::string_view key) override {
    note();
    return held.get(key);
  }
  std::expected<void, SecretStoreError> remove(std::string_view key) override {
    note();
    return held.remove(key);
  }

 private:
  // Runs in the caller's thread before the call is forwarded, so the id is that of whichever
  // thread entered the store.
  void note() {
    std::lock_guard lock(mu);
    threads.push_back(std::this_thread::get_id());
  }
};

TEST(SecretStores, AsynchronousCallersRunTheStoreOffTheIoThreads) {
  runtime::Runtime rt(1);
  runtime::BlockingPool pool(1);
  auto store = std::make_shared<ThreadRecordingStore>();
  std::thread::id io_thread;
  auto body = [&]() -> asio::awaitable<std::optional<std::string>> {
    // Taken inside the coroutine, because the thread that calls block_on need not be the one that
    // runs the body.
    io_thread = std::this_thread::get_id();
    EXPECT_TRUE(co_await set_secret(pool, store, "k", "v"));
    auto got = co_await get_secret(pool, store, "k");
    EXPECT_TRUE(co_await delete_secret(pool, store, "k"));
    // After three awaits on the pool the coroutine must be back on the thread it started on.
    EXPECT_EQ(std::this_thread::get_id(), io_thread);
    co_return got.value();
  };
  EXPECT_EQ(runtime::block_on(rt.executor(), body()), std::optional<std::string>("v"));
  // One entry each for set, get and delete; asserting the count first keeps the loop below from
  // passing on an empty list.
  ASSERT_EQ(store->threads.size(), 3u);
  for (const auto& t : store->threads) EXPECT_NE(t, io_thread);
  EXPECT_TRUE(store->held.keys().empty());
}

}  // namespace
}  // namespace qm::sync
