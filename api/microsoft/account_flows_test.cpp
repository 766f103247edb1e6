// The Microsoft account commands' steps against the local authority, an in-memory store, the
// test password store and a scripted IMAP server.
#include "api/microsoft/account_flows.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "http/test_server.hpp"
#include "runtime/runtime.hpp"
#include "runtime/test_support.hpp"
#include "store/accounts/account_store.hpp"
#include "sync/fake_provider.hpp"

namespace qm::api::microsoft {
namespace {

using http::testing::FakeWebServer;
using Result = std::expected<store::Account, ApiError>;

const core::Instant now{1'700'000'000, 0};

// Hands out the scripted server's providers and keeps the settings and token source each got.
struct RecordingFactory final : imap::ImapProviderFactory {
  explicit RecordingFactory(std::shared_ptr<sync::testing::FakeServer> s) : inner(std::move(s)) {}
  std::shared_ptr<imap::ImapProvider> new_provider(const imap::ImapConnectionSettings& settings,
                                                   imap::MailCredential credential) const override {
    std::lock_guard lock(mu);
    seen.push_back(settings);
    return inner.new_provider(settings, std::move(credential));
  }
  sync::testing::FakeProviderFactory inner;
  mutable std::mutex mu;
  mutable std::vector<imap::ImapConnectionSettings> seen;
};

struct AccountFlowsTest : ::testing::Test {
  // Before the runtime: tasks still running when the test ends stop their timers on this clock
  // while the runtime is destroyed.
  MicrosoftState state;
  runtime::ManualClock clock;
  runtime::Runtime rt{2};
  FakeWebServer server{{"--client-id", "client-1", "--email", "Someone@Quillmarch.test"}};
  std::shared_ptr<store::Store> db = *store::Store::open_in_memory();
  std::shared_ptr<sync::MemorySecrets> secrets = std::make_shared<sync::MemorySecrets>();
  std::shared_ptr<sync::testing::FakeServer> imap = std::make_shared<sync::testing::FakeServer>();
  std::shared_ptr<RecordingFactory> factory = std::make_shared<RecordingFactory>(imap);
  std::mutex mu;
  std::vector<std::string> started, stopped, changed;
  int next_id = 0;

  MicrosoftAccountServices services() {
    MicrosoftAccountServices s;
    s.store = db;
    s.secrets = secrets;
    s.imap_factory = factory;
    s.test_only = true;
    s.sign_in.config.client_id = "client-1";
    s.sign_in.config.authority = server.url("http", "/common");
    s.sign_in.config.test_only = true;
    s.sign_in.config.imap = {"127.0.0.1", 1993, core::Security::tls};
    s.sign_in.state = &state;
    s.sign_in.clock = &clock;
    s.sign_in.now = [] { return now; };
    s.start_worker = [this](const store::Account& a, std::shared_ptr<AccountTokenSource> source) {
      std::lock_guard lock(mu);
      EXPECT_EQ(state.token_source(a.id), source);
      started.push_back(a.id);
    };
    s.stop_worker = [this](std::string id) -> asio::awaitable<void> {
      std::lock_guard lock(mu);
      stopped.push_back(std::move(id));
      co_return;
    };
    s.mailbox_changed = [this](const std::string& id) {
      std::lock_guard lock(mu);
      changed.push_back(id);
    };
    s.new_id = [this] { return "00000000-0000-4000-8000-" + std::string(11, '0') + std::to_string(next_id++); };
    return s;
  }
  Result add(std::string name, std::optional<std::string> address) {
    return runtime::block_on(rt.executor(), add_microsoft_account(services(), std::move(name), std::move(address)));
  }
  Result sign_in(std::string id) { return runtime::block_on(rt.executor(), sign_in_microsoft_account(services(), std::move(id))); }
  void control(const std::string& what, const nlohmann::json& value) {
    auto c = http::HttpClient::create();
    http::HttpRequest r{"POST", server.url("http", "/control/" + what), {}, value.dump()};
    ASSERT_EQ(runtime::block_on(rt.executor(), (*c)->send(std::move(r)))->status, 200);
  }
  std::vector<store::Account> stored() { return *store::accounts(*db); }
  std::optional<OAuthTokens> secret(const std::string& id) {
    auto got = secrets->get(id);
    if (!got || !*got) return std::nullopt;
    return OAuthTokens::from_json(**got);
  }
};

TEST_F(AccountFlowsTest, AddStoresTokensThenTheAccountThenStartsItsWorker) {
  control("email", "Other.Name@Quillmarch.TEST");
  auto first = add("  ", "  Typed@Quillmarch.test ");
  ASSERT_TRUE(first) << first.error().message;
  // Microsoft's address wins, lower-cased; a blank name becomes the address.
  EXPECT_EQ(first->address, "other.name@quillmarch.test");
  EXPECT_EQ(first->name, "other.name@quillmarch.test");
  EXPECT_EQ(first->colorIndex, 0);
  EXPECT_EQ(first->configuration.auth, store::AuthMethod::microsoftOAuth);
  EXPECT_EQ(first->configuration.provider, core::ProviderKind::outlook);
  EXPECT_EQ(first->configuration.username, first->address);
  EXPECT_EQ(first->createdAt, now);
  ASSERT_EQ(stored().size(), 1u);
  EXPECT_EQ(stored()[0], *first);
  // The tokens sit under the bare account id, and the check connected to the account's server.
  auto tokens = secret(first->id);
  ASSERT_TRUE(tokens);
  EXPECT_TRUE(tokens->accessToken.starts_with("at-"));
  ASSERT_EQ(factory->seen.size(), 1u);
  EXPECT_EQ(factory->seen[0].endpoint.host, "127.0.0.1");
  EXPECT_EQ(factory->seen[0].username, "other.name@quillmarch.test");
  EXPECT_EQ(imap->count("logout"), 1u);
  EXPECT_EQ(started, std::vector<std::string>{first->id});
  EXPECT_EQ(changed, std::vector<std::string>{first->id});

  control("email", "second@quillmarch.test");
  auto second = add("Work", std::nullopt);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->name, "Work");
  EXPECT_EQ(second->colorIndex, 1);
}

TEST_F(AccountFlowsTest, AddRefusalsStoreNothing) {
  control("email", "someone@quillmarch.test");
  ASSERT_TRUE(add("", std::nullopt));
  const auto before = stored();

  // The same address in other capitals.
  control("email", "SomeOne@Quillmarch.Test");
  EXPECT_EQ(add("", std::nullopt).error().message, already_added_text);
  // No address from Microsoft and none typed.
  control("id-token-claims", nlohmann::json::object());
  EXPECT_EQ(add("", "  ").error().message,
            "Microsoft didn't share the account's address. Type it above and try again.");
  // An address outside the test domain in test-only mode.
  EXPECT_FALSE(add("", "someone@example.com"));
  // The IMAP server refuses the tokens.
  control("id-token-claims", {{"email", "new@quillmarch.test"}});
  imap->fail_next = [](const std::string& line) -> std::optional<imap::ImapError> {
    if (line == "connect") return imap::ImapError{imap::ImapError::SignInRefused{"AUTHENTICATE failed.", "https://h"}};
    return std::nullopt;
  };
  EXPECT_EQ(add("", std::nullopt).error(), (ApiError{"AUTHENTICATE failed.", "https://h"}));

  EXPECT_EQ(stored(), before);
  EXPECT_EQ(started.size(), 1u);
  for (int i = 1; i < next_id + 1; ++i) EXPECT_FALSE(secret("00000000-0000-4000-8000-" + std::string(11, '0') + std::to_string(i)));
}

TEST_F(AccountFlowsTest, ACancelAfterTheRedirectHasNoEffect) {
  // The cancel arrives while the new tokens are being tried on the server, after the browser
  // came back: the sign-in has left the waiting slot, so the add goes through.
  imap->fail_next = [this](const std::string& line) -> std::optional<imap::ImapError> {
    if (line == "connect") state.cancel();
    return std::nullopt;
  };
  auto added = add("", std::nullopt);
  ASSERT_TRUE(added) << added.error().message;
  EXPECT_EQ(stored().size(), 1u);
}

TEST_F(AccountFlowsTest, TwoConcurrentAddsOfOneAddressGiveOneAccount) {
  // Both pass the early duplicate test: the first is held in its server check until the
  // second has finished too; the write transaction then refuses one of them.
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> connects = 0;
  imap->fail_next = [&](const std::string& line) -> std::optional<imap::ImapError> {
    if (line == "connect" && connects++ == 0) released.wait();
    return std::nullopt;
  };
  auto one = asio::co_spawn(rt.executor(), add_microsoft_account(services(), "", std::nullopt), asio::use_future);
  ASSERT_TRUE(runtime::testing::eventually([&] { return connects.load() == 1; }));
  // The first sign-in has left the slot; the second starts its own.
  auto other = add("", std::nullopt);
  release.set_value();
  auto first = one.get();
  ASSERT_TRUE(other) << other.error().message;
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, already_added_text);
  ASSERT_EQ(stored().size(), 1u);
  EXPECT_EQ(stored()[0].id, other->id);
  // The loser's tokens are gone again; the winner's stay.
  EXPECT_TRUE(secret(other->id));
  EXPECT_EQ(started, std::vector<std::string>{other->id});
  int kept = 0;
  for (int i = 0; i < next_id; ++i) kept += secret("00000000-0000-4000-8000-" + std::string(11, '0') + std::to_string(i)) ? 1 : 0;
  EXPECT_EQ(kept, 1);
}

TEST_F(AccountFlowsTest, SignInAgainReplacesTokensAndRestartsTheWorker) {
  auto added = add("", std::nullopt);
  ASSERT_TRUE(added);
  const auto old_tokens = secret(added->id);
  started.clear();
  control("email", "SOMEONE@quillmarch.test");
  auto again = sign_in(added->id);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, *added);
  EXPECT_NE(secret(added->id), old_tokens);
  EXPECT_EQ(stopped, std::vector<std::string>{added->id});
  EXPECT_EQ(started, std::vector<std::string>{added->id});
  EXPECT_EQ(changed.size(), 1u);  // only the add announced a change
}

TEST_F(AccountFlowsTest, SignInAgainRefusals) {
  auto added = add("", std::nullopt);
  ASSERT_TRUE(added);
  const auto tokens = secret(added->id);
  store::Account password_account = *added;
  password_account.id = "p";
  password_account.address = "p@quillmarch.test";
  password_account.configuration.auth = store::AuthMethod::password;
  ASSERT_TRUE(store::insert_account(*db, password_account));
  started.clear();

  EXPECT_EQ(sign_in("nobody").error().message, account_gone_text);
  EXPECT_EQ(sign_in("p").error().message, password_account_text);
  control("email", "Else@Quillmarch.test");
  EXPECT_EQ(sign_in(added->id).error().message,
            "That signed in as else@quillmarch.test, not someone@quillmarch.test. Sign in with "
            "someone@quillmarch.test.");
  // Removed while the browser was open: refused after the check, nothing stored.
  control("email", "someone@quillmarch.test");
  imap->fail_next = [this, id = added->id](const std::string& line) -> std::optional<imap::ImapError> {
    if (line == "connect")
      (void)db->write([&](store::Connection& c) -> store::StoreResult<void> {
        auto st = c.prepare("DELETE FROM account WHERE id = ?1");
        if (!st) return std::unexpected(store::StoreError(st.error()));
        (void)st->bind_all(id);
        (void)st->run();
        return {};
      });
    return std::nullopt;
  };
  EXPECT_EQ(sign_in(added->id).error().message, account_gone_text);
  EXPECT_EQ(secret(added->id), tokens);
  EXPECT_TRUE(started.empty());
  EXPECT_TRUE(stopped.empty());
}

}  // namespace
}  // namespace qm::api::microsoft
