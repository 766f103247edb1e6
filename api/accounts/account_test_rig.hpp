#pragma once
// The account commands' tests: an ApiCore on a temporary folder whose IMAP factory reaches a
// scripted server (recording what each connection was given), a password store that counts
// its writes and can refuse them, and the engine's workers with a record of each start and
// stop in front of them. Test code only.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "api/api_core.hpp"
#include "api/test_support.hpp"
#include "store/accounts/account_store.hpp"
#include "sync/fake_provider.hpp"

namespace qm::api::testing {

using Json = nlohmann::json;

// Records every connection's settings and credential, then hands out the scripted provider.
class RecordingFactory final : public imap::ImapProviderFactory {
 public:
  explicit RecordingFactory(std::shared_ptr<sync::testing::FakeServer> server) : server_(std::move(server)) {}
  std::shared_ptr<imap::ImapProvider> new_provider(const imap::ImapConnectionSettings& settings,
                                                   imap::MailCredential credential) const override {
    std::lock_guard lock(mu);
    made.push_back({settings, std::move(credential)});
    return std::make_shared<sync::testing::FakeProvider>(server_);
  }
  struct Made {
    imap::ImapConnectionSettings settings;
    imap::MailCredential credential;
  };
  mutable std::mutex mu;
  mutable std::vector<Made> made;

 private:
  std::shared_ptr<sync::testing::FakeServer> server_;
};

// A memory store that counts writes and refuses them while `refuse` is set; reads fail as a
// locked keyring's while `locked` is set.
class CountingSecrets final : public sync::SecretStore {
 public:
  void fmt(std::string& sink) const override { inner.fmt(sink); }
  std::expected<void, sync::SecretStoreError> set(std::string_view key, std::string_view value) override {
    if (refuse) return std::unexpected(sync::SecretStoreError::refused("the keyring said no"));
    ++sets;
    return inner.set(key, value);
  }
  std::expected<std::optional<std::string>, sync::SecretStoreError> get(std::string_view key) override {
    if (locked) return std::unexpected(sync::SecretStoreError::refused(std::string(sync::keyring_locked_text)));
    return inner.get(key);
  }
  std::expected<void, sync::SecretStoreError> remove(std::string_view key) override { return inner.remove(key); }
  std::optional<std::string> value(std::string_view key) { return inner.get(key).value_or(std::nullopt); }
  std::vector<std::string> keys() const { return inner.keys(); }

  sync::MemorySecrets inner;
  std::atomic<bool> refuse{false};
  std::atomic<bool> locked{false};
  std::atomic<int> sets{0};
};

// The engine's own worker control with a record of every start and stop in front of it.
struct RecordingWorkers final : AccountWorkerControl {
  explicit RecordingWorkers(std::shared_ptr<AccountWorkerControl> engine) : engine(std::move(engine)) {}
  void start_account(const store::AccountConnection& account, std::optional<imap::MailCredential> credential) override {
    {
      std::lock_guard lock(mu);
      started.push_back(account);
      credentials.push_back(credential);
    }
    if (run_engine) engine->start_account(account, std::move(credential));
  }
  asio::awaitable<void> stop_account(std::string id) override {
    {
      std::lock_guard lock(mu);
      stopped.push_back(id);
    }
    co_await engine->stop_account(std::move(id));
  }
  // The password the n-th start was given; empty when it had none.
  std::string started_password(std::size_t n) {
    std::lock_guard lock(mu);
    if (n >= credentials.size() || !credentials[n]) return {};
    auto* password = std::get_if<imap::MailCredential::Password>(&credentials[n]->value);
    return password ? password->text : std::string();
  }
  std::shared_ptr<AccountWorkerControl> engine;
  // Off: starts are only recorded, so no worker announces anything of its own.
  std::atomic<bool> run_engine{true};
  std::mutex mu;
  std::vector<store::AccountConnection> started;
  std::vector<std::optional<imap::MailCredential>> credentials;
  std::vector<std::string> stopped;
};

struct AccountRig : ::testing::Test {
  runtime::Runtime rt{2};
  TempFolder scratch;
  std::shared_ptr<sync::testing::FakeServer> server = std::make_shared<sync::testing::FakeServer>();
  RecordingFactory* factory = nullptr;  // owned by the core
  std::shared_ptr<CountingSecrets> secrets = std::make_shared<CountingSecrets>();
  std::shared_ptr<RecordingWorkers> workers;
  std::shared_ptr<ApiCore> core;
  std::atomic<bool> refuse_connect{false};

  void SetUp() override { open(true); }
  void TearDown() override {
    // Workers end before the scripted server and the runtime go.
    if (core && core->opened)
      for (const auto& id : account_ids(*core)) runtime::block_on(rt.executor(), core->opened->workers->stop_account(id));
  }

  void open(bool test_only) {
    server->fail_next = [this](const std::string& line) -> std::optional<imap::ImapError> {
      if (line == "connect" && refuse_connect)
        return imap::ImapError{imap::ImapError::SignInRefused{"The server refused the password.", "https://help.test"}};
      return std::nullopt;
    };
    OpenOptions options;
    options.secrets = secrets;
    options.executor = rt.executor();
    TestMode mode;
    mode.active = test_only;
    mode.scratch = scratch.path();
    auto made = std::make_unique<RecordingFactory>(server);
    factory = made.get();
    auto opened = ApiCore::open(mode, scratch.path() / "data", scratch.path(), std::move(made), SyncSettings{},
                                std::move(options));
    ASSERT_TRUE(opened) << opened.error();
    core = *opened;
    workers = std::make_shared<RecordingWorkers>(core->opened->workers);
    core->opened->workers = workers;
  }

  static std::vector<std::string> account_ids(const ApiCore& core) {
    auto listed = store::accounts(*core.opened->store);
    std::vector<std::string> ids;
    if (listed)
      for (auto& a : *listed) ids.push_back(a.id);
    return ids;
  }

  CommandAnswer call(std::string_view name, const Json& args) { return testing::call(rt, core, name, args.dump()); }
  Json ok(std::string_view name, const Json& args) {
    auto answer = call(name, args);
    EXPECT_TRUE(answer) << name << ": " << answer.error().message;
    return answer ? Json::parse(*answer) : Json();
  }
  std::string error(std::string_view name, const Json& args) {
    auto answer = call(name, args);
    EXPECT_FALSE(answer) << name << " answered " << (answer ? *answer : "");
    if (answer) return {};
    EXPECT_EQ(answer.error().help, std::nullopt);
    return answer.error().message;
  }

  // An add-account form for the scripted server, in test-only mode's domain.
  static Json new_account(std::string address = "me@quillmarch.test") {
    return {{"name", "Work"},
            {"address", std::move(address)},
            {"provider", "custom"},
            {"username", nullptr},
            {"password", "pw"},
            {"imap", {{"host", "127.0.0.1"}, {"port", 1993}, {"security", "tls"}}},
            {"smtp", {{"host", "127.0.0.1"}, {"port", 1465}, {"security", "tls"}}}};
  }
  std::string add(const Json& form) { return ok("accounts.add", form).value("id", ""); }

  std::set<std::string> secret_keys() const {
    const auto keys = secrets->keys();
    return {keys.begin(), keys.end()};
  }
  Json list() { return Json::parse(testing::call(rt, core, "accounts.list").value_or("null")); }
  std::vector<AppEvent> events_but_states(runtime::BroadcastReceiver<AppEvent>& events) {
    std::vector<AppEvent> out;
    for (auto& e : take_ready_events(events))
      if (!std::holds_alternative<event::Accounts>(e.value)) out.push_back(std::move(e));
    return out;
  }
};

}  // namespace qm::api::testing
