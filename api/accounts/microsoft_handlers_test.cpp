// The Microsoft account commands through the dispatcher, on an ApiCore in test-only mode with
// the local authority and a scripted IMAP server; the real engine runs the workers.
#include "api/accounts/microsoft_handlers.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "http/test_server.hpp"
#include "api/test_support.hpp"
#include "store/accounts/account_store.hpp"
#include "sync/fake_provider.hpp"

namespace qm::api {
namespace {

// The engine's own worker control with a record of every start and stop in front of it, so
// the real engine runs the worker against the scripted server.
struct RecordingWorkers final : AccountWorkerControl {
  explicit RecordingWorkers(std::shared_ptr<AccountWorkerControl> engine) : engine(std::move(engine)) {}
  void start_account(const store::AccountConnection& account, std::optional<imap::MailCredential> credential) override {
    {
      std::lock_guard lock(mu);
      started.push_back(account);
      credentials.push_back(credential);
    }
    engine->start_account(account, std::move(credential));
  }
  asio::awaitable<void> stop_account(std::string id) override {
    {
      std::lock_guard lock(mu);
      stopped.push_back(id);
    }
    co_await engine->stop_account(std::move(id));
  }
  std::shared_ptr<AccountWorkerControl> engine;
  std::mutex mu;
  std::vector<store::AccountConnection> started;
  std::vector<std::optional<imap::MailCredential>> credentials;
  std::vector<std::string> stopped;
};

struct MicrosoftCommands : ::testing::Test {
  runtime::Runtime rt{2};
  http::testing::FakeWebServer server{{"--client-id", "client-1", "--email", "Someone@Quillmarch.test"}};
  testing::TempFolder scratch;
  std::shared_ptr<RecordingWorkers> engine;
  std::shared_ptr<ApiCore> core;

  void SetUp() override {
    OpenOptions options;
    options.secrets = std::make_shared<sync::MemorySecrets>();
    options.executor = rt.executor();
    TestMode mode;
    mode.active = true;
    mode.scratch = scratch.path();
    auto opened = ApiCore::open(mode, std::nullopt, scratch.path(),
                                std::make_unique<sync::testing::FakeProviderFactory>(
                                    std::make_shared<sync::testing::FakeServer>()),
                                SyncSettings{}, std::move(options));
    ASSERT_TRUE(opened) << opened.error();
    core = *opened;
    engine = std::make_shared<RecordingWorkers>(core->opened->workers);
    core->opened->workers = engine;
    core->microsoft.client_id = "client-1";
    core->microsoft.authority = server.url("http", "/common");
    core->microsoft.imap = {"127.0.0.1", 1993, core::Security::tls};
  }
  // The workers a test started end before the runtime does: a worker still inside a blocking
  // call would hand its result back to a runtime already torn down.
  void TearDown() override {
    if (!engine) return;
    for (const auto& account : engine->started)
      runtime::block_on(rt.executor(), engine->engine->stop_account(account.id));
  }
};

TEST_F(MicrosoftCommands, AddThroughTheDispatcherStartsTheWorkerWithTheTokenSource) {
  auto events = core->subscribe_events();
  auto answer = testing::call(rt, core, "accounts.addMicrosoft", R"({"name":"Work","address":null})");
  ASSERT_TRUE(answer) << answer.error().message;
  const auto view = nlohmann::json::parse(*answer);
  EXPECT_EQ(view["address"], "someone@quillmarch.test");
  EXPECT_EQ(view["name"], "Work");
  EXPECT_EQ(view["provider"], "outlook");
  const std::string id = view["id"];
  EXPECT_EQ(id.size(), 36u);

  ASSERT_EQ(engine->started.size(), 1u);
  EXPECT_EQ(engine->started[0].id, id);
  const auto first_worker = core->opened->engine->worker(id);
  ASSERT_TRUE(first_worker);  // the real engine runs it
  EXPECT_EQ(first_worker->worker()->account().signIn, store::AuthMethod::microsoftOAuth);
  EXPECT_EQ(engine->started[0].signIn, store::AuthMethod::microsoftOAuth);
  auto* token = std::get_if<imap::MailCredential::AccessToken>(&engine->credentials[0]->value);
  ASSERT_NE(token, nullptr);
  EXPECT_EQ(token->source, std::static_pointer_cast<imap::MicrosoftTokenSource>(core->microsoft_state.token_source(id)));
  auto stored = core->opened->secrets->get(id);
  ASSERT_TRUE(stored && *stored);
  EXPECT_TRUE(microsoft::OAuthTokens::from_json(**stored));
  // The command announces the account's mailbox. The running worker may already report its
  // state, and a pass of its own announces the same mailbox again, so only the kinds are fixed.
  std::vector<AppEvent> sent;
  for (auto& e : take_ready_events(events))
    if (!std::holds_alternative<event::Accounts>(e.value)) sent.push_back(std::move(e));
  ASSERT_FALSE(sent.empty());
  for (const auto& e : sent) EXPECT_EQ(e, AppEvent{event::MailboxChanged{id}});

  // Signing in again stops the worker before starting it anew.
  answer = testing::call(rt, core, "accounts.signInMicrosoft", nlohmann::json{{"id", id}}.dump());
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(engine->stopped, std::vector<std::string>{id});
  EXPECT_EQ(engine->started.size(), 2u);
  const auto second_worker = core->opened->engine->worker(id);
  ASSERT_TRUE(second_worker);
  EXPECT_NE(second_worker, first_worker);
}

TEST_F(MicrosoftCommands, CancelWithNothingWaitingAndNoClientId) {
  EXPECT_EQ(testing::call(rt, core, "accounts.cancelMicrosoft"), "null");
  core->microsoft.client_id.reset();
  auto answer = testing::call(rt, core, "accounts.addMicrosoft", R"({"name":"","address":"a@quillmarch.test"})");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, microsoft::not_set_up);
  EXPECT_TRUE(engine->started.empty());
  EXPECT_EQ(testing::call(rt, core, "accounts.list"), "[]");
}

}  // namespace
}  // namespace qm::api
